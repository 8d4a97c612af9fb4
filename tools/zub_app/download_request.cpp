/*
 * Turns the text of a download or cancel request into a struct and derives the names its answers
 * are filed under. Parsing is one chain of checks that stops at the first failure, leaving a
 * reason in why and, in out, just the fields read before it; callers use those leftovers to name a
 * refusal. The version steers the rest: whether throttle fields are expected, and whether the key
 * name is the key or its digest.
 */
#include "zub_app/download_request.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "common/md5_hex.h"
#include "zub_app/io_util.h"
#include "zub_app/socket_peer.h"

namespace zub_app {

namespace {

using Fields = std::map<std::string, std::string>;

bool field(const Fields& fields, const char* name, std::string* out, std::string* why) {
    auto it = fields.find(name);
    if (it == fields.end()) {
        *why = std::string("missing ") + name;
        return false;
    }
    *out = it->second;
    return true;
}

// Accepts what fits a 32-bit field: INT32_MIN to INT32_MAX when signed, 0 to 4294967295 otherwise.
// errno is cleared first because strtoll sets it on overflow but never resets it. The test of *end
// refuses trailing text such as "12x".
bool parse_number(const std::string& text, bool is_signed, long long* out) {
    if (text.empty() || text.size() > 20) return false;
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || (!is_signed && text[0] == '-')) return false;
    long long lo = is_signed ? INT32_MIN : 0;
    long long hi = is_signed ? INT32_MAX : UINT32_MAX;
    if (value < lo || value > hi) return false;
    *out = value;
    return true;
}

// The signedness of T picks the range parse_number enforces, so the cast loses nothing for the
// 32-bit fields read here.
template <typename T>
bool number(const Fields& fields, const char* name, T* out, std::string* why) {
    std::string text;
    if (!field(fields, name, &text, why)) return false;
    long long value = 0;
    if (!parse_number(text, std::is_signed<T>::value, &value)) {
        *why = std::string("bad number ") + name + "=" + text;
        return false;
    }
    *out = static_cast<T>(value);
    return true;
}

bool parse_fields(const std::string& text, Fields* fields, std::string* why) {
    if (parse_request_text(text, fields)) return true;
    *why = "not a request text";
    return false;
}

bool parse_extended(const Fields& f, DownloadRequest* out, std::string* why) {
    out->hasThrottle = true;
    return field(f, "throttleCategory", &out->throttleCategory, why) &&
           number(f, "throttleLimit", &out->throttleLimit, why) &&
           number(f, "throttleInterval", &out->throttleInterval, why);
}

}  // namespace

// Compares the first three characters alone, so "1.1.2" counts too; key_name_of uses the same
// test, which keeps layout and file naming in step.
bool DownloadRequest::legacy() const {
    return version.compare(0, 3, "1.1") == 0;
}

// Without a periodicInterval, requestType itself is the interval: 3600 and 0 give 3600, 3600 and
// 60 give 60.
int32_t DownloadRequest::interval_seconds() const {
    return periodicInterval > 0 ? periodicInterval : requestType;
}

std::string DownloadRequest::key_name() const {
    return key_name_of(version, key);
}

// The zub_app:: is needed: inside the struct the member of the same name hides the free function.
std::string DownloadRequest::status_prefix() const {
    return zub_app::status_prefix(clientId, version, key_name());
}

std::string CancelRequest::key_name() const {
    return key_name_of(version, key);
}

std::string CancelRequest::status_prefix() const {
    return zub_app::status_prefix(clientId, version, key_name());
}

// Client 51, version "1.1" and key name "a/b-c" give "51-1.1-a_b_c".
std::string status_prefix(int32_t clientId, const std::string& version,
                          const std::string& key_name) {
    return std::to_string(clientId) + "-" + name_field(version) + "-" + name_field(key_name);
}

bool parse_download_request(const std::string& text, DownloadRequest* out, std::string* why) {
    Fields f;
    *out = DownloadRequest();
    bool ok = parse_fields(text, &f, why) && number(f, "clientID", &out->clientId, why) &&
              field(f, "version", &out->version, why) && field(f, "key", &out->key, why) &&
              number(f, "requestType", &out->requestType, why) &&
              number(f, "requestTimer", &out->requestTimer, why) &&
              number(f, "connType", &out->connType, why) &&
              number(f, "connTimer", &out->connTimer, why) &&
              field(f, "context", &out->context, why) &&
              number(f, "periodicInterval", &out->periodicInterval, why) &&
              number(f, "transactionID", &out->transactionID, why);
    // The transaction id is read last of these fields, so it is still 0 when any of them fails,
    // and a refusal is then filed under 0.
    if (!ok) return false;
    if (out->version.empty()) {
        *why = "empty version";
        return false;
    }
    // The signed fields pass number() with a minus sign, so their lower bound is checked here;
    // connType is unsigned and cannot be negative.
    if (out->requestType < 0 || out->requestTimer < 0 || out->connTimer < 0 ||
        out->periodicInterval < 0) {
        *why = "negative time";
        return false;
    }
    return out->legacy() || parse_extended(f, out, why);
}

bool parse_cancel_request(const std::string& text, CancelRequest* out, std::string* why) {
    Fields f;
    *out = CancelRequest();
    return parse_fields(text, &f, why) && number(f, "clientID", &out->clientId, why) &&
           field(f, "version", &out->version, why) && field(f, "key", &out->key, why) &&
           number(f, "transactionID", &out->transactionID, why);
}

std::string key_name_of(const std::string& version, const std::string& key) {
    // Version "1.1" names its files by the clear key, every other by the
    // key's digest.
    if (version.compare(0, 3, "1.1") == 0) return key;
    // An empty key gets an empty name, since the digest of an empty text would look like that of a
    // real key.
    return key.empty() ? "" : zub_tools::md5_hex(key);
}

// Different texts can end up alike: "a-b" and "a_b" both give "a_b".
std::string name_field(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c == '-' || c == '/') c = '_';
    }
    return out;
}

bool is_dropbox_key_name(const std::string& key_name) {
    return is_plain_name(key_name) && key_name.find('-') == std::string::npos;
}

// Any other status gives an empty text, so its status file is created without contents.
std::string response_text(int32_t status) {
    switch (status) {
        case 200:
            return "HTTP/1.1 200 OK";
        case 404:
            return "HTTP/1.1 404 Not Found";
        case 462:
            return "HTTP/1.1 400 Bad Request";
        case 465:
            return "HTTP/1.1 429 Too Many Requests";
        default:
            return "";
    }
}

}  // namespace zub_app
