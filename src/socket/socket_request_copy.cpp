#include "socket/socket_request_copy.h"

#include <cstdlib>
#include <cstring>

#include "core/common.h"

namespace {

// Duplicates src into *dst; false only when src is set and the copy failed.
bool dup_into(const char** dst, const char* src) {
    if (src == nullptr) return true;
    *dst = strdup(src);
    return *dst != nullptr;
}

void free_text(const char* text) {
    free(const_cast<char*>(text));
}

FileAgent_DownloadParams* new_download_params() {
    return static_cast<FileAgent_DownloadParams*>(calloc(1, sizeof(FileAgent_DownloadParams)));
}

}  // namespace

FileAgent_DownloadParams* copy_download_request(const FileAgent_DownloadParams& req) {
    DownloadCopy copy(new_download_params());
    if (!copy) return nullptr;
    copy->clientId = req.clientId;
    copy->requestType = req.requestType;
    copy->jobMaxWaitTime = req.jobMaxWaitTime;
    copy->connectionType = req.connectionType;
    copy->connectionWaitTime = req.connectionWaitTime;
    copy->periodicInterval = req.periodicInterval;
    copy->transactionID = req.transactionID;
    if (!dup_into(&copy->clientVersion, req.clientVersion) || !dup_into(&copy->key, req.key) ||
        !dup_into(&copy->context, req.context))
        return nullptr;
    if (!is_legacy_version(req.clientVersion)) {
        copy->throttleLimit = req.throttleLimit;
        copy->throttleInterval = req.throttleInterval;
        if (!dup_into(&copy->throttleCategory, req.throttleCategory)) return nullptr;
    }
    return copy.release();
}

FileAgent_DownloadParams* copy_cancel_request(const FileAgent_CancelParams& req) {
    DownloadCopy copy(new_download_params());
    if (!copy) return nullptr;
    copy->clientId = req.clientId;
    copy->transactionID = req.transactionID;
    if (!dup_into(&copy->clientVersion, req.clientVersion) || !dup_into(&copy->key, req.key))
        return nullptr;
    return copy.release();
}

FileAgent_UploadParams* copy_upload_request(const FileAgent_UploadParams& req) {
    UploadCopy copy(static_cast<FileAgent_UploadParams*>(malloc(sizeof(FileAgent_UploadParams))));
    if (!copy) return nullptr;
    *copy = req;
    copy->filePath = nullptr;
    if (!dup_into(&copy->filePath, req.filePath)) return nullptr;
    return copy.release();
}

void free_download_copy(FileAgent_DownloadParams* copy) {
    if (copy == nullptr) return;
    free_text(copy->clientVersion);
    free_text(copy->key);
    free_text(copy->context);
    free_text(copy->throttleCategory);
    free(copy);
}

void free_upload_copy(FileAgent_UploadParams* copy) {
    if (copy == nullptr) return;
    free_text(copy->filePath);
    free(copy);
}
