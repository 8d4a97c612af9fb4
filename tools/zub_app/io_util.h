// Small blocking I/O helpers of the fake app: every wait is bounded by a
// deadline and goes through poll, so a silent peer never hangs the caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace zub_app {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, clamped to [0, INT_MAX].
int ms_left(Clock::time_point deadline);

// Waits until fd is readable (or hung up); false after the deadline.
bool wait_readable(int fd, Clock::time_point deadline);

// Reads exactly len bytes; false on end of stream, error or deadline.
bool read_exact(int fd, void* buf, size_t len, Clock::time_point deadline);

// Sends every byte with MSG_NOSIGNAL; false on error.
bool send_all(int fd, const void* buf, size_t len);

// mkdir -p of a host path; false when a component cannot be made.
bool make_dirs(const std::string& path, mode_t mode = 0770);

// True when s ends with suffix and has more before it.
bool ends_with(const std::string& s, const std::string& suffix);

// True when name can be used as one path component: not empty, no '/',
// not "." or "..".
bool is_plain_name(const std::string& name);

}  // namespace zub_app
