#include "core/request_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/common.h"

namespace zub {

namespace {

const char* or_empty(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

// The result points either to key itself or into digest, so both must outlive its use.
const char* request_key_name(const char* clientVersion, const char* key,
                             char (&digest)[kKeyDigestSize]) {
    if (is_legacy_version(clientVersion)) return or_empty(key);
    digest[0] = '\0';
    build_md5_hex(key, digest);
    return digest;
}

int format_key_stem(int32_t clientId, const char* clientVersion, const char* keyName,
                    const char* tail, char* out, size_t size) {
    return snprintf(out, size, "%d-%s-%s%s", clientId, or_empty(clientVersion), keyName, tail);
}

bool is_single_component(const char* name) {
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

int format_request_name(RequestKind kind, const FileAgent_DownloadParams& req, char* out,
                        size_t size) {
    char digest[kKeyDigestSize] = {};
    const char* key_name = request_key_name(req.clientVersion, req.key, digest);
    const char* suffix = kind == RequestKind::Download ? ".req" : ".cancel";
    return format_key_stem(req.clientId, req.clientVersion, key_name, suffix, out, size);
}

int format_request_text(RequestKind kind, const FileAgent_DownloadParams& req, char* out,
                        size_t size) {
    const char* version = or_empty(req.clientVersion);
    const char* key = or_empty(req.key);
    if (kind == RequestKind::Cancel)
        return snprintf(out, size, "clientID=%d\nversion=%s\nkey=%s\ntransactionID=%u\n@",
                        req.clientId, version, key, req.transactionID);
    if (is_legacy_version(version))
        return snprintf(out, size,
                        "clientID=%d\nversion=%s\nkey=%s\nrequestType=%d\nrequestTimer=%d\n"
                        "connType=%d\nconnTimer=%d\ncontext=%s\nperiodicInterval=%d\n"
                        "transactionID=%u\n@",
                        req.clientId, version, key, req.requestType, req.jobMaxWaitTime,
                        static_cast<int>(req.connectionType), req.connectionWaitTime,
                        or_empty(req.context), req.periodicInterval, req.transactionID);
    const char* category = req.throttleCategory != nullptr ? req.throttleCategory : "ORVA";
    return snprintf(out, size,
                    "clientID=%d\nversion=%s\nkey=%s\nrequestType=%d\nrequestTimer=%d\n"
                    "connType=%d\nconnTimer=%d\ncontext=%s\nperiodicInterval=%d\n"
                    "transactionID=%u\nthrottleCategory=%s\nthrottleLimit=%d\n"
                    "throttleInterval=%d\n@",
                    req.clientId, version, key, req.requestType, req.jobMaxWaitTime,
                    static_cast<int>(req.connectionType), req.connectionWaitTime,
                    or_empty(req.context), req.periodicInterval, req.transactionID, category,
                    static_cast<int>(req.throttleLimit), static_cast<int>(req.throttleInterval));
}

}  // namespace zub
