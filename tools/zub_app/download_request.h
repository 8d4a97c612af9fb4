// What the fake app reads out of a request text (download or cancellation)
// and the names under which it files its answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zub_app {

struct DownloadRequest {
    int32_t clientId = 0;
    std::string version;
    std::string key;
    std::string context;
    int32_t requestType = 0;
    int32_t requestTimer = 0;  // jobMaxWaitTime, seconds
    uint32_t connType = 0;
    int32_t connTimer = 0;  // connectionWaitTime, seconds
    int32_t periodicInterval = 0;
    uint32_t transactionID = 0;
    // Extended layout only; a legacy request is never throttled.
    bool hasThrottle = false;
    std::string throttleCategory;
    uint32_t throttleLimit = 0;
    uint32_t throttleInterval = 0;  // minutes

    bool legacy() const;
    bool periodic() const { return requestType > 0; }
    // Seconds between deliveries of a periodic request.
    int32_t interval_seconds() const;
    std::string key_name() const;
    // "<clientId>-<version>-<key name>" (fields through name_field): the
    // head of every status file name.
    std::string status_prefix() const;
};

struct CancelRequest {
    int32_t clientId = 0;
    std::string version;
    std::string key;
    uint32_t transactionID = 0;

    std::string key_name() const;
    std::string status_prefix() const;
};

// Both parse a request text ("name=value" lines, "@", an optional zero
// byte); false with a reason when a line is missing, a number is not one or
// the text is not of that form.
bool parse_download_request(const std::string& text, DownloadRequest* out, std::string* why);
bool parse_cancel_request(const std::string& text, CancelRequest* out, std::string* why);

// "<clientId>-<version>-<key name>", each field made fit for a file name.
std::string status_prefix(int32_t clientId, const std::string& version,
                          const std::string& key_name);

// The key name: key itself for version "1.1", its MD5 hex digest otherwise.
std::string key_name_of(const std::string& version, const std::string& key);

// A text made fit for one '-'-separated field of a file name: '-' and '/'
// become '_', so that a status name always splits into its fields.
std::string name_field(const std::string& text);

// True when a key name can name the downloaded file in a dropbox: a plain
// file name without '-'.
bool is_dropbox_key_name(const std::string& key_name);

// The response text the app reports with a status (for httpRes).
std::string response_text(int32_t status);

}  // namespace zub_app
