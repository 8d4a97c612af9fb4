// The monitor thread: watches a client dropbox, runs one scan per cycle,
// reports, moves from the immediate request to the periodic one, and
// releases the context when no request is left.
#define LOG_TAG "zub_file_agent"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/agent_lock.h"
#include "dropbox/dropbox_context.h"
#include "dropbox/dropbox_paths.h"
#include "dropbox/result_delivery.h"
#include "dropbox/status_scan.h"
#include "platform/device_path.h"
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

struct Monitor {
    HalAgentCtx* ctx;
    int inotifyFd;
    char dropbox[kNameSize];
};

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

Next after_immediate(HalAgentCtx* ctx, const RequestSnapshot& req, const char* has_periodic_line) {
    if (req.slot == RequestSlot::Immediate) discard_if_current(ctx, req);
    bool periodic_pending;
    bool any_pending;
    {
        AgentCtxLock lock;
        periodic_pending = ctx->pRequestPtr != nullptr;
        any_pending = any_request_pending(ctx);
    }
    if (periodic_pending) ZLOGV("%s", has_periodic_line);
    return any_pending ? Next::ScanNow : Next::Finish;
}

// Transitions after a report; a requestType of 0 or below (a cancellation
// included) counts as immediate.
Next after_report(HalAgentCtx* ctx, const RequestSnapshot& req, FileAgent_ResultCode code) {
    if (code >= FA_CONNECTION_WAIT) {
        agent_free_result(ctx);
        return Next::ScanNow;
    }
    bool ok = code == FA_OK;
    if (req.requestType >= 1) {
        ZLOGV(ok ? "periodic complete" : "periodic failed");
        agent_free_result(ctx);
        return Next::ScanNow;
    }
    ZLOGV(ok ? "immediate complete" : "immediate failed");
    agent_free_result(ctx);
    return after_immediate(
        ctx, req,
        ok ? "after immediate complete, has periodic" : "after immediate failed, has periodic");
}

Next after_cancellation(HalAgentCtx* ctx, const RequestSnapshot& req) {
    agent_free_result(ctx);
    discard_if_current(ctx, req);
    AgentCtxLock lock;
    return ctx->iRequestPtr != nullptr ? Next::ScanNow : Next::Stop;
}

Next report_missing_dropbox(Monitor& m, const RequestSnapshot& req) {
    ZLOGV("%s():%s not existing, downloader disabled %d\n", kMonitorFn, m.dropbox, req.clientId);
    m.ctx->resultPtr->resultCode = FA_DOWNLOAD_DISABLED;
    m.ctx->resultPtr->transactionID = req.transactionID;
    atomic_store_field(&m.ctx->active, 0u);
    deliver_failure(m.ctx, req, FA_DOWNLOAD_DISABLED);
    return after_report(m.ctx, req, FA_DOWNLOAD_DISABLED);
}

Next after_check_outcome(HalAgentCtx* ctx, const RequestSnapshot& req, int outcome) {
    ZLOGV("%s() checking result returns %d\n", kMonitorFn, outcome);
    // 700 is reported to nobody; it stays held and the dropbox is read again.
    if (ctx->lastStatus == 700) return Next::ScanNow;
    FileAgent_ResultCode code = map_app_status(ctx->lastStatus);
    deliver_failure(ctx, req, code);
    return after_report(ctx, req, code);
}

Next run_cycle(Monitor& m) {
    HalAgentCtx* ctx = m.ctx;
    if (atomic_load_field(&ctx->active) == 0) return Next::ForcedStop;
    RequestSnapshot req;
    if (!snapshot_current_request(ctx, &req)) {
        ZLOGD("no active reuqest1");
        return Next::Stop;
    }
    char key_name[kNameSize];
    snapshot_key_name(req, key_name);
    if (ctx->resultPtr == nullptr)
        ctx->resultPtr = static_cast<FileAgent_Result*>(calloc(1, sizeof(FileAgent_Result)));
    if (ctx->resultPtr == nullptr) return Next::ForcedStop;
    struct stat st;
    if (zub_stat(m.dropbox, &st) != 0) return report_missing_dropbox(m, req);

    ScanFindings found;
    ScanDecision decision;
    {
        MutexLock hold(&ctx->requestMutex);
        decision = agent_check_download_result(ctx, req, m.dropbox, key_name, &found);
    }
    switch (decision) {
        case ScanDecision::DownloadFound:
            return after_report(ctx, req, deliver_success(ctx, req, m.dropbox, key_name, found));
        case ScanDecision::CancelConfirmed:
            deliver_cancellation(ctx, req);
            return after_cancellation(ctx, req);
        case ScanDecision::CheckOutcome:
            return after_check_outcome(ctx, req, found.checkOutcome);
        case ScanDecision::Rescan:
            return Next::ScanNow;
        case ScanDecision::SuccessWithoutFile:
        case ScanDecision::NothingToReport:
            break;
    }
    return Next::Wait;
}

// Blocks until a file in the dropbox was written and closed; the events
// themselves are drained and not looked at.  poll rather than select, which
// cannot take a descriptor at or above FD_SETSIZE.
void wait_for_events(int fd) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, -1) < 1 || (pfd.revents & POLLIN) == 0) return;
    char events[kEventBufferSize];
    ssize_t length = read(fd, events, sizeof events);
    ZLOGV("%s: event length: %d", kMonitorFn, static_cast<int>(length));
}

void run_cycles(Monitor& m) {
    for (;;) {
        Next next = run_cycle(m);
        if (next == Next::ScanNow) continue;
        if (next == Next::Wait) {
            wait_for_events(m.inotifyFd);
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
    RequestSnapshot req;
    while (!snapshot_current_request(ctx, &req)) {
        ZLOGD("no active reuqest");
        if (release_context(ctx, false)) return end_thread();
    }
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        ZLOGD("%s: failed to init inotify for id:%d\n", kMonitorFn, req.clientId);
        // Released even when no report could be made: a context whose
        // monitor is gone would never answer again.
        deliver_startup_failure(ctx, req);
        release_context(ctx, true);
        return end_thread();
    }
    Monitor m{ctx, fd, {}};
    format_dropbox_path(m.dropbox, req.clientId);
    int watch = zub_inotify_add_watch(fd, m.dropbox, IN_CLOSE_WRITE);
    // The first cycle runs at once: answers written before the watch was
    // added are found without an event.
    run_cycles(m);
    if (watch >= 0) inotify_rm_watch(fd, watch);
    close(fd);
    return end_thread();
}

}  // extern "C"
