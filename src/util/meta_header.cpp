#define LOG_TAG "zub_file_utils"

#include "util/meta_header.h"

#include <cstring>

#include "platform/log.h"
#include "zub_file_agent.h"

static_assert(sizeof(FileAgent_MetaHeader) == zub::kMetaHeaderSize, "meta header is 61 bytes");

namespace {

template <size_t N>
void put_be(uint8_t (&field)[N], uint64_t value) {
    // N must not exceed 8. With N = 4, the value 61 is shifted by 24, 16, 8 and 0, giving 0, 0, 0,
    // 61; higher bits are dropped.
    for (size_t i = 0; i < N; i++) field[i] = static_cast<uint8_t>(value >> (8 * (N - 1 - i)));
}

// Offset of local time from UTC in minutes, cut toward zero.
int16_t read_timezone_min() {
    time_t now = time(nullptr);
    struct tm local;
    // localtime_r need not load the time zone itself, so this comes first.
    tzset();
    if (localtime_r(&now, &local) == nullptr) {
        ZLOGE("%s: failed to get localtime\n", __func__);
        return 0;
    }
    return static_cast<int16_t>(local.tm_gmtoff / 60);
}

}  // namespace

namespace zub {

uint64_t clock_ms(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace zub

extern "C" {

// Fills hdr with the 61-byte meta header of a debug-log upload: every
// multi-byte field big-endian, the wall and boot clocks in milliseconds,
// the local time's offset from UTC in minutes, seqno logged at debug
// level.  Answers 0; 1 for a null hdr, which is left alone.  Any thread.
int32_t build_meta_header(FileAgent_MetaHeader* hdr, int32_t clientId, int32_t dataLen,
                          uint8_t metaAttr1, uint8_t metaAttr2, int32_t metaCode, uint8_t metaType,
                          int32_t seqno) {
    ZLOGD("%s: seqno = %d \n", __func__, seqno);
    if (hdr == nullptr) return 1;
    put_be(hdr->magic, 8);
    put_be(hdr->headerLen, zub::kMetaHeaderSize);
    put_be(hdr->clientId, static_cast<uint32_t>(clientId));
    hdr->metaType = metaType;
    put_be(hdr->metaCode, static_cast<uint32_t>(metaCode));
    put_be(hdr->wallTimeMs, zub::clock_ms(CLOCK_REALTIME));
    put_be(hdr->dataLen, static_cast<uint32_t>(dataLen));
    hdr->metaAttr2 = metaAttr2;
    hdr->metaAttr1 = metaAttr1;
    put_be(hdr->bootTimeMs, zub::clock_ms(CLOCK_BOOTTIME));
    put_be(hdr->tzMinutes, static_cast<uint16_t>(read_timezone_min()));
    memset(hdr->zero1, 0, sizeof hdr->zero1);
    put_be(hdr->seqno, static_cast<uint32_t>(seqno));
    return 0;
}

}  // extern "C"
