// Connecting to the app: up to 100 attempts one second apart, then one
// receive thread for the life of the agent.  The socket connects without
// blocking: an app that listens but accepts nothing, with its listen queue
// full, fails an attempt at once (EAGAIN) instead of holding the worker in
// the kernel, and the second between attempts ends as soon as the agent
// is marked as ending.
#define LOG_TAG "zub_file_client"

#include "socket/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/agent_lock.h"
#include "core/request_text.h"
#include "platform/device_path.h"
#include "platform/log.h"
#include "socket/end_waits.h"
#include "socket/socket_agent.h"
#include "socket/socket_state.h"
#include "socket/temp_downloads.h"
#include "util/event_queue.h"
#include "util/unique_fd.h"

namespace zub::socket {

namespace {

constexpr int kConnectAttempts = 100;
constexpr uint64_t kRetryMicros = 1000000;

// The connected socket blocks again: the receive thread waits in its
// receives, and the sends choose for themselves not to wait.
bool make_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Gives up between two attempts once ctx is ending: its end must not wait
// for the rest of the 100 seconds.  fd is non-blocking.
bool connect_with_retries(AgentContext* ctx, int fd) {
    struct sockaddr_un addr;
    if (!zub_unix_address(kZubSocketPath, &addr)) {
        // A cut socket path would name another socket: never connect to it.
        errno = ENAMETOOLONG;
        return false;
    }
    for (int attempt = 0; attempt < kConnectAttempts; attempt++) {
        errno = 0;
        int rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
        ZLOGV("%s() connect returned: %d %d\n", "client_connect_socket", rc, errno);
        // A connect that went on in the background shows as EISCONN.
        if (rc == 0 || errno == EISCONN) return make_blocking(fd);
        int saved = errno;
        bool ending = sleep_unless_ending(ctx, kRetryMicros);
        errno = saved;
        if (ending) return false;
    }
    return false;
}

}  // namespace

FileAgent_ResultCode ensure_receive_thread(AgentContext* ctx) {
    MutexLock lock(&gSocketState.gRecvStartMutex);
    if (atomic_load_field(&ctx->recvThread) != 0) return FA_OK;
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, client_recv_handler, ctx);
    if (err != 0) {
        atomic_store_field(&ctx->recvThread, static_cast<pthread_t>(0));
        ZLOGD("failed to create client_recv_handler thread. err:%s\n", strerror(err));
        return FA_CREATE_THREAD_ERROR;
    }
    atomic_store_field(&ctx->recvThread, thread);
    ZLOGV("create client_recv_handler thread id: %ld\n", static_cast<long>(thread));
    return FA_OK;
}

void wait_until_receive_thread_published() {
    MutexLock lock(&gSocketState.gRecvStartMutex);
}

FileAgent_ResultCode connect_socket(AgentContext* ctx) {
    if (ctx == nullptr) return FA_INTERNAL_ERROR;
    // A second connect request while a connection works keeps that one: the
    // receive thread may already be waiting on it.
    if (atomic_load_field(&ctx->sockFd) >= 0) {
        ZLOGV("%s() already connected\n", "client_connect_socket");
        return FA_OK;
    }
    begin_end_waits(ctx);
    // The agent's first connect, on the worker, before any download of it
    // writes a temporary file.
    sweep_dead_temp_downloads(ctx->downloadDir);
    // sockFd is set once the socket is connected: a status check that finds
    // it set may start the receive thread on it.
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) {
        ZLOGD("failed to open socket. err:%s\n", strerror(errno));
        return FA_NOT_AVAILABLE;
    }
    if (!connect_with_retries(ctx, sock.get())) {
        ZLOGD("failed to connect socket. err:%s\n", strerror(errno));
        return FA_NOT_AVAILABLE;
    }
    // From here the context owns it: its release closes it.
    atomic_store_field(&ctx->sockFd, sock.release());
    return ensure_receive_thread(ctx);
}

void report_failed_connect(AgentContext* ctx, FileAgent_ResultCode code) {
    // The code goes into the record too: should the client's end come now,
    // its report names the request with this code, never with a fresh 0.
    store_result_code(ctx, code);
    FileAgent_Result* result = ctx->resultPtr;
    uint32_t event = 0;
    void* data = nullptr;
    if (result == nullptr || !vemo_queuePeek(ctx->queue, &event, &data) || data == nullptr) return;
    if (event != EVENT_PERIODIC_DOWNLOAD && event != EVENT_IMMEDIATE_DOWNLOAD &&
        event != EVENT_CANCEL_DOWNLOAD)
        return;
    // Download and cancellation copies share the download record's layout.
    // The key is named as the app's answers to the request name it: the
    // key itself for version "1.1", else its digest.
    const auto* req = static_cast<const FileAgent_DownloadParams*>(data);
    char digest[kKeyDigestSize] = {};
    const char* name =
        request_key_name(req->clientVersion, req->key != nullptr ? req->key : "", digest);
    char* key = strdup(name != nullptr ? name : "");
    if (key == nullptr) return;
    free(result->key);
    result->key = key;
    result->transactionID = req->transactionID;
}

}  // namespace zub::socket

extern "C" {

// Connects the published agent to the app's socket and starts its receive
// thread.  Up to 100 attempts one second apart (at the library's sleep
// scale), cut short once the agent is ending; the agent's first connect
// also removes the temporary download files that ended processes left in
// its downloadDir.
//
// Answers FA_OK when connected, also when it was already;
// FA_INTERNAL_ERROR without an agent; FA_NOT_AVAILABLE when no connection
// was made; FA_CREATE_THREAD_ERROR when the receive thread cannot start.
//
// The worker's step: only the agent's worker calls it.  The connected
// descriptor belongs to the context (sockFd) from then on; its release
// closes it.
FileAgent_ResultCode client_connect_socket(void) {
    return zub::socket::connect_socket(GetAgentContext());
}

}  // extern "C"
