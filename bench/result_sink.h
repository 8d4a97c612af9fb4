// The benchmark's result callback: takes the time first, then records what
// a figure checks (code, size) and wakes the thread that waits for it.
#pragma once

#include <cstdint>

namespace bench {

struct SinkResult {
    int64_t at_ns = 0;  // when the callback was entered
    uint32_t code = 0;
    uint64_t size = 0;  // fileSize in file mode, else dataSize
};

class ResultSink {
public:
    // The FileAgent_ResultCallback to register.
    static void* callback(void* result);
    // Waits for result number n (from 1), in the order of the callbacks;
    // false after a generous guard.
    static bool wait(uint64_t n, SinkResult* out);
};

}  // namespace bench
