// Request names and texts formatted from arbitrary records into buffers of
// arbitrary size.  Checks: the length reported is the length the whole text
// needs, a bounded result is a terminated prefix of the whole text that
// never runs past its buffer, and the layouts keep their fixed lines.
#include <algorithm>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/request_text.h"
#include "fuzz_input.h"

using namespace zub;

namespace {

constexpr size_t kWhole = 4096;  // more than four 254-byte strings and the fixed lines

size_t newlines(const char* s) {
    return s != nullptr ? static_cast<size_t>(std::count(s, s + strlen(s), '\n')) : 0;
}

bool is_lower_hex(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

using Formatter = int (*)(RequestKind, const FileAgent_DownloadParams&, char*, size_t);

// Formats into a heap buffer of exactly cap bytes (so that AddressSanitizer
// sees a byte written past it) and compares with the whole text.
void check_bounded(Formatter format, RequestKind kind, const FileAgent_DownloadParams& req,
                   const std::string& whole, size_t cap) {
    std::vector<char> buf(cap, 'x');
    int need = format(kind, req, cap > 0 ? buf.data() : nullptr, cap);
    FUZZ_CHECK(need == static_cast<int>(whole.size()));
    if (cap == 0) return;
    size_t kept = std::min(whole.size(), cap - 1);
    FUZZ_CHECK(strnlen(buf.data(), cap) == kept);
    FUZZ_CHECK(memcmp(buf.data(), whole.data(), kept) == 0);
}

void check_text_layout(RequestKind kind, const FileAgent_DownloadParams& req,
                       const std::string& text) {
    std::string head = "clientID=" + std::to_string(req.clientId) + "\nversion=";
    FUZZ_CHECK(text.compare(0, head.size(), head) == 0);
    FUZZ_CHECK(text.size() >= 2 && text.compare(text.size() - 2, 2, "\n@") == 0);

    size_t fixed_lines = 4;
    size_t in_strings = newlines(req.clientVersion) + newlines(req.key);
    if (kind == RequestKind::Download) {
        fixed_lines = is_legacy_version(req.clientVersion) ? 10 : 13;
        in_strings += newlines(req.context);
        if (fixed_lines == 13) in_strings += newlines(req.throttleCategory);
    }
    FUZZ_CHECK(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) ==
               fixed_lines + in_strings);
}

void check_name_layout(RequestKind kind, const FileAgent_DownloadParams& req,
                       const std::string& name) {
    std::string head = std::to_string(req.clientId) + "-" +
                       (req.clientVersion != nullptr ? req.clientVersion : "") + "-";
    std::string tail = kind == RequestKind::Download ? ".req" : ".cancel";
    FUZZ_CHECK(name.size() >= head.size() + tail.size());
    FUZZ_CHECK(name.compare(0, head.size(), head) == 0);
    FUZZ_CHECK(name.compare(name.size() - tail.size(), tail.size(), tail) == 0);

    std::string key_name = name.substr(head.size(), name.size() - head.size() - tail.size());
    std::string key = req.key != nullptr ? req.key : "";
    if (is_legacy_version(req.clientVersion))
        FUZZ_CHECK(key_name == key);
    else if (key.empty())
        FUZZ_CHECK(key_name.empty());
    else
        FUZZ_CHECK(key_name.size() == 32 && is_lower_hex(key_name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    RequestKind kind = (in.u8() & 1) != 0 ? RequestKind::Cancel : RequestKind::Download;
    size_t text_cap = in.u16() % 1300;
    size_t name_cap = in.u16() % 300;
    FileAgent_DownloadParams req = in.download_params();

    char whole[kWhole];
    int need = format_request_text(kind, req, whole, sizeof whole);
    FUZZ_CHECK(need >= 0 && static_cast<size_t>(need) < sizeof whole);
    std::string text(whole, static_cast<size_t>(need));
    FUZZ_CHECK(strlen(whole) == text.size());
    check_text_layout(kind, req, text);
    check_bounded(&format_request_text, kind, req, text, text_cap);

    need = format_request_name(kind, req, whole, sizeof whole);
    FUZZ_CHECK(need >= 0 && static_cast<size_t>(need) < sizeof whole);
    std::string name(whole, static_cast<size_t>(need));
    check_name_layout(kind, req, name);
    check_bounded(&format_request_name, kind, req, name, name_cap);
    return 0;
}
