/*
 * Holds a monotonic reading as one atomic nanosecond count, read back in whole seconds.
 */
#include "socket/download_clock.h"

#include <time.h>

namespace zub::socket {

void MonotonicStamp::stamp() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so a 32-bit tv_sec cannot overflow.
    nanos_.store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
}

int64_t MonotonicStamp::seconds() const {
    return nanos_.load() / 1000000000;
}

}  // namespace zub::socket
