// Everything the dropbox variant keeps beyond its public records and the
// exported globals of dropbox_context.cpp: one record for the life of the
// process, whatever context is published.  The context itself (HalAgentCtx,
// its request slots and its result record) is reached through
// gHalAgentCtxPtr; the app's running state is gIsZUBRunning under
// gZubStatusMutex.  What follows outlives each context, or is per context
// but kept outside HalAgentCtx, whose layout is public.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/request_text.h"
#include "dropbox/dropbox_watch.h"
#include "zub_file_agent.h"

namespace zub::dropbox {

// The requests held back until the app is reported running, as the
// context holds the pending ones: at most one immediate request (a second
// one is refused, as while one is pending) and one periodic request (a later
// one replaces it), and one thread that waits for the app on their behalf.
struct HeldBack {
    FileAgent_DownloadParams* immediate = nullptr;
    FileAgent_DownloadParams* periodic = nullptr;
    bool waiting = false;  // the waiting thread runs; it takes both records
};

// A request that ended while the app may still answer it: the start of its
// answers' names and its transaction id.  A late answer comes within
// seconds of the end of its request, and requests of one client end one
// after another: the last kEndedRequests are kept.
struct EndedRequest {
    char prefix[kNameSize];
    uint32_t transactionID;
};
constexpr size_t kEndedRequests = 32;

// The parents of every dropbox that an inotify instance watches:
// /data/misc/zub and /data/misc/zub/down.
constexpr int kWatchedParents = 2;

// Files begun in a dropbox whose files the monitor does not keep yet: as
// many as the monitor's own marks of one dropbox.
constexpr int kUnclaimedNames = 32;

// The watched dropbox of one client.
struct WatchedBox {
    bool used;
    int32_t clientId;
    char path[kNameSize];
    const char* name;  // of the dropbox in /data/misc/zub/down, within path
    int wd;            // -1: not watched
    bool rewatch;      // its path may name another directory now
    bool renewed;      // a drop watched a directory made anew: scan it whole
    // Files created and not yet closed, seen while the monitor kept no
    // files for this client: a drop watches the dropbox before the monitor
    // first scans in it.  Handed to the monitor's files once it keeps them.
    char unclaimed[kUnclaimedNames][kNameSize];
    int nextUnclaimed;  // the place the next name takes when none is free
};

// One context's instance.  Few contexts exist at once: the current one and
// one whose monitor is ending.
struct WatchInstance {
    const HalAgentCtx* ctx;         // null: free
    int fd;                         // the instance, owned here until free_entry hands it on
    bool monitored;                 // a monitor reads its events and closes it
    pthread_t monitor;              // that monitor, when monitored
    int parentWd[kWatchedParents];  // -1: not watched
    WatchedBox boxes[kWatchedDropboxes];
};
constexpr int kWatchInstances = 4;

struct DropboxState {
    // The request slots (dropbox_context.cpp), guarded by gAgentCtxMutex
    // like the slots themselves.

    // Serial of the record in each slot (0: empty; Immediate, Periodic) and
    // the last one handed out: every record stored into a slot gets one of
    // its own, so that a thread holding a copy can tell whether its record
    // is still the one in the slot.  Written by whoever stores into a slot.
    uint64_t gSlotSerial[2] = {0, 0};
    uint64_t gLastSerial = 0;
    // Serial of the immediate request whose final report the monitor is
    // making (0: none); written by the monitor around that report.
    uint64_t gReportedImmediate = 0;
    // The callback of the last initialised context, kept for a held-back
    // request that ends after its context was released; written by
    // initialisation.
    FileAgent_ResultCallback gLastHalCallback = nullptr;

    // The requests held back until the app runs (dropbox_requests.cpp),
    // guarded by gZubStatusMutex: put there by a start, taken by the
    // waiting thread.
    HeldBack gHeldBack;

    // The requests that ended while the app may still answer them
    // (ended_requests.cpp), under gEndedMutex: written by the monitor and the
    // request side, read by the monitor's scan; the table outlives contexts
    // and monitors.  gNextEnded is the place the next one takes.
    pthread_mutex_t gEndedMutex = PTHREAD_MUTEX_INITIALIZER;
    EndedRequest gEnded[kEndedRequests] = {};
    size_t gNextEnded = 0;

    // The inotify instances of the contexts (dropbox_watch.cpp), under
    // gWatchMutex, which is taken after gAgentCtxMutex: made by a drop or a
    // monitor, read by the monitor, freed by the monitor as it ends or by
    // the next drop for a context freed without one.
    pthread_mutex_t gWatchMutex = PTHREAD_MUTEX_INITIALIZER;
    WatchInstance gEntries[kWatchInstances] = {};

    // Numbers the staging files of this process's drops
    // (request_files.cpp); taken atomically by any drop.
    std::atomic<uint32_t> gStagingCount{0};

    // Monotonic time stamps, only for the elapsed time in a log line
    // (result_delivery.cpp), under gHalTimeMutex: when the last request was
    // dropped (the request side) and when the last result was reported (the
    // monitor).
    pthread_mutex_t gHalTimeMutex = PTHREAD_MUTEX_INITIALIZER;
    struct timespec gHalRequestTime = {0, 0};
    struct timespec gHalResultTime = {0, 0};
};

// The dropbox variant's one state record.
extern DropboxState gDropboxState;

}  // namespace zub::dropbox
