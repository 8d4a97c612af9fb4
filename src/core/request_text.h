// Names and texts under which both variants hand a request to the app.
#pragma once

#include <cstddef>

#include "zub_file_agent.h"

// A request text is formatted into this many bytes, so it holds at most
// kRequestTextSize - 1 characters; a name or path at most kNameSize - 1.
constexpr size_t kRequestTextSize = 1024;
constexpr size_t kNameSize = 256;
constexpr size_t kKeyDigestSize = 33;

enum class RequestKind {
    Download,  // "%d-%s-%s.req", layout 1 or 2
    Cancel,    // "%d-%s-%s.cancel", layout 3
};

// The key name of a request: key itself for version "1.1", otherwise its
// MD5 hex digest written into digest (empty for an empty key).
const char* request_key_name(const char* clientVersion, const char* key,
                             char (&digest)[kKeyDigestSize]);

// Formats the request name into out.  Returns the full length the name
// needs (as snprintf does): a result of size or more means it was cut.
int format_request_name(RequestKind kind, const FileAgent_DownloadParams& req, char* out,
                        size_t size);

// Formats the request text (legacy, extended or cancellation layout, chosen
// by kind and clientVersion) into out.  Returns the full length it needs: a
// result of size or more means it was cut and must not be used.  A null
// throttleCategory is written as "ORVA".
int format_request_text(RequestKind kind, const FileAgent_DownloadParams& req, char* out,
                        size_t size);
