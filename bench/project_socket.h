// The project side of the socket figures: the library's socket variant
// driven through its public interface, and the fake ZUB app (SocketPeer)
// that answers it from a helper process.  Built only when the socket variant
// and the fake app are in the tree; otherwise every figure that needs them
// reads "not measured".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "result_sink.h"

namespace bench {

bool socket_variant_built();

// The fake app under the device root, in the role of minimal_app: listens,
// reports ready on out_fd, accepts the client and answers rounds download
// requests with body_len bytes each; with stamps it writes the time to
// out_fd before each first body byte.
void fake_app(const std::string& root, size_t body_len, int rounds, bool stamps, int out_fd);

// The fake app holding a request: reports ready on out_fd, accepts the
// client, reads one request, reports ready again and then keeps the
// connection open without an answer until the client leaves.
void holding_app(const std::string& root, int out_fd);

// The client process's side of the socket variant.
class LibrarySocketClient {
public:
    // download_dir: device path of the directory bodies are written to;
    // null for bodies in memory.
    bool init(const char* download_dir);
    // One immediate download, from the start call to its callback.
    bool fetch(uint32_t transactionID, SinkResult* out);
    // A periodic download, accepted; its results come later.
    bool start_periodic(uint32_t transactionID);

private:
    uint64_t results_ = 0;
};

}  // namespace bench
