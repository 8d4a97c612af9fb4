#include "util/unique_fd.h"

#include <unistd.h>

namespace zub {

UniqueFd::~UniqueFd() {
    reset();
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int UniqueFd::close() {
    int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
}

}  // namespace zub
