#include "dropbox/dropbox_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/device_path.h"
#include "util/unique_fd.h"

namespace zub::dropbox {

bool format_dropbox_path(char (&out)[kNameSize], int32_t clientId) {
    int len = snprintf(out, sizeof out, "/data/misc/zub/down/%d", clientId);
    // snprintf returns the full length wanted, so a value equal to the buffer size already means
    // truncation.
    return len >= 0 && static_cast<size_t>(len) < sizeof out;
}

bool join_path(char (&out)[kNameSize], const char* dir, const char* name) {
    int len = snprintf(out, sizeof out, "%s/%s", dir, name);
    return len >= 0 && static_cast<size_t>(len) < sizeof out;
}

int open_dropbox_dir(const char* device_path) {
    return zub_open_dir_nofollow(device_path);
}

int open_regular_file_at(int dirfd, const char* name, int64_t* size) {
    if (!is_single_component(name)) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return -1;
    // O_NONBLOCK above keeps a FIFO under that name from blocking the open.
    struct stat st;
    int err = 0;
    if (fstat(fd.get(), &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (err != 0) {
        fd.reset();
        errno = err;
        return -1;
    }
    *size = st.st_size;
    return fd.release();
}

int open_regular_file(const char* dir, const char* name, int64_t* size) {
    char path[kNameSize];
    // The joined path is not opened; joining only rejects names whose full path would exceed
    // kNameSize.
    if (!is_single_component(name) || !join_path(path, dir, name)) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd dirfd(open_dropbox_dir(dir));
    if (!dirfd.valid()) return -1;
    return open_regular_file_at(dirfd.get(), name, size);
}

}  // namespace zub::dropbox
