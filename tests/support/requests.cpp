/*
 * Builds request records by value, one on top of another: extended_download starts from
 * legacy_download, and periodic alters a copy of the record it is given. Key and data pointers are
 * stored as they are, so the caller's memory must outlive the use of the record.
 */
#include "support/requests.h"

FileAgent_DownloadParams legacy_download(const char* key, uint32_t transactionID) {
    // Zeroed first, so the throttle fields that only extended_download sets are null or 0 here.
    FileAgent_DownloadParams req = {};
    req.clientId = 51;
    req.requestType = 0;
    req.jobMaxWaitTime = 7200;
    req.connectionType = 1;
    req.connectionWaitTime = 3600;
    req.periodicInterval = 0;
    req.clientVersion = "1.1";
    req.key = key;
    req.context = "xyz";
    req.transactionID = transactionID;
    return req;
}

FileAgent_DownloadParams extended_download(const char* key, uint32_t transactionID) {
    FileAgent_DownloadParams req = legacy_download(key, transactionID);
    req.clientVersion = "2.1";
    req.throttleCategory = "ORVA";
    req.throttleLimit = 10;
    req.throttleInterval = 60;
    return req;
}

FileAgent_UploadParams memory_upload(const void* data, size_t size, int32_t dataType) {
    FileAgent_UploadParams up = {};
    up.clientId = 51;
    up.fileId = 4;
    up.dataType = dataType;
    up.data = data;
    // The length field is a signed 32-bit number, so size must not exceed INT32_MAX.
    up.dataLen = static_cast<int32_t>(size);
    return up;
}

FileAgent_DownloadParams periodic(FileAgent_DownloadParams req, int32_t interval) {
    req.requestType = 1;
    req.periodicInterval = interval;
    return req;
}
