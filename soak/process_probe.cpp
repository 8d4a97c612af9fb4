/*
 * A background thread takes a sample of the process's descriptors, threads and resident memory
 * once per interval and appends it to a vector under a mutex. Readers take the same mutex and
 * reduce the vector to a trend: first, last and peak over the whole series, then a fitted slope
 * and the rise of the minimum over its second half. What happens while the process warms up thus
 * stays out of the two growth figures. Stopping joins the thread, so a trend taken afterwards sees
 * a finished series.
 */
#include "process_probe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/process_counts.h"

namespace {

// Returns 0 when the status file cannot be opened or holds no VmRSS line.
size_t resident_kib() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    size_t kib = 0;
    while (fgets(line, sizeof line, status) != nullptr)
        if (sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
    fclose(status);
    return kib;
}

size_t value_of(const ProcessSample& s, ProcessProbe::Measure measure) {
    switch (measure) {
        case ProcessProbe::Measure::Descriptors:
            return s.fds;
        case ProcessProbe::Measure::Threads:
            return s.threads;
        case ProcessProbe::Measure::ResidentKiB:
            return s.rss_kib;
    }
    return 0;
}

double slope(const std::vector<ProcessSample>& samples, size_t from, size_t to,
             ProcessProbe::Measure measure) {
    double n = static_cast<double>(to - from);
    if (n < 2) return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = from; i < to; i++) {
        double x = samples[i].seconds;
        double y = static_cast<double>(value_of(samples[i], measure));
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    // Least squares: the points (0, 10), (1, 12), (2, 14) give den = 3 * 5 - 3 * 3 = 6 and a slope
    // of (3 * 40 - 3 * 36) / 6 = 2 per second. den is 0 when all times are equal, and no line can
    // be fitted.
    double den = n * sxx - sx * sx;
    return den == 0 ? 0 : (n * sxy - sx * sy) / den;
}

size_t floor_of(const std::vector<ProcessSample>& samples, size_t from, size_t to,
                ProcessProbe::Measure measure) {
    // SIZE_MAX marks a range without samples, which is reported as 0.
    size_t low = SIZE_MAX;
    for (size_t i = from; i < to; i++) low = std::min(low, value_of(samples[i], measure));
    return low == SIZE_MAX ? 0 : low;
}

}  // namespace

ProcessSample sample_process(double seconds) {
    // The descriptor that lists /proc/self/fd is one of them.
    size_t fds = open_fd_count();
    return ProcessSample{seconds, fds > 0 ? fds - 1 : 0, thread_count(), resident_kib()};
}

void ProcessProbe::start() {
    stop_ = false;
    thread_ = std::thread([this] {
        auto started = std::chrono::steady_clock::now();
        while (!stop_) {
            std::chrono::duration<double> since = std::chrono::steady_clock::now() - started;
            ProcessSample s = sample_process(since.count());
            {
                std::lock_guard<std::mutex> lock(mutex_);
                samples_.push_back(s);
            }
            auto next = std::chrono::steady_clock::now() + interval_;
            // The wait is cut into naps of 20 ms so that stop() does not have to sit out a long
            // interval before it can join.
            while (!stop_ && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

void ProcessProbe::stop() {
    stop_ = true;
    // The destructor calls stop() again after an explicit stop; joinable() is false by then.
    if (thread_.joinable()) thread_.join();
}

size_t ProcessProbe::sample_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
}

ProcessProbe::Trend ProcessProbe::trend(Measure measure) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Trend t;
    size_t n = samples_.size();
    if (n == 0) return t;
    t.first = value_of(samples_.front(), measure);
    t.last = value_of(samples_.back(), measure);
    for (const ProcessSample& s : samples_) t.peak = std::max(t.peak, value_of(s, measure));
    t.slope_per_hour = slope(samples_, n / 2, n, measure) * 3600.0;
    // With 8 samples the third quarter is samples 4 and 5 and the last is 6 and 7. A short peak
    // leaves the minimum of its quarter alone.
    size_t third = floor_of(samples_, n / 2, 3 * n / 4, measure);
    size_t fourth = floor_of(samples_, 3 * n / 4, n, measure);
    t.floor_growth = static_cast<long>(fourth) - static_cast<long>(third);
    return t;
}

void print_trend(std::ostream& out, const char* what, const ProcessProbe::Trend& t,
                 const char* unit) {
    char line[256];
    snprintf(line, sizeof line,
             "  %-12s first %zu, peak %zu, final %zu %s; slope over the second half %+.1f %s/h, "
             "floor %+ld\n",
             what, t.first, t.peak, t.last, unit, t.slope_per_hour, unit, t.floor_growth);
    out << line;
}
