// Writing request files and emptying a client dropbox.
#define LOG_TAG "zub_file_agent"

#include "dropbox/request_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/agent_lock.h"
#include "core/common.h"
#include "dropbox/dir_entries.h"
#include "dropbox/dropbox_context.h"
#include "dropbox/dropbox_paths.h"
#include "dropbox/dropbox_state.h"
#include "dropbox/dropbox_watch.h"
#include "platform/device_path.h"
#include "platform/log.h"
#include "util/unique_fd.h"

namespace zub::dropbox {

namespace {

// The longest tail the app puts after "<clientId>-<version>-<key name>":
// a cancel status with the largest transaction id and the lowest status.
constexpr char kLongestAnswerTail[] = "-4294967295-cancel--2147483648";

bool fits(int length, size_t size) {
    return length >= 0 && static_cast<size_t>(length) < size;
}

// A file is kept by a partial clean-up when its name has a tail such as
// ".req" or ".cancel" after a dot that follows a dot after the second '-'.
bool kept_by_partial_cleanup(const char* name) {
    char tail[237] = {};
    if (sscanf(name, "%*[^-]-%*[^-]-%*[^.].%*[^.]%236s", tail) != 1 || tail[0] == '\0')
        return false;
    return strncmp(tail, ".req", 4) == 0 || strncmp(tail, ".cancel", 7) == 0;
}

// The files of another pending request, which the clean-up before an
// immediate download leaves alone: names that begin with prefix followed by
// '-' or '.', and the downloaded file keyName.  An empty prefix keeps none.
struct KeptFiles {
    char prefix[kNameSize];
    char keyName[kNameSize];
};

// The files of the request in ctx's periodic slot (none without a context);
// gAgentCtxMutex held.
KeptFiles files_of_periodic_request(const HalAgentCtx* ctx) {
    KeptFiles keep = {};
    const FileAgent_DownloadParams* other =
        ctx != nullptr ? request_in_slot(ctx, RequestSlot::Periodic) : nullptr;
    if (other == nullptr || other->clientVersion == nullptr || other->key == nullptr) return keep;
    request_answer_prefix(*other, keep.prefix);
    char digest[kKeyDigestSize] = {};
    snprintf(keep.keyName, sizeof keep.keyName, "%s",
             request_key_name(other->clientVersion, other->key, digest));
    return keep;
}

bool kept_for_other_request(const char* name, const KeptFiles* keep) {
    if (keep == nullptr || keep->prefix[0] == '\0') return false;
    size_t length = strlen(keep->prefix);
    if (strncmp(name, keep->prefix, length) == 0 && (name[length] == '-' || name[length] == '.'))
        return true;
    return strcmp(name, keep->keyName) == 0;
}

// Removes the regular files of the open directory dirfd, but for those kept.
void cleanup_dropbox_at(int dirfd, const char* path, int32_t removeAll, const KeptFiles* keep) {
    DirEntries listing(dirfd);
    DirEntry entry;
    while (listing.next(&entry)) {
        if (entry.type != DT_REG) continue;
        ZLOGV("%s:sub dropbox has file: %s\n", "agent_cleanup_dropbox", entry.name);
        if (removeAll != 1 && kept_by_partial_cleanup(entry.name)) continue;
        if (kept_for_other_request(entry.name, keep)) continue;
        char file[kNameSize];
        if (!join_path(file, path, entry.name)) continue;
        unlinkat(dirfd, entry.name, 0);
        ZLOGV("remove file from sub dropbox: %s\n", file);
    }
}

// Refuses a request whose names a file name cannot carry: a '/' in the
// version or in a "1.1" key (the key is then the key name itself), a '-' in
// a "1.1" key, which would shift the fields of the app's status names.
FileAgent_ResultCode check_name_fields(const FileAgent_DownloadParams& req, const char* fn) {
    const char* version = req.clientVersion != nullptr ? req.clientVersion : "";
    const char* key = req.key != nullptr ? req.key : "";
    bool legacy = is_legacy_version(version);
    const char* bad = strchr(version, '/') != nullptr                    ? "clientVersion"
                      : legacy && (strchr(key, '/') || strchr(key, '-')) ? "key"
                                                                         : nullptr;
    if (bad == nullptr) return FA_OK;
    ZLOGD("%s(): invalid parameter:%s cannot be part of a file name", fn, bad);
    return FA_BAD_REQUEST;
}

// The app's longest status name and the downloaded file must fit the
// 255-character names and paths, or the answer could never be read.
bool answers_fit(const FileAgent_DownloadParams& req, const char* dropbox) {
    char digest[kKeyDigestSize] = {};
    const char* key_name = request_key_name(req.clientVersion, req.key, digest);
    char name[kNameSize];
    char path[kNameSize];
    int length = format_key_stem(req.clientId, req.clientVersion, key_name, kLongestAnswerTail,
                                 name, sizeof name);
    return fits(length, sizeof name) && join_path(path, dropbox, name) &&
           join_path(path, dropbox, key_name);
}

// Each drop stages its file under a name of its own (gStagingCount): two
// drops of one request name, from two threads or two processes, never share
// a staging file.
// Names met taken (left by a process that ended, or planted) are passed
// over; this many in a row fail the drop.
constexpr int kStagingAttempts = 16;

bool format_staging_name(StagedRequest* s) {
    uint32_t count = gDropboxState.gStagingCount.fetch_add(1, std::memory_order_relaxed) + 1;
    int length = snprintf(s->stagingName, sizeof s->stagingName, "%s.%x.%x", s->file.name,
                          static_cast<unsigned>(getpid()), count);
    return fits(length, sizeof s->stagingName) &&
           join_path(s->staging, kStagingDir, s->stagingName);
}

// Creates the staging file: never an entry that already has the name, be
// it a link, a FIFO or a file linked from elsewhere.  The descriptor, or -1
// with errno set.
int create_staging_file(StagedRequest* s) {
    s->stagingDir.reset(open_dropbox_dir(kStagingDir));
    int dir_error = errno;
    for (int attempt = 0; attempt < kStagingAttempts; attempt++) {
        if (!format_staging_name(s)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (!s->stagingDir.valid()) {
            errno = dir_error;
            return -1;
        }
        int fd = openat(s->stagingDir.get(), s->stagingName,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd >= 0) {
            s->staged = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// A regular file with no other name: nothing written into it reaches a
// file elsewhere.
bool is_lone_regular_file(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) return true;
    errno = S_ISREG(st.st_mode) ? EMLINK : EINVAL;
    return false;
}

FileAgent_ResultCode write_staging_file(StagedRequest* s, const FileAgent_DownloadParams& req,
                                        const char* fn) {
    UniqueFd fd(create_staging_file(s));
    if (fd.valid() && !is_lone_regular_file(fd.get())) {
        int err = errno;
        fd.reset();
        errno = err;
    }
    if (!fd.valid()) {
        ZLOGD("%s: failed to open %s. id:%d err:%s\n", fn, s->staging, req.clientId,
              strerror(errno));
        return FA_FILE_WRITE_ERROR;
    }
    size_t size = s->file.textLength + 1;
    bool written = write(fd.get(), s->file.text, size) == static_cast<ssize_t>(size);
    written = fd.close() == 0 && written;
    if (!written) {
        ZLOGD("%s: failed to write %s id:%d\n", fn, s->staging, req.clientId);
        return FA_FILE_WRITE_ERROR;
    }
    return FA_OK;
}

// The request in the slot other than own has its request file under name
// in the dropbox dirfd, not yet taken by the app.  gAgentCtxMutex held.
bool other_request_file_waiting(const HalAgentCtx* ctx, RequestSlot own, int dirfd,
                                const char* name) {
    if (ctx == nullptr) return false;
    RequestSlot other_slot =
        own == RequestSlot::Immediate ? RequestSlot::Periodic : RequestSlot::Immediate;
    const FileAgent_DownloadParams* other = request_in_slot(ctx, other_slot);
    if (other == nullptr || other->clientVersion == nullptr || other->key == nullptr) return false;
    RequestKind kind = other->requestType == -1 ? RequestKind::Cancel : RequestKind::Download;
    char other_name[kNameSize];
    if (!fits(format_request_name(kind, *other, other_name, sizeof other_name),
              sizeof other_name) ||
        strcmp(other_name, name) != 0)
        return false;
    struct stat st;
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

FileAgent_ResultCode report_missing_dropbox(const char* dropbox, int32_t clientId, const char* fn) {
    ZLOGD("%s: download dropbox %s for %d doesn't exist\n", fn, dropbox, clientId);
    return FA_DOWNLOAD_DISABLED;
}

}  // namespace

FileAgent_ResultCode prepare_request_file(RequestKind kind, const FileAgent_DownloadParams& req,
                                          const char* fn, RequestFile* out) {
    char dropbox[kNameSize];
    char path[kNameSize];
    FileAgent_ResultCode code = check_name_fields(req, fn);
    if (code != FA_OK) return code;
    int text_length = format_request_text(kind, req, out->text, sizeof out->text);
    bool ok = fits(format_request_name(kind, req, out->name, sizeof out->name), sizeof out->name) &&
              fits(text_length, sizeof out->text) && join_path(path, kStagingDir, out->name) &&
              format_dropbox_path(dropbox, req.clientId) && join_path(path, dropbox, out->name);
    if (!ok) {
        ZLOGD("%s(): invalid parameter:request name or text too long, id:%d", fn, req.clientId);
        return FA_BAD_REQUEST;
    }
    if (!answers_fit(req, dropbox)) {
        ZLOGD("%s(): invalid parameter:answer names too long, id:%d", fn, req.clientId);
        return FA_BAD_REQUEST;
    }
    out->textLength = static_cast<size_t>(text_length);
    return FA_OK;
}

StagedRequest::~StagedRequest() {
    if (staged && stagingDir.valid()) unlinkat(stagingDir.get(), stagingName, 0);
}

FileAgent_ResultCode stage_request_file(RequestKind kind, const FileAgent_DownloadParams& req,
                                        const char* fn, StagedRequest* out) {
    FileAgent_ResultCode code = prepare_request_file(kind, req, fn, &out->file);
    if (code != FA_OK) return code;
    format_dropbox_path(out->dropbox, req.clientId);
    join_path(out->finalPath, out->dropbox, out->file.name);

    code = write_staging_file(out, req, fn);
    if (code != FA_OK) return code;
    if (kind == RequestKind::Cancel)
        ZLOGV("end storing file %s-request:%s", out->staging, out->file.text);

    UniqueFd dropbox(open_dropbox_dir(out->dropbox));
    if (!dropbox.valid()) return report_missing_dropbox(out->dropbox, req.clientId, fn);
    return FA_OK;
}

namespace {

// A drop that fails leaves no watch of its own behind: while no monitor
// runs for the context, the instance the drop made would stay open with
// the context for as long as it lives.  gAgentCtxMutex held.
FileAgent_ResultCode drop_failed(FileAgent_ResultCode code) {
    const HalAgentCtx* ctx = gHalAgentCtxPtr;
    if (ctx != nullptr && ctx->monitorThread == 0) forget_unmonitored_watch(ctx);
    return code;
}

}  // namespace

FileAgent_ResultCode move_request_file(StagedRequest& staged, int32_t clientId, const char* fn,
                                       bool immediate, const DropHooks* hooks) {
    // What the app writes in answer is seen from its creation on.
    watch_dropbox_before_drop(clientId);
    UniqueFd dropbox(open_dropbox_dir(staged.dropbox));
    if (!dropbox.valid()) {
        FileAgent_ResultCode code = report_missing_dropbox(staged.dropbox, clientId, fn);
        AgentCtxLock lock;
        return drop_failed(code);
    }
    RequestSlot slot = immediate ? RequestSlot::Immediate : RequestSlot::Periodic;
    const char* name = staged.file.name;
    AgentCtxLock lock;
    if (hooks != nullptr && hooks->admit) {
        FileAgent_ResultCode code = hooks->admit();
        if (code != FA_OK) return drop_failed(code);
    }
    if (other_request_file_waiting(gHalAgentCtxPtr, slot, dropbox.get(), name)) {
        ZLOGV("%s: the other request's %s is still in the dropbox\n", fn, staged.finalPath);
        return drop_failed(FA_REQUEST_DENIED);
    }
    if (immediate) {
        KeptFiles keep = files_of_periodic_request(gHalAgentCtxPtr);
        cleanup_dropbox_at(dropbox.get(), staged.dropbox, 1, &keep);
    }
    if (!staged.stagingDir.valid() ||
        renameat(staged.stagingDir.get(), staged.stagingName, dropbox.get(), name) != 0) {
        ZLOGD("%s: failed to move %s to %s id:%d err:%s\n", fn, staged.staging, staged.finalPath,
              clientId, strerror(errno));
        return drop_failed(FA_FILE_WRITE_ERROR);
    }
    staged.staged = false;
    if (hooks != nullptr && hooks->commit) {
        FileAgent_ResultCode code = hooks->commit();
        if (code != FA_OK) {
            // Nobody would watch for its answers: the app must not serve it.
            unlinkat(dropbox.get(), name, 0);
            return drop_failed(code);
        }
    }
    ZLOGV("dropped %s into dropbox %s\n%s", staged.staging, staged.finalPath, staged.file.text);
    return FA_OK;
}

FileAgent_ResultCode drop_request_file(RequestKind kind, const FileAgent_DownloadParams& req,
                                       const char* fn, bool immediate) {
    StagedRequest staged;
    FileAgent_ResultCode code = stage_request_file(kind, req, fn, &staged);
    if (code != FA_OK) return code;
    return move_request_file(staged, req.clientId, fn, immediate);
}

}  // namespace zub::dropbox

// The exported entry points run on the internals above.
using namespace zub;
using namespace zub::dropbox;

extern "C" {

// Removes the regular files of the directory path, a device path opened
// without following a link: every one when removeAll is 1; with any other
// value the request and cancel files of a dotted key name
// ("<id>-<version>-<name>.<ext>.req" or ".cancel") stay.  A null path, or
// a directory that cannot be opened, is ignored.  Any thread.
void agent_cleanup_dropbox(const char* path, int32_t removeAll) {
    if (path == nullptr) return;
    UniqueFd dir(open_dropbox_dir(path));
    if (dir.valid()) cleanup_dropbox_at(dir.get(), path, removeAll, nullptr);
}

}  // extern "C"
