// The dropbox variant's request operations: start (now or once the app is
// reported running), cancel, and the refused upload.
#define LOG_TAG "zub_file_agent"

#include <pthread.h>

#include <cstring>

#include "core/agent_lock.h"
#include "core/download_rules.h"
#include "core/request_text.h"
#include "dropbox/dropbox_context.h"
#include "dropbox/request_files.h"
#include "dropbox/result_delivery.h"
#include "platform/device_path.h"
#include "platform/log.h"

namespace {

constexpr char kStartFn[] = "zubfagent_start_download_hal_impl";
constexpr char kDeferredFn[] = "wait4zub_active_send_request";
constexpr char kCancelFn[] = "zubfagent_cancel_download_hal_impl";

bool create_detached_thread(pthread_t* thread, void* (*entry)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    bool created = pthread_create(thread, &attr, entry, arg) == 0;
    pthread_attr_destroy(&attr);
    return created;
}

bool context_exists() {
    AgentCtxLock lock;
    if (gHalAgentCtxPtr != nullptr) return true;
    ZLOGD("ZUB file agent not initialized");
    return false;
}

// Starts the monitor of ctx when none runs; gAgentCtxMutex held.
bool ensure_monitor(HalAgentCtx* ctx, const char* fn) {
    ZLOGV("%s() current monitor child thread id: %ld", fn, static_cast<long>(ctx->monitorThread));
    if (ctx->monitorThread != 0) return true;
    pthread_t monitor;
    // The monitor first takes gAgentCtxMutex, so it sees what the caller
    // stores before it lets the lock go.
    if (!create_detached_thread(&monitor, agent_monitor_thread_handler, ctx)) {
        ZLOGD("%s: failed to create the monitor thread", fn);
        return false;
    }
    ctx->monitorThread = monitor;
    ZLOGV("%s new thread to monitor %ld", fn, static_cast<long>(monitor));
    return true;
}

// Which requests a reservation refuses.
enum class SlotRule {
    ImmediateFree,     // FA_REQUEST_DENIED while an immediate request is pending
    Replace,           // replaces what the slot holds
    CancellationFree,  // FA_REQUEST_DENIED while a cancellation is pending
};

// A request put into its slot before its file reaches the dropbox, so that
// the monitor knows it by the time the app can answer it; with what it
// displaced, so that a failed drop can be undone.
struct Reservation {
    HalAgentCtx* ctx;
    RequestSlot slot;
    uint64_t serial;
    FileAgent_DownloadParams* displaced;
};

// Checks and fills the slot in one hold of gAgentCtxMutex, so that two
// starts at once cannot both pass the check.  Takes ownership of rec.
FileAgent_ResultCode reserve_slot(RequestSlot slot, SlotRule rule, FileAgent_DownloadParams* rec,
                                  Reservation* out) {
    AgentCtxLock lock;
    HalAgentCtx* ctx = gHalAgentCtxPtr;
    FileAgent_ResultCode code = FA_OK;
    if (ctx == nullptr)
        code = FA_NOT_AVAILABLE;
    else if (rule == SlotRule::ImmediateFree && ctx->iRequestPtr != nullptr)
        code = FA_REQUEST_DENIED;
    else if (rule == SlotRule::CancellationFree && ctx->pRequestPtr != nullptr &&
             ctx->pRequestPtr->requestType == -1)
        code = FA_REQUEST_DENIED;
    if (code != FA_OK) {
        if (code == FA_REQUEST_DENIED)
            ZLOGV(rule == SlotRule::ImmediateFree ? "there is immediate request in process"
                                                  : "there is cancellation request in process");
        free_download_request(rec);
        return code;
    }
    out->ctx = ctx;
    out->slot = slot;
    out->displaced = exchange_request(ctx, slot, rec);
    out->serial = request_slot_serial(slot);
    return FA_OK;
}

// A periodic request that a cancellation of another request displaced from
// the one periodic slot is followed no more: it gets its final report.  A
// cancellation of the periodic request itself ends it with its
// confirmation, and a periodic request displaced by a later one is replaced
// by design.  gAgentCtxMutex held.
bool displaced_needs_report(const Reservation& r) {
    const FileAgent_DownloadParams* old = r.displaced;
    const FileAgent_DownloadParams* now = request_in_slot(r.ctx, r.slot);
    if (r.slot != RequestSlot::Periodic || old == nullptr || now == nullptr) return false;
    if (old->requestType < 1 || now->requestType != -1) return false;
    char old_prefix[kNameSize], now_prefix[kNameSize];
    request_answer_prefix(*old, old_prefix);
    request_answer_prefix(*now, now_prefix);
    return strcmp(old_prefix, now_prefix) != 0;
}

// Keeps the reserved request when code is FA_OK and a monitor runs for it,
// and puts back what it displaced otherwise; a file dropped for a request
// that nobody will watch for is taken back out of the dropbox.  Once the
// monitor has answered the request, or a release of the context took it
// (and reported it), the slot has moved on: nothing is undone and the
// answer is 0, since the request has its end.  dropped: the device path of
// the request's file in the dropbox, null when none was dropped.
FileAgent_ResultCode settle_reservation(Reservation& r, FileAgent_ResultCode code, const char* fn,
                                        const char* dropped) {
    bool report_displaced = false;
    FileAgent_ResultCallback callback = nullptr;
    {
        AgentCtxLock lock;
        bool still_ours = gHalAgentCtxPtr == r.ctx && request_slot_serial(r.slot) == r.serial;
        if (!still_ours) {
            if (gHalAgentCtxPtr != r.ctx && dropped != nullptr && code == FA_OK)
                zub_remove(dropped);
            code = FA_OK;
        } else {
            if (code == FA_OK && !ensure_monitor(r.ctx, fn)) {
                code = FA_CREATE_THREAD_ERROR;
                if (dropped != nullptr) zub_remove(dropped);
            }
            if (code != FA_OK) {
                store_request(r.ctx, r.slot, r.displaced);
                r.displaced = nullptr;
            } else if (displaced_needs_report(r)) {
                report_displaced = true;
                callback = r.ctx->callback;
            }
        }
    }
    if (report_displaced) {
        ZLOGV("%s: periodic request %s replaced by a cancellation, ended", fn,
              r.displaced->key != nullptr ? r.displaced->key : "");
        report_owned_end_apart(callback, r.displaced, FA_REQUEST_DENIED);
        return code;
    }
    free_download_request(r.displaced);
    return code;
}

// Records a download, then drops its file; shared by the direct path and
// the deferred-request thread.
FileAgent_ResultCode record_and_drop_download(const FileAgent_DownloadParams& req, const char* fn,
                                              SlotRule rule) {
    bool immediate = req.requestType == 0;
    if (immediate) ZLOGV("immediate request");
    FileAgent_DownloadParams* rec = copy_download_request(req, false);
    if (rec == nullptr) {
        ZLOGD(immediate ? "%s: gHalAgentCtxPtr->iRequestPtr malloc failed"
                        : "%s: gHalAgentCtxPtr->pRequestPtr malloc failed",
              fn);
        return FA_MEMORY_LACK;
    }
    Reservation r;
    FileAgent_ResultCode code =
        reserve_slot(immediate ? RequestSlot::Immediate : RequestSlot::Periodic, rule, rec, &r);
    if (code != FA_OK) return code;
    StagedRequest staged;
    code = stage_request_file(RequestKind::Download, req, fn, &staged);
    if (code == FA_OK) code = move_request_file(staged, req.clientId, fn, immediate, r.serial);
    code = settle_reservation(r, code, fn, code == FA_OK ? staged.finalPath : nullptr);
    if (code == FA_OK) note_request_time();
    return code;
}

// The requests held back until the app is reported running, as the
// context holds the pending ones: at most one immediate request (a second
// one is refused, as while one is pending) and one periodic request (a later
// one replaces it), and one thread that waits for the app on their behalf.
// Guarded by gZubStatusMutex.
struct HeldBack {
    FileAgent_DownloadParams* immediate = nullptr;
    FileAgent_DownloadParams* periodic = nullptr;
    bool waiting = false;  // the waiting thread runs; it takes both records
};
HeldBack gHeldBack;

// Puts copy into the record held back for it; a periodic request held back
// before gives way, in place, so that the waiting thread's argument stays
// the record it owns.  gZubStatusMutex held.  Takes ownership of copy.
FileAgent_DownloadParams* hold_back(FileAgent_DownloadParams* copy) {
    FileAgent_DownloadParams*& held =
        copy->requestType == 0 ? gHeldBack.immediate : gHeldBack.periodic;
    if (held == nullptr) {
        held = copy;
        return held;
    }
    FileAgent_DownloadParams replaced = *held;
    *held = *copy;
    *copy = replaced;
    free_download_request(copy);
    return held;
}

FileAgent_ResultCode defer_download(const FileAgent_DownloadParams& req) {
    FileAgent_DownloadParams* copy = copy_download_request(req, true);
    ZLOGV("%s() zub not running, wait for it", kStartFn);
    if (copy == nullptr) return FA_MEMORY_LACK;
    MutexLock status(&gZubStatusMutex);
    if (copy->requestType == 0 && gHeldBack.immediate != nullptr) {
        ZLOGV("there is immediate request in process");
        release_download_req_mem(copy);
        return FA_REQUEST_DENIED;
    }
    FileAgent_DownloadParams* held = hold_back(copy);
    if (gHeldBack.waiting) return FA_OK;
    // No thread waits: nothing else is held back.
    pthread_t waiter;
    if (!create_detached_thread(&waiter, wait4zub_active_send_request, held)) {
        ZLOGD("%s: failed to create the waiting thread", kStartFn);
        gHeldBack = HeldBack{};
        release_download_req_mem(held);
        return FA_CREATE_THREAD_ERROR;
    }
    gHeldBack.waiting = true;
    return FA_OK;
}

// Drops a request held back until the app runs.  The client was answered
// 0 long ago: an end here reaches it through the callback.  An immediate
// request recorded meanwhile is not replaced.
void drop_held_back(FileAgent_DownloadParams* req) {
    SlotRule rule = req->requestType == 0 ? SlotRule::ImmediateFree : SlotRule::Replace;
    FileAgent_ResultCode code = record_and_drop_download(*req, kDeferredFn, rule);
    if (code != FA_OK) report_held_back_end(*req, code);
    release_download_req_mem(req);
}

FileAgent_ResultCode check_start_request(const FileAgent_DownloadParams* params) {
    if (params == nullptr || params->clientVersion == nullptr || params->key == nullptr ||
        params->context == nullptr) {
        ZLOGD("%s(): invalid parameter, please check clientVersion/key/context", kStartFn);
        return FA_BAD_REQUEST;
    }
    wait_if_previous_job_finishing();
    if (!context_exists()) return FA_NOT_AVAILABLE;
    FileAgent_ResultCode code = check_download_rules(*params, kStartFn, VersionSet::Dropbox);
    if (code != FA_OK) return code;
    RequestFile file;
    return prepare_request_file(RequestKind::Download, *params, kStartFn, &file);
}

}  // namespace

extern "C" {

FileAgent_ResultCode zubfagent_start_download_hal_impl(const FileAgent_DownloadParams* params) {
    if (on_socket_final_report_thread()) return FA_NOT_AVAILABLE;
    ZLOGV("API %s() called", kStartFn);
    if (!hasVEMO()) {
        ZLOGI("zubfagent_start_download ZUB is missing, so reply DISABLED");
        return FA_ZUB_APP_NOT_EXIST;
    }
    FileAgent_ResultCode code = check_start_request(params);
    if (code != FA_OK) return code;
    if (atomic_load_field(&gIsZUBRunning))
        return record_and_drop_download(*params, kStartFn, SlotRule::ImmediateFree);
    {
        AgentCtxLock lock;
        if (gHalAgentCtxPtr == nullptr) {
            ZLOGD("ZUB file agent not initialized");
            return FA_NOT_AVAILABLE;
        }
        if (gHalAgentCtxPtr->iRequestPtr != nullptr) {
            ZLOGV("there is immediate request in process");
            return FA_REQUEST_DENIED;
        }
    }
    return defer_download(*params);
}

void* wait4zub_active_send_request(void* arg) {
    if (arg == nullptr) return nullptr;
    auto* own = static_cast<FileAgent_DownloadParams*>(arg);
    ZLOGV("%s() condition wait...", kDeferredFn);
    FileAgent_DownloadParams* taken[2] = {own, nullptr};
    {
        MutexLock lock(&gZubStatusMutex);
        while (!gIsZUBRunning) pthread_cond_wait(&gZubStatusCond, &gZubStatusMutex);
        // The thread that waits for the records held back takes them all,
        // the immediate one first; a copy handed to it otherwise is its own.
        if (own == gHeldBack.immediate || own == gHeldBack.periodic) {
            taken[0] = gHeldBack.immediate;
            taken[1] = gHeldBack.periodic;
            gHeldBack = HeldBack{};
        }
    }
    ZLOGV("%s() condition coming...", kDeferredFn);
    for (FileAgent_DownloadParams* req : taken)
        if (req != nullptr) drop_held_back(req);
    return nullptr;
}

FileAgent_ResultCode zubfagent_cancel_download_hal_impl(const FileAgent_CancelParams* params) {
    if (on_socket_final_report_thread()) return FA_NOT_AVAILABLE;
    if (!hasVEMO()) {
        ZLOGI("%s ZUB is missing, so reply DISABLED", kCancelFn);
        return FA_ZUB_APP_NOT_EXIST;
    }
    if (params == nullptr || params->clientVersion == nullptr || params->key == nullptr)
        return FA_BAD_REQUEST;
    if (check_request_strings(*params, kCancelFn) != FA_OK) return FA_BAD_REQUEST;
    if (!context_exists()) return FA_NOT_AVAILABLE;
    RequestFile file;
    FileAgent_ResultCode code =
        prepare_request_file(RequestKind::Cancel, *params, kCancelFn, &file);
    if (code != FA_OK) return code;
    FileAgent_DownloadParams* rec = copy_download_request(*params, false);
    if (rec == nullptr) {
        ZLOGD("%s: gHalAgentCtxPtr->pRequestPtr malloc failed", kCancelFn);
        return FA_MEMORY_LACK;
    }
    rec->requestType = -1;  // marks the slot as a cancellation for the monitor
    Reservation r;
    // One cancellation at a time: a second one would take the slot of the
    // first, whose confirmation then answers nobody.  Recorded before its
    // file is written, as a download is, so that the monitor, woken by the
    // file, knows it.
    code = reserve_slot(RequestSlot::Periodic, SlotRule::CancellationFree, rec, &r);
    if (code != FA_OK) return code;
    StagedRequest staged;
    code = stage_request_file(RequestKind::Cancel, *params, kCancelFn, &staged);
    if (code == FA_OK)
        code = move_request_file(staged, params->clientId, kCancelFn, false, r.serial);
    return settle_reservation(r, code, kCancelFn, code == FA_OK ? staged.finalPath : nullptr);
}

FileAgent_ResultCode zubfagent_upload_request_hal_impl(const FileAgent_UploadParams* params) {
    (void)params;
    ZLOGV("API %s() not supported upload", "zubfagent_upload_request_hal_impl");
    return FA_BAD_REQUEST;
}

}  // extern "C"
