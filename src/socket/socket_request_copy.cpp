#include "socket/socket_request_copy.h"

#include <atomic>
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

// As dup_into, for a src of a known length.
bool dup_into(const char** dst, const char* src, size_t length) {
    if (src == nullptr) return true;
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) return false;
    memcpy(copy, src, length);
    copy[length] = '\0';
    *dst = copy;
    return true;
}

size_t length_of(const char* text) {
    return text != nullptr ? strlen(text) : 0;
}

RequestStringLengths measure(const FileAgent_DownloadParams& req) {
    RequestStringLengths lengths;
    lengths.clientVersion = length_of(req.clientVersion);
    lengths.key = length_of(req.key);
    lengths.context = length_of(req.context);
    lengths.throttleCategory = length_of(req.throttleCategory);
    return lengths;
}

void free_text(const char* text) {
    free(const_cast<char*>(text));
}

// The record of one released copy, kept for the next copy.  Copies are
// made on the client's thread and released on the worker's, so a record
// freed there never comes back from the allocator's cache of the client's
// thread; the slot hands it over.  Any thread may put or take at once.
std::atomic<FileAgent_DownloadParams*> gSpareRecord{nullptr};

// Zero-filled; cleared in place rather than by calloc, whose general
// clearing costs more than this small record's.
FileAgent_DownloadParams* new_download_params() {
    FileAgent_DownloadParams* params = gSpareRecord.exchange(nullptr);
    if (params == nullptr)
        params = static_cast<FileAgent_DownloadParams*>(malloc(sizeof(FileAgent_DownloadParams)));
    if (params != nullptr) memset(params, 0, sizeof *params);
    return params;
}

void release_record(FileAgent_DownloadParams* record) {
    FileAgent_DownloadParams* empty = nullptr;
    if (!gSpareRecord.compare_exchange_strong(empty, record)) free(record);
}

}  // namespace

FileAgent_DownloadParams* copy_download_request(const FileAgent_DownloadParams& req,
                                                const RequestStringLengths* measured) {
    RequestStringLengths len = measured != nullptr ? *measured : measure(req);
    DownloadCopy copy(new_download_params());
    if (!copy) return nullptr;
    copy->clientId = req.clientId;
    copy->requestType = req.requestType;
    copy->jobMaxWaitTime = req.jobMaxWaitTime;
    copy->connectionType = req.connectionType;
    copy->connectionWaitTime = req.connectionWaitTime;
    copy->periodicInterval = req.periodicInterval;
    copy->transactionID = req.transactionID;
    if (!dup_into(&copy->clientVersion, req.clientVersion, len.clientVersion) ||
        !dup_into(&copy->key, req.key, len.key) ||
        !dup_into(&copy->context, req.context, len.context))
        return nullptr;
    if (!is_legacy_version(req.clientVersion)) {
        copy->throttleLimit = req.throttleLimit;
        copy->throttleInterval = req.throttleInterval;
        if (!dup_into(&copy->throttleCategory, req.throttleCategory, len.throttleCategory))
            return nullptr;
    }
    return copy.release();
}

FileAgent_DownloadParams* copy_cancel_request(const FileAgent_CancelParams& req,
                                              const RequestStringLengths* measured) {
    RequestStringLengths len = measured != nullptr ? *measured : measure(req);
    DownloadCopy copy(new_download_params());
    if (!copy) return nullptr;
    copy->clientId = req.clientId;
    copy->transactionID = req.transactionID;
    if (!dup_into(&copy->clientVersion, req.clientVersion, len.clientVersion) ||
        !dup_into(&copy->key, req.key, len.key))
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
    release_record(copy);
}

void free_spare_copy_record() {
    free(gSpareRecord.exchange(nullptr));
}

void free_upload_copy(FileAgent_UploadParams* copy) {
    if (copy == nullptr) return;
    free_text(copy->filePath);
    free(copy);
}
