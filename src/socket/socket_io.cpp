#include "socket/socket_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

ssize_t send_fully(int fd, const void* buf, size_t len) {
    const auto* bytes = static_cast<const char*>(buf);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, bytes + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

ssize_t recv_some(int fd, void* buf, size_t len) {
    ssize_t n;
    do {
        errno = 0;
        n = recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

char* copy_field_text(const char* field, size_t size) {
    size_t len = strnlen(field, size);
    auto* copy = static_cast<char*>(malloc(len + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, field, len);
    copy[len] = '\0';
    return copy;
}
