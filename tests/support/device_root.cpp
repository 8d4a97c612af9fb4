#include "support/device_root.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// An entry that another thread removed since the walk listed it (the
// library's monitor cleaning up a dropbox as it goes) counts as removed:
// the walk goes on, so that a directory is not left behind because one of
// its files went first.
int remove_listed(const char* path) {
    return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove_listed(path);
}

int remove_below_top(const char* path, const struct stat*, int, struct FTW* ftw) {
    return ftw->level == 0 ? 0 : remove_listed(path);
}

#ifdef ZUB_DEVICE_PLATFORM_ON_HOST
// The host's device-platform build uses the device's paths as they are: the
// device is "/" of the private mount namespace that
// scripts/device-namespace.sh sets up, and nowhere else may a test create
// them.  (A device tree's tests link the emulated library.)
const char kPrivateRootMarker[] = "/.zub-private-device-root";
const char* const kDeviceTrees[] = {"/system", "/vendor", "/data", "/dev/socket"};
#endif

}  // namespace

bool remove_path(const std::string& host_path) {
    struct stat st;
    if (lstat(host_path.c_str(), &st) != 0) return true;
    // FTW_DEPTH visits the contents before their directory, since remove() takes only empty
    // directories; FTW_PHYS keeps the walk from following links out of the tree.
    return nftw(host_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

void empty_dir(const std::string& host_dir) {
    nftw(host_dir.c_str(), remove_below_top, 16, FTW_DEPTH | FTW_PHYS);
}

DeviceRoot::DeviceRoot() : DeviceRoot(Options()) {}

DeviceRoot::DeviceRoot(const Options& options) {
#ifdef ZUB_DEVICE_PLATFORM_ON_HOST
    // Checked before anything is created. A throw here also means the destructor never runs, so
    // the trees it would remove stay untouched.
    if (access(kPrivateRootMarker, F_OK) != 0)
        throw std::runtime_error("device paths only inside scripts/device-namespace.sh");
    root_ = "/";
#else
#ifdef __ANDROID__
    char tmpl[] = "/data/local/tmp/zfa.XXXXXX";  // a device has no /tmp
#else
    char tmpl[] = "/tmp/zfa.XXXXXX";
#endif
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = temp_dir_ = tmpl;
    // Padding needs a slash and at least one letter. From the 15 characters of "/tmp/zfa.XXXXXX",
    // a root_length of 40 adds "/" and 24 letters; 16 cannot be reached and fails the check below.
    if (options.root_length > root_.size() + 1) {
        root_ += "/" + std::string(options.root_length - root_.size() - 1, 'r');
        if (mkdir(root_.c_str(), 0770) != 0) throw std::runtime_error("padded root not made");
    }
    if (options.root_length != 0 && root_.size() != options.root_length)
        throw std::runtime_error("root of that length not made");
    setenv("ZUB_FILE_AGENT_ROOT", root_.c_str(), 1);
#endif
    if (options.sleep_scale != nullptr)
        setenv("ZUB_FILE_AGENT_SLEEP_SCALE", options.sleep_scale, 1);
    mkdirs("/system/system_ext/app/ZUB");
    mkdirs("/vendor");
    mkdirs("/dev/socket/zub_app");
    mkdirs("/data/misc/zub/down");
    set_app_installed(options.app_installed);
    set_property("vendor/build.prop", "ro.vendor.dwo.va_aosp.support",
                 options.vendor_support ? "true" : "false");
    if (options.build_type != nullptr)
        set_property("system/build.prop", "ro.build.type", options.build_type);
}

DeviceRoot::~DeviceRoot() {
#ifdef ZUB_DEVICE_PLATFORM_ON_HOST
    for (const char* tree : kDeviceTrees) remove_path(tree);
#else
    remove_path(temp_dir_);
#endif
    unsetenv("ZUB_FILE_AGENT_ROOT");
    unsetenv("ZUB_FILE_AGENT_SLEEP_SCALE");
}

// device_path must begin with a slash, as none is inserted between it and the root.
std::string DeviceRoot::host(const std::string& device_path) const {
    return root_ == "/" ? device_path : root_ + device_path;
}

void DeviceRoot::set_app_installed(bool installed) {
    const std::string apk = "/system/system_ext/app/ZUB/ZUB.apk";
    if (installed)
        write_file(apk, "");
    else
        unlink(host(apk).c_str());
}

// The file is truncated, so it holds only the property written last.
void DeviceRoot::set_property(const std::string& file, const std::string& key,
                              const std::string& value) {
    std::ofstream out(host("/" + file), std::ios::trunc);
    out << "# written by the test\n" << key << "=" << value << "\n";
}

// Creates one level after another, as mkdir makes no parents. Its result is ignored, so levels
// that exist already do no harm.
void DeviceRoot::mkdirs(const std::string& device_path) {
    std::string path = host("");
    std::stringstream parts(device_path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        path += "/" + part;
        mkdir(path.c_str(), 0770);
    }
}

void DeviceRoot::write_file(const std::string& device_path, const std::string& contents) {
    std::ofstream out(host(device_path), std::ios::binary | std::ios::trunc);
    out << contents;
}

// A file that cannot be opened reads as an empty string; exists() tells a missing file from an
// empty one.
std::string DeviceRoot::read_file(const std::string& device_path) const {
    std::ifstream in(host(device_path), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

bool DeviceRoot::exists(const std::string& device_path) const {
    struct stat st;
    return lstat(host(device_path).c_str(), &st) == 0;
}
