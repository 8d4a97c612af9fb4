// The parameter rules that both variants apply to a download request.
#pragma once

#include "zub_file_agent.h"

enum class VersionSet {
    Socket,   // "1.1", "2.1", "2.2", "13.0"
    Dropbox,  // the same and "14.0"
};

// Refuses (FA_BAD_REQUEST, logged under fn) a clientVersion, key, context
// or throttleCategory that holds a control character: a line feed would add
// a line to the request text that the app obeys.  Null fields pass.
FileAgent_ResultCode check_request_strings(const FileAgent_DownloadParams& req, const char* fn);

// Checks every range and cross-field rule of a start request whose
// clientVersion, key and context are non-null, in the fixed order, logging
// the first broken rule under the operation's name fn, the strings last
// (check_request_strings).  Returns FA_OK or FA_BAD_REQUEST.
FileAgent_ResultCode check_download_rules(const FileAgent_DownloadParams& req, const char* fn,
                                          VersionSet versions);
