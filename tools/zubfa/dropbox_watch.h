// What the ZUB app writes into a client dropbox, seen through inotify the
// way the library's monitor sees it: which files were closed after writing,
// modified, or moved in, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zubfa {

struct FileEvent {
    enum class Kind { Closed, Modified, MovedIn };
    Kind kind;
    std::string name;
};

class DropboxWatch {
public:
    // dir: host path of the dropbox.  Watching fails quietly (ok() false).
    explicit DropboxWatch(const std::string& dir);
    ~DropboxWatch();
    DropboxWatch(const DropboxWatch&) = delete;
    DropboxWatch& operator=(const DropboxWatch&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& dir() const { return dir_; }
    // Takes the events that came since the last call, the library's own
    // request files left out.
    std::vector<FileEvent> take();

private:
    std::string dir_;
    int fd_ = -1;
};

// "<root>/data/misc/zub/down/<clientId>", root from ZUB_FILE_AGENT_ROOT.
std::string dropbox_host_dir(int32_t clientId);

}  // namespace zubfa
