// Monotonic time stamps of the socket variant (SocketState keeps its two:
// when the last download request went out and when the last result was
// handed to the callback).  They only feed the elapsed time in a log line.
#pragma once

#include <atomic>
#include <cstdint>

namespace zub::socket {

class MonotonicStamp {
public:
    // Reads the monotonic clock into the stamp, as one untorn value.
    void stamp();
    // Seconds field of the last reading; 0 before the first.
    int64_t seconds() const;

private:
    std::atomic<int64_t> nanos_{0};
};

}  // namespace zub::socket
