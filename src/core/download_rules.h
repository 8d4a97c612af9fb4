// The parameter rules that both variants apply to a download request.
#pragma once

#include <cstddef>

#include "zub_file_agent.h"

namespace zub {

enum class VersionSet {
    Socket,   // "1.1", "2.1", "2.2", "13.0"
    Dropbox,  // the same and "14.0"
};

// The lengths of a request's strings as check_request_strings measured them
// on its way (0 for a null field), so that a copy need not measure again.
struct RequestStringLengths {
    size_t clientVersion = 0;
    size_t key = 0;
    size_t context = 0;
    size_t throttleCategory = 0;
};

// Refuses (FA_BAD_REQUEST, logged under fn) a clientVersion, key, context
// or throttleCategory that holds a control character: a line feed would add
// a line to the request text that the app obeys.  Null fields pass.  With
// lengths set, stores the lengths of the strings when they all pass.
FileAgent_ResultCode check_request_strings(const FileAgent_DownloadParams& req, const char* fn,
                                           RequestStringLengths* lengths = nullptr);

// Checks every range and cross-field rule of a start request whose
// clientVersion, key and context are non-null, in the fixed order, logging
// the first broken rule under the operation's name fn, the strings last
// (check_request_strings, which stores lengths when set).  Returns FA_OK or
// FA_BAD_REQUEST.
FileAgent_ResultCode check_download_rules(const FileAgent_DownloadParams& req, const char* fn,
                                          VersionSet versions,
                                          RequestStringLengths* lengths = nullptr);

}  // namespace zub
