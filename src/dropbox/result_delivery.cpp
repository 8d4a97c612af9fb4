// Turning a scan's decision into one callback.
#define LOG_TAG "zub_file_agent"

#include "dropbox/result_delivery.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/agent_lock.h"
#include "dropbox/dropbox_paths.h"
#include "dropbox/dropbox_state.h"
#include "dropbox/ended_requests.h"
#include "platform/device_path.h"
#include "platform/log.h"
#include "util/unique_fd.h"

namespace zub::dropbox {

namespace {

constexpr char kMonitorFn[] = "agent_monitor_thread_handler";
constexpr char kReadFn[] = "agent_read_file";

void take_elapsed(unsigned long* sec, long* msec) {
    MutexLock lock(&gDropboxState.gHalTimeMutex);
    clock_gettime(CLOCK_MONOTONIC, &gDropboxState.gHalResultTime);
    elapsed_between(gDropboxState.gHalRequestTime, gDropboxState.gHalResultTime, sec, msec);
}

void set_result_key(FileAgent_Result* result, const RequestSnapshot& req) {
    const char* key = req.hasKey ? req.key : "";
    // An unchanged key keeps its allocation. If strdup fails below, the key stays null, which
    // log_report prints as an empty string.
    if (result->key != nullptr && strcmp(result->key, key) == 0) return;
    free(result->key);
    result->key = strdup(key);
}

void drop_result_data(FileAgent_Result* result) {
    free(result->data);
    result->data = nullptr;
    result->dataSize = 0;
}

// A result report logs the time since the request was dropped; the report
// of a cancellation or of a monitor that cannot watch logs none and marks
// the job as winding up before the callback.
enum class Elapsed { Logged, NotLogged };

void log_report(const FileAgent_Result* result, Elapsed elapsed) {
    const char* key = result->key != nullptr ? result->key : "";
    if (elapsed == Elapsed::NotLogged) {
        ZLOGV(
            "client_recv_handler(): send result code %d(%s) to callback, key=%s transaction "
            "id=%u",
            result->resultCode, strResultCode(result->resultCode), key, result->transactionID);
        return;
    }
    unsigned long sec = 0;
    long msec = 0;
    take_elapsed(&sec, &msec);
    ZLOGV(
        "client_recv_handler(): send result code %d(%s) to callback, key=%s transaction id=%u, "
        "spend %lu(s)%ld(ms)",
        result->resultCode, strResultCode(result->resultCode), key, result->transactionID, sec,
        msec);
}

// Keep is used only after agent_read_file has filled the record; every other report drops the
// bytes of an earlier delivery.
enum class Data { Keep, Drop };

// An immediate request or a cancellation ends with its final report (a
// periodic request stays pending after each): an answer of the app that
// still comes for it must not answer a later request.
void remember_if_ended(const RequestSnapshot& req, FileAgent_ResultCode code) {
    // Codes from FA_CONNECTION_WAIT upwards do not end a request. Types 0 (immediate) and -1
    // (cancellation) pass the second test, while 1 and above return here.
    if (code >= FA_CONNECTION_WAIT || req.requestType >= 1) return;
    char prefix[kNameSize];
    answer_prefix(req, prefix);
    remember_ended_request(prefix, req.transactionID);
}

// The steps every report shares: the code, the request's key, no file path,
// no bytes unless a download is delivered, the log line and the callback.
void report(HalAgentCtx* ctx, const RequestSnapshot& req, FileAgent_ResultCode code, Data data,
            Elapsed elapsed) {
    // The record must exist by now. Its transactionID is not set here, so it has to be right
    // before report is called.
    FileAgent_Result* result = ctx->resultPtr;
    result->resultCode = code;
    set_result_key(result, req);
    result->filePath[0] = '\0';
    if (data == Data::Drop) drop_result_data(result);
    // Done before the callback, so that the ended id is already in the table when the client
    // learns of the end.
    remember_if_ended(req, code);
    log_report(result, elapsed);
    if (elapsed == Elapsed::NotLogged) set_wait_previous_job_fin(1);  // the job winds up
    ctx->callback(result);
    ctx->lastStatus = 0;
}

// Holds the lock for the look at the slots only, not while a file is read afterwards.
bool requests_pending(const HalAgentCtx* ctx) {
    AgentCtxLock lock;
    return any_request_pending(ctx);
}

// Reads exactly size bytes; false on an error or an early end.
bool read_whole(int fd, char* buf, size_t size) {
    // A read may return less than asked: for 10 bytes, a first read of 4 leaves 6 to be read at
    // offset 4. With size 0 the loop is skipped and the result is true.
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, buf + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // An early end of file sets no errno, so one is supplied for the caller's log line.
            if (got == 0) errno = ENODATA;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

void note_request_time() {
    MutexLock lock(&gDropboxState.gHalTimeMutex);
    clock_gettime(CLOCK_MONOTONIC, &gDropboxState.gHalRequestTime);
}

void elapsed_between(const struct timespec& from, const struct timespec& to, unsigned long* sec,
                     long* msec) {
    long seconds = static_cast<long>(to.tv_sec - from.tv_sec);
    long nanos = to.tv_nsec - from.tv_nsec;
    // Borrows one second when the nanoseconds run backwards: from 5 s 900000000 ns to 7 s
    // 100000000 ns gives 2 s and -800000000 ns, which becomes 1 s and 200 ms. The start must not
    // be later than the end, since the seconds are returned unsigned.
    if (nanos < 0) {
        seconds -= 1;
        nanos += 1000000000L;
    }
    *sec = static_cast<unsigned long>(seconds);
    *msec = nanos / 1000000;
}

bool agent_read_file(HalAgentCtx* ctx, const RequestSnapshot& req, const char* dropbox,
                     const ScanFindings& found, int dirfd) {
    FileAgent_Result* result = ctx->resultPtr;
    const char* path = found.filePath;
    int64_t size = 0;
    UniqueFd fd(dirfd >= 0 ? open_regular_file_at(dirfd, found.fileName, &size)
                           : open_regular_file(dropbox, found.fileName, &size));
    if (!fd.valid()) {
        ZLOGD("%s: failed to open %s. id:%d err:%s\n", kReadFn, path, req.clientId,
              strerror(errno));
        return false;
    }
    // One buffer of the file's size; an empty file still gets a buffer.
    char* data = static_cast<char*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (data == nullptr) {
        ZLOGD("%s resultPtr->data malloc failed\n", kReadFn);
        return false;
    }
    if (!read_whole(fd.get(), data, static_cast<size_t>(size))) {
        ZLOGD("%s: failed to read %s. id:%d err:%s\n", kReadFn, path, req.clientId,
              strerror(errno));
        free(data);
        return false;
    }
    // The file delivered, as it was read: noted when it cannot be removed.
    struct stat read_st;
    bool read_stat = fstat(fd.get(), &read_st) == 0;
    fd.reset();
    drop_result_data(result);
    result->data = data;
    result->dataSize = static_cast<uint64_t>(size);
    int removed = dirfd >= 0 ? unlinkat(dirfd, found.fileName, 0) : zub_remove(path);
    if (removed != 0) {
        ZLOGD("%s: failed to remove %s. id:%d err:%s\n", kReadFn, path, req.clientId,
              strerror(errno));
        // Delivered once while it stays as it is.
        if (found.files != nullptr && read_stat)
            found.files->note_unremovable(found.fileName, read_st);
    }
    ZLOGV("%s: successfully sent %s. size:%ld\n", kReadFn, path, static_cast<long>(size));
    return true;
}

FileAgent_ResultCode deliver_success(HalAgentCtx* ctx, const RequestSnapshot& req,
                                     const char* dropbox, const char* keyName,
                                     const ScanFindings& found, int dirfd) {
    ZLOGV("%s() checking result: found result %s %s\n", kMonitorFn, keyName, found.filePath);
    set_result_key(ctx->resultPtr, req);
    // The pending check comes first, so with no request pending the file is neither read nor
    // removed. Either way the client gets exactly one report, and the returned code is the one
    // reported.
    if (!requests_pending(ctx) || !agent_read_file(ctx, req, dropbox, found, dirfd)) {
        deliver_failure(ctx, req, FA_DOWNLOAD_ERROR);
        return FA_DOWNLOAD_ERROR;
    }
    report(ctx, req, FA_OK, Data::Keep, Elapsed::Logged);
    return FA_OK;
}

void deliver_failure(HalAgentCtx* ctx, const RequestSnapshot& req, FileAgent_ResultCode code) {
    report(ctx, req, code, Data::Drop, Elapsed::Logged);
}

void deliver_cancellation(HalAgentCtx* ctx, const RequestSnapshot& req) {
    ZLOGV("%s() checking result returns %d\n", kMonitorFn, FA_DOWNLOAD_CANCELLED);
    report(ctx, req, FA_DOWNLOAD_CANCELLED, Data::Drop, Elapsed::NotLogged);
}

bool deliver_startup_failure(HalAgentCtx* ctx, const RequestSnapshot& req) {
    // The zeroed record has null pointers, which report can free or replace like those of a used
    // one.
    if (ctx->resultPtr == nullptr)
        ctx->resultPtr = static_cast<FileAgent_Result*>(calloc(1, sizeof(FileAgent_Result)));
    if (ctx->resultPtr == nullptr) {
        // The client is still told of the failure without a record; false tells the caller that
        // there is none.
        report_without_record(ctx->callback, req.hasKey ? req.key : "", req.transactionID,
                              FA_DOWNLOAD_ERROR);
        return false;
    }
    ZLOGV("%s() callback0: type:%d transaction id: %u", kMonitorFn, req.requestType,
          req.transactionID);
    ctx->resultPtr->transactionID = req.transactionID;
    report(ctx, req, FA_DOWNLOAD_ERROR, Data::Drop, Elapsed::NotLogged);
    return true;
}

// The record lives on the stack and borrows the caller's key, so both are good only during the
// callback and nothing is freed afterwards.
void report_without_record(FileAgent_ResultCallback callback, const char* key,
                           uint32_t transactionID, FileAgent_ResultCode code) {
    if (callback == nullptr) return;
    FileAgent_Result result = {};
    result.resultCode = code;
    result.key = const_cast<char*>(key);
    result.transactionID = transactionID;
    log_report(&result, Elapsed::NotLogged);
    callback(&result);
}

void report_held_back_end(const FileAgent_DownloadParams& req, FileAgent_ResultCode code) {
    FileAgent_ResultCallback callback;
    {
        // Only the pointer is fetched under the lock; the callback itself runs after its release.
        // A deferred request can outlive the context, hence the fallback to the last callback.
        AgentCtxLock lock;
        callback = gHalAgentCtxPtr != nullptr ? gHalAgentCtxPtr->callback : last_hal_callback();
    }
    report_without_record(callback, req.key != nullptr ? req.key : "", req.transactionID, code);
}

void report_owned_end(FileAgent_ResultCallback callback, const FileAgent_DownloadParams& req,
                      FileAgent_ResultCode code) {
    char prefix[kNameSize];
    request_answer_prefix(req, prefix);
    remember_ended_request(prefix, req.transactionID);
    if (callback == nullptr) return;
    FileAgent_Result result = {};
    result.resultCode = code;
    result.key = const_cast<char*>(req.key != nullptr ? req.key : "");
    result.transactionID = req.transactionID;
    log_report(&result, Elapsed::Logged);
    callback(&result);
}

namespace {

struct ApartReport {
    FileAgent_ResultCallback callback;
    FileAgent_DownloadParams* req;
    FileAgent_ResultCode code;
};

void* report_apart(void* arg) {
    auto* job = static_cast<ApartReport*>(arg);
    report_owned_end(job->callback, *job->req, job->code);
    free_download_request(job->req);
    free(job);
    return nullptr;
}

}  // namespace

void report_owned_end_apart(FileAgent_ResultCallback callback, FileAgent_DownloadParams* req,
                            FileAgent_ResultCode code) {
    if (req == nullptr) return;
    auto* job = static_cast<ApartReport*>(malloc(sizeof(ApartReport)));
    if (job != nullptr) {
        *job = {callback, req, code};
        pthread_attr_t attr;
        pthread_t thread;
        bool started = false;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            started = pthread_create(&thread, &attr, report_apart, job) == 0;
            pthread_attr_destroy(&attr);
        }
        if (started) return;
        free(job);
    }
    report_owned_end(callback, *req, code);
    free_download_request(req);
}

// Clearing the pointer in the same hold makes a second call harmless, as free_result_record
// accepts null.
void agent_free_result(HalAgentCtx* ctx) {
    AgentCtxLock lock;
    free_result_record(ctx->resultPtr);
    ctx->resultPtr = nullptr;
}

}  // namespace zub::dropbox
