/*
 * Makes deep copies of download requests and frees them again. The struct comes from an
 * exchangeable store, while its strings come from malloc whatever the store. copy_request_record
 * either returns a complete copy or undoes the partial one through free_request_record and returns
 * null, so a caller has no half-filled record to handle.
 */
#include "core/request_record.h"

#include <cstdlib>
#include <cstring>

#include "core/common.h"

namespace zub {

namespace {

// Duplicates src of the given length into *dst; false only when src is set
// and the copy failed.
bool dup_into(const char** dst, const char* src, size_t length) {
    // A null source counts as success and leaves *dst as it was, which is null in a zero-filled
    // record.
    if (src == nullptr) return true;
    // length excludes the terminating zero, hence the extra byte. It must not exceed the real
    // length of src, because memcpy reads that many bytes unchecked.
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

// calloc matters here: string fields that are not filled must be null when free_request_record
// reaches them.
FileAgent_DownloadParams* take_heap_record() {
    return static_cast<FileAgent_DownloadParams*>(calloc(1, sizeof(FileAgent_DownloadParams)));
}

void give_heap_record(FileAgent_DownloadParams* record) {
    free(record);
}

bool copies_throttle(const FileAgent_DownloadParams& src, CopiedThrottle throttle) {
    switch (throttle) {
        case CopiedThrottle::Never:
            return false;
        case CopiedThrottle::Always:
            return true;
        // A null clientVersion is not legacy, so its throttle fields are copied.
        case CopiedThrottle::NotForLegacy:
            return !is_legacy_version(src.clientVersion);
    }
    return false;
}

// Fills the zero-filled copy; false when a string could not be duplicated
// (those duplicated stay in copy, for free_request_record).
bool fill_copy(FileAgent_DownloadParams* copy, const FileAgent_DownloadParams& src,
               const RequestCopyFields& fields, const RequestStringLengths& len) {
    copy->clientId = src.clientId;
    copy->transactionID = src.transactionID;
    // When the numbers are not all wanted, these five stay 0 in the copy.
    if (fields.numbers == CopiedNumbers::All) {
        copy->requestType = src.requestType;
        copy->jobMaxWaitTime = src.jobMaxWaitTime;
        copy->connectionType = src.connectionType;
        copy->connectionWaitTime = src.connectionWaitTime;
        copy->periodicInterval = src.periodicInterval;
    }
    if (!dup_into(&copy->clientVersion, src.clientVersion, len.clientVersion) ||
        !dup_into(&copy->key, src.key, len.key))
        return false;
    if (fields.context == CopiedContext::Yes && !dup_into(&copy->context, src.context, len.context))
        return false;
    if (!copies_throttle(src, fields.throttle)) return true;
    copy->throttleLimit = src.throttleLimit;
    copy->throttleInterval = src.throttleInterval;
    return dup_into(&copy->throttleCategory, src.throttleCategory, len.throttleCategory);
}

}  // namespace

const RequestRecordStore kHeapRequestRecords = {take_heap_record, give_heap_record};

FileAgent_DownloadParams* copy_request_record(const FileAgent_DownloadParams& src,
                                              const RequestCopyFields& fields,
                                              const RequestStringLengths* lengths,
                                              const RequestRecordStore& store) {
    FileAgent_DownloadParams* copy = store.take();
    if (copy == nullptr) return nullptr;
    // Lengths passed in must have been measured on src itself; without them the strings are
    // measured here.
    if (fill_copy(copy, src, fields, lengths != nullptr ? *lengths : measure(src))) return copy;
    free_request_record(copy, store);
    return nullptr;
}

// The store must be the one the record was taken from. Strings go first, since the record may not
// be touched once it is given back.
void free_request_record(FileAgent_DownloadParams* copy, const RequestRecordStore& store) {
    if (copy == nullptr) return;
    free_text(copy->clientVersion);
    free_text(copy->key);
    free_text(copy->context);
    free_text(copy->throttleCategory);
    store.give(copy);
}

// The record and its three fields must each come from malloc or be null; no RequestRecordStore is
// involved.
void free_result_record(FileAgent_Result* result) {
    if (result == nullptr) return;
    free(result->data);
    free(result->key);
    free(result->httpRes);
    free(result);
}

}  // namespace zub
