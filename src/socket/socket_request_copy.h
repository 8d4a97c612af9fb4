// The socket variant's private copies of client requests.  A copy travels
// with its queued event until a sender takes it; whoever ends up holding it
// releases it with the matching free function.
#pragma once

#include <memory>

#include "core/download_rules.h"
#include "zub_file_agent.h"

namespace zub::socket {

// Zero-filled copy of a start request (copy_request_record): every number
// copied, clientVersion, key and context duplicated; throttle fields only
// for versions other than "1.1".  Null when any allocation failed.
// measured, when set, holds the strings' lengths (check_request_strings);
// else they are measured here.  Its record may be the spare one.
FileAgent_DownloadParams* copy_download_request(const FileAgent_DownloadParams& req,
                                                const RequestStringLengths* measured = nullptr);

// Zero-filled copy holding clientId, transactionID, clientVersion and key.
FileAgent_DownloadParams* copy_cancel_request(const FileAgent_CancelParams& req,
                                              const RequestStringLengths* measured = nullptr);

// Copy of an upload with its own filePath; data stays the client's pointer.
FileAgent_UploadParams* copy_upload_request(const FileAgent_UploadParams& req);

// Release a copy with its strings (never the client's upload data); null is
// ignored.  A download copy's record may be kept for the next copy.
void free_download_copy(FileAgent_DownloadParams* copy);
void free_upload_copy(FileAgent_UploadParams* copy);

// Frees the record that released download copies keep for the next copy
// (one at most); copies made and released later may keep one again.
void free_spare_copy_record();

struct DownloadCopyDeleter {
    void operator()(FileAgent_DownloadParams* copy) const { free_download_copy(copy); }
};
struct UploadCopyDeleter {
    void operator()(FileAgent_UploadParams* copy) const { free_upload_copy(copy); }
};
using DownloadCopy = std::unique_ptr<FileAgent_DownloadParams, DownloadCopyDeleter>;
using UploadCopy = std::unique_ptr<FileAgent_UploadParams, UploadCopyDeleter>;

// Takes the copy that the worker handed to a sender through requestPtr of
// ctx: the sender owns it from here.  Null without a context or a request.
template <typename Copy>
Copy take_request_copy(AgentContext* ctx) {
    if (ctx == nullptr || ctx->requestPtr == nullptr) return nullptr;
    Copy copy(static_cast<typename Copy::pointer>(ctx->requestPtr));
    ctx->requestPtr = nullptr;
    return copy;
}

}  // namespace zub::socket
