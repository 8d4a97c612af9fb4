// The project side of the dropbox figure: the library's dropbox variant
// through its public interface, the fake ZUB app (DropboxPeer) answering in
// the client dropbox of a temporary device root.  Built only when the
// dropbox variant and the fake app are in the tree.
#pragma once

#include <cstddef>
#include <vector>

namespace bench {

bool dropbox_variant_built();

// rounds immediate downloads, each answered with a downloaded file of
// body_len bytes and then a final status file; each value is the time in
// microseconds from the close of the status file to the callback.  Empty
// when not measured.
std::vector<double> library_dropbox_latencies(int rounds, size_t body_len);

}  // namespace bench
