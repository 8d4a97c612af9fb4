// The watch of a client dropbox and its parents, shared by the drops that
// add it and the monitor that reads its events.
#define LOG_TAG "zub_file_agent"

#include "dropbox/dropbox_watch.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/agent_lock.h"
#include "dropbox/dropbox_paths.h"
#include "dropbox/dropbox_state.h"
#include "dropbox/status_scan.h"
#include "platform/device_path.h"
#include "platform/log.h"
#include "util/unique_fd.h"

namespace zub::dropbox {

namespace {

// The parents of every dropbox: /data/misc/zub and /data/misc/zub/down.
constexpr char kParentPaths[kWatchedParents][32] = {"/data/misc/zub", "/data/misc/zub/down"};
// The name of the next directory of the chain in kParentPaths[0].
constexpr char kDownName[] = "down";
// A file is being written from its creation to its close: two wake-ups a
// file whatever its size, where a watch of every write would wake the
// monitor at each.  A file moved in is whole: it is only noted as new.  The
// watch ends with the dropbox: a deleted or moved dropbox is watched again
// under its path.  A link in its place is not followed.
constexpr uint32_t kDropboxMask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// A parent tells when the next directory of the chain goes or comes, or
// when it goes itself: the dropbox's path may then name another directory.
constexpr uint32_t kParentMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

void clear_box(WatchedBox& b) {
    b = WatchedBox{};
    b.wd = -1;
}

void set_box(WatchedBox& b, int32_t clientId) {
    clear_box(b);
    b.used = true;
    b.clientId = clientId;
    if (!format_dropbox_path(b.path, clientId)) b.path[0] = '\0';
    const char* tail = strrchr(b.path, '/');
    b.name = tail != nullptr ? tail + 1 : "";
}

// Gives b up: its events are then no longer any client's.
void free_box(WatchInstance& e, WatchedBox& b) {
    if (b.wd >= 0) inotify_rm_watch(e.fd, b.wd);
    clear_box(b);
}

// A file created in b while no files of the monitor take its marks.  When
// every place is taken the oldest name gives way, as in the monitor's own
// marks.
void note_unclaimed_writing(WatchedBox& b, const char* name) {
    char* place = nullptr;
    for (char* slot : b.unclaimed) {
        if (strcmp(slot, name) == 0) return;
        if (place == nullptr && slot[0] == '\0') place = slot;
    }
    if (place == nullptr) {
        place = b.unclaimed[b.nextUnclaimed];
        b.nextUnclaimed = (b.nextUnclaimed + 1) % kUnclaimedNames;
    }
    snprintf(place, kNameSize, "%s", name);
}

void note_unclaimed_closed(WatchedBox& b, const char* name) {
    for (char* slot : b.unclaimed)
        if (strcmp(slot, name) == 0) slot[0] = '\0';
}

void forget_unclaimed(WatchedBox& b) {
    for (char* slot : b.unclaimed) slot[0] = '\0';
}

// The files of b's client take over what the watch saw begun in b.
void hand_over_unclaimed(WatchedBox& b, DropboxFiles* files) {
    for (char* slot : b.unclaimed) {
        if (slot[0] == '\0') continue;
        files->note_writing(slot);
        slot[0] = '\0';
    }
}

WatchedBox* box_of(WatchInstance& e, int32_t clientId) {
    for (WatchedBox& b : e.boxes)
        if (b.used && b.clientId == clientId) return &b;
    return nullptr;
}

WatchedBox* free_place(WatchInstance& e) {
    for (WatchedBox& b : e.boxes)
        if (!b.used) return &b;
    return nullptr;
}

// Every dropbox's path may name another directory now.
void rewatch_all(WatchInstance& e) {
    for (WatchedBox& b : e.boxes) b.rewatch = true;
}

// Frees e and hands back its instance, which the caller lets go (and so
// closes) once the locks are let go: closing an instance with watches takes
// a while, and a monitor that starts must not wait for the one that ends.
UniqueFd free_entry(WatchInstance& e) {
    UniqueFd fd(e.fd);
    e = WatchInstance{};
    e.fd = -1;
    return fd;
}

// Makes a fresh entry for ctx; null when none is free or inotify fails.
WatchInstance* new_entry(const HalAgentCtx* ctx) {
    for (WatchInstance& e : gDropboxState.gEntries) {
        if (e.ctx != nullptr) continue;
        int fd = inotify_init1(IN_CLOEXEC);
        if (fd < 0) return nullptr;
        e = WatchInstance{};
        e.ctx = ctx;
        e.fd = fd;
        for (int& wd : e.parentWd) wd = -1;
        for (WatchedBox& b : e.boxes) clear_box(b);
        return &e;
    }
    return nullptr;
}

// Watches the parents and the dropbox of b by their paths; a directory
// that a path no longer names loses its watch.  A parent watched anew may
// hold other dropboxes now: every dropbox is then watched again and looked
// at whole.  True when the dropbox is watched.
bool watch_chain(WatchInstance& e, WatchedBox& b) {
    for (int i = 0; i < kWatchedParents; i++) {
        int wd = zub_inotify_add_watch(e.fd, kParentPaths[i], kParentMask);
        if (e.parentWd[i] != wd) {
            for (WatchedBox& other : e.boxes) {
                other.renewed = true;
                if (&other != &b) other.rewatch = true;
            }
        }
        if (e.parentWd[i] >= 0 && e.parentWd[i] != wd) inotify_rm_watch(e.fd, e.parentWd[i]);
        e.parentWd[i] = wd;
    }
    int wd = b.path[0] != '\0' ? zub_inotify_add_watch(e.fd, b.path, kDropboxMask) : -1;
    if (b.wd != wd) b.renewed = true;
    if (b.wd >= 0 && b.wd != wd) inotify_rm_watch(e.fd, b.wd);
    b.wd = wd;
    b.rewatch = false;
    return b.wd >= 0;
}

int parent_of(const WatchInstance& e, int wd) {
    for (int i = 0; i < kWatchedParents; i++)
        if (e.parentWd[i] == wd) return i;
    return -1;
}

WatchedBox* box_watched_by(WatchInstance& e, int wd) {
    for (WatchedBox& b : e.boxes)
        if (b.used && b.wd == wd) return &b;
    return nullptr;
}

// Whether clientId has a request in ctx's slots.  gAgentCtxMutex held.
bool client_pending(const HalAgentCtx* ctx, int32_t clientId) {
    const FileAgent_DownloadParams* reqs[] = {ctx->iRequestPtr, ctx->pRequestPtr};
    for (const FileAgent_DownloadParams* req : reqs)
        if (req != nullptr && req->clientId == clientId) return true;
    return false;
}

// The place of clientId's dropbox for a drop: its own, a free one, or that
// of a client with no pending request.  gAgentCtxMutex held.
WatchedBox* place_for_drop(WatchInstance& e, const HalAgentCtx* ctx, int32_t clientId) {
    WatchedBox* b = box_of(e, clientId);
    if (b != nullptr) return b;
    b = free_place(e);
    if (b == nullptr) {
        for (WatchedBox& other : e.boxes)
            if (b == nullptr && !client_pending(ctx, other.clientId)) b = &other;
        if (b == nullptr) return nullptr;
        free_box(e, *b);
    }
    set_box(*b, clientId);
    return b;
}

}  // namespace

void watch_dropbox_before_drop(int32_t clientId) {
    // Closed when the function returns, after the locks.
    UniqueFd stale[kWatchInstances];
    int staleCount = 0;
    {
        AgentCtxLock lock;
        const HalAgentCtx* ctx = gHalAgentCtxPtr;
        if (ctx == nullptr) return;
        MutexLock hold(&gDropboxState.gWatchMutex);
        WatchInstance* found = nullptr;
        WatchInstance* unopened = nullptr;
        for (WatchInstance& e : gDropboxState.gEntries) {
            if (e.ctx == nullptr) continue;
            // An instance left by a context freed without its monitor.
            if (e.ctx != ctx && !e.monitored) stale[staleCount++] = free_entry(e);
            // The instance ctx's monitor reads.  Another monitor's instance
            // under ctx's address is that of an earlier context made at the
            // same address, whose monitor is ending.
            else if (e.ctx == ctx && e.monitored && ctx->monitorThread != 0 &&
                     pthread_equal(e.monitor, ctx->monitorThread))
                found = &e;
            // Made by an earlier drop for ctx: the monitor takes it over
            // once it begins, though it may have been started already.
            else if (e.ctx == ctx && !e.monitored)
                unopened = &e;
        }
        if (found == nullptr) found = unopened;
        if (found == nullptr) found = new_entry(ctx);
        WatchedBox* box = found != nullptr ? place_for_drop(*found, ctx, clientId) : nullptr;
        // Both places hold dropboxes of pending requests: this drop's
        // request is refused or replaces one, and the monitor watches its
        // dropbox once it scans for it.
        if (box != nullptr && !watch_chain(*found, *box))
            ZLOGD("%s: cannot watch %s", "watch_dropbox_before_drop", box->path);
    }
}

void forget_unmonitored_watch(const HalAgentCtx* ctx) {
    // Closed when the function returns, after the locks.
    UniqueFd stale[kWatchInstances];
    int staleCount = 0;
    {
        MutexLock hold(&gDropboxState.gWatchMutex);
        for (WatchInstance& e : gDropboxState.gEntries)
            if (e.ctx == ctx && !e.monitored) stale[staleCount++] = free_entry(e);
    }
}

void wake_monitor_of(const HalAgentCtx* ctx) {
    MutexLock hold(&gDropboxState.gWatchMutex);
    for (WatchInstance& e : gDropboxState.gEntries) {
        if (e.ctx != ctx || !e.monitored) continue;
        // The kernel queues IN_IGNORED for a watch that is removed: the
        // monitor's read ends, and the event makes it watch that path anew
        // and look at its context.
        int wd = -1;
        for (int parent : e.parentWd)
            if (wd < 0) wd = parent;
        for (const WatchedBox& b : e.boxes)
            if (wd < 0 && b.used) wd = b.wd;
        if (wd >= 0) inotify_rm_watch(e.fd, wd);
    }
}

MonitorWatch::~MonitorWatch() {
    if (slot_ < 0) return;
    // Closed when the destructor returns, after the lock.
    UniqueFd fd;
    {
        MutexLock hold(&gDropboxState.gWatchMutex);
        fd = free_entry(gDropboxState.gEntries[slot_]);
    }
}

bool MonitorWatch::open(const HalAgentCtx* ctx) {
    MutexLock hold(&gDropboxState.gWatchMutex);
    WatchInstance* taken = nullptr;
    for (WatchInstance& e : gDropboxState.gEntries)
        if (e.ctx == ctx && !e.monitored) taken = &e;
    if (taken == nullptr) taken = new_entry(ctx);
    if (taken == nullptr) return false;
    taken->monitored = true;
    taken->monitor = pthread_self();
    // The monitor's first scan looks at every file.
    for (WatchedBox& b : taken->boxes) b.renewed = false;
    slot_ = static_cast<int>(taken - gDropboxState.gEntries);
    fd_ = taken->fd;
    return true;
}

bool MonitorWatch::ensure(int32_t clientId, int32_t keepClientId, DropboxFiles* files) {
    MutexLock hold(&gDropboxState.gWatchMutex);
    WatchInstance& e = gDropboxState.gEntries[slot_];
    WatchedBox* b = box_of(e, clientId);
    if (b == nullptr) {
        b = free_place(e);
        for (WatchedBox& other : e.boxes)
            if (b == nullptr && other.clientId != keepClientId) b = &other;
        if (b == nullptr) b = &e.boxes[0];
        free_box(e, *b);
        set_box(*b, clientId);
        // Events of this dropbox were not read while it was not watched.
        files->forget_writing();
    }
    hand_over_unclaimed(*b, files);
    if (b->wd >= 0 && !b->rewatch) return true;
    bool watched = watch_chain(e, *b);
    // The monitor scans after this: what it watches anew needs no news.
    b->renewed = false;
    return watched;
}

bool MonitorWatch::take(const char* events, ssize_t length,
                        const WatchedFiles (&boxes)[kWatchedDropboxes]) {
    MutexLock hold(&gDropboxState.gWatchMutex);
    WatchInstance& e = gDropboxState.gEntries[slot_];
    bool scan = false;
    auto files_of = [&](const WatchedBox& b) -> DropboxFiles* {
        for (const WatchedFiles& w : boxes)
            if (w.used && w.clientId == b.clientId) return w.files;
        return nullptr;
    };
    // A path may name another directory now, or closes were lost: marks
    // made so far in the dropbox concerned are not kept, and the next scan
    // looks at every file.
    auto restart = [&](const WatchedBox* b) {
        for (const WatchedFiles& w : boxes)
            if (w.used && w.files != nullptr && (b == nullptr || w.clientId == b->clientId))
                w.files->forget_writing();
        for (WatchedBox& other : e.boxes)
            if (b == nullptr || &other == b) forget_unclaimed(other);
        scan = true;
    };
    for (WatchedBox& b : e.boxes) {
        if (!b.used || !b.renewed) continue;
        b.renewed = false;
        restart(&b);
    }
    for (WatchedBox& b : e.boxes) {
        DropboxFiles* files = b.used ? files_of(b) : nullptr;
        if (files != nullptr) hand_over_unclaimed(b, files);
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= length;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
        at += sizeof(struct inotify_event) + event->len;
        const char* name = event->len > 0 ? event->name : "";
        if (event->mask & IN_Q_OVERFLOW) {
            rewatch_all(e);
            restart(nullptr);
            continue;
        }
        int parent = parent_of(e, event->wd);
        if (parent >= 0) {
            if (event->mask & kSelfGone) {
                if (!(event->mask & IN_IGNORED)) inotify_rm_watch(e.fd, e.parentWd[parent]);
                e.parentWd[parent] = -1;
                rewatch_all(e);
                restart(nullptr);
            } else if (parent == 0 && strcmp(name, kDownName) == 0) {
                rewatch_all(e);
                restart(nullptr);
            } else if (parent == 1) {
                for (WatchedBox& b : e.boxes) {
                    if (!b.used || strcmp(name, b.name) != 0) continue;
                    b.rewatch = true;
                    restart(&b);
                }
            }
            continue;
        }
        WatchedBox* box = box_watched_by(e, event->wd);
        if (box == nullptr) continue;
        if (event->mask & kSelfGone) {
            if (!(event->mask & IN_IGNORED)) inotify_rm_watch(e.fd, box->wd);
            box->wd = -1;
            box->rewatch = true;
            restart(box);
            continue;
        }
        if (name[0] == '\0') continue;
        DropboxFiles* files = files_of(*box);
        // A directory is never written; a link made under a name is told
        // from a file by the scan.
        bool created = (event->mask & IN_CREATE) && !(event->mask & IN_ISDIR);
        if (files != nullptr) {
            if (created) files->note_writing(name);
            if (event->mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE)) files->note_fresh(name);
            if (event->mask & IN_CLOSE_WRITE) files->note_closed(name);
        } else {
            // The monitor has not taken this dropbox's files into use yet
            // (a request just dropped): what is begun here is kept for it.
            if (created) note_unclaimed_writing(*box, name);
            if (event->mask & IN_CLOSE_WRITE) note_unclaimed_closed(*box, name);
        }
        // A file closed in a dropbox the monitor has not looked at yet (of a
        // request just dropped) is a reason to scan all the same.
        if (event->mask & IN_CLOSE_WRITE) scan = true;
    }
    return scan;
}

}  // namespace zub::dropbox
