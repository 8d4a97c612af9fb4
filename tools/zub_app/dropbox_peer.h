// The ZUB app's side of a client dropbox ("/data/misc/zub/down/<id>"):
// finds the request files the library renames into it and writes status and
// downloaded files in place (open, write, close), as the real app does.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zub_app {

class DropboxPeer {
public:
    // root: host path of the device root ("" for "/").  Creates the dropbox
    // when create is true.
    DropboxPeer(const std::string& root, int32_t clientId, bool create = true);

    // Host path of the dropbox.
    std::string dir() const;
    // Waits until a file whose name ends with suffix (".req", ".cancel" or
    // "" for either) is in the dropbox; gives its name and contents.
    bool wait_request(std::string* name, std::string* contents, const std::string& suffix = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Takes a request file away, as the app does when it accepts it.
    void take(const std::string& name);
    // Writes a file in place with one open, write and close.
    void write_file(const std::string& name, const std::string& contents);
    // Opens an existing file again and appends to it (a faulty app's second round).
    void append_file(const std::string& name, const std::string& contents);
    std::vector<std::string> list() const;
    // Reads a regular file of at most max bytes (never through a link).
    bool read_file(const std::string& name, std::string* contents, size_t max = 1 << 20) const;
    bool exists(const std::string& name) const;

    // Status file names; prefix is "<clientId>-<version>-<key name>".
    static std::string final_status_name(const std::string& prefix, uint32_t tid, int32_t status);
    static std::string progress_status_name(const std::string& prefix, const std::string& stage,
                                            uint32_t tid, int32_t status);
    static std::string cancel_status_name(const std::string& prefix, uint32_t tid, int32_t status);

private:
    std::string dir_;
};

}  // namespace zub_app
