// The inotify instance that watches a client dropbox and the dropbox's
// parents up to /data/misc/zub.  The drop of a request makes it before the
// request file reaches the dropbox, so that every file the app writes in
// answer is seen from its creation; the monitor takes it over and is the
// only reader of its events.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "zub_file_agent.h"

class DropboxFiles;

// Called by a drop just before its request file is renamed into the
// dropbox of clientId; takes gAgentCtxMutex.  Makes the inotify instance of
// the current context when it has none and watches the dropbox and its
// parents by their paths (again: a path may name a directory made anew).
// A failure is left to the monitor, which meets it again and reports it.
void watch_dropbox_before_drop(int32_t clientId);

// A context freed without a monitor leaves the instance a drop made for it:
// closes it.  gAgentCtxMutex held.
void forget_unmonitored_watch(const HalAgentCtx* ctx);

// The monitor's hold of the instance of its context.
class MonitorWatch {
public:
    MonitorWatch() = default;
    // Removes the watches and closes the instance.
    ~MonitorWatch();
    MonitorWatch(const MonitorWatch&) = delete;
    MonitorWatch& operator=(const MonitorWatch&) = delete;

    // Takes over the instance a drop made for ctx, or makes one, for the
    // dropbox of clientId; false when no inotify instance can be made.
    bool open(const HalAgentCtx* ctx, int32_t clientId);
    int fd() const { return fd_; }
    // Watches the dropbox and its parents unless they are watched and no
    // event said that their paths changed; false when the dropbox itself
    // cannot be watched.
    bool ensure();
    // Takes one read of events: marks in files which files are being
    // written; after a lost event (a full queue) or a change of the path,
    // every mark is forgotten and the path is watched again.  True when a
    // scan is due.
    bool take(const char* events, ssize_t length, DropboxFiles* files);

private:
    int slot_ = -1;
    int fd_ = -1;
};
