// Names and texts under which both variants hand a request to the app.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zub_file_agent.h"

namespace zub {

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

// Formats "<clientId>-<clientVersion>-<keyName><tail>" into out (a null
// clientVersion as ""): the request file's name with its suffix as tail,
// and the start of every answer's name.  Returns the full length the name
// needs (as snprintf does): a result of size or more means it was cut.
int format_key_stem(int32_t clientId, const char* clientVersion, const char* keyName,
                    const char* tail, char* out, size_t size);

// Whether name is one path component: not empty, no '/', not "." or "..",
// so that it names an entry in the directory it is joined to.
bool is_single_component(const char* name);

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

}  // namespace zub
