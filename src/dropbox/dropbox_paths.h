// The dropbox tree under "/data/misc/zub": its paths, bounded to the fixed
// buffers they live in, and the opening of files the app leaves there.
#pragma once

#include <cstdint>

#include "core/request_text.h"
#include "util/unique_fd.h"

namespace zub::dropbox {

// Request files are written here first and then renamed into a dropbox.
constexpr char kStagingDir[] = "/data/misc/zub/file_agent";

// "/data/misc/zub/down/<clientId>"; false when it would not fit.
bool format_dropbox_path(char (&out)[kNameSize], int32_t clientId);

// "<dir>/<name>"; false when it would not fit, so that a cut path is never
// opened, removed or renamed to.
bool join_path(char (&out)[kNameSize], const char* dir, const char* name);

// Opens a directory of the dropbox tree so that the files in it are reached
// through the descriptor alone; -1 (errno set) when it is missing, is not a
// directory, or it or any directory on the way to it below the root is a
// symbolic link: no link is ever followed.
int open_dropbox_dir(const char* device_path);

// Opens name in the directory dirfd for reading, only when name is a single
// path component (no '/', not "." or "..") that is a regular file; no
// symbolic link is followed.  Returns the descriptor and its size, or -1
// with errno set.
int open_regular_file_at(int dirfd, const char* name, int64_t* size);

// Opens name in the directory dir for reading, only when name is a single
// path component (no '/', not "." or "..") that is a regular file; no
// symbolic link is followed, neither for dir nor for name.
int open_regular_file(const char* dir, const char* name, int64_t* size);

}  // namespace zub::dropbox
