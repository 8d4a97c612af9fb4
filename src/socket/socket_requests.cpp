// The socket variant's request operations: validate on the client's thread,
// copy, and post the copy to the worker.  They never touch the socket.
#define LOG_TAG "zub_file_agent"

#include "core/agent_lock.h"
#include "core/download_rules.h"
#include "platform/log.h"
#include "socket/socket_agent.h"
#include "socket/socket_request_copy.h"
#include "zub_file_agent.h"

namespace zub::socket {

namespace {

// The pointer is only ever stored atomically: one atomic load answers as
// the lock would have a moment before or after (post_request looks again
// under the lock).
bool agent_exists() {
    if (atomic_load_field(&gAgentContextPtr) != nullptr) return true;
    ZLOGD("ZUB file agent not initialized");
    return false;
}

// True when the published agent has its connection to the app.  A socket
// is stored once per agent and kept until the agent is released.
bool agent_connected() {
    AgentCtxLock lock;
    return gAgentContextPtr != nullptr && atomic_load_field(&gAgentContextPtr->sockFd) >= 0;
}

// What a cancellation and an upload check before their record: a missing
// app answers 19.
FileAgent_ResultCode first_checks(const char* fn) {
    ZLOGV("API %s() called", fn);
    if (!hasVEMO()) {
        ZLOGI("%s ZUB is missing, so reply DISABLED", fn);
        return FA_ZUB_APP_NOT_EXIST;
    }
    return FA_OK;
}

}  // namespace

}  // namespace zub::socket

// The exported entry points run on the internals above.
using namespace zub;
using namespace zub::socket;

extern "C" {

// Checks a start request on the caller's thread, copies it and queues the
// copy for the worker, behind a connect when the agent has no connection
// yet.  Never touches the socket.
//
// Answers FA_OK when queued; FA_ZUB_APP_NOT_EXIST when the app is missing
// (checked first); FA_BAD_REQUEST for a null record, clientVersion, key or
// context and for any broken rule (the rule logged under the operation's
// name); FA_NOT_AVAILABLE without a live agent; FA_MEMORY_LACK when the
// copy cannot be had or kMaxQueuedEvents events wait already.
//
// Any thread, the callbacks' included.  params stays the caller's: it may
// be freed when the call returns.
FileAgent_ResultCode zubfagent_start_download_sys_impl(const FileAgent_DownloadParams* params) {
    ZLOGV("API %s() called", __func__);
    if (!hasVEMO()) {
        ZLOGI("zubfagent_start_download ZUB is missing, so reply DISABLED");
        return FA_ZUB_APP_NOT_EXIST;
    }
    if (params == nullptr || params->clientVersion == nullptr || params->key == nullptr ||
        params->context == nullptr) {
        ZLOGD("%s(): invalid parameter, please check clientVersion/key/context", __func__);
        return FA_BAD_REQUEST;
    }
    if (!agent_exists()) return FA_NOT_AVAILABLE;
    RequestStringLengths lengths;
    FileAgent_ResultCode code =
        check_download_rules(*params, __func__, VersionSet::Socket, &lengths);
    if (code != FA_OK) return code;
    FileAgent_DownloadParams* copy = copy_download_request(*params, &lengths);
    if (copy == nullptr) return FA_MEMORY_LACK;
    return post_request(
        params->requestType == 0 ? EVENT_IMMEDIATE_DOWNLOAD : EVENT_PERIODIC_DOWNLOAD, copy,
        ConnectFirst::WhenUnconnected);
}

// Checks a cancellation, copies its identity (clientId, transactionID,
// clientVersion, key) and queues the copy, behind a connect when the agent
// has no connection yet.
//
// Answers FA_OK when queued; FA_ZUB_APP_NOT_EXIST when the app is missing;
// FA_BAD_REQUEST for a null record, clientVersion or key, or a control
// character in them; FA_NOT_AVAILABLE without a live agent; FA_MEMORY_LACK
// as a start does.
//
// Any thread; params stays the caller's.
FileAgent_ResultCode zubfagent_cancel_download_sys_impl(const FileAgent_CancelParams* params) {
    FileAgent_ResultCode first = first_checks(__func__);
    if (first != FA_OK) return first;
    if (params == nullptr || params->clientVersion == nullptr || params->key == nullptr)
        return FA_BAD_REQUEST;
    // The key and version go into the cancellation's request text.
    RequestStringLengths lengths;
    if (check_request_strings(*params, __func__, &lengths) != FA_OK) return FA_BAD_REQUEST;
    if (!agent_exists()) return FA_NOT_AVAILABLE;
    FileAgent_DownloadParams* copy = copy_cancel_request(*params, &lengths);
    if (copy == nullptr) return FA_MEMORY_LACK;
    return post_request(EVENT_CANCEL_DOWNLOAD, copy, ConnectFirst::WhenUnconnected);
}

// Checks an upload, copies it (filePath duplicated) and queues the copy
// for the connection an earlier start or cancel opened; it never connects.
//
// Answers FA_OK when queued; FA_ZUB_APP_NOT_EXIST when the app is missing;
// FA_BAD_REQUEST for a null record, a negative clientId, or neither
// filePath nor data; FA_NOT_AVAILABLE without a live agent or without a
// connection yet; FA_MEMORY_LACK as a start does.
//
// Any thread.  params stays the caller's, but a memory upload's data is
// read when it is sent: the client keeps it valid until the upload's
// result.
FileAgent_ResultCode zubfagent_upload_request_sys_impl(const FileAgent_UploadParams* params) {
    FileAgent_ResultCode first = first_checks(__func__);
    if (first != FA_OK) return first;
    if (params == nullptr || params->clientId < 0 ||
        (params->filePath == nullptr && params->data == nullptr))
        return FA_BAD_REQUEST;
    if (!agent_exists()) return FA_NOT_AVAILABLE;
    // An upload goes out on the connection an earlier request opened; on an
    // agent without one it could only fail later, so it is refused here.
    if (!agent_connected()) {
        ZLOGD("%s(): no connection to the ZUB app yet, start or cancel a download first", __func__);
        return FA_NOT_AVAILABLE;
    }
    FileAgent_UploadParams* copy = copy_upload_request(*params);
    if (copy == nullptr) return FA_MEMORY_LACK;
    return post_request(EVENT_UPLOAD, copy, ConnectFirst::No);
}

}  // extern "C"
