// The project side of the entry-point figure: a running, connected socket
// agent whose start, cancel and upload calls are counted; the fake ZUB app
// answers from a thread of the same process (callgrind counts only the
// calling thread).
#pragma once

#include <memory>

#include "entry_cost.h"

namespace bench {

// Where the library under count finds the device.
enum class EntryDevice {
    kEmulated,   // a temporary root below /tmp (the host flavour's emulation)
    kRealPaths,  // the device's own paths, laid out at "/" of the private
                 // mount namespace that scripts/device-namespace.sh makes
};

// Null when the socket variant or the fake app is not in the tree, or when
// the device's paths cannot be laid out.
std::unique_ptr<EntrySubject> make_library_entry_subject(EntryDevice device);

}  // namespace bench
