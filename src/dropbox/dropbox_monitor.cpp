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
#include "dropbox/result_delivery.h"
#include "dropbox/status_scan.h"
#include "platform/device_path.h"
#include "platform/host_env.h"
#include "platform/log.h"

namespace {

constexpr char kMonitorFn[] = "agent_monitor_thread_handler";
constexpr size_t kEventBufferSize = 32768;
// The watch ends with the dropbox: a deleted or moved dropbox is watched
// again under its path.  A link in its place is not followed.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_CREATE | IN_MODIFY | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t kStagingWatchMask = IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW;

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

// A client dropbox that holds a pending request: the two pending requests
// may be of different clients, each answered in its own dropbox.
struct ClientDropbox {
    int32_t clientId = 0;  // 0: not in use
    int watch = -1;        // -1 while the dropbox is not watched
    char path[kNameSize] = {};
    DropboxFiles files;
};

struct Monitor {
    HalAgentCtx* ctx;
    int inotifyFd;
    ClientDropbox boxes[2];
    ClientDropbox* box;  // the dropbox of the cycle's current request
    // The staging directory, where every request file is written before it
    // is moved into its dropbox: a request of a client whose dropbox is not
    // watched yet wakes the monitor there.  -1: not watched.
    int stagingWatch;
    uint64_t heldFor;       // serial of the request lastStatus and the result record belong to
    bool closedInScan;      // the scan took an event that calls for a scan
    RequestNames names[2];  // of the pending requests, at most two
    FileAgent_ResultCode endCode;  // of a forced stop: reported to every pending request
};

// The dropbox of clientId, taken into use when it is new to the monitor; a
// dropbox that holds no pending request any more gives its place up.
ClientDropbox& box_for(Monitor& m, int32_t clientId, int32_t keepClientId) {
    for (ClientDropbox& box : m.boxes)
        if (box.clientId == clientId) return box;
    ClientDropbox& fresh = m.boxes[0].clientId != keepClientId ? m.boxes[0] : m.boxes[1];
    if (fresh.watch >= 0) inotify_rm_watch(m.inotifyFd, fresh.watch);
    fresh = ClientDropbox{};
    fresh.clientId = clientId;
    format_dropbox_path(fresh.path, clientId);
    return fresh;
}

ClientDropbox* box_watched_by(Monitor& m, int watch) {
    for (ClientDropbox& box : m.boxes)
        if (box.clientId != 0 && box.watch >= 0 && box.watch == watch) return &box;
    return nullptr;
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
    if (gHalAgentCtxPtr != ctx) return true;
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

// A confirmed cancellation ends the cancelled request; one that carries the
// name of the pending immediate request ends that one as well.
Next after_cancellation(HalAgentCtx* ctx, const PendingRequests& pending) {
    agent_free_result(ctx);
    discard_if_current(ctx, pending.current);
    if (pending.current.slot == RequestSlot::Immediate && pending.hasOther)
        discard_if_current(ctx, pending.other);
    return requests_remain(ctx) ? Next::ScanNow : Next::Stop;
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

// Adds the watch when the dropbox is not watched (at start-up, or after it
// was deleted or moved); false when it cannot be added.
bool ensure_watch(Monitor& m, ClientDropbox& box) {
    if (box.watch >= 0) return true;
    box.watch = zub_inotify_add_watch(m.inotifyFd, box.path, kWatchMask);
    if (box.watch >= 0) return true;
    ZLOGE("%s: failed to watch %s err:%s", kMonitorFn, box.path, strerror(errno));
    return false;
}

// Whether a report ends the run: it ends the last pending request.  A
// confirmed cancellation ends the request it reports and, when that is the
// immediate request, the cancellation beside it; any other final code ends
// only an immediate request.
enum class Ends { Current, Both };

bool report_ends_run(const PendingRequests& pending, Ends ends) {
    if (ends == Ends::Both) return true;
    return pending.current.slot == RequestSlot::Immediate && !pending.hasOther;
}

// Releases the context for the final report, unless a request was recorded
// since the scan (the report is then made with the context, as any other).
// What the context held passes to ended: the result record, the callback
// and the ended requests.  gAgentCtxMutex is taken.
bool release_for_final_report(HalAgentCtx* ctx, const PendingRequests& pending, Ends ends,
                              HalAgentCtx* ended) {
    AgentCtxLock lock;
    const RequestSnapshot& current = pending.current;
    RequestSlot other_slot =
        current.slot == RequestSlot::Immediate ? RequestSlot::Periodic : RequestSlot::Immediate;
    uint64_t other_serial = ends == Ends::Both && pending.hasOther ? pending.other.serial : 0;
    if (gHalAgentCtxPtr != ctx || request_slot_serial(current.slot) != current.serial ||
        request_slot_serial(other_slot) != other_serial)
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
bool deliver_final_report(Monitor& m, const PendingRequests& pending, Ends ends, Deliver deliver) {
    if (!report_ends_run(pending, ends)) return false;
    set_wait_previous_job_fin(1);
    HalAgentCtx ended = {};
    if (!release_for_final_report(m.ctx, pending, ends, &ended)) {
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
        deliver_final_report(m, pending, Ends::Current, [&](HalAgentCtx* ended) {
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

// What a scan collected for one request is not carried over to another.
void keep_held_state_for(Monitor& m, const RequestSnapshot& req) {
    if (m.heldFor == req.serial) return;
    m.heldFor = req.serial;
    m.ctx->lastStatus = 0;
    FileAgent_Result* result = m.ctx->resultPtr;
    result->transactionID = 0;
    free(result->httpRes);
    result->httpRes = nullptr;
}

bool take_events(Monitor& m, const char* events, ssize_t length);

// Takes the events already queued, without waiting.  A close among them
// may be of a file the scan has passed: the next cycle then scans again.
void take_arrived_events(Monitor& m) {
    alignas(struct inotify_event) char events[4096];
    for (;;) {
        struct pollfd pfd = {m.inotifyFd, POLLIN, 0};
        if (poll(&pfd, 1, 0) < 1 || (pfd.revents & POLLIN) == 0) return;
        ssize_t length = read(m.inotifyFd, events, sizeof events);
        if (length <= 0) return;
        if (take_events(m, events, length)) m.closedInScan = true;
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
            if (deliver_final_report(m, pending, Ends::Current, [&](HalAgentCtx* ended) {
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
        case ScanDecision::CancelConfirmed:
            if (deliver_final_report(m, pending, Ends::Both,
                                     [&](HalAgentCtx* ended) { deliver_cancellation(ended, req); }))
                return Next::Released;
            if (!begin_report_of_request(req.slot, req.serial, true)) return Next::ScanNow;
            deliver_cancellation(ctx, req);
            end_report_of_request();
            return after_cancellation(ctx, pending);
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
    if (ctx->resultPtr == nullptr)
        ctx->resultPtr = static_cast<FileAgent_Result*>(calloc(1, sizeof(FileAgent_Result)));
    m.box = &box_for(m, pending.current.clientId,
                     pending.hasOther ? pending.other.clientId : pending.current.clientId);
    if (ctx->resultPtr == nullptr) return end_all(m, FA_MEMORY_LACK);
    keep_held_state_for(m, pending.current);
    // The dropbox of the other request is watched too, so that what is
    // written there while it waits is known as written (best effort: it is
    // looked at again once its request is the current one).
    if (pending.hasOther && pending.other.clientId != pending.current.clientId) {
        ClientDropbox& other = box_for(m, pending.other.clientId, pending.current.clientId);
        if (other.watch < 0)
            other.watch = zub_inotify_add_watch(m.inotifyFd, other.path, kWatchMask);
    }
    // One descriptor of the dropbox for the cycle: opening it shows that it
    // is there (a directory, not a link), the scan lists it and the
    // delivery reads from it.  Only when it cannot be opened is it looked
    // at by its path, to tell a missing dropbox from an unreadable one.
    UniqueFd dirfd(open_dropbox_dir(m.box->path));
    if (!dirfd.valid() && !dropbox_present(m)) return report_missing_dropbox(m, pending);
    // The dropbox may go between the look and the watch or the scan: then
    // it is reported as missing, not as a dropbox that cannot be read.
    if (!ensure_watch(m, *m.box))
        return dropbox_present(m) ? end_all(m, FA_DOWNLOAD_ERROR)
                                  : report_missing_dropbox(m, pending);
    return scan_and_decide(m, pending, dirfd.get());
}

// Takes what one read of events says: names being written or closed, and
// whether the dropbox itself went (its watch is then gone).  True when a
// scan is due.
bool take_events(Monitor& m, const char* events, ssize_t length) {
    bool scan = false;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= length;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
        at += sizeof(struct inotify_event) + event->len;
        const char* name = event->len > 0 ? event->name : "";
        if (event->mask & IN_Q_OVERFLOW) scan = true;
        if (event->wd == m.stagingWatch && m.stagingWatch >= 0) {
            if (event->mask & IN_CLOSE_WRITE) scan = true;
            continue;
        }
        ClientDropbox* box = box_watched_by(m, event->wd);
        if (box == nullptr) continue;
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            if (!(event->mask & IN_IGNORED)) inotify_rm_watch(m.inotifyFd, box->watch);
            box->watch = -1;
            scan = true;
        }
        if (name[0] == '\0') continue;
        if (event->mask & (IN_CREATE | IN_MODIFY)) box->files.note_writing(name);
        if (event->mask & IN_CLOSE_WRITE) {
            box->files.note_closed(name);
            scan = true;
        }
    }
    return scan;
}

// Blocks until a file in the dropbox was written and closed, or the
// dropbox itself went: the descriptor blocks, so the read itself waits.
// A read cut short by a signal is made again.
void wait_for_events(Monitor& m) {
    alignas(struct inotify_event) char events[kEventBufferSize];
    for (;;) {
        ssize_t length = read(m.inotifyFd, events, sizeof events);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) return;
        if (take_events(m, events, length)) {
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
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        ZLOGD("%s: failed to init inotify for id:%d\n", kMonitorFn, req.clientId);
        // A context whose monitor is gone would never answer again: it is
        // released and every request it held is reported.
        ZLOGV("%s() callback0: type:%d transaction id: %u", kMonitorFn, req.requestType,
              req.transactionID);
        set_wait_previous_job_fin(1);
        release_and_report(ctx, FA_DOWNLOAD_ERROR);
        return end_thread();
    }
    Monitor m{ctx, fd, {}, nullptr, -1, 0, false, {}, FA_DOWNLOAD_ERROR};
    m.box = &box_for(m, req.clientId, req.clientId);
    m.stagingWatch = zub_inotify_add_watch(fd, kStagingDir, kStagingWatchMask);
    // The first cycle adds the watch and runs at once: answers written
    // before the watch was added are found without an event.
    run_cycles(m);
    for (const ClientDropbox& box : m.boxes)
        if (box.watch >= 0) inotify_rm_watch(fd, box.watch);
    if (m.stagingWatch >= 0) inotify_rm_watch(fd, m.stagingWatch);
    close(fd);
    return end_thread();
}

}  // extern "C"
