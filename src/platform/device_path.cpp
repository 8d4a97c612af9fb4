#include "platform/device_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/flavour.h"

namespace zub {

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

// The root a path is walked from: the directory that stands in for "/" (or
// the current directory for a relative path), and the path below it.
class WalkStart {
public:
    explicit WalkStart(const char* path) {
        rest_ = path;
        if (path[0] != '/') return;
        const char* root = zub_device_root();
        if (root == nullptr || root[0] == '\0') root = "/";
        // The root itself may be a link (a temporary directory on a host).
        fd_ = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
        owned_ = true;
        while (*rest_ == '/') rest_++;
    }
    ~WalkStart() {
        if (owned_ && fd_ >= 0) close(fd_);
    }
    WalkStart(const WalkStart&) = delete;
    WalkStart& operator=(const WalkStart&) = delete;
    bool ok() const { return fd_ >= 0 || fd_ == AT_FDCWD; }
    int fd() const { return fd_; }
    const char* rest() const { return rest_; }

private:
    int fd_ = AT_FDCWD;
    bool owned_ = false;
    const char* rest_;
};

// True when some component of path is "..", which could leave the root.
bool climbs(const char* path) {
    for (const char* p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
        bool starts = p == path || p[-1] == '/';
        bool ends = p[2] == '\0' || p[2] == '/';
        if (starts && ends) return true;
    }
    return false;
}

// Opens the last component with final_flags and every one before it as a
// path only (search permission is all a directory on the way needs), each
// relative to the one before with O_NOFOLLOW.
int walk_open_dir(int base, const char* rest, int final_flags) {
    char buf[PATH_MAX];
    size_t length = strlen(rest);
    if (length >= sizeof buf) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(buf, rest, length + 1);
    int current = base;
    char* p = buf;
    for (;;) {
        while (*p == '/') p++;
        char* end = p + strcspn(p, "/");
        char* next = end;
        while (*next == '/') next++;
        bool last = *next == '\0';
        if (*end != '\0') *end = '\0';
        const char* name = *p != '\0' ? p : ".";
        if (strcmp(name, ".") == 0 && !last) {
            p = next;
            continue;
        }
        int flags = (last ? final_flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = openat(current, name, flags);
        int err = errno;
        if (fd >= 0 && (flags & O_PATH) != 0) {
            // An O_PATH descriptor may name a link itself: only a directory
            // leads on.
            struct stat st;
            if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
                close(fd);
                fd = -1;
                err = ENOTDIR;
            }
        }
        if (current != base) close(current);
        if (fd < 0) {
            errno = err;
            return -1;
        }
        if (last) return fd;
        current = fd;
        p = next;
    }
}

#ifdef SYS_openat2
// The kernel's struct open_how and RESOLVE_NO_SYMLINKS (linux/openat2.h),
// spelled out for headers that lack them.
struct OpenHow {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
constexpr uint64_t kResolveNoSymlinks = 0x04;
std::atomic<bool> gOpenat2Missing{false};
#endif

// One call that refuses a link anywhere below base, where the kernel has
// it; -1 with errno ENOSYS where it has not, and the walk does the work.
int openat2_dir(int base, const char* rest, int final_flags) {
#ifdef SYS_openat2
    if (!gOpenat2Missing.load(std::memory_order_relaxed)) {
        OpenHow how = {static_cast<uint64_t>(final_flags | O_DIRECTORY | O_CLOEXEC), 0,
                       kResolveNoSymlinks};
        long fd;
        do {
            fd = syscall(SYS_openat2, base, rest[0] != '\0' ? rest : ".", &how, sizeof how);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return static_cast<int>(fd);
        // A kernel without the call, or a filter that refuses it.
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
        if (errno == ENOSYS) gOpenat2Missing.store(true, std::memory_order_relaxed);
    }
#else
    (void)base;
    (void)rest;
    (void)final_flags;
#endif
    errno = ENOSYS;
    return -1;
}

int open_dir_nofollow(const char* path, int final_flags) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (climbs(path)) {
        errno = EXDEV;
        return -1;
    }
    WalkStart start(path);
    if (!start.ok()) return -1;
    int fd = openat2_dir(start.fd(), start.rest(), final_flags);
    if (fd >= 0 || errno != ENOSYS) return fd;
    return walk_open_dir(start.fd(), start.rest(), final_flags);
}

}  // namespace

bool zub_host_path(const char* device_path, char* out, size_t out_size) {
    if (device_path == nullptr || out_size == 0) return false;
    const char* root = device_path[0] == '/' ? zub_device_root() : nullptr;
    size_t root_len = root != nullptr ? strlen(root) : 0;
    while (root_len > 0 && root[root_len - 1] == '/') root_len--;
    size_t path_len = strlen(device_path);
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

int zub_open_dir_nofollow(const char* path) {
    return open_dir_nofollow(path, O_RDONLY);
}

int zub_mkdir_nofollow(const char* path, mode_t mode) {
    char parent[PATH_MAX];
    size_t length = path != nullptr ? strlen(path) : 0;
    while (length > 1 && path[length - 1] == '/') length--;
    if (length == 0 || length >= sizeof parent) {
        errno = length == 0 ? EINVAL : ENAMETOOLONG;
        return -1;
    }
    memcpy(parent, path, length);
    parent[length] = '\0';
    char* slash = strrchr(parent, '/');
    const char* name = slash != nullptr ? slash + 1 : parent;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || name[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    const char* dir = ".";
    if (slash == parent) {
        dir = "/";
    } else if (slash != nullptr) {
        *slash = '\0';
        dir = parent;
    }
    int dirfd = open_dir_nofollow(dir, O_PATH);
    if (dirfd < 0) return -1;
    int made = mkdirat(dirfd, name, mode);
    int err = errno;
    close(dirfd);
    errno = err;
    return made;
}

// Unlike the wrappers above, a failure here leaves errno unset; the path stays zeroed.
bool zub_unix_address(const char* device_path, struct sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    return zub_host_path(device_path, addr->sun_path, sizeof addr->sun_path);
}

}  // namespace zub
