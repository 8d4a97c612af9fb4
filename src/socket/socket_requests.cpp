// The socket variant's request operations: validate on the client's thread,
// copy, and post the copy to the worker.  They never touch the socket.
#define LOG_TAG "zub_file_agent"

#include "core/agent_lock.h"
#include "core/download_rules.h"
#include "platform/log.h"
#include "socket/socket_request_copy.h"
#include "zub_file_agent.h"

namespace {

bool agent_exists() {
    AgentCtxLock lock;
    if (gAgentContextPtr != nullptr) return true;
    ZLOGD("ZUB file agent not initialized");
    return false;
}

// Asks the worker to connect first when the agent has no connection yet.
// The context is looked up again under the lock: the agent may have ended
// since the caller found it.
void connect_if_unconnected() {
    bool unconnected;
    {
        AgentCtxLock lock;
        unconnected =
            gAgentContextPtr != nullptr && atomic_load_field(&gAgentContextPtr->sockFd) < 0;
    }
    if (unconnected) file_agent_post_event(EVENT_CONNECT, nullptr);
}

// Posts a copy to the worker; a copy that could not be posted is released.
FileAgent_ResultCode post_copy(FileAgent_HandleEvent event, void* copy) {
    if (file_agent_post_event(event, copy) == 0) return FA_OK;
    release_param(event, copy);
    return FA_NOT_AVAILABLE;
}

}  // namespace

extern "C" {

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
    FileAgent_ResultCode code = check_download_rules(*params, __func__, VersionSet::Socket);
    if (code != FA_OK) return code;
    FileAgent_DownloadParams* copy = copy_download_request(*params);
    if (copy == nullptr) return FA_MEMORY_LACK;
    connect_if_unconnected();
    return post_copy(params->requestType == 0 ? EVENT_IMMEDIATE_DOWNLOAD : EVENT_PERIODIC_DOWNLOAD,
                     copy);
}

FileAgent_ResultCode zubfagent_cancel_download_sys_impl(const FileAgent_CancelParams* params) {
    ZLOGV("API %s() called", __func__);
    if (!hasVEMO()) {
        ZLOGI("%s ZUB is missing, so reply DISABLED", __func__);
        return FA_ZUB_APP_NOT_EXIST;
    }
    if (params == nullptr || params->clientVersion == nullptr || params->key == nullptr)
        return FA_BAD_REQUEST;
    if (!agent_exists()) return FA_NOT_AVAILABLE;
    connect_if_unconnected();
    FileAgent_DownloadParams* copy = copy_cancel_request(*params);
    if (copy == nullptr) return FA_MEMORY_LACK;
    return post_copy(EVENT_CANCEL_DOWNLOAD, copy);
}

FileAgent_ResultCode zubfagent_upload_request_sys_impl(const FileAgent_UploadParams* params) {
    ZLOGV("API %s() called", __func__);
    if (!hasVEMO()) {
        ZLOGI("%s ZUB is missing, so reply DISABLED", __func__);
        return FA_ZUB_APP_NOT_EXIST;
    }
    if (params == nullptr || params->clientId < 0 ||
        (params->filePath == nullptr && params->data == nullptr))
        return FA_BAD_REQUEST;
    if (!agent_exists()) return FA_NOT_AVAILABLE;
    FileAgent_UploadParams* copy = copy_upload_request(*params);
    if (copy == nullptr) return FA_MEMORY_LACK;
    return post_copy(EVENT_UPLOAD, copy);
}

}  // extern "C"
