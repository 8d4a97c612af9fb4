// The parameter rules that both variants apply to a download request.
#pragma once

#include "zub_file_agent.h"

enum class VersionSet {
    Socket,   // "1.1", "2.1", "2.2", "13.0"
    Dropbox,  // the same and "14.0"
};

// Checks every range and cross-field rule of a start request whose
// clientVersion, key and context are non-null, in the fixed order, logging
// the first broken rule under the operation's name fn.  Returns FA_OK or
// FA_BAD_REQUEST.
FileAgent_ResultCode check_download_rules(const FileAgent_DownloadParams& req, const char* fn,
                                          VersionSet versions);
