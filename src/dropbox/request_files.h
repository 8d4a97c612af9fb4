// Request files: how a request is written into the staging directory and
// moved into the client dropbox, and how a dropbox is emptied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/request_text.h"
#include "dropbox/dropbox_paths.h"
#include "zub_file_agent.h"

namespace zub::dropbox {

// The file that carries one request: its name and its text (the file holds
// the text and one zero byte).
struct RequestFile {
    char name[kNameSize];
    char text[kRequestTextSize];
    size_t textLength;
};

// Formats the name and text of a request.  FA_BAD_REQUEST, logged under fn,
// when the name, the staging or dropbox path built from it, or the text
// would not fit its buffer (a cut name could replace another file), when the
// app's answers could not be named within 255 characters, or when a
// "1.1" key or a version holds what a file name cannot carry.
FileAgent_ResultCode prepare_request_file(RequestKind kind, const FileAgent_DownloadParams& req,
                                          const char* fn, RequestFile* out);

// A request file written into the staging directory under a name of its
// own (the request name and a suffix unique to this drop, so that two drops
// never share a staging file), not yet moved.  The staged file is removed
// when the record ends unless it was moved into the dropbox.
struct StagedRequest {
    StagedRequest() = default;
    ~StagedRequest();
    StagedRequest(const StagedRequest&) = delete;
    StagedRequest& operator=(const StagedRequest&) = delete;

    RequestFile file;
    char stagingName[kNameSize] = {};
    char staging[kNameSize] = {};
    char dropbox[kNameSize] = {};
    char finalPath[kNameSize] = {};
    UniqueFd stagingDir;
    bool staged = false;  // the file exists in the staging directory
};

// Formats the request and writes its file into the staging directory
// (created there, never opened over an existing entry, and checked to be a
// regular file with one link), then checks that the client dropbox exists.
// Returns FA_OK, FA_BAD_REQUEST, FA_FILE_WRITE_ERROR (also when a directory
// on the way to the staging directory is a symbolic link) or
// FA_DOWNLOAD_DISABLED (also for a dropbox reached through a link).
FileAgent_ResultCode stage_request_file(RequestKind kind, const FileAgent_DownloadParams& req,
                                        const char* fn, StagedRequest* out);

// What a drop does under the hold of gAgentCtxMutex in which its file is
// renamed into the dropbox, so that the request enters its slot in the
// same hold as its file enters the dropbox and nothing is changed for a
// drop that fails: admit refuses the drop before anything is touched (its
// code is returned); commit records the request once its file is in place,
// and a code other than FA_OK from it takes the file back out.
struct DropHooks {
    std::function<FileAgent_ResultCode()> admit;
    std::function<FileAgent_ResultCode()> commit;
};

// Renames a staged file into the client dropbox, all under one hold of
// gAgentCtxMutex:
// - hooks->admit is asked first (see DropHooks).
// - While the request of the other slot has its request file of the same
//   name in the dropbox (an immediate and a periodic request of one key),
//   FA_REQUEST_DENIED: the app has not taken that file yet.
// - An immediate download empties the dropbox first but for the files of
//   the request recorded in the periodic slot, as that slot is now: a
//   request recorded before the clean-up keeps its file and one recorded
//   after it is dropped after it.
// - hooks->commit is called once the file is in place.
// FA_OK, FA_FILE_WRITE_ERROR, FA_DOWNLOAD_DISABLED, FA_REQUEST_DENIED or a
// code of the hooks; a staged file that was not moved is removed with the
// record.
FileAgent_ResultCode move_request_file(StagedRequest& staged, int32_t clientId, const char* fn,
                                       bool immediate, const DropHooks* hooks = nullptr);

// Writes the request file into the staging directory and renames it into
// the client dropbox as move_request_file does.  Returns FA_OK,
// FA_BAD_REQUEST (see above), FA_FILE_WRITE_ERROR, FA_DOWNLOAD_DISABLED or
// FA_REQUEST_DENIED; logs under fn.  Takes gAgentCtxMutex for the rename.
FileAgent_ResultCode drop_request_file(RequestKind kind, const FileAgent_DownloadParams& req,
                                       const char* fn, bool immediate);

}  // namespace zub::dropbox
