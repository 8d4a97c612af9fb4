// The dropbox side of the reference app: takes the request and cancel files
// that the library renames into each client dropbox and answers with status
// files and downloaded files written in place.
#pragma once

#include <memory>
#include <vector>

#include "zub_app/dropbox_peer.h"
#include "zub_app/sim_engine.h"

namespace zub_app {

class DropboxSide {
public:
    explicit DropboxSide(SimEngine& engine);
    ~DropboxSide();
    DropboxSide(const DropboxSide&) = delete;
    DropboxSide& operator=(const DropboxSide&) = delete;

    // Removes every file of the dropboxes but the request files; returns
    // how many.
    int remove_answers();

private:
    struct Box {
        int32_t clientId;
        std::shared_ptr<DropboxPeer> peer;
    };

    void on_events();
    void scan(const Box& box);
    void on_request_file(const Box& box, const std::string& name);
    void on_cancel_file(const Box& box, const std::string& name);
    // Takes a request file away, as the app does when it accepts it; false
    // when it could not be read.
    bool take_request(const Box& box, const std::string& name, std::string* text);
    // Answers a request that cannot be served with a 462 status file.
    void refuse(const Box& box, const std::string& prefix, uint32_t tid, const std::string& why);

    SimEngine& engine_;
    int inotify_fd_ = -1;
    std::vector<Box> boxes_;
};

}  // namespace zub_app
