// What the ZUB app writes into a client dropbox, seen through inotify the
// way the library's monitor sees it: which files were created, modified,
// closed after writing, moved in or removed, in order.  A thread of its own
// reads the events as they come, so that a closed file is measured before
// the library takes it away, and the directory stays watched while the
// library holds no request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zubfa {

struct FileEvent {
    enum class Kind { Created, Modified, Closed, MovedIn, Removed };
    Kind kind;
    std::string name;
    double at = 0;      // seconds on the watch's clock
    int64_t size = -1;  // Closed: the file's size then, -1 when it was gone
    std::string head;   // Closed, a name with '-': its first 255 bytes
};

class DropboxWatch {
public:
    // dir: host path of the dropbox; clock: the time each event is stamped
    // with.  Watching fails quietly (ok() false).
    DropboxWatch(const std::string& dir, std::function<double()> clock);
    ~DropboxWatch();
    DropboxWatch(const DropboxWatch&) = delete;
    DropboxWatch& operator=(const DropboxWatch&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& dir() const { return dir_; }
    // Takes the events that came since the last call, the library's own
    // request files left out.
    std::vector<FileEvent> take();

private:
    void read_events();
    void record(uint32_t mask, const std::string& name);

    std::string dir_;
    std::function<double()> clock_;
    int fd_ = -1;
    int stop_fd_ = -1;
    std::mutex mutex_;
    std::vector<FileEvent> events_;
    std::thread reader_;
};

// "<root>/data/misc/zub/down/<clientId>", root from ZUB_FILE_AGENT_ROOT.
std::string dropbox_host_dir(int32_t clientId);

}  // namespace zubfa
