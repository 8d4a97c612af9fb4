// Writing request files and emptying a client dropbox.
#define LOG_TAG "zub_file_agent"

#include "dropbox/request_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dropbox/dropbox_paths.h"
#include "platform/device_path.h"
#include "platform/log.h"

namespace {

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

FileAgent_ResultCode write_staging_file(const RequestFile& file, const char* staging,
                                        const FileAgent_DownloadParams& req, const char* fn) {
    FILE* out = zub_fopen(staging, "wb");
    if (out == nullptr) {
        ZLOGD("%s: failed to open %s. id:%d err:%s\n", fn, staging, req.clientId, strerror(errno));
        return FA_FILE_WRITE_ERROR;
    }
    size_t size = file.textLength + 1;
    bool written = fwrite(file.text, 1, size, out) == size;
    // A failed flush leaves a cut file behind: it counts as a failed write.
    written = fclose(out) == 0 && written;
    if (!written) {
        ZLOGD("%s: failed to write %s id:%d\n", fn, staging, req.clientId);
        return FA_FILE_WRITE_ERROR;
    }
    return FA_OK;
}

}  // namespace

FileAgent_ResultCode prepare_request_file(RequestKind kind, const FileAgent_DownloadParams& req,
                                          const char* fn, RequestFile* out) {
    char dropbox[kNameSize];
    char path[kNameSize];
    int text_length = format_request_text(kind, req, out->text, sizeof out->text);
    bool ok = fits(format_request_name(kind, req, out->name, sizeof out->name), sizeof out->name) &&
              fits(text_length, sizeof out->text) && join_path(path, kStagingDir, out->name) &&
              format_dropbox_path(dropbox, req.clientId) && join_path(path, dropbox, out->name);
    if (!ok) {
        ZLOGD("%s(): invalid parameter:request name or text too long, id:%d", fn, req.clientId);
        return FA_BAD_REQUEST;
    }
    out->textLength = static_cast<size_t>(text_length);
    return FA_OK;
}

FileAgent_ResultCode stage_request_file(RequestKind kind, const FileAgent_DownloadParams& req,
                                        const char* fn, StagedRequest* out) {
    FileAgent_ResultCode code = prepare_request_file(kind, req, fn, &out->file);
    if (code != FA_OK) return code;
    join_path(out->staging, kStagingDir, out->file.name);
    format_dropbox_path(out->dropbox, req.clientId);
    join_path(out->finalPath, out->dropbox, out->file.name);

    code = write_staging_file(out->file, out->staging, req, fn);
    if (code != FA_OK) return code;
    if (kind == RequestKind::Cancel)
        ZLOGV("end storing file %s-request:%s", out->staging, out->file.text);

    struct stat st;
    if (zub_stat(out->dropbox, &st) == -1) {
        ZLOGD("%s: download dropbox %s for %d doesn't exist\n", fn, out->dropbox, req.clientId);
        return FA_DOWNLOAD_DISABLED;
    }
    return FA_OK;
}

FileAgent_ResultCode move_request_file(const StagedRequest& staged, int32_t clientId,
                                       const char* fn, bool immediate) {
    if (immediate) agent_cleanup_dropbox(staged.dropbox, 1);
    if (zub_rename(staged.staging, staged.finalPath) != 0) {
        ZLOGD("%s: failed to move %s to %s id:%d err:%s\n", fn, staged.staging, staged.finalPath,
              clientId, strerror(errno));
        return FA_FILE_WRITE_ERROR;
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

extern "C" {

void agent_cleanup_dropbox(const char* path, int32_t removeAll) {
    if (path == nullptr) return;
    DIR* dir = zub_opendir(path);
    if (dir == nullptr) return;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_type != DT_REG) continue;
        ZLOGV("%s:sub dropbox has file: %s\n", "agent_cleanup_dropbox", entry->d_name);
        if (removeAll != 1 && kept_by_partial_cleanup(entry->d_name)) continue;
        char file[kNameSize];
        if (!join_path(file, path, entry->d_name)) continue;
        zub_remove(file);
        ZLOGV("remove file from sub dropbox: %s\n", file);
    }
    closedir(dir);
}

}  // extern "C"
