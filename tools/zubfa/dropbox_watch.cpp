/*
 * Turns inotify records for one directory into FileEvents. The constructor sets up the watch, and
 * each take() drains what the kernel has queued since the last one, in order.
 */
#include "zubfa/dropbox_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>

namespace zubfa {

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

FileEvent::Kind kind_of(uint32_t mask) {
    if (mask & IN_CLOSE_WRITE) return FileEvent::Kind::Closed;
    if (mask & IN_MOVED_TO) return FileEvent::Kind::MovedIn;
    // IN_MODIFY is the one other event the constructor asks for.
    return FileEvent::Kind::Modified;
}

}  // namespace

DropboxWatch::DropboxWatch(const std::string& dir)
    : dir_(dir), fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0 &&
        inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO) < 0) {
        // Resetting fd_ makes ok() false and keeps the destructor from closing the descriptor
        // twice.
        close(fd_);
        fd_ = -1;
    }
}

DropboxWatch::~DropboxWatch() {
    if (fd_ >= 0) close(fd_);
}

std::vector<FileEvent> DropboxWatch::take() {
    std::vector<FileEvent> events;
    if (fd_ < 0) return events;
    alignas(struct inotify_event) char buf[16384];
    ssize_t n;
    // The descriptor is non-blocking, so read fails once the queue is empty and ends the loop
    // instead of waiting.
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < n;) {
            auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
            // Records vary in length: a 16-byte header with a len of 16 moves off by 32.
            off += sizeof(struct inotify_event) + ev->len;
            // A record without a name isn't about a file in the directory.
            if (ev->len == 0) continue;
            std::string name = ev->name;
            if (ends_with(name, ".req") || ends_with(name, ".cancel")) continue;
            events.push_back(FileEvent{kind_of(ev->mask), name});
        }
    }
    return events;
}

std::string dropbox_host_dir(int32_t clientId) {
    const char* root = getenv("ZUB_FILE_AGENT_ROOT");
    return std::string(root != nullptr ? root : "") + "/data/misc/zub/down/" +
           std::to_string(clientId);
}

}  // namespace zubfa
