// The emulated device of a fuzz target (the tests' DeviceRoot, kept for the
// whole run) and two checks on its tree between inputs.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/device_root.h"

namespace fuzz_root {

// Regular files and links below the root that lie outside device_dir and
// are not the device's own (build.prop files, the app package).
inline size_t files_outside(const DeviceRoot& root, const char* device_dir) {
    static std::string inside, own_system, own_vendor, own_app;
    static size_t count;
    inside = root.host(device_dir) + "/";
    own_system = root.host("/system/build.prop");
    own_vendor = root.host("/vendor/build.prop");
    own_app = root.host("/system/system_ext/app/ZUB/ZUB.apk");
    count = 0;
    nftw(
        root.root().c_str(),
        [](const char* path, const struct stat*, int type, struct FTW*) {
            std::string p = path;
            bool own = p == own_system || p == own_vendor || p == own_app;
            if ((type == FTW_F || type == FTW_SL) && !own &&
                p.compare(0, inside.size(), inside) != 0)
                count++;
            return 0;
        },
        16, FTW_PHYS);
    return count;
}

// Removes every entry of device_dir (not its sub-directories' contents).
inline void empty_dir(const DeviceRoot& root, const char* device_dir) {
    std::string dir = root.host(device_dir);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const struct dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
    closedir(d);
}

// Entries created anywhere below the root, seen through inotify on every
// directory of the tree: far cheaper after each input than a walk of it.
class TreeWatch {
public:
    explicit TreeWatch(const DeviceRoot& root) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) abort();
        watch_tree(root.root());
    }
    ~TreeWatch() { close(fd_); }
    TreeWatch(const TreeWatch&) = delete;
    TreeWatch& operator=(const TreeWatch&) = delete;

    // Takes the events since the last call: how many entries were created
    // outside inside_dir (a host path), and whether any was created in it.
    size_t created_outside(const std::string& inside_dir, bool* inside) {
        size_t outside = 0;
        *inside = false;
        alignas(struct inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (char* at = buf; at < buf + n;) {
                auto* event = reinterpret_cast<struct inotify_event*>(at);
                at += sizeof *event + event->len;
                if (event->mask & IN_Q_OVERFLOW) {
                    outside++;
                    continue;
                }
                auto dir = dirs_.find(event->wd);
                if (dir != dirs_.end() && dir->second == inside_dir)
                    *inside = true;
                else
                    outside++;
            }
        }
        return outside;
    }

private:
    void watch_tree(const std::string& dir) {
        int wd = inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        if (wd < 0) abort();
        dirs_[wd] = dir;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return;
        while (const struct dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && entry->d_type == DT_DIR)
                watch_tree(dir + "/" + name);
        }
        closedir(d);
    }

    int fd_;
    std::map<int, std::string> dirs_;
};

}  // namespace fuzz_root
