// Memory uploads from arbitrary upload records, in arbitrary time zones,
// sent by the library's sender on a real socket pair.  Checks: the record
// is named "<fileId>.<wall ms>" and announces exactly the bytes that follow;
// a debug log is preceded by the 61-byte meta header with every field in
// place (big-endian, clocks within the call, the zone's offset in minutes,
// zero padding); other buffers go out alone; a negative length is refused
// with nothing sent; the request copy is released on every way out.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fuzz_input.h"

namespace {

constexpr size_t kRecord = sizeof(FileAgent_ControlMsg);
constexpr size_t kHeader = sizeof(FileAgent_MetaHeader);
// The sender runs to completion before anything is read from the other end, so record, header and
// body must all fit in the socket's buffer. A much larger limit could block the send for good.
constexpr size_t kMaxData = 16 * 1024;

// POSIX zone strings count west as positive: "IST-5:30" lies 330 minutes east of UTC, "<-03>3" 180
// minutes west.
const char* const kZones[] = {"UTC0",     "IST-5:30",    "<-03>3",
                              "NPT-5:45", "HST10",       "<+14>-14",
                              "EST5EDT",  "<-0930>9:30", "CET-1CEST,M3.5.0,M10.5.0/3"};

uint64_t now_ms(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// The array's size is deduced, so each field is read at its declared width, up to 8 bytes. Bytes
// 0, 0, 1, 2 give 258.
template <size_t N>
uint64_t be(const uint8_t (&field)[N]) {
    uint64_t v = 0;
    for (size_t i = 0; i < N; i++) v = v << 8 | field[i];
    return v;
}

// tm_gmtoff is in seconds and includes daylight saving; for "<-0930>9:30", -34200 becomes -570.
int16_t zone_minutes() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return static_cast<int16_t>(local.tm_gmtoff / 60);
}

// Called after the sender has returned, so the bytes must already be queued. Not waiting turns a
// short send into a failed check instead of a hang.
std::string read_exactly(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, &out[got], n - got, MSG_DONTWAIT);
        FUZZ_CHECK(r > 0);
        got += static_cast<size_t>(r);
    }
    return out;
}

// Only an open, empty connection passes: a closed peer makes recv return 0. A byte that is found
// is consumed.
bool nothing_more(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

void check_name(const char* fname, int32_t file_id, uint64_t before, uint64_t after) {
    std::string name(fname, strnlen(fname, sizeof(FileAgent_ControlMsg::fname)));
    std::string head = std::to_string(file_id) + ".";
    FUZZ_CHECK(name.compare(0, head.size(), head) == 0);
    std::string ms = name.substr(head.size());
    // stoull would accept leading blanks, a sign or trailing text, so the digits are checked
    // first.
    FUZZ_CHECK(!ms.empty() && ms.find_first_not_of("0123456789") == std::string::npos);
    uint64_t value = std::stoull(ms);
    FUZZ_CHECK(value >= before && value <= after);
}

void check_header(const FileAgent_MetaHeader& h, const FileAgent_UploadParams& up,
                  uint64_t wall_before, uint64_t wall_after, uint64_t boot_before,
                  uint64_t boot_after) {
    FUZZ_CHECK(be(h.magic) == 8 && be(h.headerLen) == kHeader);
    // Without the cast a negative id would be sign-extended to 64 bits: -1 must compare as
    // 4294967295.
    FUZZ_CHECK(be(h.clientId) == static_cast<uint32_t>(up.clientId));
    FUZZ_CHECK(h.metaType == up.metaType && h.metaAttr1 == up.metaAttr1 &&
               h.metaAttr2 == up.metaAttr2);
    FUZZ_CHECK(be(h.metaCode) == static_cast<uint32_t>(up.metaCode));
    FUZZ_CHECK(be(h.dataLen) == static_cast<uint32_t>(up.dataLen));
    FUZZ_CHECK(be(h.seqno) == static_cast<uint32_t>(up.sequence_no));
    FUZZ_CHECK(be(h.wallTimeMs) >= wall_before && be(h.wallTimeMs) <= wall_after);
    FUZZ_CHECK(be(h.bootTimeMs) >= boot_before && be(h.bootTimeMs) <= boot_after);
    // Narrowing restores the sign: -180 travels as 65356.
    FUZZ_CHECK(static_cast<int16_t>(be(h.tzMinutes)) == zone_minutes());
    FUZZ_CHECK(be(h.zero1) == 0 && be(h.zero2) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    setenv("TZ", kZones[in.u8() % (sizeof kZones / sizeof kZones[0])], 1);
    // localtime_r need not reread TZ, so the new zone is loaded explicitly.
    tzset();
    FileAgent_UploadParams up = {};
    up.clientId = in.i32();
    up.fileId = in.i32();
    // Half the flag values force a debug log, which a random 32-bit type would almost never
    // select.
    up.dataType = (in.u8() & 1) != 0 ? 0 : in.i32();
    up.metaCode = in.i32();
    up.sequence_no = in.i32();
    up.metaAttr1 = in.u8();
    up.metaAttr2 = in.u8();
    up.metaType = in.u8();
    bool negative = (in.u8() & 7) == 0;
    int32_t refused_len = in.i32();
    std::string bytes = in.bytes(kMaxData);
    up.data = bytes.data();
    // Maps any value to a negative one without overflow: -7 stays, 0 becomes -1, INT32_MAX becomes
    // INT32_MIN.
    up.dataLen = negative ? (refused_len < 0 ? refused_len : -1 - refused_len)
                          : static_cast<int32_t>(bytes.size());
    FUZZ_CHECK(build_meta_header(nullptr, 0, 0, 0, 0, 0, 0, 0) == 1);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    // A zeroed context built by hand stands in for a running agent: no worker or receive thread
    // exists, and the sender runs on this thread.
    auto* ctx = static_cast<AgentContext*>(calloc(1, sizeof(AgentContext)));
    ctx->sockFd = sv[0];
    // The copy is on the heap because the sender releases it. It is shallow: data still points
    // into bytes, which must outlive the call.
    auto* copy = static_cast<FileAgent_UploadParams*>(calloc(1, sizeof(FileAgent_UploadParams)));
    *copy = up;
    ctx->requestPtr = copy;
    gAgentContextPtr = ctx;

    // Readings on both sides of the call bracket the sender's timestamps; all are compared in
    // whole milliseconds, so equality is allowed.
    uint64_t wall_before = now_ms(CLOCK_REALTIME), boot_before = now_ms(CLOCK_BOOTTIME);
    FileAgent_ResultCode code = client_send_upload_request();
    uint64_t wall_after = now_ms(CLOCK_REALTIME), boot_after = now_ms(CLOCK_BOOTTIME);
    FUZZ_CHECK(ctx->requestPtr == nullptr);

    if (up.dataLen < 0) {
        FUZZ_CHECK(code == FA_BAD_REQUEST && nothing_more(sv[1]));
    } else {
        FUZZ_CHECK(code == FA_OK);
        FileAgent_ControlMsg msg;
        memcpy(&msg, read_exactly(sv[1], kRecord).data(), kRecord);
        FUZZ_CHECK(msg.type == MSG_UPLOAD_REQUEST && msg.clientId == up.clientId);
        FUZZ_CHECK(msg.status == 0 && msg.transactionID == 0);
        check_name(msg.fname, up.fileId, wall_before, wall_after);
        bool debug_log = up.dataType == 0;
        // With 100 data bytes, a debug log announces 161 and any other type 100. The header's own
        // dataLen stays 100.
        FUZZ_CHECK(msg.len == up.dataLen + (debug_log ? static_cast<int32_t>(kHeader) : 0));
        if (debug_log) {
            FileAgent_MetaHeader header;
            memcpy(&header, read_exactly(sv[1], kHeader).data(), kHeader);
            check_header(header, up, wall_before, wall_after, boot_before, boot_after);
        }
        FUZZ_CHECK(read_exactly(sv[1], static_cast<size_t>(up.dataLen)) == bytes);
        FUZZ_CHECK(nothing_more(sv[1]));
    }
    // The global is cleared before the context is freed, so it never dangles between inputs.
    gAgentContextPtr = nullptr;
    free(ctx);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
