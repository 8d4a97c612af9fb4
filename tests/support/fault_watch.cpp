#include "support/fault_watch.h"

#include <errno.h>

#include <atomic>
#include <cstdint>

extern "C" int __real_inotify_add_watch(int fd, const char* path, uint32_t mask);

namespace {

std::atomic<bool> gFailWatches{false};

}  // namespace

void fail_inotify_watches(bool fail) {
    gFailWatches.store(fail);
}

extern "C" int __wrap_inotify_add_watch(int fd, const char* path, uint32_t mask) {
    if (gFailWatches.load()) {
        errno = ENOSPC;
        return -1;
    }
    return __real_inotify_add_watch(fd, path, mask);
}
