// The project side of the entry-point figure: a running, connected socket
// agent whose start, cancel and upload calls are counted; the fake ZUB app
// answers from a thread of the same process (callgrind counts only the
// calling thread).
#pragma once

#include <memory>

#include "entry_cost.h"

namespace bench {

// Null when the socket variant or the fake app is not in the tree.
std::unique_ptr<EntrySubject> make_library_entry_subject();

}  // namespace bench
