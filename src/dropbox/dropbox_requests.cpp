// The dropbox variant's request operations: start (now or once the app is
// reported running), cancel, and the refused upload.
#define LOG_TAG "zub_file_agent"

#include <pthread.h>

#include <cstring>

#include "core/agent_lock.h"
#include "core/download_rules.h"
#include "core/request_text.h"
#include "dropbox/dropbox_context.h"
#include "dropbox/dropbox_state.h"
#include "dropbox/request_files.h"
#include "dropbox/result_delivery.h"
#include "platform/device_path.h"
#include "platform/log.h"

namespace zub::dropbox {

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

// Why a request cannot take its slot now; FA_OK when it can.
// gAgentCtxMutex held.
FileAgent_ResultCode slot_refusal(const HalAgentCtx* ctx, SlotRule rule) {
    if (ctx == nullptr) {
        ZLOGD("ZUB file agent not initialized");
        return FA_NOT_AVAILABLE;
    }
    if (rule == SlotRule::ImmediateFree && ctx->iRequestPtr != nullptr) {
        ZLOGV("there is immediate request in process");
        return FA_REQUEST_DENIED;
    }
    if (rule == SlotRule::CancellationFree && ctx->pRequestPtr != nullptr &&
        ctx->pRequestPtr->requestType == -1) {
        ZLOGV("there is cancellation request in process");
        return FA_REQUEST_DENIED;
    }
    return FA_OK;
}

FileAgent_ResultCode check_slot(SlotRule rule) {
    AgentCtxLock lock;
    return slot_refusal(gHalAgentCtxPtr, rule);
}

// A record that a request displaced from the periodic slot and that is
// followed no more gets its final report: a periodic request displaced by
// a cancellation of another request, and any record of another client.  A
// cancellation of the periodic request itself ends it with its
// confirmation, and a periodic request of the client displaced by a later
// one is replaced by design.
bool displaced_needs_report(const FileAgent_DownloadParams* old,
                            const FileAgent_DownloadParams& now) {
    if (old == nullptr) return false;
    if (old->clientId != now.clientId) return true;
    if (old->requestType < 1 || now.requestType != -1) return false;
    char old_prefix[kNameSize], now_prefix[kNameSize];
    request_answer_prefix(*old, old_prefix);
    request_answer_prefix(now, now_prefix);
    return strcmp(old_prefix, now_prefix) != 0;
}

// A request that enters its slot in the hold of gAgentCtxMutex in which its
// file enters the dropbox (move_request_file), so that the monitor knows it
// by the time the app can answer it, and so that a drop that fails has
// displaced nothing: no record is ever put back.
struct SlotEntry {
    RequestSlot slot;
    SlotRule rule;
    const char* fn;
    FileAgent_DownloadParams* rec;  // owned until it is recorded
    FileAgent_DownloadParams* displaced = nullptr;
    FileAgent_ResultCallback callback = nullptr;

    SlotEntry(RequestSlot s, SlotRule r, const char* f, FileAgent_DownloadParams* req)
        : slot(s), rule(r), fn(f), rec(req) {}
    ~SlotEntry() {
        free_download_request(rec);
        free_download_request(displaced);
    }
    SlotEntry(const SlotEntry&) = delete;
    SlotEntry& operator=(const SlotEntry&) = delete;

    DropHooks hooks() {
        DropHooks h;
        h.admit = [this] { return slot_refusal(gHalAgentCtxPtr, rule); };
        h.commit = [this] { return commit(); };
        return h;
    }

    // The file is in the dropbox: the monitor is made sure of, then the
    // record takes its slot.  gAgentCtxMutex held.
    FileAgent_ResultCode commit() {
        HalAgentCtx* ctx = gHalAgentCtxPtr;
        if (!ensure_monitor(ctx, fn)) return FA_CREATE_THREAD_ERROR;
        FileAgent_DownloadParams* old = exchange_request(ctx, slot, rec);
        FileAgent_DownloadParams* now = rec;
        rec = nullptr;
        if (displaced_needs_report(old, *now)) {
            displaced = old;
            callback = ctx->callback;
        } else {
            free_download_request(old);
        }
        return FA_OK;
    }

    // Once the lock is let go: the end of the record it displaced.
    void report_displaced() {
        if (displaced == nullptr) return;
        ZLOGV("%s: request %s replaced in its slot, ended", fn,
              displaced->key != nullptr ? displaced->key : "");
        report_owned_end_apart(callback, displaced, FA_REQUEST_DENIED);
        displaced = nullptr;
    }
};

// Stages and drops the request of entry and records it; the refusals of
// its slot are checked before the file is written, and again as it is
// moved.
FileAgent_ResultCode stage_and_record(SlotEntry& entry, RequestKind kind,
                                      const FileAgent_DownloadParams& req) {
    FileAgent_ResultCode code = check_slot(entry.rule);
    if (code != FA_OK) return code;
    StagedRequest staged;
    code = stage_request_file(kind, req, entry.fn, &staged);
    DropHooks hooks = entry.hooks();
    if (code == FA_OK)
        code = move_request_file(staged, req.clientId, entry.fn,
                                 entry.slot == RequestSlot::Immediate, &hooks);
    entry.report_displaced();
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
    SlotEntry entry(immediate ? RequestSlot::Immediate : RequestSlot::Periodic, rule, fn, rec);
    FileAgent_ResultCode code = stage_and_record(entry, RequestKind::Download, req);
    if (code == FA_OK) note_request_time();
    return code;
}

// Puts copy into the record held back for it; a periodic request held back
// before gives way, in place, so that the waiting thread's argument stays
// the record it owns.  The request that gave way is handed back when it is
// of another client, whose request a later one does not replace: it is
// ended with a report of its own.  gZubStatusMutex held.  Takes ownership
// of copy.
FileAgent_DownloadParams* hold_back(FileAgent_DownloadParams* copy,
                                    FileAgent_DownloadParams** gave_way) {
    FileAgent_DownloadParams*& held = copy->requestType == 0 ? gDropboxState.gHeldBack.immediate
                                                             : gDropboxState.gHeldBack.periodic;
    if (held == nullptr) {
        held = copy;
        return held;
    }
    FileAgent_DownloadParams replaced = *held;
    *held = *copy;
    *copy = replaced;
    if (copy->clientId != held->clientId)
        *gave_way = copy;
    else
        free_download_request(copy);
    return held;
}

// Holds copy back and makes sure that a thread waits for the app on its
// behalf.  Takes ownership of copy.
FileAgent_ResultCode hold_back_and_wait(FileAgent_DownloadParams* copy,
                                        FileAgent_DownloadParams** gave_way) {
    MutexLock status(&gZubStatusMutex);
    if (copy->requestType == 0 && gDropboxState.gHeldBack.immediate != nullptr) {
        ZLOGV("there is immediate request in process");
        release_download_req_mem(copy);
        return FA_REQUEST_DENIED;
    }
    FileAgent_DownloadParams* held = hold_back(copy, gave_way);
    if (gDropboxState.gHeldBack.waiting) return FA_OK;
    // No thread waits: nothing else is held back.
    pthread_t waiter;
    if (!create_detached_thread(&waiter, wait4zub_active_send_request, held)) {
        ZLOGD("%s: failed to create the waiting thread", kStartFn);
        gDropboxState.gHeldBack = HeldBack{};
        release_download_req_mem(held);
        return FA_CREATE_THREAD_ERROR;
    }
    gDropboxState.gHeldBack.waiting = true;
    return FA_OK;
}

// The end of a held-back request of another client whose place a later
// one took: from a thread of its own, as every end a client's call decides.
void report_gave_way(FileAgent_DownloadParams* req) {
    if (req == nullptr) return;
    FileAgent_ResultCallback callback;
    {
        AgentCtxLock lock;
        callback = gHalAgentCtxPtr != nullptr ? gHalAgentCtxPtr->callback : last_hal_callback();
    }
    ZLOGV("%s: held-back request %s of client %d replaced, ended", kStartFn,
          req->key != nullptr ? req->key : "", req->clientId);
    report_owned_end_apart(callback, req, FA_REQUEST_DENIED);
}

FileAgent_ResultCode defer_download(const FileAgent_DownloadParams& req) {
    FileAgent_DownloadParams* copy = copy_download_request(req, true);
    ZLOGV("%s() zub not running, wait for it", kStartFn);
    if (copy == nullptr) return FA_MEMORY_LACK;
    FileAgent_DownloadParams* gave_way = nullptr;
    FileAgent_ResultCode code = hold_back_and_wait(copy, &gave_way);
    report_gave_way(gave_way);
    return code;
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

}  // namespace zub::dropbox

// The exported entry points run on the internals above.
using namespace zub;
using namespace zub::dropbox;

extern "C" {

// Checks a start request, then writes its request file through the
// staging directory into the client's dropbox and records it, starting the
// monitor when none runs; while the app is reported stopped the request is
// held back instead, on one waiting thread, and dropped once the app is
// reported running.
//
// Answers FA_OK when dropped or held back; FA_ZUB_APP_NOT_EXIST when the
// app is missing; FA_BAD_REQUEST for a null record, clientVersion, key or
// context, a broken rule or a request name that does not fit;
// FA_NOT_AVAILABLE without a context, and at once on a thread that
// delivers the socket variant's final report; FA_REQUEST_DENIED while an
// immediate request is pending or held back, or while the other request of
// the same name still has its file in the dropbox; FA_DOWNLOAD_DISABLED
// when the client's dropbox does not exist; FA_FILE_WRITE_ERROR when the
// file cannot be written or moved; FA_MEMORY_LACK and
// FA_CREATE_THREAD_ERROR when a copy or a thread cannot be had.
//
// Any thread, the callbacks' included.  params stays the caller's.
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

// The thread that holds requests back until the app is reported running.
// arg is the held-back record it was started for; once the app runs it
// takes every held-back request (the immediate one first) and drops each,
// reporting through the callback a drop that fails.  Answers null, at once
// for a null arg.
//
// Runs on the detached thread a start starts for it; a client never calls
// it.  Takes ownership of the records it takes.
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
        if (own == gDropboxState.gHeldBack.immediate || own == gDropboxState.gHeldBack.periodic) {
            taken[0] = gDropboxState.gHeldBack.immediate;
            taken[1] = gDropboxState.gHeldBack.periodic;
            gDropboxState.gHeldBack = HeldBack{};
        }
    }
    ZLOGV("%s() condition coming...", kDeferredFn);
    for (FileAgent_DownloadParams* req : taken)
        if (req != nullptr) drop_held_back(req);
    return nullptr;
}

// Checks a cancellation, then drops its cancel file and records it in the
// periodic slot (a periodic request of another key that it displaces ends
// with a final report FA_REQUEST_DENIED).
//
// Answers FA_OK when dropped; FA_ZUB_APP_NOT_EXIST when the app is
// missing; FA_BAD_REQUEST for a null record, clientVersion or key, a
// control character in them or a name that does not fit;
// FA_NOT_AVAILABLE without a context or on a thread that delivers the
// socket variant's final report; FA_REQUEST_DENIED while a cancellation is
// pending; the drop's other failures as a start answers them.
//
// Any thread; params stays the caller's.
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
    // One cancellation at a time: a second one would take the slot of the
    // first, whose confirmation then answers nobody.  Recorded as its file
    // reaches the dropbox, as a download is, so that the monitor, woken by
    // the file, knows it.
    SlotEntry entry(RequestSlot::Periodic, SlotRule::CancellationFree, kCancelFn, rec);
    return stage_and_record(entry, RequestKind::Cancel, *params);
}

// The dropbox variant takes no uploads: answers FA_BAD_REQUEST whatever
// params holds, and does nothing else.  Any thread.
FileAgent_ResultCode zubfagent_upload_request_hal_impl(const FileAgent_UploadParams* params) {
    (void)params;
    ZLOGV("API %s() not supported upload", "zubfagent_upload_request_hal_impl");
    return FA_BAD_REQUEST;
}

}  // extern "C"
