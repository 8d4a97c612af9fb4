// Measurement sessions over the socket.  A session lives in a process of
// its own (a RoundRunner) with its own device root; the app side runs in a
// helper process, as the real app does, and is either the minimal
// hand-written app or the fake ZUB app.  A null session means "not
// measured".
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "baseline_socket.h"
#include "bench_util.h"

namespace bench {

enum class App { kMinimal, kFake };

// Each round downloads one body; its sample is the time in seconds from the
// app's first body byte to the end (for the library: to the callback).
Session minimal_body_session(App app, Sink sink, size_t body_len);
Session library_body_session(bool to_file, size_t body_len);

// Each round is one download of a 1 KiB body; its sample is the time in
// microseconds from the request (for the library: the start call) to the
// whole answer (the callback).
Session minimal_roundtrip_session(App app);
Session library_roundtrip_session();

// Each round downloads one body into a file; its sample is the CPU time
// (user and system, in milliseconds) the receiving process spent on it.
Session minimal_file_cpu_session(size_t body_len);
Session library_file_cpu_session(size_t body_len);

// The library's socket agent with one periodic download that the app has
// read and holds without an answer (an IdleSubject); null when not built.
std::shared_ptr<void> library_socket_idle();

// Peak resident set (KiB) of a fresh process that received one body into a
// file; empty when not measured.
std::vector<double> minimal_file_peak_rss(size_t body_len);
std::vector<double> library_file_peak_rss(size_t body_len);

}  // namespace bench
