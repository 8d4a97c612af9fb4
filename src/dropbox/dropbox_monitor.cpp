// The monitor thread: watches a client dropbox, runs one scan per cycle,
// reports, moves from the immediate request to the periodic one, and
// releases the context when no request is left.
#define LOG_TAG "zub_file_agent"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/agent_lock.h"
#include "dropbox/dropbox_context.h"
#include "dropbox/dropbox_paths.h"
#include "dropbox/dropbox_watch.h"
#include "dropbox/result_delivery.h"
#include "dropbox/status_scan.h"
#include "platform/device_path.h"
#include "platform/host_env.h"
#include "platform/log.h"

namespace {

constexpr char kMonitorFn[] = "agent_monitor_thread_handler";
constexpr size_t kEventBufferSize = 32768;

enum class Next {
    ScanNow,     // next cycle at once
    Wait,        // next cycle after a file was written and closed
    Finish,      // the last immediate request is done
    Stop,        // nothing left to watch for
    ForcedStop,  // cannot go on, whatever is pending
};

// The names a request is answered under, made once per request: its key
// name (for most versions an MD5 digest) and its answer prefix.
struct RequestNames {
    uint64_t serial = 0;  // of the request they were made for; 0: none
    char keyName[kNameSize] = {};
    char prefix[kNameSize] = {};
};

// What the scans collected for one pending request and did not report yet:
// its held status and its result record (transaction id, response text).
// Between its scans a request's state is kept here, not in the context.
struct HeldState {
    uint64_t serial = 0;  // of the request; 0: unused
    int32_t lastStatus = 0;
    FileAgent_Result* record = nullptr;
};

struct Monitor {
    HalAgentCtx* ctx = nullptr;
    MonitorWatch watch;
    char dropbox[kNameSize] = {};
    DropboxFiles files;
    bool closedInScan = false;   // the scan took an event that calls for a scan
    RequestNames names[2] = {};  // of the pending requests, at most two
    HeldState held[2] = {};      // of the pending requests, at most two
};

void free_held(HeldState& held) {
    free_result_record(held.record);
    held = HeldState{};
}

bool is_pending(const PendingRequests& pending, uint64_t serial) {
    return serial == pending.current.serial || (pending.hasOther && serial == pending.other.serial);
}

// What was held for requests that are no longer pending is dropped.
void drop_stale_held(Monitor& m, const PendingRequests& pending) {
    for (HeldState& held : m.held)
        if (held.serial != 0 && !is_pending(pending, held.serial)) free_held(held);
}

// Makes req's held state the context's (lastStatus, resultPtr) for its scan
// and reports; null when no result record can be had.  drop_stale_held
// with req among the pending requests comes first: a place is then free.
HeldState* bind_held(Monitor& m, const RequestSnapshot& req) {
    HeldState* held = nullptr;
    for (HeldState& h : m.held)
        if (h.serial == req.serial) held = &h;
    for (HeldState& h : m.held)
        if (held == nullptr && h.serial == 0) held = &h;
    if (held == nullptr) return nullptr;
    held->serial = req.serial;
    if (held->record == nullptr)
        held->record = static_cast<FileAgent_Result*>(calloc(1, sizeof(FileAgent_Result)));
    if (held->record == nullptr) return nullptr;
    m.ctx->resultPtr = held->record;
    m.ctx->lastStatus = held->lastStatus;
    held->record = nullptr;
    return held;
}

// Keeps what the context holds after req's scan and reports (a report has
// released the record) for req's next scan.
void park_held(Monitor& m, HeldState* held) {
    AgentCtxLock lock;
    held->record = m.ctx->resultPtr;
    held->lastStatus = m.ctx->lastStatus;
    m.ctx->resultPtr = nullptr;
    m.ctx->lastStatus = 0;
}

// The names of req, made when req is new to the monitor; they take the
// place of names other than those of the request keep.
const RequestNames& names_for(Monitor& m, const RequestSnapshot& req, uint64_t keep) {
    for (const RequestNames& names : m.names)
        if (names.serial == req.serial) return names;
    RequestNames& fresh = m.names[0].serial != keep ? m.names[0] : m.names[1];
    fresh.serial = req.serial;
    snapshot_key_name(req, fresh.keyName);
    answer_prefix(req, fresh.prefix);
    return fresh;
}

// Frees the context with everything it holds.  Unless forced, a request
// recorded since the monitor decided to end keeps the context (false): it
// would otherwise be accepted and never answered.
bool release_context(HalAgentCtx* ctx, bool forced) {
    AgentCtxLock lock;
    if (!forced && any_request_pending(ctx)) return false;
    atomic_store_field(&ctx->active, 0u);
    if (gHalAgentCtxPtr != ctx) return true;
    discard_request(ctx, RequestSlot::Immediate);
    discard_request(ctx, RequestSlot::Periodic);
    free_result_record(ctx->resultPtr);
    free(ctx);
    gHalAgentCtxPtr = nullptr;
    ZLOGV("context released");
    return true;
}

// Discards the reported request unless another thread has meanwhile freed
// or replaced it.
void discard_if_current(HalAgentCtx* ctx, const RequestSnapshot& req) {
    AgentCtxLock lock;
    if (request_slot_serial(req.slot) == req.serial) discard_request(ctx, req.slot);
}

bool periodic_slot_filled(const HalAgentCtx* ctx) {
    AgentCtxLock lock;
    return ctx->pRequestPtr != nullptr;
}

bool requests_remain(const HalAgentCtx* ctx) {
    AgentCtxLock lock;
    return any_request_pending(ctx);
}

// After an immediate request (or a cancellation, which counts as one) was
// reported: the immediate request is done; a request still pending is
// scanned for at once when it is another one, and waited for when it is
// the reported cancellation, which stays pending.
Next after_immediate(HalAgentCtx* ctx, const RequestSnapshot& req, const char* has_periodic_line) {
    if (req.slot == RequestSlot::Immediate) discard_if_current(ctx, req);
    if (periodic_slot_filled(ctx)) ZLOGV("%s", has_periodic_line);
    if (!requests_remain(ctx)) return Next::Finish;
    return req.slot == RequestSlot::Immediate ? Next::ScanNow : Next::Wait;
}

// Transitions after a report; a requestType of 0 or below (a cancellation
// included) counts as immediate.  A request that stays pending after a
// failure is scanned for again only after the next event: a failure that
// repeats (an unreadable dropbox) is not reported in a loop.
Next after_report(HalAgentCtx* ctx, const RequestSnapshot& req, FileAgent_ResultCode code) {
    agent_free_result(ctx);
    if (code >= FA_CONNECTION_WAIT) return Next::ScanNow;
    bool ok = code == FA_OK;
    if (req.requestType >= 1) {
        ZLOGV(ok ? "periodic complete" : "periodic failed");
        return ok ? Next::ScanNow : Next::Wait;
    }
    ZLOGV(ok ? "immediate complete" : "immediate failed");
    return after_immediate(
        ctx, req,
        ok ? "after immediate complete, has periodic" : "after immediate failed, has periodic");
}

// A confirmed cancellation ends the cancellation.
Next after_cancellation(HalAgentCtx* ctx, const PendingRequests& pending) {
    agent_free_result(ctx);
    discard_if_current(ctx, pending.current);
    return requests_remain(ctx) ? Next::ScanNow : Next::Stop;
}

// Reports code to a request with a record of its own; without memory for
// one, from a record on the stack.
void report_end(HalAgentCtx* ctx, const RequestSnapshot& req, FileAgent_ResultCode code) {
    if (ctx->resultPtr == nullptr)
        ctx->resultPtr = static_cast<FileAgent_Result*>(calloc(1, sizeof(FileAgent_Result)));
    if (ctx->resultPtr == nullptr) {
        report_without_record(ctx->callback, req.hasKey ? req.key : "", req.transactionID, code);
        return;
    }
    ctx->resultPtr->transactionID = req.transactionID;
    if (code == FA_DOWNLOAD_CANCELLED)
        deliver_cancellation(ctx, req);
    else
        deliver_failure(ctx, req, code);
    agent_free_result(ctx);
}

// The cancellation of a name ends the immediate request of that name that
// was recorded before it: that request is reported cancelled, with its own
// transaction id, from a record of its own (the context's is the
// cancellation's).  An immediate request recorded after the cancellation
// is not the one cancelled: it waits for its own answer.
void end_cancelled_immediate(Monitor& m, const PendingRequests& pending) {
    const RequestSnapshot& cancellation = pending.current;
    if (!pending.hasOther) return;
    const RequestSnapshot& immediate = pending.other;
    if (immediate.slot != RequestSlot::Immediate || immediate.serial > cancellation.serial) return;
    const RequestNames& names = names_for(m, immediate, cancellation.serial);
    if (strcmp(names.prefix, names_for(m, cancellation, immediate.serial).prefix) != 0) return;
    HalAgentCtx* ctx = m.ctx;
    FileAgent_Result* kept = ctx->resultPtr;
    int32_t kept_status = ctx->lastStatus;
    ctx->resultPtr = nullptr;
    report_end(ctx, immediate, FA_DOWNLOAD_CANCELLED);
    ctx->resultPtr = kept;
    ctx->lastStatus = kept_status;
    discard_if_current(ctx, immediate);
}

// The monitor cannot go on: every pending request gets its report before
// the context is released with them.
Next end_all(Monitor& m, const PendingRequests& pending, FileAgent_ResultCode code) {
    atomic_store_field(&m.ctx->active, 0u);
    report_end(m.ctx, pending.current, code);
    if (pending.hasOther) report_end(m.ctx, pending.other, code);
    return Next::ForcedStop;
}

bool dropbox_present(const Monitor& m) {
    struct stat st;
    return zub_lstat(m.dropbox, &st) == 0 && S_ISDIR(st.st_mode);
}

Next report_missing_dropbox(Monitor& m, const PendingRequests& pending) {
    ZLOGV("%s():%s not existing, downloader disabled %d\n", kMonitorFn, m.dropbox,
          pending.current.clientId);
    return end_all(m, pending, FA_DOWNLOAD_DISABLED);
}

// Adds the watch when the dropbox is not watched (at start-up, or after it
// or a parent was deleted or moved); false when it cannot be added.
bool ensure_watch(Monitor& m) {
    if (m.watch.ensure()) return true;
    ZLOGE("%s: failed to watch %s err:%s", kMonitorFn, m.dropbox, strerror(errno));
    return false;
}

Next after_check_outcome(HalAgentCtx* ctx, const RequestSnapshot& req, ScanDecision decision) {
    ZLOGV("%s() checking result returns %d\n", kMonitorFn, check_outcome_number(decision));
    // 700 is reported to nobody; it stays held until the next answer.
    if (ctx->lastStatus == 700) return Next::Wait;
    FileAgent_ResultCode code = map_app_status(ctx->lastStatus);
    deliver_failure(ctx, req, code);
    Next next = after_report(ctx, req, code);
    // Only a scan that handled answers may be followed by another at once.
    if (next == Next::ScanNow && decision != ScanDecision::FilesHandled) return Next::Wait;
    return next;
}


// Takes the events already queued, without waiting.  A close among them
// may be of a file the scan has passed: the next cycle then scans again.
void take_arrived_events(Monitor& m) {
    alignas(struct inotify_event) char events[4096];
    for (;;) {
        struct pollfd pfd = {m.watch.fd(), POLLIN, 0};
        if (poll(&pfd, 1, 0) < 1 || (pfd.revents & POLLIN) == 0) return;
        ssize_t length = read(m.watch.fd(), events, sizeof events);
        if (length <= 0) return;
        if (m.watch.take(events, length, &m.files)) m.closedInScan = true;
    }
}

// dirfd: the dropbox, opened for this cycle (-1 when it could not be).
Next scan_and_decide(Monitor& m, const PendingRequests& pending, int dirfd) {
    HalAgentCtx* ctx = m.ctx;
    const RequestSnapshot& req = pending.current;
    const RequestNames& names = names_for(m, req, 0);
    const char* key_name = names.keyName;
    ScanFindings found;
    ScanOptions options;
    options.other = pending.hasOther ? &pending.other : nullptr;
    options.files = &m.files;
    options.takeArrivedEvents = [&m] { take_arrived_events(m); };
    options.prefix = names.prefix;
    if (pending.hasOther) options.otherPrefix = names_for(m, pending.other, req.serial).prefix;
    options.dirfd = dirfd;
    ScanDecision decision;
    {
        MutexLock hold(&ctx->requestMutex);
        decision = agent_check_download_result(ctx, req, m.dropbox, key_name, &found, options);
    }
    switch (decision) {
        case ScanDecision::DownloadFound:
            return after_report(ctx, req,
                                deliver_success(ctx, req, m.dropbox, key_name, found, dirfd));
        case ScanDecision::CancelConfirmed:
            end_cancelled_immediate(m, pending);
            deliver_cancellation(ctx, req);
            return after_cancellation(ctx, pending);
        case ScanDecision::DropboxUnreadable:
            if (!dropbox_present(m)) return report_missing_dropbox(m, pending);
            return after_check_outcome(ctx, req, decision);
        case ScanDecision::FilesHandled:
        case ScanDecision::NoUsableRequest:
            return after_check_outcome(ctx, req, decision);
        case ScanDecision::Rescan:
            return Next::ScanNow;
        case ScanDecision::SuccessWithoutFile:
        case ScanDecision::NothingToReport:
            break;
    }
    return Next::Wait;
}

// Scans for the answers to pending.current and acts on them, with that
// request's held state bound to the context.
Next scan_request(Monitor& m, const PendingRequests& pending, int dirfd) {
    drop_stale_held(m, pending);
    HeldState* held = bind_held(m, pending.current);
    if (held == nullptr) return end_all(m, pending, FA_MEMORY_LACK);
    Next next = scan_and_decide(m, pending, dirfd);
    park_held(m, held);
    return next;
}

bool ends_monitor(Next next) {
    return next == Next::Finish || next == Next::Stop || next == Next::ForcedStop;
}

// The periodic slot's request (a periodic request or a cancellation) as the
// request to scan for, beside the immediate one; false when the slot is
// empty.
bool periodic_as_current(const HalAgentCtx* ctx, PendingRequests* out) {
    PendingRequests now;
    if (!snapshot_pending_requests(ctx, &now)) return false;
    if (now.current.slot == RequestSlot::Periodic) {
        *out = now;
        return true;
    }
    if (!now.hasOther) return false;
    out->current = now.other;
    out->hasOther = true;
    out->other = now.current;
    return true;
}

Next run_cycle(Monitor& m) {
    // One reading of the host settings for the cycle.
    HostEnvScope env;
    HalAgentCtx* ctx = m.ctx;
    if (atomic_load_field(&ctx->active) == 0) return Next::ForcedStop;
    PendingRequests pending;
    if (!snapshot_pending_requests(ctx, &pending)) {
        ZLOGD("no active reuqest1");
        return Next::Stop;
    }
    // One descriptor of the dropbox for the cycle: opening it shows that it
    // is there (a directory, not a link), the scan lists it and the
    // delivery reads from it.  Only when it cannot be opened is it looked
    // at by its path, to tell a missing dropbox from an unreadable one.
    UniqueFd dirfd(open_dropbox_dir(m.dropbox));
    if (!dirfd.valid() && !dropbox_present(m)) return report_missing_dropbox(m, pending);
    // The dropbox may go between the look and the watch or the scan: then
    // it is reported as missing, not as a dropbox that cannot be read.
    if (!ensure_watch(m))
        return dropbox_present(m) ? end_all(m, pending, FA_DOWNLOAD_ERROR)
                                  : report_missing_dropbox(m, pending);
    Next next = scan_request(m, pending, dirfd.get());
    // Each request's answers are taken in the cycle that finds them: the
    // periodic slot's request is scanned for too while an immediate request
    // is pending, with the requests as they are after the first one's
    // reports.
    PendingRequests periodic;
    if (!pending.hasOther || ends_monitor(next) || !periodic_as_current(ctx, &periodic))
        return next;
    // The scan lists the dropbox from the descriptor's offset.
    if (dirfd.valid()) lseek(dirfd.get(), 0, SEEK_SET);
    Next after = scan_request(m, periodic, dirfd.get());
    if (ends_monitor(after)) return after;
    return next == Next::ScanNow ? next : after;
}

// Blocks until a file in the dropbox was written and closed, or the
// dropbox itself went: the descriptor blocks, so the read itself waits.
// A read cut short by a signal is made again.
void wait_for_events(Monitor& m) {
    alignas(struct inotify_event) char events[kEventBufferSize];
    for (;;) {
        ssize_t length = read(m.watch.fd(), events, sizeof events);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) return;
        if (m.watch.take(events, length, &m.files)) {
            ZLOGV("%s: event length: %d", kMonitorFn, static_cast<int>(length));
            return;
        }
    }
}

void run_cycles(Monitor& m) {
    for (;;) {
        m.closedInScan = false;
        Next next = run_cycle(m);
        if (next == Next::ScanNow || (next == Next::Wait && m.closedInScan)) continue;
        if (next == Next::Wait) {
            wait_for_events(m);
            continue;
        }
        if (next == Next::Finish) set_wait_previous_job_fin(1);
        if (release_context(m.ctx, next == Next::ForcedStop)) return;
        set_wait_previous_job_fin(0);
    }
}

void* end_thread() {
    set_wait_previous_job_fin(0);
    ZLOGV("%s() complete", kMonitorFn);
    return nullptr;
}

}  // namespace

extern "C" {

void* agent_monitor_thread_handler(void* arg) {
    auto* ctx = static_cast<HalAgentCtx*>(arg);
    if (ctx == nullptr) {
        ZLOGD("bad context");
        return nullptr;
    }
    PendingRequests pending;
    while (!snapshot_pending_requests(ctx, &pending)) {
        ZLOGD("no active reuqest");
        if (release_context(ctx, false)) return end_thread();
    }
    const RequestSnapshot& req = pending.current;
    {
        Monitor m;
        m.ctx = ctx;
        // The instance a drop made before its request file reached the
        // dropbox is taken over: what the app wrote since then was seen.
        if (!m.watch.open(ctx, req.clientId)) {
            ZLOGD("%s: failed to init inotify for id:%d\n", kMonitorFn, req.clientId);
            // A context whose monitor is gone would never answer again:
            // every pending request is reported and the context released.
            deliver_startup_failure(ctx, req);
            agent_free_result(ctx);
            if (pending.hasOther) report_end(ctx, pending.other, FA_DOWNLOAD_ERROR);
            release_context(ctx, true);
            return end_thread();
        }
        format_dropbox_path(m.dropbox, req.clientId);
        // The first cycle runs at once: answers written before the watch
        // was added are found without an event.
        run_cycles(m);
        for (HeldState& held : m.held) free_held(held);
    }
    return end_thread();
}

}  // extern "C"
