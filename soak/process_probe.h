// Samples the process's open descriptors, threads and resident memory at a
// fixed interval, and tells whether each stayed flat: a leak raises the
// floor that the counts come back to, so the floors of the run's two last
// quarters are compared, and the slope over the second half is reported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

struct ProcessSample {
    double seconds;  // since the probe started
    size_t fds;
    size_t threads;
    size_t rss_kib;
};

ProcessSample sample_process(double seconds = 0);

class ProcessProbe {
public:
    enum class Measure { Descriptors, Threads, ResidentKiB };

    struct Trend {
        size_t first = 0;
        size_t peak = 0;
        size_t last = 0;
        double slope_per_hour = 0;  // least squares over the second half
        long floor_growth = 0;      // floor of the last quarter minus the third's
    };

    explicit ProcessProbe(std::chrono::milliseconds interval) : interval_(interval) {}
    ~ProcessProbe() { stop(); }
    void start();
    void stop();
    Trend trend(Measure measure) const;
    size_t sample_count() const;

private:
    std::chrono::milliseconds interval_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<ProcessSample> samples_;
};

void print_trend(std::ostream& out, const char* what, const ProcessProbe::Trend& trend,
                 const char* unit);
