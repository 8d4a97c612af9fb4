// Result delivery of the dropbox monitor: the four reports, each ending in
// one call of the client's callback, the reading of a downloaded file, the
// elapsed-time log and the release of the result record.
#pragma once

#include <time.h>

#include "core/request_record.h"
#include "dropbox/dropbox_context.h"
#include "dropbox/status_scan.h"
#include "zub_file_agent.h"

namespace zub::dropbox {

// Stores the monotonic time of a download request just dropped; reports
// log the time elapsed since the last one.
void note_request_time();

// Time from from to to as whole seconds and milliseconds (borrowing a
// second when the nanoseconds are smaller at to).
void elapsed_between(const struct timespec& from, const struct timespec& to, unsigned long* sec,
                     long* msec);

// The reports run on the monitor with no library lock held; ctx->resultPtr
// must be set (except for the start-up failure).  Each sets lastStatus to 0
// after the callback.

// Reads the downloaded file and reports it with FA_OK, or reports
// FA_DOWNLOAD_ERROR when it cannot be read or no request is pending any
// more.  Returns the reported code.  dirfd: as for agent_read_file.
FileAgent_ResultCode deliver_success(HalAgentCtx* ctx, const RequestSnapshot& req,
                                     const char* dropbox, const char* keyName,
                                     const ScanFindings& found, int dirfd = -1);
void deliver_failure(HalAgentCtx* ctx, const RequestSnapshot& req, FileAgent_ResultCode code);
void deliver_cancellation(HalAgentCtx* ctx, const RequestSnapshot& req);
// Reports FA_DOWNLOAD_ERROR when the monitor cannot watch; false when not
// even a result record could be allocated (the report is then made from a
// record on the stack).
bool deliver_startup_failure(HalAgentCtx* ctx, const RequestSnapshot& req);

// Reports code for a request from a record of its own on the stack, when
// the context's record cannot be had; a null callback is skipped.
void report_without_record(FileAgent_ResultCallback callback, const char* key,
                           uint32_t transactionID, FileAgent_ResultCode code);

// Reports the end of a request held back until the app runs, which was
// answered 0 and then could not be dropped or recorded: through the
// context's callback, or the last one initialised when the context is gone.
void report_held_back_end(const FileAgent_DownloadParams& req, FileAgent_ResultCode code);

// Reports the final code of a request whose record the caller owns (taken
// out of its slot, or out of a released context): from a result record on
// the stack, with the request's own key and transaction id, logged with the
// elapsed time.  The request counts as ended for later answers.  A null
// callback is skipped.
void report_owned_end(FileAgent_ResultCallback callback, const FileAgent_DownloadParams& req,
                      FileAgent_ResultCode code);

// The same from a library thread of its own, for an end that a client's
// call decides (the callback never runs on the client's thread).  Takes
// ownership of req and frees it.  Only when no thread can be started is
// the report made on the calling thread.
void report_owned_end_apart(FileAgent_ResultCallback callback, FileAgent_DownloadParams* req,
                            FileAgent_ResultCode code);

// Reads the downloaded file into ctx->resultPtr and removes it; false (the
// file left in place) when it is not a regular file, cannot be read whole
// or no buffer can be had.  dirfd, when set, is the dropbox open already
// (the one the scan listed); else the dropbox is opened by its path.
bool agent_read_file(HalAgentCtx* ctx, const RequestSnapshot& req, const char* dropbox,
                     const ScanFindings& found, int dirfd = -1);

// Releases ctx's result record under gAgentCtxMutex.
void agent_free_result(HalAgentCtx* ctx);

}  // namespace zub::dropbox
