// The 61-byte header in front of a debug-log memory upload.  Every
// multi-byte field is big-endian, unlike the control message.
#pragma once

#include <time.h>

#include <cstdint>

namespace zub {

constexpr int32_t kMetaHeaderSize = 61;

// Milliseconds of a clock: seconds * 1000 plus nanoseconds / 1000000.
uint64_t clock_ms(clockid_t clock);

}  // namespace zub
