/*
 * Socket reads and writes, directory creation and name checks on plain POSIX calls. A read loops
 * over wait_readable and recv against one absolute deadline, so signals and short reads never
 * extend the total time. A failed read or send may already have moved part of the bytes.
 */
#include "zub_app/io_util.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace zub_app {

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Zero makes poll look once and return; a negative timeout would make it wait without limit.
    if (left.count() <= 0) return 0;
    if (left.count() > INT_MAX) return INT_MAX;
    return static_cast<int>(left.count());
}

bool wait_readable(int fd, Clock::time_point deadline) {
    if (fd < 0) return false;
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, ms_left(deadline));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool read_exact(int fd, void* buf, size_t len, Clock::time_point deadline) {
    auto* out = static_cast<char*>(buf);
    size_t got = 0;
    while (got < len) {
        if (!wait_readable(fd, deadline)) return false;
        ssize_t n = recv(fd, out + got, len - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return true;
}

bool send_all(int fd, const void* buf, size_t len) {
    if (fd < 0) return false;
    const auto* in = static_cast<const char*>(buf);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, in + sent, len - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool make_dirs(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    size_t pos = 0;
    do {
        pos = path.find('/', pos + 1);
        // For "/a/b" the parts are "/a", then "/a/b". Searching from pos + 1 skips the leading
        // slash, which would otherwise give an empty part.
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    } while (pos != std::string::npos);
    // mkdir reports EEXIST for a regular file too, so only this check proves that the path is a
    // directory.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_name(const std::string& name) {
    // A NUL is refused as well, because a C path call would stop there and name another file.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() > suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace zub_app
