// Checks a download request rule by rule and returns at the first broken one, after logging it.
// check_download_rules tests numbers and version first, then the throttle fields of non-legacy
// requests, the empty strings of client 200, and last the control characters, a scan that also
// measures the strings. Nothing is kept between calls: ShortestWait lives for one check, so the
// build property is read at most once per request.
#define LOG_TAG "zub_file_agent"

#include "core/download_rules.h"

#include <cstring>

#include "core/common.h"
#include "platform/log.h"

namespace zub {

namespace {

// Only the beginning is compared, so "2.1.7" passes as "2.1" does. version must not be null.
bool accepted_version(const char* version, VersionSet versions) {
    if (strncmp(version, "1.1", 3) == 0 || strncmp(version, "2.1", 3) == 0 ||
        strncmp(version, "2.2", 3) == 0 || strncmp(version, "13.0", 4) == 0)
        return true;
    return versions == VersionSet::Dropbox && strncmp(version, "14.0", 4) == 0;
}

// The shortest wait the build allows, looked up (a system property) only
// when a wait other than 0 is to be checked against it.
class ShortestWait {
public:
    int32_t seconds() {
        if (!known_) {
            seconds_ = shortest_wait_seconds();
            known_ = true;
        }
        return seconds_;
    }

private:
    bool known_ = false;
    int32_t seconds_ = 0;
};

// Both ends are included: on a userdebug build 300 passes and 299 does not. 0 is outside the
// range, which the rule for periodic requests relies on.
bool within_bounds(int32_t seconds, ShortestWait& shortest) {
    return seconds >= shortest.seconds() && seconds <= kLongestWaitSeconds;
}

// Testing 0 first spares the property lookup for requests that set no wait.
bool zero_or_within_bounds(int32_t seconds, ShortestWait& shortest) {
    return seconds == 0 || within_bounds(seconds, shortest);
}

// The match is exact and case-sensitive. Null is refused here although check_request_strings lets
// it pass, so only a legacy request may leave the category out.
bool known_throttle_category(const char* category) {
    static const char* const kCategories[] = {"ORVA", "PIV", "UMB", "TIVAR_EPH"};
    if (category == nullptr) return false;
    for (const char* known : kCategories)
        if (strcmp(category, known) == 0) return true;
    return false;
}

FileAgent_ResultCode check_throttle(const FileAgent_DownloadParams& req, const char* fn) {
    if (req.throttleLimit > 200) {
        ZLOGD("%s(): invalid parameter:throttle limit 0-200", fn);
        return FA_BAD_REQUEST;
    }
    // The interval counts minutes: 43200 / 1440 minutes a day gives the 30 days of the message. 5
    // and 43200 themselves pass.
    if (req.throttleInterval < 5 || req.throttleInterval > 43200) {
        ZLOGD("%s(): invalid parameter:throttle interval 5mins-30days", fn);
        return FA_BAD_REQUEST;
    }
    if (!known_throttle_category(req.throttleCategory)) {
        ZLOGD("%s(): invalid parameter:throttle category", fn);
        return FA_BAD_REQUEST;
    }
    return FA_OK;
}

FileAgent_ResultCode check_client_200_strings(const FileAgent_DownloadParams& req, const char* fn) {
    bool version_empty = req.clientVersion[0] == '\0';
    bool key_empty = req.key[0] == '\0';
    bool context_empty = req.context[0] == '\0';
    // Every empty field is logged before the refusal, not just the first.
    if (!version_empty && !key_empty && !context_empty) return FA_OK;
    ZLOGD("%s(): invalid parameter, please check clientVersion/key/context", fn);
    if (version_empty) ZLOGD("%s(): clientVersion is empty string", fn);
    if (key_empty) ZLOGD("%s(): key is empty string", fn);
    if (context_empty) ZLOGD("%s(): context is emptry string", fn);
    return FA_BAD_REQUEST;
}

// The first control character of text (below 0x20, or 0x7f) or its
// terminating zero.
const char* first_stop(const char* text) {
    // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and stop the
    // scan as if it were below 0x20. The terminating zero is below 0x20 too, so it needs no test
    // of its own.
    const unsigned char* c = reinterpret_cast<const unsigned char*>(text);
    while (*c >= 0x20 && *c != 0x7f) c++;
    return reinterpret_cast<const char*>(c);
}

// True when text (null passes) is free of control characters; *length is
// its length then.
bool clean_text(const char* text, size_t* length) {
    if (text == nullptr) {
        *length = 0;
        return true;
    }
    // For "ab", a line feed and "cd" the scan stops at offset 2 on the line feed, so the text is
    // refused; for "abc" it stops at the terminating zero with length 3.
    const char* stop = first_stop(text);
    *length = static_cast<size_t>(stop - text);
    return *stop == '\0';
}

}  // namespace

FileAgent_ResultCode check_request_strings(const FileAgent_DownloadParams& req, const char* fn,
                                           RequestStringLengths* lengths) {
    // Filled on the side so that a refusal leaves the caller's lengths untouched.
    RequestStringLengths measured;
    const char* refused = nullptr;
    if (!clean_text(req.clientVersion, &measured.clientVersion))
        refused = "clientVersion";
    else if (!clean_text(req.key, &measured.key))
        refused = "key";
    else if (!clean_text(req.context, &measured.context))
        refused = "context";
    else if (!clean_text(req.throttleCategory, &measured.throttleCategory))
        refused = "throttleCategory";
    if (refused != nullptr) {
        ZLOGD("%s(): invalid parameter:%s holds a control character", fn, refused);
        return FA_BAD_REQUEST;
    }
    if (lengths != nullptr) *lengths = measured;
    return FA_OK;
}

FileAgent_ResultCode check_download_rules(const FileAgent_DownloadParams& req, const char* fn,
                                          VersionSet versions, RequestStringLengths* lengths) {
    ShortestWait shortest;
    // With negative values gone, the later rules can read 0 as "not set" and a requestType above 0
    // as periodic.
    if (req.requestType < 0 || req.jobMaxWaitTime < 0 || req.connectionWaitTime < 0 ||
        req.periodicInterval < 0) {
        ZLOGD(
            "%s(): invalid parameter, please check "
            "requestType/jobMaxWaitTime/connectionWaitTime/periodicInterval",
            fn);
        return FA_BAD_REQUEST;
    }
    if (!vemofagent_is_cid_supported(req.clientId)) {
        ZLOGD("%s(): invalid parameter:clientId %d", fn, req.clientId);
        return FA_BAD_REQUEST;
    }
    if (!accepted_version(req.clientVersion, versions)) {
        ZLOGD("%s(): invalid client Version[%s]", fn, req.clientVersion);
        return FA_BAD_REQUEST;
    }
    if (!zero_or_within_bounds(req.jobMaxWaitTime, shortest)) {
        ZLOGD("%s(): invalid parameter:jobMaxWaitTime", fn);
        return FA_BAD_REQUEST;
    }
    if (!zero_or_within_bounds(req.connectionWaitTime, shortest)) {
        ZLOGD("%s(): invalid parameter:connectionWaitTime", fn);
        return FA_BAD_REQUEST;
    }
    // A periodic request must name an interval within the bounds; any other must leave it 0.
    bool periodic = req.requestType > 0;
    if ((periodic && !within_bounds(req.periodicInterval, shortest)) ||
        (!periodic && req.periodicInterval != 0)) {
        ZLOGD("%s(): invalid parameter:periodicInterval", fn);
        return FA_BAD_REQUEST;
    }
    // The whole job must be allowed longer than the wait for a connection: 3600 against 3600 is
    // refused, 7200 against 3600 passes. A jobMaxWaitTime of 0 skips the rule.
    if (req.jobMaxWaitTime != 0 && req.jobMaxWaitTime <= req.connectionWaitTime) {
        ZLOGD("%s(): invalid parameter:jobMaxWaitTime/connectionWaitTime", fn);
        return FA_BAD_REQUEST;
    }
    if (req.connectionType >= 3) {
        ZLOGD("%s(): invalid parameter:connectionType", fn);
        return FA_BAD_REQUEST;
    }
    if (!is_legacy_version(req.clientVersion)) {
        FileAgent_ResultCode code = check_throttle(req, fn);
        if (code != FA_OK) return code;
    }
    if (req.clientId == 200) {
        FileAgent_ResultCode code = check_client_200_strings(req, fn);
        if (code != FA_OK) return code;
    }
    return check_request_strings(req, fn, lengths);
}

}  // namespace zub
