#include "socket/socket_request_copy.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/request_record.h"
#include "socket/socket_state.h"

namespace zub::socket {

namespace {

// Duplicates src into *dst; false only when src is set and the copy failed.
bool dup_into(const char** dst, const char* src) {
    if (src == nullptr) return true;
    *dst = strdup(src);
    return *dst != nullptr;
}

// Zero-filled, from the spare record (SocketState) when one is kept;
// cleared in place rather than by calloc, whose general
// clearing costs more than this small record's.
FileAgent_DownloadParams* take_record() {
    FileAgent_DownloadParams* params = gSocketState.gSpareRecord.exchange(nullptr);
    if (params == nullptr)
        params = static_cast<FileAgent_DownloadParams*>(malloc(sizeof(FileAgent_DownloadParams)));
    if (params != nullptr) memset(params, 0, sizeof *params);
    return params;
}

void give_record(FileAgent_DownloadParams* record) {
    FileAgent_DownloadParams* empty = nullptr;
    if (!gSocketState.gSpareRecord.compare_exchange_strong(empty, record)) free(record);
}

const RequestRecordStore kSpareRecords = {take_record, give_record};

// A start is sent whole; a "1.1" request has no throttle fields.
constexpr RequestCopyFields kStartFields = {CopiedNumbers::All, CopiedContext::Yes,
                                            CopiedThrottle::NotForLegacy};
// A cancellation sends only its identity.
constexpr RequestCopyFields kCancelFields = {CopiedNumbers::IdsOnly, CopiedContext::No,
                                             CopiedThrottle::Never};

}  // namespace

FileAgent_DownloadParams* copy_download_request(const FileAgent_DownloadParams& req,
                                                const RequestStringLengths* measured) {
    return copy_request_record(req, kStartFields, measured, kSpareRecords);
}

FileAgent_DownloadParams* copy_cancel_request(const FileAgent_CancelParams& req,
                                              const RequestStringLengths* measured) {
    return copy_request_record(req, kCancelFields, measured, kSpareRecords);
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
    free_request_record(copy, kSpareRecords);
}

void free_spare_copy_record() {
    free(gSocketState.gSpareRecord.exchange(nullptr));
}

void free_upload_copy(FileAgent_UploadParams* copy) {
    if (copy == nullptr) return;
    free(const_cast<char*>(copy->filePath));
    free(copy);
}

}  // namespace zub::socket
