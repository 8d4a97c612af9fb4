// The dropbox baseline: the least a watcher of a client dropbox must do to
// deliver a result.  One thread waits on inotify (IN_CLOSE_WRITE), and at
// each wake lists the directory; when it finds a final status file with
// status 200 it reads the downloaded file into memory, removes both files and
// "delivers" the result by taking the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bench_util.h"

namespace bench {

// The app writes the downloaded file, waits this long so that the wake the
// file caused has passed, and then writes the status file: each latency
// starts from a watcher at rest.
constexpr int64_t kDropboxSettleMicros = 2000;
constexpr const char kStatusText[] = "HTTP/1.1 200 OK";

// Each round is one result: the app writes the downloaded file (body_len
// bytes) and then its status file; the sample is the time in microseconds
// from the close of the status file to the delivery.
Session minimal_dropbox_session(size_t body_len);

// Writes a file in place with one open, write and close, as the app does.
bool write_file_in_place(const std::string& path, const std::string& contents);

// Wake-ups of the watcher's thread while the app writes a downloaded file
// of body_len bytes in writes of kAnswerWrite and then its status file, up
// to the delivery; NaN when not measured.
double minimal_answer_wakeups(size_t body_len);

}  // namespace bench
