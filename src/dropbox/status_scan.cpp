// Status and result files of the app, as one scan of a client dropbox
// reads them.
#define LOG_TAG "zub_file_agent"

#include "dropbox/status_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/app_status.h"
#include "core/common.h"
#include "dropbox/dir_entries.h"
#include "dropbox/dropbox_paths.h"
#include "dropbox/ended_requests.h"
#include "platform/device_path.h"
#include "platform/log.h"
#include "util/unique_fd.h"

namespace zub::dropbox {

namespace {

constexpr char kScanFn[] = "agent_check_download_result";
constexpr size_t kResponseMax = 255;

// Whom a status file answers.
enum class Owner {
    Current,  // the scan's request
    Other,    // the other pending request: left for it
    Nobody,   // removed, never reported
};

struct Scan {
    HalAgentCtx* ctx;
    const RequestSnapshot& req;
    const ScanOptions& options;
    const char* dropbox;
    int dirfd;
    char expected[kNameSize];  // key name the downloaded file is looked for under
    char prefix[kNameSize];    // "<clientId>-<version>-<key name>" of req
    char otherPrefix[kNameSize];
    bool found;        // a downloaded-file candidate was seen
    bool handled;      // a file other than a cancel status was handled
    bool cancelTaken;  // the status held came from a cancel status
    bool rescan;       // the pending requests changed under the scan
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

// The rest of name after "<prefix>-", or null when name does not begin so.
const char* after_prefix(const char* name, const char* prefix) {
    size_t length = strlen(prefix);
    if (length == 0 || strncmp(name, prefix, length) != 0 || name[length] != '-') return nullptr;
    return name + length + 1;
}

// What follows the prefix of a status name: its kind, id and status.
enum class StatusKind {
    Cancel,    // "<tid>-cancel-<status>"
    Final,     // "<tid>-<status>"
    Progress,  // "<stage>-<tid>-<status>"
    Unknown,   // none of these: no id
};

struct StatusName {
    StatusKind kind = StatusKind::Unknown;
    uint32_t tid = 0;
    int32_t status = 0;
};

StatusName parse_status(const char* rest) {
    StatusName s;
    uint32_t tid = 0;
    int32_t status = 0;
    if (sscanf(rest, "%u-cancel-%d", &tid, &status) == 2)
        s.kind = StatusKind::Cancel;
    else if (sscanf(rest, "%u-%d", &tid, &status) == 2)
        s.kind = StatusKind::Final;
    else if (sscanf(rest, "%*[^-]-%u-%d", &tid, &status) == 2)
        s.kind = StatusKind::Progress;
    if (s.kind != StatusKind::Unknown) {
        s.tid = tid;
        s.status = status;
    }
    return s;
}

// Whether a status under req's prefix is req's answer: it carries req's
// transaction id, and a cancel status answers a cancellation only.  A
// name under the prefix that is no status carries no id: it is req's.
bool answers(const RequestSnapshot& req, const StatusName& s) {
    if (s.kind == StatusKind::Unknown) return true;
    if (s.kind == StatusKind::Cancel && req.requestType != -1) return false;
    return s.tid == req.transactionID;
}

// The pending request that a status name answers: the one of its prefix
// and transaction id.  When both pending requests have the name and the
// id, the one recorded first takes it (the app answers in the order it
// was asked).  *status is the name's status as read under the prefix that
// matched (the request's own first).
Owner owner_of(const Scan& scan, const char* name, StatusName* status) {
    const RequestSnapshot* other = scan.options.other;
    const char* own_rest = after_prefix(name, scan.prefix);
    const char* other_rest = other != nullptr ? after_prefix(name, scan.otherPrefix) : nullptr;
    StatusName own_status, other_status;
    if (own_rest != nullptr) own_status = parse_status(own_rest);
    if (other_rest != nullptr) other_status = parse_status(other_rest);
    bool own = own_rest != nullptr && answers(scan.req, own_status);
    bool others = other_rest != nullptr && answers(*other, other_status);
    if (own && others) {
        own = scan.req.serial < other->serial;
        others = !own;
    }
    *status = own_rest != nullptr && !others ? own_status : other_status;
    if (own) return Owner::Current;
    return others ? Owner::Other : Owner::Nobody;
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
    UniqueFd fd(open_regular_file_at(scan.dirfd, name, &size));
    if (!fd.valid()) {
        ZLOGD("%s(): failed to open status file to read repsonse %s\n", kScanFn, strerror(errno));
        return;
    }
    if (size > 0) {
        char text[kResponseMax + 1] = {};
        size_t wanted =
            size < static_cast<int64_t>(kResponseMax) ? static_cast<size_t>(size) : kResponseMax;
        ssize_t got = read(fd.get(), text, wanted);
        if (got < static_cast<ssize_t>(wanted)) {
            ZLOGD("%s(): failed to read repsonse from status file %s\n", kScanFn,
                  got < 0 ? strerror(errno) : "short read");
            if (got < 0) text[0] = '\0';
        }
        ZLOGD("httpRes: %s", text);
        replace_http_response(scan.ctx->resultPtr, text);
    }
}

// Removes a handled file; one that cannot be removed is remembered, so that
// it is handled (and reported) once only.  False when it stays.
bool remove_file(Scan& scan, const char* name, const char* path, const char* error_line) {
    if (unlinkat(scan.dirfd, name, 0) == 0) return true;
    ZLOGE(error_line, kScanFn, path, errno);
    struct stat st;
    if (scan.options.files != nullptr && fstatat(scan.dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        scan.options.files->note_unremovable(name, st);
    return false;
}

void remove_handled_file(Scan& scan, const char* name, const char* path) {
    snprintf(scan.lastHandled, sizeof scan.lastHandled, "%s", name);
    struct stat st;
    // The stat only feeds the verbose line.
    if (zub_log_taken(ZUB_LOG_VERBOSE) && fstatat(scan.dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        ZLOGV("%s(): %s 2remove %ld, %lu, %lu, %lu", kScanFn, path, static_cast<long>(st.st_size),
              static_cast<unsigned long>(st.st_atime), static_cast<unsigned long>(st.st_mtime),
              static_cast<unsigned long>(st.st_ctime));
    remove_file(scan, name, path, "%s(): failed 2 remove status file %s errno:%d");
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
        scan.cancelTaken = false;
    }
}

void take_progress_status(Scan& scan, uint32_t tid, int32_t status) {
    scan.ctx->resultPtr->transactionID = tid;
    ZLOGV("%s(): inprogress status %d got for tid: %u", kScanFn, status, tid);
    if (scan.ctx->lastStatus <= 199) scan.ctx->lastStatus = status;
}

void take_cancel_status(Scan& scan, const char* name, const char* path, uint32_t tid,
                        int32_t status) {
    ZLOGV("%s() found cancel status code %d", kScanFn, status);
    scan.ctx->resultPtr->transactionID = tid;
    scan.ctx->lastStatus = status;
    scan.cancelTaken = true;
    remove_file(scan, name, path, "%s(): fai1ed to remove status file %s errno:%d");
}

// A file that answers no request known to the scan is removed, unreported;
// unless the requests changed meanwhile (it may answer a new one): then the
// walk ends and the dropbox is scanned again.  False ends the walk.
bool remove_unowned(Scan& scan, const char* name, const char* path) {
    if (!slots_unchanged(scan.req, scan.options.other)) {
        scan.rescan = true;
        return false;
    }
    ZLOGV("%s(): %s answers no pending request", kScanFn, path);
    remove_file(scan, name, path, "%s(): failed 2 remove status file %s errno:%d");
    return true;
}

// The app writes its files in place: a file it created after the last read
// of events may be listed before its creation was read, and still be empty
// or half-written.  The events that arrived meanwhile are taken first.
// Only a regular file is written and closed: a link or a directory made
// under the name is never being written, or its request would wait for good.
bool being_written(const Scan& scan, const char* name) {
    DropboxFiles* files = scan.options.files;
    if (files == nullptr) return false;
    if (scan.options.takeArrivedEvents) scan.options.takeArrivedEvents();
    if (!files->being_written(name)) return false;
    struct stat st;
    if (fstatat(scan.dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        return true;
    files->note_closed(name);
    return false;
}

bool skipped(const Scan& scan, const DirEntry& entry) {
    const char* name = entry.name;
    if (entry.type != DT_REG || is_request_file(name)) return true;
    DropboxFiles* files = scan.options.files;
    if (files == nullptr || strchr(name, '-') == nullptr) return false;
    // A status file is read only once the app has closed it.
    if (being_written(scan, name)) return true;
    if (files->settled(name)) return true;
    if (!files->has_unremovable(name)) return false;
    struct stat st;
    return fstatat(scan.dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && files->unremovable(name, st);
}

// A status of no pending request is removed unreported; the log tells an
// answer of a request that ended (written again, or late) from the others.
bool remove_unanswered(Scan& scan, const char* name, const char* path, const StatusName& s) {
    const RequestSnapshot* other = scan.options.other;
    const RequestSnapshot* named = after_prefix(name, scan.prefix) != nullptr ? &scan.req
                                   : other != nullptr && after_prefix(name, scan.otherPrefix)
                                       ? other
                                       : nullptr;
    const char* prefix = named == &scan.req ? scan.prefix : scan.otherPrefix;
    if (named == nullptr || s.kind == StatusKind::Unknown ||
        !answers_ended_request(prefix, s.tid, named->transactionID))
        return remove_unowned(scan, name, path);
    if (!slots_unchanged(scan.req, other)) {
        scan.rescan = true;
        return false;
    }
    ZLOGV("%s(): %s answers a request that ended", kScanFn, path);
    remove_file(scan, name, path, "%s(): failed 2 remove status file %s errno:%d");
    return true;
}

// Handles a name that holds a '-'; false ends the walk.
bool handle_status_name(Scan& scan, const char* name, const char* path) {
    StatusName s;
    Owner owner = owner_of(scan, name, &s);
    if (owner == Owner::Other) return true;
    if (owner == Owner::Nobody) return remove_unanswered(scan, name, path, s);
    switch (s.kind) {
        case StatusKind::Cancel:
            take_cancel_status(scan, name, path, s.tid, s.status);
            return false;  // the remaining entries wait for the next cycle
        case StatusKind::Final:
            take_final_status(scan, name, s.tid, s.status);
            break;
        case StatusKind::Progress:
            take_progress_status(scan, s.tid, s.status);
            break;
        case StatusKind::Unknown:
            break;
    }
    remove_handled_file(scan, name, path);
    return true;
}

// Handles one directory entry; false ends the walk.
bool handle_entry(Scan& scan, const DirEntry& entry) {
    const char* name = entry.name;
    char path[kNameSize];
    if (skipped(scan, entry) || !join_path(path, scan.dropbox, name)) return true;
    ZLOGV("%s() %s want to check status file %s", kScanFn, name, scan.prefix);
    if (strchr(name, '-') != nullptr) return handle_status_name(scan, name, path);
    if (strncmp(name, scan.expected, strlen(scan.expected)) == 0) scan.found = true;
    return true;
}

ScanDecision decide_success(Scan& scan, ScanFindings* out) {
    // A confirmed cancellation is not taken for a download, even when a
    // downloaded file is there: the app cancelled what it had.
    if (scan.cancelTaken) return ScanDecision::CancelConfirmed;
    // A downloaded file still being written is delivered once it is closed:
    // the success stays held until then.
    if (being_written(scan, scan.expected)) return ScanDecision::NothingToReport;
    snprintf(out->fileName, sizeof out->fileName, "%s", scan.expected);
    out->files = scan.options.files;
    struct stat st;
    bool listed = scan.found || fstatat(scan.dirfd, scan.expected, &st, AT_SYMLINK_NOFOLLOW) == 0;
    // A downloaded file that could not be removed was delivered: while it
    // stays as it was, a status written again finds no new download.
    if (listed && scan.options.files != nullptr &&
        scan.options.files->has_unremovable(scan.expected) &&
        fstatat(scan.dirfd, scan.expected, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        scan.options.files->unremovable(scan.expected, st))
        listed = false;
    bool there = join_path(out->filePath, scan.dropbox, scan.expected) && listed;
    if (there) {
        ZLOGV("successfully downloaded the file");
        return ScanDecision::DownloadFound;
    }
    if (scan.req.requestType == -1) return ScanDecision::CancelConfirmed;
    // The app may have written the status file again meanwhile.
    char path[kNameSize];
    if (scan.lastHandled[0] != '\0' && unlinkat(scan.dirfd, scan.lastHandled, 0) != 0 &&
        join_path(path, scan.dropbox, scan.lastHandled))
        ZLOGD("%s(): failed to3 remove DUPLICATED status file %s errno:%d", kScanFn, path, errno);
    ZLOGD("MAYBE potential issue, success status file detected, but no downloaded file");
    scan.ctx->lastStatus = 0;
    return ScanDecision::SuccessWithoutFile;
}

void prepare_scan(Scan& scan, const char* keyName) {
    snprintf(scan.expected, sizeof scan.expected, "%s", keyName);
    if (scan.options.prefix != nullptr)
        snprintf(scan.prefix, sizeof scan.prefix, "%s", scan.options.prefix);
    else
        answer_prefix(scan.req, scan.prefix);
    scan.otherPrefix[0] = '\0';
    const RequestSnapshot* other = scan.options.other;
    if (other != nullptr && scan.options.otherPrefix != nullptr)
        snprintf(scan.otherPrefix, sizeof scan.otherPrefix, "%s", scan.options.otherPrefix);
    else if (other != nullptr)
        answer_prefix(*other, scan.otherPrefix);
}

}  // namespace

int check_outcome_number(ScanDecision decision) {
    switch (decision) {
        case ScanDecision::FilesHandled:
            return 1;
        case ScanDecision::NoUsableRequest:
            return 2;
        case ScanDecision::DropboxUnreadable:
            return 9;
        default:
            return 0;
    }
}

int DropboxFiles::find(const Entry* table, const char* name) {
    for (size_t i = 0; i < kEntries; i++)
        if (table[i].name[0] != '\0' && strcmp(table[i].name, name) == 0)
            return static_cast<int>(i);
    return -1;
}

void DropboxFiles::add(Entry* table, size_t* next, const char* name, const struct stat* st) {
    int at = find(table, name);
    Entry& entry = table[at >= 0 ? static_cast<size_t>(at) : *next];
    if (at < 0) *next = (*next + 1) % kEntries;
    snprintf(entry.name, sizeof entry.name, "%s", name);
    entry.dev = st != nullptr ? st->st_dev : 0;
    entry.ino = st != nullptr ? st->st_ino : 0;
    entry.mtime = st != nullptr ? st->st_mtim : timespec{0, 0};
}

void DropboxFiles::note_writing(const char* name) {
    add(writing_, &nextWriting_, name, nullptr);
}

void DropboxFiles::note_closed(const char* name) {
    int at = find(writing_, name);
    if (at >= 0) writing_[at].name[0] = '\0';
}

void DropboxFiles::forget_writing() {
    for (Entry& entry : writing_) entry.name[0] = '\0';
    quiet_ = false;
}

void DropboxFiles::note_fresh(const char* name) {
    char* free_slot = nullptr;
    for (char* slot : fresh_) {
        if (strcmp(slot, name) == 0) return;
        if (slot[0] == '\0' && free_slot == nullptr) free_slot = slot;
    }
    if (free_slot != nullptr &&
        static_cast<size_t>(snprintf(free_slot, kNameSize, "%s", name)) < kNameSize)
        return;
    // More fresh files than the table holds: the next walk handles all.
    if (free_slot != nullptr) free_slot[0] = '\0';
    quiet_ = false;
}

void DropboxFiles::begin_walk(uint64_t current, uint64_t other) {
    walkFor_[0] = current;
    walkFor_[1] = other;
    if (quiet_ && (quietFor_[0] != current || quietFor_[1] != other)) quiet_ = false;
    // A whole walk handles every file: what was fresh is then handled.
    if (!quiet_)
        for (char* slot : fresh_) slot[0] = '\0';
    metUnremovable_ = false;
}

void DropboxFiles::end_walk(bool whole) {
    if (!whole || !metUnremovable_) return;
    quiet_ = true;
    quietFor_[0] = walkFor_[0];
    quietFor_[1] = walkFor_[1];
}

bool DropboxFiles::settled(const char* name) {
    for (char* slot : fresh_) {
        if (strcmp(slot, name) == 0) {
            slot[0] = '\0';
            return false;
        }
    }
    return quiet_;
}

bool DropboxFiles::being_written(const char* name) const {
    return find(writing_, name) >= 0;
}

void DropboxFiles::note_unremovable(const char* name, const struct stat& st) {
    metUnremovable_ = true;
    add(unremovable_, &nextUnremovable_, name, &st);
}

bool DropboxFiles::has_unremovable(const char* name) const {
    return find(unremovable_, name) >= 0;
}

// The same file, not written again since it could not be removed.
bool DropboxFiles::unremovable(const char* name, const struct stat& st) const {
    int at = find(unremovable_, name);
    if (at < 0) return false;
    const Entry& entry = unremovable_[at];
    return entry.dev == st.st_dev && entry.ino == st.st_ino &&
           entry.mtime.tv_sec == st.st_mtim.tv_sec && entry.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

void snapshot_key_name(const RequestSnapshot& req, char (&out)[kNameSize]) {
    out[0] = '\0';
    if (!req.hasVersion || !req.hasKey) return;
    char digest[kKeyDigestSize] = {};
    snprintf(out, sizeof out, "%s", request_key_name(req.clientVersion, req.key, digest));
}

ScanDecision agent_check_download_result(HalAgentCtx* ctx, const RequestSnapshot& req,
                                         const char* dropbox, const char* keyName,
                                         ScanFindings* out, const ScanOptions& options) {
    if (!req.hasVersion || !req.hasKey) return ScanDecision::NoUsableRequest;
    UniqueFd own(options.dirfd < 0 ? open_dropbox_dir(dropbox) : -1);
    int dirfd = options.dirfd >= 0 ? options.dirfd : own.get();
    if (dirfd < 0) return ScanDecision::DropboxUnreadable;
    Scan scan{ctx, req, options, dropbox, dirfd, {}, {}, {}, false, false, false, false, {}};
    prepare_scan(scan, keyName);
    DirEntries listing(dirfd);
    DirEntry entry;
    DropboxFiles* files = options.files;
    if (files != nullptr) files->begin_walk(req.serial, options.other ? options.other->serial : 0);
    bool whole = true;
    while (whole && listing.next(&entry)) whole = handle_entry(scan, entry);
    if (files != nullptr) files->end_walk(whole && !listing.failed());
    if (scan.rescan) return ScanDecision::Rescan;
    if (ctx->lastStatus == 200) return decide_success(scan, out);
    return scan.handled ? ScanDecision::FilesHandled : ScanDecision::NothingToReport;
}

FileAgent_ResultCode map_app_status(int32_t status) {
    return app_status_result(status, AppStatusOf::DropboxApp);
}

}  // namespace zub::dropbox
