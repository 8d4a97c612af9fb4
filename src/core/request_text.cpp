/*
 * Turns a request into the name and the text under which it is handed over. Both are assembled
 * piece by piece in a BoundedText, which cuts what does not fit but keeps counting, so the caller
 * can compare the result with the buffer size. The version decides whether the key appears as it
 * is or as a digest in the name, and whether a download text has throttle lines.
 */
#include "core/request_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/common.h"

namespace {

const char* or_empty(const char* text) {
    return text != nullptr ? text : "";
}

// Builds a text into a buffer of size bytes as snprintf does: what does not
// fit is cut, the text always ends with a zero byte, and the length counts
// everything, cut or not.  Without the format parser: the request texts
// are built on every request.
class BoundedText {
public:
    BoundedText(char* out, size_t size) : out_(out), size_(size) {}

    BoundedText& text(const char* s) { return bytes(s, strlen(s)); }
    BoundedText& number(int64_t value) {
        char digits[24];
        size_t at = sizeof digits;
        // Negating as unsigned also works for the smallest int64_t, whose positive value does not
        // fit the signed type. The digits are then filled in from the back; 20 characters are the
        // most needed.
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : value;
        do {
            digits[--at] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) digits[--at] = '-';
        return bytes(digits + at, sizeof digits - at);
    }
    // A line "name=value\n".
    BoundedText& line(const char* name, const char* value) {
        return text(name).text(value).text("\n");
    }
    BoundedText& line(const char* name, int64_t value) {
        return text(name).number(value).text("\n");
    }

    int finish() {
        // The zero lands after the text or, when it was cut, in the last byte; a size of 0 writes
        // nothing.
        if (size_ > 0) out_[len_ < size_ ? len_ : size_ - 1] = '\0';
        return static_cast<int>(len_);
    }

private:
    BoundedText& bytes(const char* s, size_t n) {
        // One byte is kept for the zero. With size 8 and 5 bytes counted, a piece of 4 copies only
        // 2 and the count becomes 9. The first test also keeps the subtraction from wrapping once
        // the buffer is full.
        if (len_ + 1 < size_) memcpy(out_ + len_, s, n < size_ - 1 - len_ ? n : size_ - 1 - len_);
        len_ += n;
        return *this;
    }

    char* out_;
    size_t size_;
    size_t len_ = 0;
};

// The lines every download request begins with, up to context.
BoundedText& download_head(BoundedText& out, const FileAgent_DownloadParams& req,
                           const char* version) {
    return out.line("clientID=", req.clientId)
        .line("version=", version)
        .line("key=", or_empty(req.key))
        .line("requestType=", req.requestType)
        .line("requestTimer=", req.jobMaxWaitTime)
        .line("connType=", static_cast<int>(req.connectionType))
        .line("connTimer=", req.connectionWaitTime)
        .line("context=", or_empty(req.context))
        .line("periodicInterval=", req.periodicInterval)
        .line("transactionID=", req.transactionID);
}

}  // namespace

// The result points either to key itself or into digest, so both must outlive its use.
const char* request_key_name(const char* clientVersion, const char* key,
                             char (&digest)[kKeyDigestSize]) {
    if (is_legacy_version(clientVersion)) return or_empty(key);
    digest[0] = '\0';
    build_md5_hex(key, digest);
    return digest;
}

int format_request_name(RequestKind kind, const FileAgent_DownloadParams& req, char* out,
                        size_t size) {
    char digest[kKeyDigestSize] = {};
    const char* key_name = request_key_name(req.clientVersion, req.key, digest);
    const char* suffix = kind == RequestKind::Download ? ".req" : ".cancel";
    BoundedText name(out, size);
    // Client 51 with version "1.1" and key "a" gives "51-1.1-a.req" for a download.
    name.number(req.clientId).text("-").text(or_empty(req.clientVersion)).text("-");
    return name.text(key_name).text(suffix).finish();
}

int format_request_text(RequestKind kind, const FileAgent_DownloadParams& req, char* out,
                        size_t size) {
    const char* version = or_empty(req.clientVersion);
    BoundedText text(out, size);
    // A cancellation carries just what identifies the request: client, version, key and
    // transaction. Like the other layouts it ends with "@".
    if (kind == RequestKind::Cancel) {
        text.line("clientID=", req.clientId).line("version=", version);
        return text.line("key=", or_empty(req.key))
            .line("transactionID=", req.transactionID)
            .text("@")
            .finish();
    }
    download_head(text, req, version);
    if (is_legacy_version(version)) return text.text("@").finish();
    const char* category = req.throttleCategory != nullptr ? req.throttleCategory : "ORVA";
    return text.line("throttleCategory=", category)
        .line("throttleLimit=", static_cast<int>(req.throttleLimit))
        .line("throttleInterval=", static_cast<int>(req.throttleInterval))
        .text("@")
        .finish();
}
