// The project side of the dropbox figure: the library's dropbox variant
// through its public interface, the fake ZUB app (DropboxPeer) answering in
// the client dropbox of a temporary device root.  Built only when the
// dropbox variant and the fake app are in the tree.
#pragma once

#include <cstddef>
#include <memory>

#include "bench_util.h"

namespace bench {

bool dropbox_variant_built();

// Each round is one immediate download, answered with a downloaded file of
// body_len bytes and then a final status file; the sample is the time in
// microseconds from the close of the status file to the callback.  Null
// when not measured.
Session library_dropbox_session(size_t body_len);

// The library's dropbox agent with one periodic download that the app has
// taken and not answered (an IdleSubject); null when not built.
std::shared_ptr<void> library_dropbox_idle();

// Wake-ups of the library's threads, a periodic download pending, while the
// app writes a downloaded file of body_len bytes in writes of kAnswerWrite
// and then its status file, up to the callback; NaN when not measured.
double library_answer_wakeups(size_t body_len);

}  // namespace bench
