// The monitor's scan of a client dropbox: the app's status files become a
// status number and one decision, handled files are removed.
#pragma once

#include <cstdint>

#include "core/request_text.h"
#include "dropbox/dropbox_context.h"
#include "zub_file_agent.h"

enum class ScanDecision {
    DownloadFound,       // status 200 and the downloaded file is there
    CancelConfirmed,     // status 200 for a pending cancellation
    SuccessWithoutFile,  // status 200 but no downloaded file (yet)
    NothingToReport,     // wait for the next event
    CheckOutcome,        // report the code mapped from lastStatus
    Rescan,              // the current request changed under the scan: scan again
};

struct ScanFindings {
    int checkOutcome;          // with CheckOutcome: 1 files handled, 2 no usable request, 9 no dir
    char fileName[kNameSize];  // with DownloadFound: the downloaded file in the dropbox
    char filePath[kNameSize];  // and its device path
};

// The key name that a dotted file name carries: "51-2.1-abc.req.1" names
// "abc", "51-1.1-a.b.c-7-200" names "a.b" (pieces end at '-', '.', '-',
// '.', '.').  False when the name has too few pieces.
bool dotted_key_name(const char* name, char (&out)[kNameSize]);

// Key name of a request snapshot ("" when it lacks version or key).
void snapshot_key_name(const RequestSnapshot& req, char (&out)[kNameSize]);

// Scans the client dropbox for the answers to req, looking for the
// downloaded file under keyName unless the app's file names say otherwise.
// Runs on the monitor with ctx->requestMutex held; updates ctx->lastStatus
// and the transactionID and httpRes of ctx->resultPtr (which must be set).
ScanDecision agent_check_download_result(HalAgentCtx* ctx, const RequestSnapshot& req,
                                         const char* dropbox, const char* keyName,
                                         ScanFindings* out);

// Result code for a status number that is not 200 (700 is never reported).
FileAgent_ResultCode map_app_status(int32_t status);
