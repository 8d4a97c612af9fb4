#include "socket/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zub::socket {

namespace {

// The iovecs of what is left to send of parts once sent bytes went out.
int remaining_parts(const struct iovec* parts, int count, size_t sent, struct iovec* out) {
    int left = 0;
    for (int i = 0; i < count; i++) {
        if (sent >= parts[i].iov_len) {
            sent -= parts[i].iov_len;
            continue;
        }
        out[left++] = {static_cast<char*>(parts[i].iov_base) + sent, parts[i].iov_len - sent};
        sent = 0;
    }
    return left;
}

uint64_t monotonic_usec() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

size_t send_parts_fully(int fd, const struct iovec* parts, int count, SendStop stop) {
    size_t total = 0;
    for (int i = 0; i < count; i++) total += parts[i].iov_len;
    size_t sent = 0;
    uint64_t moved_at = monotonic_usec();
    while (sent < total) {
        struct iovec left[kMaxSendParts];
        struct msghdr msg = {};
        msg.msg_iov = left;
        msg.msg_iovlen = static_cast<size_t>(remaining_parts(parts, count, sent, left));
        // Asked before the send: a peer that closed the connection before
        // the stop was set shows as a failed send, never as a give-up.
        SendWait wait = SendWait::Wait;
        if (stop.check != nullptr) wait = stop.check(stop.ctx, monotonic_usec() - moved_at);
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait != SendWait::Wait) {
                errno = wait == SendWait::GiveUp ? ECANCELED : ETIMEDOUT;
                return sent;
            }
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, kSendWaitMillis);
            continue;
        }
        if (n <= 0) return sent;
        sent += static_cast<size_t>(n);
        moved_at = monotonic_usec();
    }
    return sent;
}

ssize_t send_fully(int fd, const void* buf, size_t len, SendStop stop) {
    struct iovec part = {const_cast<void*>(buf), len};
    return send_parts_fully(fd, &part, 1, stop) == len ? static_cast<ssize_t>(len) : -1;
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

}  // namespace zub::socket
