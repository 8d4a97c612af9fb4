/*
 * Records what happens to the files of one directory, using inotify and a thread of its own. The
 * constructor starts the thread only when the watch and the stop descriptor both exist; otherwise
 * no events are ever queued. read_events() passes each named event to record(), which stamps it
 * and queues it under the mutex until take() collects it. The destructor wakes the thread through
 * the eventfd.
 */
#include "zubfa/dropbox_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace zubfa {

namespace {

constexpr size_t kStatusHead = 255;  // the bytes of a status file the library reads

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The mask is tested in this order and the first match decides; whatever is left counts as
// Modified.
FileEvent::Kind kind_of(uint32_t mask) {
    if (mask & IN_CLOSE_WRITE) return FileEvent::Kind::Closed;
    if (mask & IN_MOVED_TO) return FileEvent::Kind::MovedIn;
    if (mask & IN_CREATE) return FileEvent::Kind::Created;
    if (mask & (IN_DELETE | IN_MOVED_FROM)) return FileEvent::Kind::Removed;
    return FileEvent::Kind::Modified;
}

// Size and, for a status file, the first bytes of dir/name; never through a link.
void measure(const std::string& dir, FileEvent* ev) {
    int fd = open((dir + "/" + ev->name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The file may be gone again by now; the event then keeps size -1 and an empty head.
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ev->size = st.st_size;
        // A '-' in the name is what marks a status file here; other files get only their size.
        if (ev->name.find('-') != std::string::npos) {
            char buf[kStatusHead];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) ev->head.assign(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
}

}  // namespace

// The descriptor must be non-blocking, because read_events() reads until nothing is left and would
// otherwise hang there, deaf to the stop signal.
DropboxWatch::DropboxWatch(const std::string& dir, std::function<double()> clock)
    : dir_(dir), clock_(std::move(clock)), fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    uint32_t mask =
        IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM;
    if (fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), mask) < 0) {
        close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) return;
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    reader_ = std::thread([this] { read_events(); });
}

DropboxWatch::~DropboxWatch() {
    // The thread uses both descriptors, so it is woken and joined before either is closed.
    if (reader_.joinable()) {
        eventfd_write(stop_fd_, 1);
        reader_.join();
    }
    if (stop_fd_ >= 0) close(stop_fd_);
    if (fd_ >= 0) close(fd_);
}

void DropboxWatch::read_events() {
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // A failed poll, for instance one interrupted by a signal, is simply tried again.
        if (poll(fds, 2, -1) < 0) continue;
        // Stopping comes first: events still unread at that moment are dropped.
        if (fds[1].revents != 0) return;
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (ssize_t off = 0; off < n;) {
                auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
                // Records vary in length: ev->len counts the name with its padding, and is 0 for
                // events without a name, which are skipped.
                off += sizeof(struct inotify_event) + ev->len;
                if (ev->len > 0) record(ev->mask, ev->name);
            }
        }
    }
}

void DropboxWatch::record(uint32_t mask, const std::string& name) {
    // Request and cancel files never reach take().
    if (ends_with(name, ".req") || ends_with(name, ".cancel")) return;
    // The time is taken before the file is measured, so reading does not delay it. The clock runs
    // on the watch's thread and must be callable from there; without one the time is 0.
    FileEvent ev{kind_of(mask), name, clock_ ? clock_() : 0, -1, ""};
    if (ev.kind == FileEvent::Kind::Closed) measure(dir_, &ev);
    // Locked only after measuring, so take() never waits for file access.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(ev));
}

std::vector<FileEvent> DropboxWatch::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FileEvent> out;
    // Swapping empties the queue under the lock, so each event is handed out once.
    out.swap(events_);
    return out;
}

// With root "/tmp/dev" and client 51 this gives "/tmp/dev/data/misc/zub/down/51"; the directory is
// not created here.
std::string dropbox_host_dir(int32_t clientId) {
    const char* root = getenv("ZUB_FILE_AGENT_ROOT");
    return std::string(root != nullptr ? root : "") + "/data/misc/zub/down/" +
           std::to_string(clientId);
}

}  // namespace zubfa
