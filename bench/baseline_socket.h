// The socket baselines: hand-written loops that do the least a download over
// a Unix stream socket needs.  The app side answers each request (record and
// payload) with a 532-byte record and the body; the client side sends a
// request of the library's size and reads the answer, the body in pieces of
// 1024 bytes, into a file or a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// Listens on the app's socket below the device root, reports ready on
// out_fd, accepts one client and answers rounds requests with a body of
// body_len bytes each.  With stamps, it writes the time (now_ns) to out_fd
// before the first body byte of each answer.
void minimal_app(const std::string& root, size_t body_len, int rounds, bool stamps, int out_fd);

enum class Sink {
    kFile,         // written to a file through a 64 KiB buffer
    kFileFlushed,  // the same into a temporary file, flushed (fdatasync), then
                   // renamed onto the file: the least a download needs that
                   // replaces the previous copy durably
    kMemory,       // into one buffer of the announced size
    kNull,         // read in 64 KiB pieces and dropped: what a reader can take at most
};

class MinimalClient {
public:
    MinimalClient() = default;
    ~MinimalClient();
    MinimalClient(const MinimalClient&) = delete;
    MinimalClient& operator=(const MinimalClient&) = delete;

    // Connects to the app's socket below the device root.
    bool connect_to(const std::string& root);
    // One request and its answer; done_ns is the time the body was all in
    // (and, for a file, closed).
    bool fetch(Sink sink, const std::string& file_path, uint32_t transactionID, int64_t* done_ns);

private:
    bool send_request(uint32_t transactionID);
    bool body_to_file(const std::string& path, size_t len, bool flushed);
    bool body_to_memory(size_t len);
    bool body_to_null(size_t len);

    int fd_ = -1;
};

}  // namespace bench
