// The inotify instance that watches the client dropboxes of a context's
// pending requests (at most two clients) and their parents up to
// /data/misc/zub.  The drop of a request makes it, or adds its client's
// dropbox to it, before the request file reaches the dropbox, so that every
// file the app writes in answer is seen from its creation; the monitor
// takes it over and is the only reader of its events.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "zub_file_agent.h"

namespace zub::dropbox {

class DropboxFiles;

// The dropboxes one instance watches at once: one for each pending request.
constexpr int kWatchedDropboxes = 2;

// What the monitor knows of the files of one client's dropbox.
struct WatchedFiles {
    bool used = false;
    int32_t clientId = 0;
    DropboxFiles* files = nullptr;
};

// Called by a drop just before its request file is renamed into the
// dropbox of clientId; takes gAgentCtxMutex.  Makes the inotify instance of
// the current context when it has none (one that an earlier drop made
// stays the context's until its monitor, started or not yet, takes it
// over) and watches the dropbox and its parents by their paths (again: a
// path may name a directory made anew).
// A dropbox of another client that holds no pending request any more gives
// its place up.  A failure is left to the monitor, which meets it again and
// reports it.
void watch_dropbox_before_drop(int32_t clientId);

// A context freed without a monitor leaves the instance a drop made for it:
// closes it.  gAgentCtxMutex held.
void forget_unmonitored_watch(const HalAgentCtx* ctx);

// Ends the wait of the monitor of ctx for events, so that it looks at its
// context at once; nothing when no monitor has taken over ctx's instance
// yet (it looks at its context before it waits).  Takes the watch's lock.
void wake_monitor_of(const HalAgentCtx* ctx);

// The monitor's hold of the instance of its context.
class MonitorWatch {
public:
    MonitorWatch() = default;
    // Removes the watches and closes the instance.
    ~MonitorWatch();
    MonitorWatch(const MonitorWatch&) = delete;
    MonitorWatch& operator=(const MonitorWatch&) = delete;

    // Takes over, for the calling thread (ctx's monitor), the instance a
    // drop made for ctx, or makes one; false when no inotify instance can
    // be made.  From then on the drops for ctx add to this instance.
    bool open(const HalAgentCtx* ctx);
    int fd() const { return fd_; }
    // Watches the dropbox of clientId and its parents unless they are
    // watched and no event said that their paths changed; false when the
    // dropbox itself cannot be watched.  A dropbox new to the watch takes
    // the place of one of a client other than keepClientId; its files'
    // marks are then forgotten (what was written meanwhile was not seen).
    // A dropbox the watch had already (a drop added it) hands files what
    // it saw begun there and not closed yet.
    bool ensure(int32_t clientId, int32_t keepClientId, DropboxFiles* files);
    // Takes one read of events: marks in the files of the dropbox they are
    // of which files are being written; a dropbox not among boxes keeps its
    // marks itself until its files are there.  After a lost event (a full
    // queue) or a change of a path, the marks concerned are forgotten and
    // the path is watched again.  True when a scan is due.
    bool take(const char* events, ssize_t length, const WatchedFiles (&boxes)[kWatchedDropboxes]);

private:
    int slot_ = -1;
    int fd_ = -1;
};

}  // namespace zub::dropbox
