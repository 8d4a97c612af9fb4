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
#include "dropbox/status_scan.h"
#include "platform/device_path.h"
#include "platform/log.h"

namespace {

// The watched chain: /data/misc/zub, /data/misc/zub/down and the dropbox.
constexpr char kWatchTop[] = "/data/misc/zub";
constexpr int kLevels = 3;
constexpr int kDropboxLevel = kLevels - 1;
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

// One context's instance.  Few contexts exist at once: the current one and
// one whose monitor is ending.
struct Entry {
    const HalAgentCtx* ctx;  // null: free
    int fd;
    bool monitored;  // a monitor reads its events and closes it
    int32_t clientId;
    char paths[kLevels][kNameSize];
    const char* next[kLevels];  // name of the next directory of the chain in paths[i]
    int wd[kLevels];            // -1: not watched
    bool rewatch;               // the chain's paths may name other directories now
    bool renewed;               // a drop watched a directory made anew: scan it whole
};
constexpr int kEntries = 4;

pthread_mutex_t gWatchMutex = PTHREAD_MUTEX_INITIALIZER;
Entry gEntries[kEntries] = {};

void set_chain(Entry& e, int32_t clientId) {
    e.clientId = clientId;
    char dropbox[kNameSize];
    if (!format_dropbox_path(dropbox, clientId)) dropbox[0] = '\0';
    snprintf(e.paths[kDropboxLevel], kNameSize, "%s", dropbox);
    snprintf(e.paths[1], kNameSize, "%s", dropbox);
    char* slash = strrchr(e.paths[1], '/');
    if (slash != nullptr) *slash = '\0';
    snprintf(e.paths[0], kNameSize, "%s", kWatchTop);
    for (int i = 0; i < kDropboxLevel; i++) {
        const char* tail = strrchr(e.paths[i + 1], '/');
        e.next[i] = tail != nullptr ? tail + 1 : "";
    }
    e.next[kDropboxLevel] = "";
}

// Forgets the watches of e (their events are then no longer e's).
void drop_watches(Entry& e) {
    for (int& wd : e.wd) {
        if (wd >= 0) inotify_rm_watch(e.fd, wd);
        wd = -1;
    }
}

// Frees e and hands back its instance, to be closed once the locks are let
// go: closing an instance with watches takes a while, and a monitor that
// starts must not wait for the one that ends.
int free_entry(Entry& e) {
    int fd = e.fd;
    e = Entry{};
    e.fd = -1;
    return fd;
}

void close_instances(const int* fds, int count) {
    for (int i = 0; i < count; i++)
        if (fds[i] >= 0) close(fds[i]);
}

// Makes a fresh entry for ctx; null when none is free or inotify fails.
Entry* new_entry(const HalAgentCtx* ctx, int32_t clientId) {
    for (Entry& e : gEntries) {
        if (e.ctx != nullptr) continue;
        int fd = inotify_init1(IN_CLOEXEC);
        if (fd < 0) return nullptr;
        e = Entry{};
        e.ctx = ctx;
        e.fd = fd;
        for (int& wd : e.wd) wd = -1;
        set_chain(e, clientId);
        return &e;
    }
    return nullptr;
}

// Watches every directory of the chain by its path; a directory that the
// path no longer names loses its watch.  True when the dropbox is watched.
bool watch_chain(Entry& e) {
    for (int i = 0; i < kLevels; i++) {
        uint32_t mask = i == kDropboxLevel ? kDropboxMask : kParentMask;
        int wd = e.paths[i][0] != '\0' ? zub_inotify_add_watch(e.fd, e.paths[i], mask) : -1;
        if (e.wd[i] != wd) e.renewed = true;
        if (e.wd[i] >= 0 && e.wd[i] != wd) inotify_rm_watch(e.fd, e.wd[i]);
        e.wd[i] = wd;
    }
    e.rewatch = false;
    return e.wd[kDropboxLevel] >= 0;
}

int level_of(const Entry& e, int wd) {
    for (int i = 0; i < kLevels; i++)
        if (e.wd[i] == wd) return i;
    return -1;
}

// A directory of the chain went: its watch is gone with it.
void lose_watch(Entry& e, int level, uint32_t mask) {
    if (!(mask & IN_IGNORED)) inotify_rm_watch(e.fd, e.wd[level]);
    e.wd[level] = -1;
    e.rewatch = true;
}

}  // namespace

void watch_dropbox_before_drop(int32_t clientId) {
    int stale[kEntries];
    int staleCount = 0;
    {
        AgentCtxLock lock;
        const HalAgentCtx* ctx = gHalAgentCtxPtr;
        if (ctx == nullptr) return;
        MutexLock hold(&gWatchMutex);
        Entry* found = nullptr;
        for (Entry& e : gEntries) {
            if (e.ctx == nullptr) continue;
            // An instance left by a context freed without its monitor.
            if (e.ctx != ctx && !e.monitored) stale[staleCount++] = free_entry(e);
            // A monitor's instance is its context's only while that context
            // has a monitor: one that ends may leave it for a new context
            // made at the same address.
            else if (e.ctx == ctx && e.monitored == (ctx->monitorThread != 0))
                found = &e;
        }
        if (found == nullptr) found = new_entry(ctx, clientId);
        // The monitor watches one client's dropbox; another's is not its.
        if (found != nullptr && found->clientId == clientId && !watch_chain(*found))
            ZLOGD("%s: cannot watch %s", "watch_dropbox_before_drop", found->paths[kDropboxLevel]);
    }
    close_instances(stale, staleCount);
}

void forget_unmonitored_watch(const HalAgentCtx* ctx) {
    int stale[kEntries];
    int staleCount = 0;
    {
        MutexLock hold(&gWatchMutex);
        for (Entry& e : gEntries)
            if (e.ctx == ctx && !e.monitored) stale[staleCount++] = free_entry(e);
    }
    close_instances(stale, staleCount);
}

MonitorWatch::~MonitorWatch() {
    if (slot_ < 0) return;
    int fd;
    {
        MutexLock hold(&gWatchMutex);
        fd = free_entry(gEntries[slot_]);
    }
    close_instances(&fd, 1);
}

bool MonitorWatch::open(const HalAgentCtx* ctx, int32_t clientId) {
    MutexLock hold(&gWatchMutex);
    Entry* taken = nullptr;
    for (Entry& e : gEntries)
        if (e.ctx == ctx && !e.monitored) taken = &e;
    if (taken == nullptr) taken = new_entry(ctx, clientId);
    if (taken == nullptr) return false;
    if (taken->clientId != clientId) {
        drop_watches(*taken);
        set_chain(*taken, clientId);
    }
    taken->monitored = true;
    // The monitor's first scan looks at every file.
    taken->renewed = false;
    slot_ = static_cast<int>(taken - gEntries);
    fd_ = taken->fd;
    return true;
}

bool MonitorWatch::ensure() {
    MutexLock hold(&gWatchMutex);
    Entry& e = gEntries[slot_];
    if (e.wd[kDropboxLevel] >= 0 && !e.rewatch) return true;
    bool watched = watch_chain(e);
    // The monitor scans after this: what it watches anew needs no news.
    e.renewed = false;
    return watched;
}

bool MonitorWatch::take(const char* events, ssize_t length, DropboxFiles* files) {
    MutexLock hold(&gWatchMutex);
    Entry& e = gEntries[slot_];
    bool scan = false;
    // The chain's paths may name other directories now, or closes were
    // lost: marks made so far are not kept, and the next scan looks at
    // every file.
    auto restart = [&] {
        files->forget_writing();
        scan = true;
    };
    if (e.renewed) {
        e.renewed = false;
        restart();
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= length;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
        at += sizeof(struct inotify_event) + event->len;
        const char* name = event->len > 0 ? event->name : "";
        if (event->mask & IN_Q_OVERFLOW) {
            e.rewatch = true;
            restart();
            continue;
        }
        int level = level_of(e, event->wd);
        if (level < 0) continue;
        if (event->mask & kSelfGone) {
            lose_watch(e, level, event->mask);
            restart();
            continue;
        }
        if (level != kDropboxLevel) {
            if (strcmp(name, e.next[level]) == 0) {
                e.rewatch = true;
                restart();
            }
            continue;
        }
        if (name[0] == '\0') continue;
        // A directory is never written; a link made under a name is told
        // from a file by the scan.
        if ((event->mask & IN_CREATE) && !(event->mask & IN_ISDIR)) files->note_writing(name);
        if (event->mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE)) files->note_fresh(name);
        if (event->mask & IN_CLOSE_WRITE) {
            files->note_closed(name);
            scan = true;
        }
    }
    return scan;
}
