// The heap records both variants keep of a client's request and of a
// result: how a request is copied and freed, and how a result is freed.
#pragma once

#include "core/download_rules.h"
#include "zub_file_agent.h"

namespace zub {

// What a request copy holds beside clientId, transactionID, clientVersion
// and key, which every copy holds.
enum class CopiedNumbers {
    IdsOnly,  // no other number: the rest stays zero
    All,      // requestType, the waits, connectionType, periodicInterval
};
enum class CopiedContext { No, Yes };
// throttleCategory (duplicated), throttleLimit and throttleInterval.
enum class CopiedThrottle {
    Never,
    Always,
    NotForLegacy,  // only for versions other than "1.1", which has none
};
struct RequestCopyFields {
    CopiedNumbers numbers;
    CopiedContext context;
    CopiedThrottle throttle;
};

// Where the records of copies come from and go back to.
struct RequestRecordStore {
    // A zero-filled record, or null when none can be had.
    FileAgent_DownloadParams* (*take)();
    // Takes back a record whose strings are freed already.
    void (*give)(FileAgent_DownloadParams* record);
};

// Records from calloc, given back to free.
extern const RequestRecordStore kHeapRequestRecords;

// A copy of src holding the fields named, in a record of store; a field
// not named stays zero (null).  The strings are duplicated; lengths, when
// set, holds their lengths as measured on the request's way in
// (check_request_strings), else they are measured here.  Null when any
// allocation failed: nothing is left allocated then.
FileAgent_DownloadParams* copy_request_record(const FileAgent_DownloadParams& src,
                                              const RequestCopyFields& fields,
                                              const RequestStringLengths* lengths,
                                              const RequestRecordStore& store);

// Frees the strings of a copy and gives its record back to store; null is
// ignored.
void free_request_record(FileAgent_DownloadParams* copy, const RequestRecordStore& store);

// Frees a result record with its data, key and httpRes; null is ignored.
void free_result_record(FileAgent_Result* result);

}  // namespace zub
