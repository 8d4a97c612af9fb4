/*
 * Moves bytes over a socket in loops that hide partial sends and interrupting signals. A failed
 * send_fully leaves its reason in errno, which the caller hands to send_failure_code before
 * another call overwrites it. The functions share no state of their own.
 */
#include "socket/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

ssize_t send_fully(int fd, const void* buf, size_t len, SendStop stop) {
    const auto* bytes = static_cast<const char*>(buf);
    size_t sent = 0;
    while (sent < len) {
        // Asked before the send: a peer that closed the connection before
        // the stop was set shows as a failed send, never as a give-up.
        bool stopping = stop.stop != nullptr && stop.stop(stop.ctx);
        // MSG_DONTWAIT makes a full socket buffer answer EAGAIN at once, even on a blocking
        // descriptor, so stop is asked again each round.
        ssize_t n = send(fd, bytes + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stopping) {
                errno = ECANCELED;
                return -1;
            }
            struct pollfd p = {fd, POLLOUT, 0};
            // The result is not needed: after a timeout or a signal the next send finds the state
            // itself.
            poll(&p, 1, kSendWaitMillis);
            continue;
        }
        if (n <= 0) return -1;
        sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

ssize_t recv_some(int fd, void* buf, size_t len) {
    ssize_t n;
    do {
        // Keeps an older error from showing when recv returns 0.
        errno = 0;
        n = recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

FileAgent_ResultCode send_failure_code(int err) {
    return err == ECANCELED ? FA_NOT_AVAILABLE : FA_TRANSPORT_ERROR;
}

char* copy_field_text(const char* field, size_t size) {
    size_t len = strnlen(field, size);
    auto* copy = static_cast<char*>(malloc(len + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, field, len);
    copy[len] = '\0';
    return copy;
}
