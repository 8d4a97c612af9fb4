/*
 * Plays both ends of the socket exchange: an app that answers downloads or holds one back, and a
 * client that starts them through the library. The app functions report progress on out_fd, and
 * the client finds the callback of each fetch by counting. Without ZUB_BENCH_SOCKET the functions
 * do nothing or return false.
 */
#include "project_socket.h"

#include <string.h>

#include "bench_request.h"
#include "bench_util.h"

#if ZUB_BENCH_SOCKET
#include <chrono>

#include "zub_app/socket_peer.h"
#include "zub_file_agent.h"

namespace bench {

namespace {

constexpr auto kPeerWait = std::chrono::seconds(30);
constexpr auto kHoldWait = std::chrono::seconds(120);

}  // namespace

bool socket_variant_built() {
    return true;
}

void fake_app(const std::string& root, size_t body_len, int rounds, bool stamps, int out_fd) {
    BodySender body;
    zub_app::SocketPeer peer(root);
    if (!peer.listening()) return;
    send_ready(out_fd);
    if (!peer.accept(kPeerWait)) return;
    zub_app::SocketRequest request;
    for (int i = 0; i < rounds && peer.read_request(&request, kPeerWait); i++) {
        // The result message announces the length as int32_t, so body_len must not exceed
        // INT32_MAX; the raw body follows on the same connection.
        FileAgent_ControlMsg answer = zub_app::make_result(MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200,
                                                           kKey, static_cast<int32_t>(body_len));
        if (!peer.send_result(answer)) return;
        // Taken between the result message and the body, so the time spent on the request and that
        // message stays out of the body time.
        if (stamps) send_value(out_fd, static_cast<double>(now_ns()));
        auto send = [&peer](const void* buf, size_t len) { return peer.send_raw(buf, len); };
        if (!body.send(send, body_len)) return;
    }
    // A closed connection ends the agent with a report; the client's last
    // round must not race with it, so the app stays until the client leaves.
    peer.wait_closed(kPeerWait);
}

void holding_app(const std::string& root, int out_fd) {
    zub_app::SocketPeer peer(root);
    if (!peer.listening()) return;
    send_ready(out_fd);
    zub_app::SocketRequest request;
    if (!peer.accept(kPeerWait) || !peer.read_request(&request, kPeerWait)) return;
    // The second report says that the request has been read, so the caller knows it is now held
    // and no longer on its way.
    send_ready(out_fd);
    peer.wait_closed(kHoldWait);
}

bool LibrarySocketClient::init(const char* download_dir) {
    FileAgent_InitParams params;
    memset(&params, 0, sizeof params);
    params.downloadDir = download_dir;
    params.callback = ResultSink::callback;
    return zubfagent_initialize_sys_impl(&params) == FA_OK;
}

bool LibrarySocketClient::fetch(uint32_t transactionID, SinkResult* out) {
    FileAgent_DownloadParams params = bench_download(transactionID);
    if (zubfagent_start_download_sys_impl(&params) != FA_OK) return false;
    // The count rises only for an accepted start, so the third accepted fetch waits for callback
    // 3. Callbacks are numbered per process and not matched by transactionID: results of a
    // periodic download in the same process would shift the numbering.
    return ResultSink::wait(++results_, out) && out->code == FA_OK;
}

bool LibrarySocketClient::start_periodic(uint32_t transactionID) {
    FileAgent_DownloadParams params = bench_periodic_download(transactionID);
    return zubfagent_start_download_sys_impl(&params) == FA_OK;
}

}  // namespace bench

#else

namespace bench {

bool socket_variant_built() {
    return false;
}

void fake_app(const std::string&, size_t, int, bool, int) {}

void holding_app(const std::string&, int) {}

bool LibrarySocketClient::init(const char*) {
    return false;
}

bool LibrarySocketClient::fetch(uint32_t, SinkResult*) {
    return false;
}

bool LibrarySocketClient::start_periodic(uint32_t) {
    return false;
}

}  // namespace bench

#endif
