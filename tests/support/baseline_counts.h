// Threads and descriptors of the process around a stretch of a test: taken
// once at its start, compared once the library should have let go of
// everything it started, so that a thread or descriptor that outlives its
// agent shows as a figure.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

class BaselineCounts {
public:
    // Starts and joins one thread first: a runtime that starts a thread of
    // its own with the first thread creation (ThreadSanitizer's) has it
    // running before threads are counted.
    BaselineCounts();

    size_t threads() const { return threads_; }
    size_t fds() const { return fds_; }

    // Waits until at most threads() + extra_threads threads and fds() +
    // extra_fds descriptors are open; false after the time-out, with what
    // was left in *why ("3 threads, baseline 2").
    bool wait_back(size_t extra_threads, size_t extra_fds, std::chrono::milliseconds timeout,
                   std::string* why) const;

private:
    size_t threads_ = 0;
    size_t fds_ = 0;
};
