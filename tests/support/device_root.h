// A temporary emulated device for one test: a short directory under /tmp
// (/data/local/tmp on a device) that stands in for "/", published through
// ZUB_FILE_AGENT_ROOT, with the connect retry sleeps scaled down.  Removed
// again when the test ends, with the helpers that remove what a test laid
// out below it.
#pragma once

#include <cstddef>
#include <string>

// Removes host_path with whatever it holds, links removed rather than
// followed; true when nothing is left.
bool remove_path(const std::string& host_path);
// Removes whatever the directory host_dir holds; the directory stays.
void empty_dir(const std::string& host_dir);

class DeviceRoot {
public:
    struct Options {
        bool app_installed = true;          // "/system/system_ext/app/ZUB/ZUB.apk"
        bool vendor_support = true;         // "ro.vendor.dwo.va_aosp.support"
        const char* build_type = "user";    // "ro.build.type", null: unset
        const char* sleep_scale = "0.001";  // ZUB_FILE_AGENT_SLEEP_SCALE
        // Length of the root's host path, padded with a directory of its
        // own; 0: as short as it comes.  The device build's root stays "/".
        size_t root_length = 0;
    };

    DeviceRoot();
    explicit DeviceRoot(const Options& options);
    ~DeviceRoot();
    DeviceRoot(const DeviceRoot&) = delete;
    DeviceRoot& operator=(const DeviceRoot&) = delete;

    const std::string& root() const { return root_; }
    // Host path of a device path ("/data/misc/zub/down/51").
    std::string host(const std::string& device_path) const;

    void set_app_installed(bool installed);
    // Rewrites "<root>/<file>" (system or vendor build.prop) with key=value.
    void set_property(const std::string& file, const std::string& key, const std::string& value);
    void mkdirs(const std::string& device_path);
    void write_file(const std::string& device_path, const std::string& contents);
    std::string read_file(const std::string& device_path) const;
    bool exists(const std::string& device_path) const;

private:
    std::string root_;
    std::string temp_dir_;  // removed whole at the end; holds root_
};
