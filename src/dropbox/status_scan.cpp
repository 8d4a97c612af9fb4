// Status and result files of the app, as one scan of a client dropbox
// reads them.
#define LOG_TAG "zub_file_agent"

#include "dropbox/status_scan.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/common.h"
#include "dropbox/dropbox_paths.h"
#include "platform/device_path.h"
#include "platform/log.h"

namespace {

constexpr char kScanFn[] = "agent_check_download_result";
constexpr size_t kResponseMax = 255;

struct Scan {
    HalAgentCtx* ctx;
    const RequestSnapshot& req;
    const char* dropbox;
    char expected[kNameSize];  // key name the downloaded file is looked for under
    bool found;                // a downloaded-file candidate was seen
    bool handled;              // a file other than a cancel status was handled
    bool rescan;               // the scan's request is no longer the current one
    char lastHandled[kNameSize];
};

bool has_suffix(const char* name, size_t length, const char* suffix) {
    size_t suffix_length = strlen(suffix);
    return length > suffix_length &&
           memcmp(name + length - suffix_length, suffix, suffix_length) == 0;
}

bool is_request_file(const char* name) {
    size_t length = strlen(name);
    return has_suffix(name, length, ".req") || has_suffix(name, length, ".cancel");
}

void adopt_key_name(Scan& scan, const char* key_name) {
    if (strcmp(key_name, scan.expected) == 0) return;
    snprintf(scan.expected, sizeof scan.expected, "%s", key_name);
}

// The app names the key it answered in the third field of a final status.
void adopt_status_key_name(Scan& scan, const char* name) {
    char status_key_str[kNameSize] = {};
    if (sscanf(name, "%*[^-]-%*[^-]-%255[^-]", status_key_str) != 1) return;
    if (strcmp(status_key_str, scan.expected) == 0) return;
    ZLOGI("%s(): status_key_str:%s original key:%s", kScanFn, status_key_str, scan.expected);
    adopt_key_name(scan, status_key_str);
}

void replace_http_response(FileAgent_Result* result, const char* text) {
    char response[kResponseMax + 1];
    snprintf(response, sizeof response, "HTTPRes:%s", text);
    char* copy = strdup(response);
    if (copy == nullptr) return;
    free(result->httpRes);
    result->httpRes = copy;
}

// The first bytes of a final status file are the app's HTTP response.
void read_http_response(Scan& scan, const char* name) {
    int64_t size = 0;
    int fd = open_regular_file(scan.dropbox, name, &size);
    if (fd < 0) {
        ZLOGD("%s(): failed to open status file to read repsonse %s\n", kScanFn, strerror(errno));
        return;
    }
    if (size > 0) {
        char text[kResponseMax + 1] = {};
        size_t wanted =
            size < static_cast<int64_t>(kResponseMax) ? static_cast<size_t>(size) : kResponseMax;
        ssize_t got = read(fd, text, wanted);
        if (got < static_cast<ssize_t>(wanted)) {
            ZLOGD("%s(): failed to read repsonse from status file %s\n", kScanFn,
                  got < 0 ? strerror(errno) : "short read");
            if (got < 0) text[0] = '\0';
        }
        ZLOGD("httpRes: %s", text);
        replace_http_response(scan.ctx->resultPtr, text);
    }
    close(fd);
}

void remove_cancel_status(const char* path) {
    if (zub_remove(path) != 0)
        ZLOGE("%s(): fai1ed to remove status file %s errno:%d", kScanFn, path, errno);
}

void remove_handled_file(Scan& scan, const char* path) {
    snprintf(scan.lastHandled, sizeof scan.lastHandled, "%s", path);
    struct stat st;
    if (zub_stat(path, &st) == 0)
        ZLOGV("%s(): %s 2remove %ld, %lu, %lu, %lu", kScanFn, path, static_cast<long>(st.st_size),
              static_cast<unsigned long>(st.st_atime), static_cast<unsigned long>(st.st_mtime),
              static_cast<unsigned long>(st.st_ctime));
    if (zub_remove(path) != 0)
        ZLOGE("%s(): failed 2 remove status file %s errno:%d", kScanFn, path, errno);
    scan.handled = true;
}

void take_final_status(Scan& scan, const char* name, uint32_t tid, int32_t status) {
    scan.ctx->resultPtr->transactionID = tid;
    ZLOGV("%s(): status %d got for tid: %u", kScanFn, status, tid);
    if (!is_legacy_version(scan.req.clientVersion)) read_http_response(scan, name);
    int32_t& last = scan.ctx->lastStatus;
    // A success always wins; a failure already held is not replaced, a held
    // progress status is.
    if (status == 200 || last < 200 || last >= 700) {
        last = status;
        adopt_status_key_name(scan, name);
    }
}

// A cancellation recorded after the cycle took its snapshot: its cancel
// status must not be consumed for the request it replaced.
bool cancellation_became_current(const Scan& scan) {
    if (scan.req.requestType == -1) return false;
    RequestSnapshot now;
    return snapshot_current_request(scan.ctx, &now) && now.requestType == -1;
}

void take_progress_status(Scan& scan, uint32_t tid, int32_t status) {
    scan.ctx->resultPtr->transactionID = tid;
    ZLOGV("%s(): inprogress status %d got for tid: %u", kScanFn, status, tid);
    if (scan.ctx->lastStatus <= 199) scan.ctx->lastStatus = status;
}

// Handles one directory entry; false ends the walk.
bool handle_entry(Scan& scan, const struct dirent* entry) {
    const char* name = entry->d_name;
    char path[kNameSize];
    if (entry->d_type != DT_REG || is_request_file(name)) return true;
    if (!join_path(path, scan.dropbox, name)) return true;
    uint32_t tid = 0;
    int32_t status = 0;
    if (sscanf(name, "%*[^-]-%*[^-]-%*[^-]-%u-cancel-%d", &tid, &status) == 2) {
        if (cancellation_became_current(scan)) {
            scan.rescan = true;
            return false;
        }
        ZLOGV("%s() found cancel status code %d", kScanFn, status);
        scan.ctx->resultPtr->transactionID = tid;
        scan.ctx->lastStatus = status;
        remove_cancel_status(path);
        return false;
    }
    ZLOGV("%s() %s want to check status file %d-%s-%s", kScanFn, name, scan.req.clientId,
          scan.req.clientVersion, scan.expected);
    char dotted[kNameSize];
    if (!scan.found && dotted_key_name(name, dotted)) adopt_key_name(scan, dotted);
    if (strchr(name, '-') == nullptr) {
        if (strncmp(name, scan.expected, strlen(scan.expected)) == 0) scan.found = true;
        return true;
    }
    if (sscanf(name, "%*[^-]-%*[^-]-%*[^-]-%u-%d", &tid, &status) == 2)
        take_final_status(scan, name, tid, status);
    else if (sscanf(name, "%*[^-]-%*[^-]-%*[^-]-%*[^-]-%u-%d", &tid, &status) == 2)
        take_progress_status(scan, tid, status);
    remove_handled_file(scan, path);
    return true;
}

ScanDecision decide_success(Scan& scan, ScanFindings* out) {
    snprintf(out->fileName, sizeof out->fileName, "%s", scan.expected);
    struct stat st;
    bool there = join_path(out->filePath, scan.dropbox, scan.expected) &&
                 (scan.found || zub_stat(out->filePath, &st) == 0);
    if (there) {
        ZLOGV("successfully downloaded the file");
        return ScanDecision::DownloadFound;
    }
    if (scan.req.requestType == -1) return ScanDecision::CancelConfirmed;
    // The app may have written the status file again meanwhile.
    if (scan.lastHandled[0] != '\0' && zub_remove(scan.lastHandled) != 0)
        ZLOGD("%s(): failed to3 remove DUPLICATED status file %s errno:%d", kScanFn,
              scan.lastHandled, errno);
    ZLOGD("MAYBE potential issue, success status file detected, but no downloaded file");
    scan.ctx->lastStatus = 0;
    return ScanDecision::SuccessWithoutFile;
}

}  // namespace

bool dotted_key_name(const char* name, char (&out)[kNameSize]) {
    char copy[kNameSize];
    snprintf(copy, sizeof copy, "%s", name);
    static const char* const kSeparators[] = {"-", ".", "-", ".", "."};
    const char* pieces[5];
    char* rest = nullptr;
    char* text = copy;
    for (int i = 0; i < 5; i++, text = nullptr) {
        pieces[i] = strtok_r(text, kSeparators[i], &rest);
        if (pieces[i] == nullptr) return false;
    }
    if (strcmp(pieces[4], "req") == 0) {
        snprintf(out, sizeof out, "%.63s", pieces[3]);
        return true;
    }
    if (strtok_r(nullptr, ".", &rest) == nullptr) return false;
    snprintf(out, sizeof out, "%.63s.%.63s", pieces[3], pieces[4]);
    return true;
}

void snapshot_key_name(const RequestSnapshot& req, char (&out)[kNameSize]) {
    out[0] = '\0';
    if (!req.hasVersion || !req.hasKey) return;
    char digest[kKeyDigestSize] = {};
    snprintf(out, sizeof out, "%s", request_key_name(req.clientVersion, req.key, digest));
}

ScanDecision agent_check_download_result(HalAgentCtx* ctx, const RequestSnapshot& req,
                                         const char* dropbox, const char* keyName,
                                         ScanFindings* out) {
    if (!req.hasVersion || !req.hasKey) {
        out->checkOutcome = 2;
        return ScanDecision::CheckOutcome;
    }
    Scan scan{ctx, req, dropbox, {}, false, false, false, {}};
    snprintf(scan.expected, sizeof scan.expected, "%s", keyName);
    DIR* dir = zub_opendir(dropbox);
    if (dir == nullptr) {
        out->checkOutcome = 9;
        return ScanDecision::CheckOutcome;
    }
    while (const struct dirent* entry = readdir(dir))
        if (!handle_entry(scan, entry)) break;
    closedir(dir);
    if (scan.rescan) return ScanDecision::Rescan;
    if (ctx->lastStatus == 200) return decide_success(scan, out);
    out->checkOutcome = 1;
    return scan.handled ? ScanDecision::CheckOutcome : ScanDecision::NothingToReport;
}

FileAgent_ResultCode map_app_status(int32_t status) {
    switch (status) {
        case 462:
            return FA_BAD_REQUEST;
        case 465:
            return FA_THROTTLING_ERROR;
        case 469:
            return FA_REQUEST_DENIED;
        case 470:
            return FA_VEMO_INIT_FAILED;
        case 471:
            return FA_REQUEST_DENIED;
        case 699:
            return FA_NETWORK_CONNECTION_FAILED;
        case 701:
            return FA_CONNECTION_WAIT;
        case 702:
            return FA_MAX_CONNECTION_WAIT;
        case 703:
            return FA_IN_RETRY;
        case 705:
            return FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED;
        default:
            return FA_DOWNLOAD_ERROR;
    }
}
