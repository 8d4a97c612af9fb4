// Measurement runs over the socket.  Each run is a fresh child process with
// its own device root; the app side runs in a helper process of its own, as
// the real app does, and is either the minimal hand-written app or the fake
// ZUB app.  Empty results mean "not measured".
#pragma once

#include <cstddef>
#include <vector>

#include "baseline_socket.h"

namespace bench {

enum class App { kMinimal, kFake };

// Seconds from the first body byte to the end of each round.
std::vector<double> minimal_body_times(App app, Sink sink, size_t body_len, int rounds);
std::vector<double> library_body_times(bool to_file, size_t body_len, int rounds);

// Microseconds from the request to the whole answer (for the library: from
// the start call to the callback), warm-up rounds left out.
std::vector<double> minimal_roundtrips(App app, int rounds, int warmup);
std::vector<double> library_roundtrips(int rounds, int warmup);

// Peak resident set (KiB) of a process that received one body into a file.
std::vector<double> minimal_file_peak_rss(size_t body_len);
std::vector<double> library_file_peak_rss(size_t body_len);

}  // namespace bench
