// Dropbox agent context, request slots and the app's running state.
#define LOG_TAG "zub_file_agent"

#include "dropbox/dropbox_context.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/agent_lock.h"
#include "core/common.h"
#include "core/request_record.h"
#include "dropbox/dropbox_paths.h"
#include "dropbox/dropbox_state.h"
#include "dropbox/dropbox_watch.h"
#include "dropbox/ended_requests.h"
#include "dropbox/result_delivery.h"
#include "platform/device_path.h"
#include "platform/log.h"
#include "platform/sleep.h"

// The exported globals of the dropbox variant, kept for binary
// compatibility; the rest of its state is gDropboxState (dropbox_state.h).

// The published context, or null.  Guarded by gAgentCtxMutex:
// initialisation publishes it; it is unpublished under the lock when its
// last request ends or its run cannot go on.
HalAgentCtx* gHalAgentCtxPtr = nullptr;

// The app's running state as the client last reported it (set_zub_status):
// written under gZubStatusMutex, read anywhere as one whole value.
bool gIsZUBRunning = false;

// Guards gIsZUBRunning and the requests held back until the app runs;
// taken before gAgentCtxMutex.  gZubStatusCond is broadcast under it when
// the app is reported running: the waiting thread waits on it.
pthread_mutex_t gZubStatusMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gZubStatusCond = PTHREAD_COND_INITIALIZER;

// 1 while a monitor's job winds up and its context is being released: an
// initialisation or a start gives it 10 ms first.  Written under
// gZubPreviousFinalizeMutex, read anywhere as one whole value.
pthread_mutex_t gZubPreviousFinalizeMutex = PTHREAD_MUTEX_INITIALIZER;
// 1 from the moment the monitor has finished its last immediate request until its thread ends or a
// newly recorded request keeps the context alive; 0 otherwise.
uint32_t gZubWaitPreviousJobFin = 0;

namespace zub::dropbox {

namespace {

FileAgent_DownloadParams*& slot_ref(HalAgentCtx* ctx, RequestSlot slot) {
    return slot == RequestSlot::Immediate ? ctx->iRequestPtr : ctx->pRequestPtr;
}

uint64_t& serial_ref(RequestSlot slot) {
    return gDropboxState.gSlotSerial[slot == RequestSlot::Immediate ? 0 : 1];
}

// Bounded copy of an optional field; false when it is null or would not fit.
template <size_t N>
bool copy_field(const char* src, char (&dst)[N]) {
    dst[0] = '\0';
    if (src == nullptr) return false;
    size_t len = strlen(src);
    // A length equal to N is refused too, as the terminator needs a byte: with N = 4, "abc" is
    // copied and "abcd" leaves dst empty.
    if (len >= N) return false;
    memcpy(dst, src, len + 1);
    return true;
}

// Drops the immediate request without a report; the app may still answer
// it, and that answer must not answer the next request of its name.
// gAgentCtxMutex held.
void drop_immediate_request(HalAgentCtx* ctx) {
    const FileAgent_DownloadParams* req = ctx->iRequestPtr;
    if (req == nullptr) return;
    char prefix[kNameSize];
    request_answer_prefix(*req, prefix);
    // The prefix and the transaction ID both come from the record, so they have to be taken before
    // discard_request frees it.
    remember_ended_request(prefix, req->transactionID);
    discard_request(ctx, RequestSlot::Immediate);
}

// Frees a dropped request whose final report another thread makes, so
// that a later answer of the app does not answer the next request.
void drop_report_of(FileAgent_DownloadParams* req) {
    if (req == nullptr) return;
    char prefix[kNameSize];
    request_answer_prefix(*req, prefix);
    remember_ended_request(prefix, req->transactionID);
    free_download_request(req);
}

// The drop of the context's last request ends its run: the context is
// released before that request's final report, as a run's final report
// does, so that from the report on a request finds no context and an
// initialisation makes one that stays.  Its monitor, woken, frees it; a
// context without one is freed here.  gAgentCtxMutex held.
void unpublish_ended_context(HalAgentCtx* ctx) {
    atomic_store_field(&ctx->active, 0u);
    gHalAgentCtxPtr = nullptr;
    ZLOGV("context released");
    if (ctx->monitorThread != 0) {
        wake_monitor_of(ctx);
        return;
    }
    forget_unmonitored_watch(ctx);
    free_result_record(ctx->resultPtr);
    free(ctx);
}

// No link on the way is followed: the directory is made in the tree or
// not at all.
void create_staging_dir() {
    UniqueFd staging(open_dropbox_dir(kStagingDir));
    if (staging.valid()) return;
    ZLOGD("create receive path\n");
    zub_mkdir_nofollow(kStagingDir, 0770);
}

}  // namespace

FileAgent_DownloadParams* copy_download_request(const FileAgent_DownloadParams& src,
                                                bool with_context) {
    // The request file takes every field, so a record keeps them all.
    RequestCopyFields fields = {CopiedNumbers::All,
                                with_context ? CopiedContext::Yes : CopiedContext::No,
                                CopiedThrottle::Always};
    return copy_request_record(src, fields, nullptr, kHeapRequestRecords);
}

void free_download_request(FileAgent_DownloadParams* req) {
    free_request_record(req, kHeapRequestRecords);
}

FileAgent_DownloadParams* request_in_slot(const HalAgentCtx* ctx, RequestSlot slot) {
    return slot == RequestSlot::Immediate ? ctx->iRequestPtr : ctx->pRequestPtr;
}

FileAgent_DownloadParams* exchange_request(HalAgentCtx* ctx, RequestSlot slot,
                                           FileAgent_DownloadParams* req) {
    FileAgent_DownloadParams*& ref = slot_ref(ctx, slot);
    FileAgent_DownloadParams* old = ref;
    ref = req;
    serial_ref(slot) = req != nullptr ? ++gDropboxState.gLastSerial : 0;
    return old;
}

// req passes into the slot's ownership and must not be the record already there, since the
// replaced record is freed after the exchange.
void store_request(HalAgentCtx* ctx, RequestSlot slot, FileAgent_DownloadParams* req) {
    free_download_request(exchange_request(ctx, slot, req));
}

// Zeroing the serial makes every snapshot of the freed record stale, as a snapshot always carries
// a serial above 0.
void discard_request(HalAgentCtx* ctx, RequestSlot slot) {
    FileAgent_DownloadParams*& ref = slot_ref(ctx, slot);
    free_download_request(ref);
    ref = nullptr;
    serial_ref(slot) = 0;
}

uint64_t request_slot_serial(RequestSlot slot) {
    return serial_ref(slot);
}

bool any_request_pending(const HalAgentCtx* ctx) {
    return ctx->iRequestPtr != nullptr || ctx->pRequestPtr != nullptr;
}

bool begin_report_of_request(RequestSlot slot, uint64_t serial, bool ends) {
    AgentCtxLock lock;
    if (request_slot_serial(slot) != serial) return false;
    if (ends && slot == RequestSlot::Immediate) gDropboxState.gReportedImmediate = serial;
    return true;
}

void end_report_of_request() {
    AgentCtxLock lock;
    gDropboxState.gReportedImmediate = 0;
}

bool immediate_being_reported() {
    uint64_t serial = request_slot_serial(RequestSlot::Immediate);
    return serial != 0 && serial == gDropboxState.gReportedImmediate;
}

namespace {

// Needs gAgentCtxMutex held and req to be the record in slot, because the serial is looked up by
// slot. A version or key that is null or too long leaves an empty string and a false flag, and the
// snapshot is still made.
void fill_snapshot(const FileAgent_DownloadParams* req, RequestSlot slot, RequestSnapshot* out) {
    out->slot = slot;
    out->serial = request_slot_serial(slot);
    out->clientId = req->clientId;
    out->requestType = req->requestType;
    out->transactionID = req->transactionID;
    out->hasVersion = copy_field(req->clientVersion, out->clientVersion);
    out->hasKey = copy_field(req->key, out->key);
}

RequestSlot other_slot(RequestSlot slot) {
    return slot == RequestSlot::Immediate ? RequestSlot::Periodic : RequestSlot::Immediate;
}

void format_answer_prefix(int32_t clientId, const char* version, const char* key,
                          char (&out)[kNameSize]) {
    char digest[kKeyDigestSize] = {};
    int len = format_key_stem(clientId, version, request_key_name(version, key, digest), "", out,
                              sizeof out);
    if (len < 0 || static_cast<size_t>(len) >= sizeof out) out[0] = '\0';
}

}  // namespace

bool snapshot_current_request(const HalAgentCtx* ctx, RequestSnapshot* out) {
    AgentCtxLock lock;
    // With the immediate slot empty the periodic one is taken unseen; the null check below then
    // covers the case of both being empty.
    RequestSlot slot = ctx->iRequestPtr != nullptr ? RequestSlot::Immediate : RequestSlot::Periodic;
    const FileAgent_DownloadParams* req = request_in_slot(ctx, slot);
    if (req == nullptr) return false;
    fill_snapshot(req, slot, out);
    return true;
}

bool snapshot_pending_requests(const HalAgentCtx* ctx, PendingRequests* out) {
    AgentCtxLock lock;
    RequestSlot slot = ctx->iRequestPtr != nullptr ? RequestSlot::Immediate : RequestSlot::Periodic;
    const FileAgent_DownloadParams* req = request_in_slot(ctx, slot);
    if (req == nullptr) return false;
    // On success out->current is always filled, but out->other only when hasOther is true;
    // otherwise it keeps whatever it held before.
    fill_snapshot(req, slot, &out->current);
    const FileAgent_DownloadParams* other = request_in_slot(ctx, other_slot(slot));
    out->hasOther = other != nullptr;
    if (other != nullptr) fill_snapshot(other, other_slot(slot), &out->other);
    return true;
}

bool slots_unchanged(const RequestSnapshot& current, const RequestSnapshot* other) {
    AgentCtxLock lock;
    // Serials are compared, not addresses. For a snapshot with immediate 5 and periodic 3, a new
    // immediate request gets 6 and the result is false. With other null, the second slot must have
    // serial 0, so a request that arrived there since also gives false.
    return request_slot_serial(current.slot) == current.serial &&
           request_slot_serial(other_slot(current.slot)) == (other ? other->serial : 0);
}

void answer_prefix(const RequestSnapshot& req, char (&out)[kNameSize]) {
    out[0] = '\0';
    if (req.hasVersion && req.hasKey)
        format_answer_prefix(req.clientId, req.clientVersion, req.key, out);
}

void request_answer_prefix(const FileAgent_DownloadParams& req, char (&out)[kNameSize]) {
    out[0] = '\0';
    if (req.clientVersion != nullptr && req.key != nullptr)
        format_answer_prefix(req.clientId, req.clientVersion, req.key, out);
}

FileAgent_ResultCallback last_hal_callback() {
    return gDropboxState.gLastHalCallback;
}

void set_wait_previous_job_fin(uint32_t value) {
    MutexLock lock(&gZubPreviousFinalizeMutex);
    atomic_store_field(&gZubWaitPreviousJobFin, value);
}

void wait_if_previous_job_finishing() {
    // In the final report of a job its context is released already.
    if (final_report_on_thread() == FinalReportOf::DropboxAgent) return;
    if (atomic_load_field(&gZubWaitPreviousJobFin) == 1) zub_usleep(10000);
}

}  // namespace zub::dropbox

// The exported entry points run on the internals above.
using namespace zub;
using namespace zub::dropbox;

extern "C" {

// Creates and publishes the dropbox context, and the staging directory
// when it is missing; nothing runs until the first start or cancel, which
// starts the monitor.
//
// Answers FA_OK (also when a context exists: the first record's
// downloadDir and callback stay); FA_BAD_REQUEST for a null params or
// callback; FA_ZUB_APP_NOT_EXIST when the app is missing; FA_MEMORY_LACK
// without memory for the context; FA_NOT_AVAILABLE at once on a thread that
// delivers the socket variant's final report.
//
// Any thread, a final report's of this variant included (it creates the
// next context).  Keeps the pointers params->downloadDir and
// params->callback, not copies.
FileAgent_ResultCode zubfagent_initialize_hal_impl(const FileAgent_InitParams* params) {
    if (on_socket_final_report_thread()) return FA_NOT_AVAILABLE;
    if (params == nullptr || params->callback == nullptr) return FA_BAD_REQUEST;
    if (!hasVEMO()) {
        ZLOGI("zubfagent_initialize ZUB is missing, so reply DISABLED");
        return FA_ZUB_APP_NOT_EXIST;
    }
    create_staging_dir();
    wait_if_previous_job_finishing();
    AgentCtxLock lock;
    if (gHalAgentCtxPtr != nullptr) {
        ZLOGD("ZUB file agent already initialized0\n");
        return FA_OK;
    }
    auto* ctx = static_cast<HalAgentCtx*>(calloc(1, sizeof(HalAgentCtx)));
    if (ctx == nullptr) return FA_MEMORY_LACK;
    ctx->active = 1;
    ctx->downloadDir = params->downloadDir;
    ctx->callback = params->callback;
    gDropboxState.gLastHalCallback = params->callback;
    gHalAgentCtxPtr = ctx;
    return FA_OK;
}

// Records whether the app runs.  A report that changes nothing does
// nothing more; a real change ends the pending immediate request with a
// final report FA_DOWNLOAD_DISABLED, made from a library thread of its own
// (the context is released first when it was the last request), and a
// change to running wakes the thread that holds requests back, which drops
// them.  Does nothing on a thread that delivers the socket variant's
// final report.
//
// Any thread, the callbacks' included.
void set_zub_status(bool running) {
    if (on_socket_final_report_thread()) return;
    ZLOGV("%s() %d", "set_zub_status", running ? 1 : 0);
    FileAgent_DownloadParams* dropped = nullptr;
    FileAgent_ResultCallback callback = nullptr;
    {
        MutexLock status(&gZubStatusMutex);
        bool changed = atomic_load_field(&gIsZUBRunning) != running;
        atomic_store_field(&gIsZUBRunning, running);
        if (running) pthread_cond_broadcast(&gZubStatusCond);
        // A change of the app's state drops the pending immediate request (a
        // report that changes nothing leaves it to the app, which serves
        // it); a deferred request woken above records its own only after
        // this unlock.
        if (!changed) return;
        AgentCtxLock lock;
        HalAgentCtx* ctx = gHalAgentCtxPtr;
        if (ctx != nullptr) {
            bool reported = immediate_being_reported();
            dropped = exchange_request(ctx, RequestSlot::Immediate, nullptr);
            callback = ctx->callback;
            // The monitor's report under way is its final report.
            if (reported) {
                drop_report_of(dropped);
                dropped = nullptr;
            } else if (dropped != nullptr && !any_request_pending(ctx)) {
                unpublish_ended_context(ctx);
            }
        }
    }
    // Its client was answered 0: the drop is its final report.
    report_owned_end_apart(callback, dropped, FA_DOWNLOAD_DISABLED);
}

// The app's running state as last reported; false before any report.
// Any thread.
bool get_zub_status(void) {
    return atomic_load_field(&gIsZUBRunning);
}

// Drops the pending immediate request of ctx without a report, when ctx
// is the published context; a later answer of the app to it answers
// nothing.  Any other ctx is not looked into: it may be freed memory.
// Does nothing on a thread that delivers the socket variant's final
// report.
//
// Any thread; takes gAgentCtxMutex.
void agent_free_irequest(HalAgentCtx* ctx) {
    if (on_socket_final_report_thread()) return;
    AgentCtxLock lock;
    // A context the monitor released is freed memory: only the live one is
    // looked into.
    if (ctx != nullptr && ctx == gHalAgentCtxPtr) drop_immediate_request(ctx);
}

// Frees a request copy of the dropbox variant with every string it
// holds; null is ignored.  Takes ownership of params.  Any thread.
void release_download_req_mem(FileAgent_DownloadParams* params) {
    if (params == nullptr) return;
    free_download_request(params);
    ZLOGV("%s() download parameters memory released", "release_download_req_mem");
}

}  // extern "C"
