#include "support/fault_watch.h"

#include <errno.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "support/device_root.h"

extern "C" int __real_inotify_add_watch(int fd, const char* path, uint32_t mask);

namespace {

std::atomic<bool> gFailWatches{false};

std::mutex gRemovalMutex;
std::string gRemovedDir;  // empty: nothing armed
DirRemoval gRemovalWhen = DirRemoval::BeforeTheWatch;
std::string gActionDir;  // empty: nothing armed
std::function<void()> gAction;

// Takes the armed removal when it is of path.
bool take_removal(const char* path, DirRemoval* when) {
    std::lock_guard<std::mutex> lock(gRemovalMutex);
    if (gRemovedDir.empty() || gRemovedDir != path) return false;
    // Disarmed under the same lock as the comparison, so that of two threads watching the
    // directory only one removes it.
    gRemovedDir.clear();
    *when = gRemovalWhen;
    return true;
}

std::function<void()> take_action(const char* path) {
    std::lock_guard<std::mutex> lock(gRemovalMutex);
    if (gActionDir.empty() || gActionDir != path) return nullptr;
    gActionDir.clear();
    return std::move(gAction);
}

}  // namespace

void run_when_watched(const std::string& host_dir, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(gRemovalMutex);
    gActionDir = host_dir;
    gAction = std::move(action);
}

void fail_inotify_watches(bool fail) {
    gFailWatches.store(fail);
}

void remove_dir_when_watched(const std::string& host_dir, DirRemoval when) {
    std::lock_guard<std::mutex> lock(gRemovalMutex);
    gRemovedDir = host_dir;
    gRemovalWhen = when;
}

extern "C" int __wrap_inotify_add_watch(int fd, const char* path, uint32_t mask) {
    if (gFailWatches.load()) {
        errno = ENOSPC;
        return -1;
    }
    if (std::function<void()> action = take_action(path)) action();
    DirRemoval when;
    if (!take_removal(path, &when)) return __real_inotify_add_watch(fd, path, mask);
    if (when == DirRemoval::BeforeTheWatch) remove_path(path);
    int watch = __real_inotify_add_watch(fd, path, mask);
    int saved = errno;
    if (when == DirRemoval::AfterTheWatch) remove_path(path);
    errno = saved;
    return watch;
}
