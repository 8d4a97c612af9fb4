/*
 * Runs the engine on a background thread and talks to its socket by hand. SimRunner creates the
 * thread only if the engine started, and joins it before reading the text it printed. RawAppClient
 * connects when built, with a non-negative fd_ as the sign of success, and exchanges fixed-size
 * records, some followed by a body, over that one connection.
 */
#include "support/sim_runner.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "zub_app/io_util.h"
#include "zub_app/socket_peer.h"

// The engine is handed out_, so out_ must stay declared before engine_: it is then built first and
// destroyed last.
SimRunner::SimRunner(const zub_app::SimConfig& config) : engine_(config, out_) {
    std::string why;
    started_ = engine_.start(&why);
    if (started_)
        thread_ = std::thread([this] { engine_.run(); });
    else
        out_ << "not started: " << why << "\n";
}

SimRunner::~SimRunner() {
    stop();
}

std::string SimRunner::stop() {
    // False if the engine never started or was already stopped, so repeated calls, the
    // destructor's among them, just return the text.
    if (thread_.joinable()) {
        engine_.request_stop();
        thread_.join();
    }
    return out_.str();
}

RawAppClient::RawAppClient(const std::string& root) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = root + zub_app::kSocketDevicePath;
    // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, a path of 107
    // characters connects and one of 108 leaves the client unconnected.
    if (path.size() >= sizeof addr.sun_path) return;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
        close();
}

RawAppClient::~RawAppClient() {
    close();
}

bool RawAppClient::send_request(uint32_t type, int32_t clientId, const std::string& fname,
                                const std::string& payload, uint32_t tid) {
    FileAgent_ControlMsg msg =
        zub_app::make_result(type, 0, fname, static_cast<int32_t>(payload.size()), tid);
    msg.clientId = clientId;
    return zub_app::send_all(fd_, &msg, sizeof msg) &&
           zub_app::send_all(fd_, payload.data(), payload.size());
}

bool RawAppClient::send_raw(const std::string& bytes) {
    return zub_app::send_all(fd_, bytes.data(), bytes.size());
}

bool RawAppClient::read_result(FileAgent_ControlMsg* msg, std::string* body,
                               std::chrono::milliseconds timeout) {
    // One deadline covers record and body: with 10 seconds, a record that takes 4 leaves 6 for its
    // body.
    auto deadline = zub_app::Clock::now() + timeout;
    if (!zub_app::read_exact(fd_, msg, sizeof *msg, deadline)) return false;
    // For other types len is not followed. Body bytes left unread would be taken for the start of
    // the next record.
    bool has_body = msg->type == MSG_PERIODIC_DOWNLOAD_RESULT ||
                    msg->type == MSG_IMMEDIATE_DOWNLOAD_RESULT ||
                    msg->type == MSG_ORVA_PERIODIC_DOWNLOAD_RESULT ||
                    msg->type == MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT;
    std::string bytes;
    if (has_body && msg->len > 0) {
        bytes.resize(static_cast<size_t>(msg->len));
        if (!zub_app::read_exact(fd_, &bytes[0], bytes.size(), deadline)) return false;
    }
    if (body != nullptr) *body = bytes;
    return true;
}

bool RawAppClient::wait_end(std::chrono::milliseconds timeout) {
    auto deadline = zub_app::Clock::now() + timeout;
    char scratch[4096];
    while (zub_app::wait_readable(fd_, deadline)) {
        ssize_t n = recv(fd_, scratch, sizeof scratch, 0);
        // An orderly end (0) and an error such as a reset both count as the end; data that arrives
        // before it is thrown away.
        if (n <= 0) return true;
    }
    return false;
}

void RawAppClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close do nothing, so the destructor cannot close a descriptor number that has
    // since been reused.
    fd_ = -1;
}
