/*
 * Gives an app access to one client's dropbox directory: waiting for request files, reading and
 * removing them, and writing answers. Waiting pairs an inotify watch with full directory scans;
 * events just wake the loop, and the scan decides what is there. A found request stays in place
 * until take removes it, so a caller that skips take gets the same file again. Names given by
 * callers must pass is_plain_name before they are joined to the directory, and file errors are not
 * reported when writing.
 */
#include "zub_app/dropbox_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "zub_app/io_util.h"

namespace zub_app {

namespace {

// The name must be longer than the suffix, so a file called just ".req" does not match.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() > suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_request_name(const std::string& name, const std::string& suffix) {
    if (!suffix.empty()) return ends_with(name, suffix);
    return ends_with(name, ".req") || ends_with(name, ".cancel");
}

// O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from hanging on a FIFO. Type and size
// are checked on the open descriptor, so they belong to the file that is read. out is set on
// success only.
bool read_bounded(const std::string& path, std::string* out, size_t max) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= max;
    std::string data;
    char buf[4096];
    ssize_t n = 0;
    while (ok && (n = read(fd, buf, sizeof buf)) > 0) {
        data.append(buf, static_cast<size_t>(n));
        // Checked again while reading, because the file can grow after fstat.
        ok = data.size() <= max;
    }
    close(fd);
    if (!ok || n < 0) return false;
    *out = data;
    return true;
}

// An inotify instance watching dir for files that arrive complete; closed
// with the scope.
class DirWatch {
public:
    explicit DirWatch(const std::string& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        // A rename into the directory raises IN_MOVED_TO, a file written in place IN_CLOSE_WRITE;
        // both mean the contents are complete.
        if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~DirWatch() {
        if (fd_ >= 0) close(fd_);
    }
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;

    // Waits for the next events (or a short while without inotify) and
    // drops them: the caller scans the directory anew.
    void wait(Clock::time_point deadline) {
        // Without inotify the wait becomes polling: a sleep of at most 10 ms, then the caller
        // scans again.
        if (fd_ < 0) {
            usleep(static_cast<useconds_t>(std::min(ms_left(deadline), 10)) * 1000);
            return;
        }
        if (!wait_readable(fd_, deadline)) return;
        char events[4096];
        // The descriptor does not block, so the loop ends once the queue is empty; events left in
        // it would wake the next wait for nothing.
        while (read(fd_, events, sizeof events) > 0) {
        }
    }

private:
    int fd_;
};

}  // namespace

DropboxPeer::DropboxPeer(const std::string& root, int32_t clientId, bool create)
    : dir_(root + "/data/misc/zub/down/" + std::to_string(clientId)) {
    if (create) make_dirs(dir_);
}

std::string DropboxPeer::dir() const {
    return dir_;
}

bool DropboxPeer::wait_request(std::string* name, std::string* contents, const std::string& suffix,
                               std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // The watch is made before the first scan so that no arrival between
    // the scan and the wait is missed.
    DirWatch watch(dir_);
    for (;;) {
        // list() is sorted, so the first match by name is returned, not the first to arrive.
        for (const std::string& entry : list()) {
            if (!is_request_name(entry, suffix)) continue;
            std::string data;
            // A file that vanished or is too large is passed over, and the wait goes on.
            if (!read_file(entry, &data)) continue;
            if (name != nullptr) *name = entry;
            if (contents != nullptr) *contents = data;
            return true;
        }
        // Tested after the scan, so even a zero timeout looks at the directory once.
        if (ms_left(deadline) == 0) return false;
        watch.wait(deadline);
    }
}

void DropboxPeer::take(const std::string& name) {
    if (is_plain_name(name)) unlink((dir_ + "/" + name).c_str());
}

namespace {

void write_to(const std::string& path, int flags, const std::string& contents) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0660);
    if (fd < 0) return;
    size_t done = 0;
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped; on an
    // error the file keeps what was written so far.
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace

void DropboxPeer::write_file(const std::string& name, const std::string& contents) {
    if (is_plain_name(name)) write_to(dir_ + "/" + name, O_CREAT | O_TRUNC, contents);
}

void DropboxPeer::append_file(const std::string& name, const std::string& contents) {
    if (is_plain_name(name)) write_to(dir_ + "/" + name, O_CREAT | O_APPEND, contents);
}

bool DropboxPeer::read_file(const std::string& name, std::string* contents, size_t max) const {
    return is_plain_name(name) && read_bounded(dir_ + "/" + name, contents, max);
}

// A missing directory gives an empty list. lstat leaves out links as well as directories, and the
// sort makes the order repeatable, which readdir does not promise.
std::vector<std::string> DropboxPeer::list() const {
    std::vector<std::string> names;
    DIR* dir = opendir(dir_.c_str());
    if (dir == nullptr) return names;
    while (struct dirent* entry = readdir(dir)) {
        struct stat st;
        std::string path = dir_ + "/" + entry->d_name;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// stat follows links and accepts any file type, so a name can exist here and still be absent from
// list().
bool DropboxPeer::exists(const std::string& name) const {
    struct stat st;
    return is_plain_name(name) && stat((dir_ + "/" + name).c_str(), &st) == 0;
}

// Prefix "51-1.1-song", id 7 and status 200 give "51-1.1-song-7-200"; the progress form puts its
// stage before the id, as in "51-1.1-song-wait-7-701", and the cancel form puts "cancel" after it.
std::string DropboxPeer::final_status_name(const std::string& prefix, uint32_t tid,
                                           int32_t status) {
    return prefix + "-" + std::to_string(tid) + "-" + std::to_string(status);
}

std::string DropboxPeer::progress_status_name(const std::string& prefix, const std::string& stage,
                                              uint32_t tid, int32_t status) {
    return prefix + "-" + stage + "-" + std::to_string(tid) + "-" + std::to_string(status);
}

std::string DropboxPeer::cancel_status_name(const std::string& prefix, uint32_t tid,
                                            int32_t status) {
    return prefix + "-" + std::to_string(tid) + "-cancel-" + std::to_string(status);
}

}  // namespace zub_app
