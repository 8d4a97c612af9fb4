// The socket side of the reference app: accepts the library's connections,
// assembles each record and payload and sends each answer without blocking
// the loop, and answers downloads, cancellations and uploads.
#pragma once

#include <map>
#include <memory>

#include "zub_app/sim_engine.h"
#include "zub_app/socket_peer.h"

namespace zub_app {

class SocketConnection;

class SocketSide {
public:
    explicit SocketSide(SimEngine& engine);
    ~SocketSide();
    SocketSide(const SocketSide&) = delete;
    SocketSide& operator=(const SocketSide&) = delete;

    bool listening() const { return peer_.listening(); }
    static const char* device_path() { return kSocketDevicePath; }

private:
    void on_accept();
    void on_readable(int fd);
    void want_writable(int fd, bool on);
    void on_request(SocketConnection& conn, const SocketRequest& req);
    void on_download(SocketConnection& conn, const SocketRequest& req);
    void on_cancel(SocketConnection& conn, const SocketRequest& req);
    void on_upload(SocketConnection& conn, const SocketRequest& req);
    void drop(int fd, const std::string& why);
    void send_traced(SocketConnection& conn, const FileAgent_ControlMsg& msg);
    // Answers a request text that cannot be used with status 462, in the
    // result without data that a request of type answer_as gets.
    void refuse(SocketConnection& conn, const SocketRequest& req, uint32_t answer_as,
                const std::string& why);

    SimEngine& engine_;
    SocketPeer peer_;
    std::map<int, std::shared_ptr<SocketConnection>> conns_;
    int next_id_ = 1;
};

}  // namespace zub_app
