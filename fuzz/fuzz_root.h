// The emulated device of a fuzz target (the tests' DeviceRoot, kept for the
// whole run) and two checks on its tree between inputs.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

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

}  // namespace fuzz_root
