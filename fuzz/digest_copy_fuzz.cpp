// Key digest and bounded copies on arbitrary bytes and sizes.  Checks: the
// digest text is 32 lowercase hex digits and a zero byte in exactly 33
// bytes, an empty key leaves the buffer alone, a digest fed in pieces equals
// the one-call digest; a bounded copy moves min(dstSize, srcSize) bytes,
// right also for overlapping areas, and touches nothing beyond them.
#include <algorithm>
#include <string>
#include <vector>

#include "core/request_text.h"
#include "fuzz_input.h"

using namespace zub;

namespace {

void check_key_digest(const std::string& key) {
    std::vector<char> out(kKeyDigestSize, '\0');
    build_md5_hex(key.c_str(), out.data());
    if (key.c_str()[0] == '\0') {
        FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](char c) { return c == '\0'; }));
        return;
    }
    FUZZ_CHECK(out[32] == '\0');
    FUZZ_CHECK(std::all_of(out.begin(), out.begin() + 32, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));

    // The same digest through the streaming interface, in one call.
    MD5State state;
    md5_init(&state);
    md5_update(&state, key.c_str(), strlen(key.c_str()));
    uint8_t digest[16];
    md5_final(digest, &state);
    char hex[kKeyDigestSize];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    FUZZ_CHECK(memcmp(hex, out.data(), 32) == 0);
}

void check_pieces(FuzzInput& in, const std::string& data) {
    uint8_t whole[16], pieced[16];
    MD5State state;
    md5_init(&state);
    md5_update(&state, data.data(), data.size());
    md5_final(whole, &state);

    md5_init(&state);
    size_t at = 0;
    while (at < data.size()) {
        size_t piece = std::min<size_t>(in.u8(), data.size() - at);
        md5_update(&state, data.data() + at, piece);
        at += piece;
        if (in.remaining() == 0 && at < data.size()) {
            md5_update(&state, data.data() + at, data.size() - at);
            at = data.size();
        }
    }
    md5_final(pieced, &state);
    FUZZ_CHECK(memcmp(whole, pieced, sizeof whole) == 0);
    // md5_final leaves the state zero-filled.
    const auto* raw = reinterpret_cast<const uint8_t*>(&state);
    FUZZ_CHECK(std::all_of(raw, raw + sizeof state, [](uint8_t b) { return b == 0; }));
}

void check_copy(FuzzInput& in) {
    size_t dst_size = in.u16() % 600, src_size = in.u16() % 600;
    std::string src = in.bytes(src_size);
    src.resize(src_size, 's');
    std::vector<uint8_t> dst(dst_size + 16, 0xA5);
    uint64_t n = vemo_dme_memscpy(dst.data(), dst_size, src.data(), src_size);
    FUZZ_CHECK(n == std::min(dst_size, src_size));
    FUZZ_CHECK(memcmp(dst.data(), src.data(), n) == 0);
    FUZZ_CHECK(std::all_of(dst.begin() + static_cast<long>(n), dst.end(),
                           [](uint8_t b) { return b == 0xA5; }));
}

void check_overlapping_move(FuzzInput& in) {
    std::string area = in.bytes(in.u16() % 700);
    if (area.empty()) return;
    size_t from = in.u16() % area.size(), to = in.u16() % area.size();
    size_t src_size = in.u16() % (area.size() - from + 1);
    size_t dst_size = in.u16() % (area.size() - to + 1);
    std::string expect = area;
    size_t n = std::min(src_size, dst_size);
    memmove(&expect[to], &expect[from], n);
    FUZZ_CHECK(vemo_dme_memsmove(&area[to], dst_size, &area[from], src_size) == n);
    FUZZ_CHECK(area == expect);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    check_key_digest(in.text());
    std::string stream = in.bytes(in.u16() % 1024);
    check_pieces(in, stream);
    check_copy(in);
    check_overlapping_move(in);
    return 0;
}
