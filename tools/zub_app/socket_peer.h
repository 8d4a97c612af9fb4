// The ZUB app's side of the socket: listens where the library connects,
// reads each request (record and payload) and sends results, bodies or raw
// bytes.  Tests script it directly; the simulator drives it with a policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zub_file_agent.h"

namespace zub_app {

constexpr const char kSocketDevicePath[] = "/dev/socket/zub_app/vemo_file_s";

// One request as it came in: the 532-byte record and exactly len bytes.
struct SocketRequest {
    FileAgent_ControlMsg msg;
    std::vector<uint8_t> payload;
};

class SocketPeer {
public:
    // Listens on <root>/dev/socket/zub_app/vemo_file_s (root: host path of
    // the device root, "" for "/"), creating the directory when missing.
    explicit SocketPeer(const std::string& root);
    ~SocketPeer();
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    bool listening() const;
    // Waits for the library to connect; false after the time-out.
    bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads one record and its payload; false on end of stream, error or
    // time-out.
    bool read_request(SocketRequest* out,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends a record and then body_len body bytes (nothing for no body).
    bool send_result(const FileAgent_ControlMsg& msg, const void* body = nullptr,
                     size_t body_len = 0);
    // Sends bytes as they are: split records, cut bodies.
    bool send_raw(const void* data, size_t len);
    // Closes the accepted connection: the library reads end of stream.
    void close_connection();
    // True once the library has closed or shut down its side.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int connection_fd() const;
    // For an event loop: the listening descriptor, and the accepted
    // connection handed over (the caller closes it; -1 when none).
    int listen_fd() const { return listen_fd_; }
    int release_connection();

private:
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    std::string path_;
};

// A zero-filled result record with the given fields.
FileAgent_ControlMsg make_result(uint32_t type, int32_t status, const std::string& fname,
                                 int32_t len = 0, uint32_t transactionID = 0,
                                 const std::string& httpRes = "");

// Parses a request text ("name=value" lines, then "@", an optional zero
// byte) into its fields; false when it is not of that form.
bool parse_request_text(const std::string& text, std::map<std::string, std::string>* fields);

}  // namespace zub_app
