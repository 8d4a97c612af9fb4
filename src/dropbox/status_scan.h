// The monitor's scan of a client dropbox: the app's status files become a
// status number and one decision, handled files are removed.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/request_text.h"
#include "dropbox/dropbox_context.h"
#include "zub_file_agent.h"

namespace zub::dropbox {

enum class ScanDecision {
    DownloadFound,       // status 200 and the downloaded file is there
    CancelConfirmed,     // status 200 for a pending cancellation
    SuccessWithoutFile,  // status 200 but no downloaded file (yet)
    NothingToReport,     // wait for the next event
    FilesHandled,        // answers were handled: report the code mapped from lastStatus
    NoUsableRequest,     // the request lacks version or key: report as above
    DropboxUnreadable,   // the dropbox cannot be listed: report as above
    Rescan,              // the pending requests changed under the scan: scan again
};

// The number under which the log shows a decision that is reported with the
// code mapped from lastStatus (1, 2, 9); 0 for the other decisions.
int check_outcome_number(ScanDecision decision);

class DropboxFiles;

struct ScanFindings {
    char fileName[kNameSize];  // with DownloadFound: the downloaded file in the dropbox
    char filePath[kNameSize];  // and its device path
    // The scan's knowledge of the dropbox's files (null: none), where the
    // delivery notes a downloaded file it cannot remove.
    DropboxFiles* files;
};

// What the monitor knows of the files of its dropbox from one scan to the
// next: which are still being written (created, not yet closed), and which
// could not be removed (so that each is handled once).  Fixed tables: when
// one is full its oldest entry gives way.
//
// More files that cannot be removed than the table holds are told apart by
// the events instead: once a whole walk of the dropbox for the same pending
// requests met files it could not remove, a later walk handles only the
// files that came or changed since (fresh), for as long as no event was
// lost.  Memory stays bounded whatever the count of such files.
class DropboxFiles {
public:
    void note_writing(const char* name);
    void note_closed(const char* name);
    // After lost events or a dropbox watched anew: no file is taken for one
    // being written, and the next walk handles every file.
    void forget_writing();
    bool being_written(const char* name) const;
    void note_unremovable(const char* name, const struct stat& st);
    // Whether a file of this name could not be removed before: only then
    // is unremovable worth a stat of the file.
    bool has_unremovable(const char* name) const;
    bool unremovable(const char* name, const struct stat& st) const;

    // A file came (created or moved in) or was written and closed.
    void note_fresh(const char* name);
    // A walk for the requests of these serials (0: none) begins, or ends;
    // whole: every entry was listed and handled.
    void begin_walk(uint64_t current, uint64_t other);
    void end_walk(bool whole);
    // Whether name was handled by an earlier walk and has not changed since
    // (only known once files could not be removed); a name that is not
    // counts as handled by this walk from now on.
    bool settled(const char* name);

private:
    static constexpr size_t kEntries = 32;
    struct Entry {
        char name[kNameSize];
        dev_t dev;
        ino_t ino;
        struct timespec mtime;
    };
    static int find(const Entry* table, const char* name);
    static void add(Entry* table, size_t* next, const char* name, const struct stat* st);

    Entry writing_[kEntries] = {};
    size_t nextWriting_ = 0;
    Entry unremovable_[kEntries] = {};
    size_t nextUnremovable_ = 0;
    char fresh_[kEntries][kNameSize] = {};
    bool quiet_ = false;  // later walks handle fresh files only
    uint64_t quietFor_[2] = {0, 0};
    uint64_t walkFor_[2] = {0, 0};
    bool metUnremovable_ = false;  // in the walk under way
};

// What a scan knows beside its current request.
struct ScanOptions {
    const RequestSnapshot* other = nullptr;  // the other pending request (its serial set)
    DropboxFiles* files = nullptr;           // null: every file is whole and removable
    // Notes in files the file events that arrived since they were last
    // read; called before a file is taken as whole.  May be empty.
    std::function<void()> takeArrivedEvents;
    // The answer prefixes of req and other when the caller made them
    // already (once per request); null: the scan makes them.
    const char* prefix = nullptr;
    const char* otherPrefix = nullptr;
    // The dropbox, opened by the caller for this scan alone (it is listed
    // from the descriptor's offset); -1: the scan opens it itself.
    int dirfd = -1;
};

// Key name of a request snapshot ("" when it lacks version or key).
void snapshot_key_name(const RequestSnapshot& req, char (&out)[kNameSize]);

// Scans the client dropbox for the answers to req: status files whose name
// begins with req's "<clientId>-<version>-<key name>-" and carries req's
// transaction id (a cancel status: only for a cancellation); a name under
// that prefix that is no status counts as req's.  Where the other pending
// request has the same name and id, the one recorded first (the lower
// serial) takes the answer.  Answers to the other pending request are left
// for it; files that answer no pending request are removed without being
// reported.  The downloaded file is looked
// for under keyName.  Runs on the monitor with ctx->requestMutex held;
// updates ctx->lastStatus and the transactionID and httpRes of
// ctx->resultPtr (which must be set).
ScanDecision agent_check_download_result(HalAgentCtx* ctx, const RequestSnapshot& req,
                                         const char* dropbox, const char* keyName,
                                         ScanFindings* out, const ScanOptions& options = {});

// Result code for a status number of the dropbox app that is not 200 (700
// is never reported): app_status_result of the dropbox app.
FileAgent_ResultCode map_app_status(int32_t status);

}  // namespace zub::dropbox
