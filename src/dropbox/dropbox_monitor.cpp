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
#include "platform/log.h"

namespace zub::dropbox {

namespace {

constexpr char kMonitorFn[] = "agent_monitor_thread_handler";
constexpr size_t kEventBufferSize = 32768;

enum class Next {
    ScanNow,     // next cycle at once
    Wait,        // next cycle after a file was written and closed
    Finish,      // the last immediate request is done
    Stop,        // nothing left to watch for
    ForcedStop,  // cannot go on, whatever is pending
    Released,    // the final report was made, the context released before it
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

// A client dropbox that holds a pending request: the two pending requests
// may be of different clients, each answered in its own dropbox.
struct ClientDropbox {
    bool used = false;
    int32_t clientId = 0;
    char path[kNameSize] = {};
    DropboxFiles files;
};

struct Monitor {
    HalAgentCtx* ctx = nullptr;
    MonitorWatch watch;
    ClientDropbox boxes[kWatchedDropboxes];
    ClientDropbox* box = nullptr;  // the dropbox of the request being scanned for
    bool closedInScan = false;     // the scan took an event that calls for a scan
    RequestNames names[2] = {};    // of the pending requests, at most two
    HeldState held[2] = {};        // of the pending requests, at most two
    // Of a forced stop: reported to every pending request.
    FileAgent_ResultCode endCode = FA_DOWNLOAD_ERROR;
};

// The dropbox of clientId, taken into use when it is new to the monitor; a
// dropbox that holds no pending request any more gives its place up.
ClientDropbox& box_for(Monitor& m, int32_t clientId, int32_t keepClientId) {
    for (ClientDropbox& box : m.boxes)
        if (box.used && box.clientId == clientId) return box;
    ClientDropbox* fresh = nullptr;
    for (ClientDropbox& box : m.boxes)
        if (fresh == nullptr && (!box.used || box.clientId != keepClientId)) fresh = &box;
    if (fresh == nullptr) fresh = &m.boxes[0];
    *fresh = ClientDropbox{};
    fresh->used = true;
    fresh->clientId = clientId;
    format_dropbox_path(fresh->path, clientId);
    return *fresh;
}

// The monitor's dropboxes as the watch marks their files.
void watched_files(Monitor& m, WatchedFiles (&out)[kWatchedDropboxes]) {
    for (int i = 0; i < kWatchedDropboxes; i++)
        out[i] = {m.boxes[i].used, m.boxes[i].clientId, &m.boxes[i].files};
}

bool take_watch_events(Monitor& m, const char* events, ssize_t length) {
    WatchedFiles boxes[kWatchedDropboxes];
    watched_files(m, boxes);
    return m.watch.take(events, length, boxes);
}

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

// What a forced release took out of the context: the requests still
// pending (the immediate one first) and the callback that hears of them.
struct TakenRequests {
    FileAgent_ResultCallback callback = nullptr;
    FileAgent_DownloadParams* requests[2] = {nullptr, nullptr};
};

// Frees the context with everything it holds.  Unless forced, a request
// recorded since the monitor decided to end keeps the context (false): it
// would otherwise be accepted and never answered.  Forced, the pending
// requests are handed to taken, to be reported once the context is gone:
// a request recorded up to the release (one started from the callback of
// an earlier report among them) gets its report, and one started after it
// finds no context.
bool release_context(HalAgentCtx* ctx, bool forced, TakenRequests* taken = nullptr) {
    AgentCtxLock lock;
    if (!forced && any_request_pending(ctx)) return false;
    atomic_store_field(&ctx->active, 0u);
    if (gHalAgentCtxPtr != ctx) {
        // Unpublished by another thread when it ended the context's last
        // request: no thread reaches it but its monitor, and its slots are
        // empty (their serials are those of the live context now).
        free_result_record(ctx->resultPtr);
        free(ctx);
        ZLOGV("context released");
        return true;
    }
    if (taken != nullptr) {
        taken->callback = ctx->callback;
        taken->requests[0] = exchange_request(ctx, RequestSlot::Immediate, nullptr);
        taken->requests[1] = exchange_request(ctx, RequestSlot::Periodic, nullptr);
    }
    discard_request(ctx, RequestSlot::Immediate);
    discard_request(ctx, RequestSlot::Periodic);
    free_result_record(ctx->resultPtr);
    free(ctx);
    gHalAgentCtxPtr = nullptr;
    ZLOGV("context released");
    return true;
}

// The monitor cannot go on: the context is released, then every request it
// held gets its report from its own record.
void release_and_report(HalAgentCtx* ctx, FileAgent_ResultCode code) {
    TakenRequests taken;
    release_context(ctx, true, &taken);
    FinalReportScope reporting(FinalReportOf::DropboxAgent);
    for (FileAgent_DownloadParams* req : taken.requests) {
        if (req == nullptr) continue;
        report_owned_end(taken.callback, *req, code);
        free_download_request(req);
    }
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
// is not the one cancelled: it waits for its own answer.  True when the
// immediate request is ended (reported here, or meanwhile by another
// thread).
bool end_cancelled_immediate(Monitor& m, const PendingRequests& pending) {
    const RequestSnapshot& cancellation = pending.current;
    if (!pending.hasOther) return false;
    const RequestSnapshot& immediate = pending.other;
    if (immediate.slot != RequestSlot::Immediate || immediate.serial > cancellation.serial)
        return false;
    const RequestNames& names = names_for(m, immediate, cancellation.serial);
    if (strcmp(names.prefix, names_for(m, cancellation, immediate.serial).prefix) != 0)
        return false;
    // An immediate request ended meanwhile by a change of the app's state
    // has had its final report.
    if (!begin_report_of_request(immediate.slot, immediate.serial, true)) return true;
    HalAgentCtx* ctx = m.ctx;
    FileAgent_Result* kept = ctx->resultPtr;
    int32_t kept_status = ctx->lastStatus;
    ctx->resultPtr = nullptr;
    report_end(ctx, immediate, FA_DOWNLOAD_CANCELLED);
    ctx->resultPtr = kept;
    ctx->lastStatus = kept_status;
    end_report_of_request();
    discard_if_current(ctx, immediate);
    return true;
}

// The monitor cannot go on: every pending request gets its report once
// the context is released (run_cycles).
Next end_all(Monitor& m, FileAgent_ResultCode code) {
    atomic_store_field(&m.ctx->active, 0u);
    m.endCode = code;
    return Next::ForcedStop;
}

bool dropbox_present(const Monitor& m) {
    struct stat st;
    return zub_lstat(m.box->path, &st) == 0 && S_ISDIR(st.st_mode);
}

Next report_missing_dropbox(Monitor& m, const PendingRequests& pending) {
    ZLOGV("%s():%s not existing, downloader disabled %d\n", kMonitorFn, m.box->path,
          pending.current.clientId);
    return end_all(m, FA_DOWNLOAD_DISABLED);
}

// Adds the watch of the current request's dropbox when it is not watched
// (at start-up, when it is new to the monitor, or after it or a parent was
// deleted or moved); false when it cannot be added.
bool ensure_watch(Monitor& m, const PendingRequests& pending) {
    int32_t keep = pending.hasOther ? pending.other.clientId : pending.current.clientId;
    if (m.watch.ensure(m.box->clientId, keep, &m.box->files)) return true;
    ZLOGE("%s: failed to watch %s err:%s", kMonitorFn, m.box->path, strerror(errno));
    return false;
}

// Whether a report ends the run: it ends the current request (a final code
// ends an immediate request, a confirmed cancellation the cancellation it
// confirms) and no other request is left pending beside it.
enum class Ends { Immediate, Cancellation };

bool report_ends_run(const PendingRequests& pending, Ends ends, bool otherEnded) {
    if (ends == Ends::Immediate && pending.current.slot != RequestSlot::Immediate) return false;
    return !pending.hasOther || otherEnded;
}

// Releases the context for the final report, unless a request was recorded
// since the scan or the current one was ended meanwhile (the report is then
// made with the context, as any other).  What the context held passes to
// ended: the result record (the current request's own), the callback and
// the ended request.  gAgentCtxMutex is taken.
bool release_for_final_report(HalAgentCtx* ctx, const PendingRequests& pending,
                              HalAgentCtx* ended) {
    AgentCtxLock lock;
    const RequestSnapshot& current = pending.current;
    RequestSlot other_slot =
        current.slot == RequestSlot::Immediate ? RequestSlot::Periodic : RequestSlot::Immediate;
    if (gHalAgentCtxPtr != ctx || request_slot_serial(current.slot) != current.serial ||
        request_slot_serial(other_slot) != 0)
        return false;
    ended->callback = ctx->callback;
    ended->lastStatus = ctx->lastStatus;
    ended->resultPtr = ctx->resultPtr;
    ended->iRequestPtr = exchange_request(ctx, RequestSlot::Immediate, nullptr);
    ended->pRequestPtr = exchange_request(ctx, RequestSlot::Periodic, nullptr);
    atomic_store_field(&ctx->active, 0u);
    free(ctx);
    gHalAgentCtxPtr = nullptr;
    ZLOGV("context released");
    return true;
}

// The final report of a run: the context is released first, so that the
// client sees no context from the callback on (a request then answers 1 and
// an initialisation makes a new context, from the callback or after it,
// every time); the report is made from the records the context held, which
// are the monitor's own now.  False, nothing done, when the run goes on.
template <typename Deliver>
bool deliver_final_report(Monitor& m, const PendingRequests& pending, Ends ends, bool otherEnded,
                          Deliver deliver) {
    if (!report_ends_run(pending, ends, otherEnded)) return false;
    set_wait_previous_job_fin(1);
    HalAgentCtx ended = {};
    if (!release_for_final_report(m.ctx, pending, &ended)) {
        set_wait_previous_job_fin(0);
        return false;
    }
    m.ctx = nullptr;
    {
        FinalReportScope reporting(FinalReportOf::DropboxAgent);
        deliver(&ended);
    }
    free_result_record(ended.resultPtr);
    free_download_request(ended.iRequestPtr);
    free_download_request(ended.pRequestPtr);
    return true;
}

Next after_check_outcome(Monitor& m, const PendingRequests& pending, ScanDecision decision) {
    HalAgentCtx* ctx = m.ctx;
    const RequestSnapshot& req = pending.current;
    ZLOGV("%s() checking result returns %d\n", kMonitorFn, check_outcome_number(decision));
    // 700 is reported to nobody; it stays held until the next answer.
    if (ctx->lastStatus == 700) return Next::Wait;
    FileAgent_ResultCode code = map_app_status(ctx->lastStatus);
    if (code < FA_CONNECTION_WAIT &&
        deliver_final_report(m, pending, Ends::Immediate, false, [&](HalAgentCtx* ended) {
            deliver_failure(ended, req, code);
            ZLOGV("immediate failed");
        }))
        return Next::Released;
    // A request ended meanwhile by another thread (a change of the app's
    // state) has had its final report.
    if (!begin_report_of_request(req.slot, req.serial, code < FA_CONNECTION_WAIT))
        return Next::ScanNow;
    deliver_failure(ctx, req, code);
    end_report_of_request();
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
        if (take_watch_events(m, events, length)) m.closedInScan = true;
    }
}

// dirfd: the dropbox, opened for this cycle (-1 when it could not be).
Next scan_and_decide(Monitor& m, const PendingRequests& pending, int dirfd) {
    HalAgentCtx* ctx = m.ctx;
    const RequestSnapshot& req = pending.current;
    const RequestNames& names = names_for(m, req, 0);
    const char* key_name = names.keyName;
    ScanFindings found = {};
    ScanOptions options;
    options.other = pending.hasOther ? &pending.other : nullptr;
    options.files = &m.box->files;
    options.takeArrivedEvents = [&m] { take_arrived_events(m); };
    options.prefix = names.prefix;
    if (pending.hasOther) options.otherPrefix = names_for(m, pending.other, req.serial).prefix;
    options.dirfd = dirfd;
    ScanDecision decision;
    {
        MutexLock hold(&ctx->requestMutex);
        decision = agent_check_download_result(ctx, req, m.box->path, key_name, &found, options);
    }
    switch (decision) {
        case ScanDecision::DownloadFound:
            if (deliver_final_report(m, pending, Ends::Immediate, false, [&](HalAgentCtx* ended) {
                    FileAgent_ResultCode code =
                        deliver_success(ended, req, m.box->path, key_name, found, dirfd);
                    ZLOGV(code == FA_OK ? "immediate complete" : "immediate failed");
                }))
                return Next::Released;
            if (!begin_report_of_request(req.slot, req.serial, true)) return Next::ScanNow;
            {
                FileAgent_ResultCode code =
                    deliver_success(ctx, req, m.box->path, key_name, found, dirfd);
                end_report_of_request();
                return after_report(ctx, req, code);
            }
        case ScanDecision::CancelConfirmed: {
            bool immediateEnded = end_cancelled_immediate(m, pending);
            if (deliver_final_report(m, pending, Ends::Cancellation, immediateEnded,
                                     [&](HalAgentCtx* ended) { deliver_cancellation(ended, req); }))
                return Next::Released;
            if (!begin_report_of_request(req.slot, req.serial, true)) return Next::ScanNow;
            deliver_cancellation(ctx, req);
            end_report_of_request();
            return after_cancellation(ctx, pending);
        }
        case ScanDecision::DropboxUnreadable:
            if (!dropbox_present(m)) return report_missing_dropbox(m, pending);
            return after_check_outcome(m, pending, decision);
        case ScanDecision::FilesHandled:
        case ScanDecision::NoUsableRequest:
            return after_check_outcome(m, pending, decision);
        case ScanDecision::Rescan:
            return Next::ScanNow;
        case ScanDecision::SuccessWithoutFile:
        case ScanDecision::NothingToReport:
            break;
    }
    return Next::Wait;
}

// Scans for the answers to pending.current and acts on them, with that
// request's held state bound to the context.  A final report took the
// request's record with the context.
Next scan_request(Monitor& m, const PendingRequests& pending, int dirfd) {
    drop_stale_held(m, pending);
    HeldState* held = bind_held(m, pending.current);
    if (held == nullptr) return end_all(m, FA_MEMORY_LACK);
    Next next = scan_and_decide(m, pending, dirfd);
    if (next == Next::Released) {
        *held = HeldState{};
        return next;
    }
    park_held(m, held);
    return next;
}

bool ends_monitor(Next next) {
    return next == Next::Finish || next == Next::Stop || next == Next::ForcedStop ||
           next == Next::Released;
}

// The dropbox of a cycle: one descriptor for each client's dropbox the
// cycle scans in.
struct CycleDir {
    bool opened = false;
    int32_t clientId = 0;
    UniqueFd fd;
};

// Scans for pending.current in the dropbox of its client.  Opening the
// dropbox shows that it is there (a directory, not a link), the scan lists
// it and the delivery reads from it; only when it cannot be opened is it
// looked at by its path, to tell a missing dropbox from an unreadable one.
// A second scan in the same dropbox lists it again from its start.
Next scan_in_own_dropbox(Monitor& m, const PendingRequests& pending, CycleDir& dir) {
    const RequestSnapshot& req = pending.current;
    m.box = &box_for(m, req.clientId, pending.hasOther ? pending.other.clientId : req.clientId);
    if (dir.opened && dir.clientId == req.clientId) {
        if (dir.fd.valid()) lseek(dir.fd.get(), 0, SEEK_SET);
    } else {
        dir.fd.reset(open_dropbox_dir(m.box->path));
        dir.opened = true;
        dir.clientId = req.clientId;
    }
    if (!dir.fd.valid() && !dropbox_present(m)) return report_missing_dropbox(m, pending);
    // The dropbox may go between the look and the watch or the scan: then
    // it is reported as missing, not as a dropbox that cannot be read.
    if (!ensure_watch(m, pending))
        return dropbox_present(m) ? end_all(m, FA_DOWNLOAD_ERROR)
                                  : report_missing_dropbox(m, pending);
    return scan_request(m, pending, dir.fd.get());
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
    HalAgentCtx* ctx = m.ctx;
    if (atomic_load_field(&ctx->active) == 0) return Next::ForcedStop;
    PendingRequests pending;
    if (!snapshot_pending_requests(ctx, &pending)) {
        ZLOGD("no active reuqest1");
        return Next::Stop;
    }
    CycleDir dir;
    Next next = scan_in_own_dropbox(m, pending, dir);
    // Each request's answers are taken in the cycle that finds them: the
    // periodic slot's request is scanned for too while an immediate request
    // is pending, with the requests as they are after the first one's
    // reports.
    PendingRequests periodic;
    if (!pending.hasOther || ends_monitor(next) || !periodic_as_current(ctx, &periodic))
        return next;
    Next after = scan_in_own_dropbox(m, periodic, dir);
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
        if (take_watch_events(m, events, length)) {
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
        if (next == Next::Released) return;
        if (next == Next::ForcedStop) {
            release_and_report(m.ctx, m.endCode);
            return;
        }
        if (next == Next::Finish) set_wait_previous_job_fin(1);
        if (release_context(m.ctx, false)) return;
        set_wait_previous_job_fin(0);
    }
}

// The requests of a monitor just started; false when there is none and
// the context was released.
bool first_requests(HalAgentCtx* ctx, PendingRequests* pending) {
    while (!snapshot_pending_requests(ctx, pending)) {
        ZLOGD("no active reuqest");
        if (release_context(ctx, false)) return false;
    }
    return true;
}

// A context whose monitor is gone would never answer again: it is released
// and every request it held is reported.
void fail_to_watch(HalAgentCtx* ctx, const RequestSnapshot& req) {
    ZLOGD("%s: failed to init inotify for id:%d\n", kMonitorFn, req.clientId);
    ZLOGV("%s() callback0: type:%d transaction id: %u", kMonitorFn, req.requestType,
          req.transactionID);
    set_wait_previous_job_fin(1);
    release_and_report(ctx, FA_DOWNLOAD_ERROR);
}

// The first cycle runs at once: answers written before the watch was added
// are found without an event.
void watch_requests(Monitor& m) {
    run_cycles(m);
    for (HeldState& held : m.held) free_held(held);
}

void* end_thread() {
    set_wait_previous_job_fin(0);
    ZLOGV("%s() complete", kMonitorFn);
    return nullptr;
}

}  // namespace

}  // namespace zub::dropbox

// The exported entry points run on the internals above.
using namespace zub;
using namespace zub::dropbox;

extern "C" {

// The monitor of the context arg.  Watches the client dropboxes of its
// pending requests with inotify, scans each at once and after every file
// written and closed, turns the app's status and result files into
// results for the callback (called with no library lock held), and goes
// from request to request until none is pending; then it releases the
// context, before the last report.  A run that cannot go on releases the
// context and reports every request it held.  Answers null, at once for a
// null arg.
//
// Runs on the detached thread the first drop of a context starts for it;
// a client never calls it.  Owns the context once it has unpublished it.
void* agent_monitor_thread_handler(void* arg) {
    auto* ctx = static_cast<HalAgentCtx*>(arg);
    if (ctx == nullptr) {
        ZLOGD("bad context");
        return nullptr;
    }
    {
        Monitor m;
        m.ctx = ctx;
        // The instance a drop made before its request file reached the
        // dropbox is taken over first, so that it ends with this monitor
        // even when no request is left to watch for: what the app wrote
        // since the drop was seen.
        bool watching = m.watch.open(ctx);
        PendingRequests pending;
        // Without a request the context is released, and m closes the
        // instance before the thread says it ends.
        if (first_requests(ctx, &pending)) {
            if (watching)
                watch_requests(m);
            else
                fail_to_watch(ctx, pending.current);
        }
    }
    return end_thread();
}

}  // extern "C"
