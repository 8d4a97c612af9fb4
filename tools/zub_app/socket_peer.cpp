/*
 * Serves one client at a time over a Unix stream socket, holding a listening descriptor and at
 * most one accepted connection. A caller accepts, reads a fixed-size record plus the payload its
 * len announces, and answers on the same connection with records, bodies or raw bytes. A later
 * accept closes the connection before it unless release_connection has handed that one over. The
 * free functions at the end build result records and split request texts without touching a
 * socket.
 */
#include "zub_app/socket_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zub_app/io_util.h"

namespace zub_app {

namespace {

constexpr size_t kRecordSize = sizeof(FileAgent_ControlMsg);
// Records cross the socket as raw struct memory, so a changed field or padding would shift every
// byte after it; the build stops instead.
static_assert(kRecordSize == 532, "control message must be 532 bytes");

// A library that stops reading must not block the app forever.
constexpr int kSendTimeoutSeconds = 30;
constexpr size_t kPayloadPiece = 64 * 1024;

// Cuts the text so that a zero always ends it: an 8-byte field keeps the first 7 bytes. field_size
// must be at least 1, or the subtraction wraps.
void copy_text(char* field, size_t field_size, const std::string& text) {
    size_t n = std::min(text.size(), field_size - 1);
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Grows the payload only as bytes arrive, so a record announcing a huge len
// costs nothing until the bytes are really there.
bool read_payload(int fd, size_t len, std::vector<uint8_t>* out, Clock::time_point deadline) {
    out->clear();
    while (out->size() < len) {
        // A len of 150000 is read as 65536, 65536 and 18928 bytes, all under the one deadline.
        size_t piece = std::min(kPayloadPiece, len - out->size());
        size_t old = out->size();
        out->resize(old + piece);
        if (!read_exact(fd, out->data() + old, piece, deadline)) return false;
    }
    return true;
}

}  // namespace

// Each failure returns early and leaves listen_fd_ at -1, so callers learn of it from listening().
SocketPeer::SocketPeer(const std::string& root) : path_(root + kSocketDevicePath) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path needs room for its final zero, which the copy below includes.
    if (path_.size() >= sizeof addr.sun_path) return;
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (!make_dirs(dir_of(path_))) return;
    // A socket file left by an earlier run would make bind fail.
    unlink(path_.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 16) != 0) {
        close(fd);
        return;
    }
    listen_fd_ = fd;
}

SocketPeer::~SocketPeer() {
    close_connection();
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(path_.c_str());
    }
}

bool SocketPeer::listening() const {
    return listen_fd_ >= 0;
}

bool SocketPeer::accept(std::chrono::milliseconds timeout) {
    if (!wait_readable(listen_fd_, Clock::now() + timeout)) return false;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    struct timeval tv = {kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The old connection goes only once a new one is there; after a time-out it is still usable.
    close_connection();
    conn_fd_ = fd;
    return true;
}

bool SocketPeer::read_request(SocketRequest* out, std::chrono::milliseconds timeout) {
    if (out == nullptr || conn_fd_ < 0) return false;
    auto deadline = Clock::now() + timeout;
    memset(&out->msg, 0, sizeof out->msg);
    out->payload.clear();
    if (!read_exact(conn_fd_, &out->msg, kRecordSize, deadline)) return false;
    // Checked before the cast to size_t, which would turn -1 into a huge length.
    if (out->msg.len < 0) return false;
    return read_payload(conn_fd_, static_cast<size_t>(out->msg.len), &out->payload, deadline);
}

bool SocketPeer::send_result(const FileAgent_ControlMsg& msg, const void* body, size_t body_len) {
    if (!send_all(conn_fd_, &msg, kRecordSize)) return false;
    return body_len == 0 || send_all(conn_fd_, body, body_len);
}

bool SocketPeer::send_raw(const void* data, size_t len) {
    return send_all(conn_fd_, data, len);
}

void SocketPeer::close_connection() {
    if (conn_fd_ >= 0) close(conn_fd_);
    conn_fd_ = -1;
}

bool SocketPeer::wait_closed(std::chrono::milliseconds timeout) {
    if (conn_fd_ < 0) return true;
    auto deadline = Clock::now() + timeout;
    char scratch[4096];
    // Bytes the library still sends are read and dropped until its end.
    while (wait_readable(conn_fd_, deadline)) {
        ssize_t n = recv(conn_fd_, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0) return true;
        // A reset or other hard error counts as closed too; only an interrupted or empty read goes
        // on waiting.
        if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
    return false;
}

int SocketPeer::connection_fd() const {
    return conn_fd_;
}

int SocketPeer::release_connection() {
    int fd = conn_fd_;
    // Forgetting the descriptor keeps the destructor and the next accept from closing what the
    // caller now owns.
    conn_fd_ = -1;
    return fd;
}

FileAgent_ControlMsg make_result(uint32_t type, int32_t status, const std::string& fname,
                                 int32_t len, uint32_t transactionID, const std::string& httpRes) {
    FileAgent_ControlMsg msg;
    // Clears padding and the fields not set here; clientId stays 0 until the caller fills it in.
    memset(&msg, 0, sizeof msg);
    msg.type = type;
    msg.status = status;
    msg.len = len;
    msg.transactionID = transactionID;
    copy_text(msg.fname, sizeof msg.fname, fname);
    copy_text(msg.httpRes, sizeof msg.httpRes, httpRes);
    return msg;
}

bool parse_request_text(const std::string& text, std::map<std::string, std::string>* fields) {
    if (fields == nullptr) return false;
    fields->clear();
    std::string body = text;
    if (!body.empty() && body.back() == '\0') body.pop_back();
    // The '@' must come last once the optional zero is gone; a zero byte anywhere else is refused.
    if (body.empty() || body.back() != '@' || body.find('\0') != std::string::npos) return false;
    body.pop_back();
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = body.find('\n', pos);
        // Each line needs its own newline: "a=1\nb=2\n@" gives two fields, "a=1\nb=2@" fails.
        if (end == std::string::npos) return false;
        std::string line = body.substr(pos, end - pos);
        size_t eq = line.find('=');
        if (eq == 0 || eq == std::string::npos) return false;
        // The first '=' splits, so "k=a=b" gives k the value "a=b"; a repeated name fails the
        // whole text.
        if (!fields->emplace(line.substr(0, eq), line.substr(eq + 1)).second) return false;
        pos = end + 1;
    }
    return !fields->empty();
}

}  // namespace zub_app
