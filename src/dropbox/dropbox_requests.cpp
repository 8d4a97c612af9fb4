// The dropbox variant's request operations: start (now or once the app is
// reported running), cancel, and the refused upload.
#define LOG_TAG "zub_file_agent"

#include <pthread.h>

#include "core/agent_lock.h"
#include "core/download_rules.h"
#include "core/request_text.h"
#include "dropbox/dropbox_context.h"
#include "dropbox/request_files.h"
#include "dropbox/result_delivery.h"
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
    ImmediateFree,  // FA_REQUEST_DENIED while an immediate request is pending
    Replace,        // replaces what the slot holds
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
    if (code != FA_OK) {
        if (code == FA_REQUEST_DENIED) ZLOGV("there is immediate request in process");
        free_download_request(rec);
        return code;
    }
    out->ctx = ctx;
    out->slot = slot;
    out->displaced = exchange_request(ctx, slot, rec);
    out->serial = request_slot_serial(slot);
    return FA_OK;
}

// Keeps the reserved request when code is FA_OK and a monitor runs for it,
// and puts back what it displaced otherwise.  Once the monitor has answered
// the request, or a release of the context took it, the slot has moved on
// and nothing is undone.  Returns the answer.
FileAgent_ResultCode settle_reservation(Reservation& r, FileAgent_ResultCode code, const char* fn) {
    {
        AgentCtxLock lock;
        bool still_ours = gHalAgentCtxPtr == r.ctx && request_slot_serial(r.slot) == r.serial;
        if (still_ours) {
            if (code == FA_OK && !ensure_monitor(r.ctx, fn)) code = FA_CREATE_THREAD_ERROR;
            if (code != FA_OK) {
                store_request(r.ctx, r.slot, r.displaced);
                r.displaced = nullptr;
            }
        }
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
    code = drop_request_file(RequestKind::Download, req, fn, immediate, r.serial);
    code = settle_reservation(r, code, fn);
    if (code == FA_OK) note_request_time();
    return code;
}

FileAgent_ResultCode defer_download(const FileAgent_DownloadParams& req) {
    FileAgent_DownloadParams* copy = copy_download_request(req, true);
    ZLOGV("%s() zub not running, wait for it", kStartFn);
    if (copy == nullptr) return FA_MEMORY_LACK;
    pthread_t waiter;
    if (!create_detached_thread(&waiter, wait4zub_active_send_request, copy)) {
        ZLOGD("%s: failed to create the waiting thread", kStartFn);
        release_download_req_mem(copy);
        return FA_CREATE_THREAD_ERROR;
    }
    return FA_OK;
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
    if (on_final_report_thread()) return FA_NOT_AVAILABLE;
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
    auto* req = static_cast<FileAgent_DownloadParams*>(arg);
    ZLOGV("%s() condition wait...", kDeferredFn);
    {
        MutexLock lock(&gZubStatusMutex);
        while (!gIsZUBRunning) pthread_cond_wait(&gZubStatusCond, &gZubStatusMutex);
    }
    ZLOGV("%s() condition coming...", kDeferredFn);
    // The client was answered 0 long ago: an end here reaches it through
    // the callback.  An immediate request recorded meanwhile is not replaced.
    SlotRule rule = req->requestType == 0 ? SlotRule::ImmediateFree : SlotRule::Replace;
    FileAgent_ResultCode code = record_and_drop_download(*req, kDeferredFn, rule);
    if (code != FA_OK) report_held_back_end(*req, code);
    release_download_req_mem(req);
    return nullptr;
}

FileAgent_ResultCode zubfagent_cancel_download_hal_impl(const FileAgent_CancelParams* params) {
    if (on_final_report_thread()) return FA_NOT_AVAILABLE;
    if (!hasVEMO()) {
        ZLOGI("%s ZUB is missing, so reply DISABLED", kCancelFn);
        return FA_ZUB_APP_NOT_EXIST;
    }
    if (params == nullptr || params->clientVersion == nullptr || params->key == nullptr)
        return FA_BAD_REQUEST;
    if (check_request_strings(*params, kCancelFn) != FA_OK) return FA_BAD_REQUEST;
    if (!context_exists()) return FA_NOT_AVAILABLE;
    StagedRequest staged;
    FileAgent_ResultCode code =
        stage_request_file(RequestKind::Cancel, *params, kCancelFn, &staged);
    if (code != FA_OK) return code;
    FileAgent_DownloadParams* rec = copy_download_request(*params, false);
    if (rec == nullptr) {
        ZLOGD("%s: gHalAgentCtxPtr->pRequestPtr malloc failed", kCancelFn);
        return FA_MEMORY_LACK;
    }
    rec->requestType = -1;  // marks the slot as a cancellation for the monitor
    Reservation r;
    code = reserve_slot(RequestSlot::Periodic, SlotRule::Replace, rec, &r);
    if (code != FA_OK) return code;
    code = move_request_file(staged, params->clientId, kCancelFn, false, r.serial);
    return settle_reservation(r, code, kCancelFn);
}

FileAgent_ResultCode zubfagent_upload_request_hal_impl(const FileAgent_UploadParams* params) {
    (void)params;
    ZLOGV("API %s() not supported upload", "zubfagent_upload_request_hal_impl");
    return FA_BAD_REQUEST;
}

}  // extern "C"
