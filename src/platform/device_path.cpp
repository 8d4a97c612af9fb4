/*
 * Turns device paths into host paths and passes them to the matching system calls. Each file
 * wrapper resolves its path into a stack buffer first and makes the call only if that worked;
 * otherwise it returns the call's usual failure value with errno set. The socket address is
 * resolved straight into its own, much smaller field.
 */
#include "platform/device_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host_env.h"
#include "platform/target.h"

namespace {

// Resolves into a fixed buffer so that no path costs an allocation.
struct HostPath {
    char buf[PATH_MAX];
    // When false, buf was never written, so it must be tested before buf is used.
    bool ok;
    explicit HostPath(const char* device_path) : ok(zub_host_path(device_path, buf, sizeof buf)) {
        if (!ok) errno = ENAMETOOLONG;
    }
};

}  // namespace

bool zub_host_path(const char* device_path, char* out, size_t out_size) {
    if (device_path == nullptr || out_size == 0) return false;
    const char* root = nullptr;
#if !ZUB_DEVICE_PLATFORM
    // A relative path gets no root and stays relative to the working directory.
    if (device_path[0] == '/') root = zub_host_env().root;
#endif
    // Trailing slashes go because the device path brings its own: "/tmp/r/" and "/data/x" give
    // "/tmp/r/data/x", 6 + 7 characters, which needs an out_size of at least 14. A root of "/"
    // shrinks to nothing.
    size_t root_len = root != nullptr ? strlen(root) : 0;
    while (root_len > 0 && root[root_len - 1] == '/') root_len--;
    size_t path_len = strlen(device_path);
    // Equality fails too, as the terminator needs a byte; out is still untouched here.
    if (root_len + path_len >= out_size) return false;
    if (root_len > 0) memcpy(out, root, root_len);
    memcpy(out + root_len, device_path, path_len + 1);
    return true;
}

int zub_stat(const char* path, struct stat* st) {
    HostPath host(path);
    return host.ok ? stat(host.buf, st) : -1;
}

int zub_lstat(const char* path, struct stat* st) {
    HostPath host(path);
    return host.ok ? lstat(host.buf, st) : -1;
}

int zub_open(const char* path, int flags, mode_t mode) {
    HostPath host(path);
    return host.ok ? open(host.buf, flags, mode) : -1;
}

FILE* zub_fopen(const char* path, const char* mode) {
    HostPath host(path);
    return host.ok ? fopen(host.buf, mode) : nullptr;
}

int zub_mkdir(const char* path, mode_t mode) {
    HostPath host(path);
    return host.ok ? mkdir(host.buf, mode) : -1;
}

DIR* zub_opendir(const char* path) {
    HostPath host(path);
    return host.ok ? opendir(host.buf) : nullptr;
}

int zub_remove(const char* path) {
    HostPath host(path);
    return host.ok ? remove(host.buf) : -1;
}

int zub_rename(const char* from, const char* to) {
    HostPath host_from(from);
    HostPath host_to(to);
    // Both paths must resolve before anything is renamed.
    if (!host_from.ok || !host_to.ok) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return rename(host_from.buf, host_to.buf);
}

// Events for entries of a watched directory carry bare names, so no host path has to be translated
// back.
int zub_inotify_add_watch(int fd, const char* path, uint32_t mask) {
    HostPath host(path);
    return host.ok ? inotify_add_watch(fd, host.buf, mask) : -1;
}

// Unlike the wrappers above, a failure here leaves errno unset; the path stays zeroed.
bool zub_unix_address(const char* device_path, struct sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    return zub_host_path(device_path, addr->sun_path, sizeof addr->sun_path);
}
