/*
 * Plays both ends of a download over one Unix stream connection. The app side listens, reports
 * ready and answers requests in turn; the client connects once and then calls fetch for each
 * request. Each side reads exactly as many bytes as the other's record announces in len, which
 * keeps the stream in step from one round to the next. A transfer that stops midway can leave
 * unread bytes behind, so the connection is of no use for a further request.
 */
#include "baseline_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_request.h"
#include "bench_util.h"

namespace bench {

namespace {

constexpr size_t kWriteBuffer = 64 * 1024;

bool fill_address(const std::string& path, struct sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The terminating zero must fit as well: with the 108 bytes of Linux, the longest path has 107
    // characters.
    if (path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// One recv of at most one piece; what the library's receive loop does.
ssize_t recv_piece(int fd, void* buf, size_t len) {
    ssize_t n;
    // A recv interrupted by a signal is repeated; 0 for a closed peer and other errors go to the
    // caller.
    do {
        n = recv(fd, buf, std::min(len, kPieceSize), 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

int listen_on(const std::string& path) {
    struct sockaddr_un addr;
    if (!fill_address(path, &addr)) return -1;
    // bind fails when the path exists, so a socket file left by an earlier run has to go first.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool answer_one(int fd, const BodySender& body, size_t body_len, bool stamps, int out_fd) {
    FileAgent_ControlMsg request;
    // A negative length is refused before the cast below would turn it into a huge size. A client
    // that has closed the connection also ends up here, which ends the loop in minimal_app.
    if (!read_full(fd, &request, kRecordSize) || request.len < 0) return false;
    std::vector<uint8_t> payload(static_cast<size_t>(request.len));
    if (!read_full(fd, payload.data(), payload.size())) return false;
    FileAgent_ControlMsg answer =
        bench_record(MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, kKey, static_cast<int32_t>(body_len), 0);
    answer.status = 200;
    if (!send_full(fd, &answer, kRecordSize)) return false;
    if (stamps) send_value(out_fd, static_cast<double>(now_ns()));
    return body.send([fd](const void* buf, size_t len) { return send_full(fd, buf, len); },
                     body_len);
}

}  // namespace

void minimal_app(const std::string& root, size_t body_len, int rounds, bool stamps, int out_fd) {
    BodySender body;
    int listen_fd = listen_on(root + kSocketDevicePath);
    if (listen_fd < 0) return;
    // Sent once listen has succeeded: a client that waits for it can connect before accept4 runs,
    // because the backlog holds the connection.
    send_ready(out_fd);
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // One client is all this serves, and an accepted connection does not depend on the listening
    // socket.
    close(listen_fd);
    if (fd < 0) return;
    for (int i = 0; i < rounds && answer_one(fd, body, body_len, stamps, out_fd); i++) {
    }
    close(fd);
}

MinimalClient::~MinimalClient() {
    if (fd_ >= 0) close(fd_);
}

bool MinimalClient::connect_to(const std::string& root) {
    struct sockaddr_un addr;
    if (!fill_address(root + kSocketDevicePath, &addr)) return false;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // After a failed connect fd_ stays set and the destructor closes it.
    return fd_ >= 0 && connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
}

bool MinimalClient::fetch(Sink sink, const std::string& file_path, uint32_t transactionID,
                          int64_t* done_ns) {
    FileAgent_ControlMsg answer;
    // An answer without a body is refused; body_to_memory relies on at least one byte.
    if (!send_request(transactionID) || !read_full(fd_, &answer, kRecordSize) || answer.len < 1)
        return false;
    auto len = static_cast<size_t>(answer.len);
    // The clock is read after the chosen sink returns, so the write, flush, close and rename of a
    // file count towards the time.
    bool ok = sink == Sink::kFile          ? body_to_file(file_path, len, false)
              : sink == Sink::kFileFlushed ? body_to_file(file_path, len, true)
              : sink == Sink::kMemory      ? body_to_memory(len)
                                           : body_to_null(len);
    *done_ns = now_ns();
    return ok;
}

bool MinimalClient::send_request(uint32_t transactionID) {
    std::string text = bench_request_text(transactionID);
    FileAgent_ControlMsg request = bench_record(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST,
                                                "51-2.1-0123456789abcdef0123456789abcdef.req",
                                                static_cast<int32_t>(text.size()), 0);
    return send_full(fd_, &request, kRecordSize) && send_full(fd_, text.data(), text.size());
}

bool MinimalClient::body_to_file(const std::string& path, size_t len, bool flushed) {
    // The temporary file lies beside the target, hence on the same file system, where rename
    // replaces the old copy in one step.
    const std::string target = flushed ? path + ".tmp" : path;
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    std::vector<uint8_t> buffer(kWriteBuffer);
    size_t filled = 0;
    bool ok = true;
    for (size_t received = 0; ok && received < len;) {
        // Limited by the rest of the body, so as not to read into the next answer, and by the room
        // left in the buffer.
        ssize_t n = recv_piece(fd_, buffer.data() + filled,
                               std::min(len - received, kWriteBuffer - filled));
        if (n <= 0) {
            ok = false;
            break;
        }
        received += static_cast<size_t>(n);
        filled += static_cast<size_t>(n);
        // Small receives gather here until the buffer is full or the body ends: 100000 bytes
        // become one write of 65536 and one of 34464.
        if (filled == kWriteBuffer || received == len) {
            ok = write_full(out, buffer.data(), filled);
            filled = 0;
        }
    }
    // The data has to reach the disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    if (flushed) ok = ok && fdatasync(out) == 0;
    ok = close(out) == 0 && ok;
    return !flushed || (ok && rename(target.c_str(), path.c_str()) == 0);
}

bool MinimalClient::body_to_memory(size_t len) {
    auto* data = static_cast<uint8_t*>(malloc(len));
    if (data == nullptr) return false;
    size_t received = 0;
    while (received < len) {
        ssize_t n = recv_piece(fd_, data + received, len - received);
        if (n <= 0) break;
        received += static_cast<size_t>(n);
    }
    // The body must be complete and its last byte nonzero; a body ending in a zero byte counts as
    // failed.
    bool ok = received == len && data[len - 1] != 0;
    free(data);
    return ok;
}

bool MinimalClient::body_to_null(size_t len) {
    std::vector<uint8_t> scratch(kWriteBuffer);
    for (size_t received = 0; received < len;) {
        // Calls recv directly, as recv_piece would cap each read at kPieceSize.
        ssize_t n = recv(fd_, scratch.data(), std::min(len - received, scratch.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        received += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace bench
