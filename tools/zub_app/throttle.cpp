/*
 * Keeps, for each category, the times of its admitted downloads with the oldest first, so expired
 * ones leave at the front and the number left is compared with the limit.
 */
#include "zub_app/throttle.h"

namespace zub_app {

bool ThrottleTable::admit(const std::string& category, uint32_t limit, uint32_t interval_minutes,
                          Clock::time_point now) {
    if (limit == 0) return true;
    auto& times = admitted_[category];
    std::chrono::duration<double> window(interval_minutes * 60.0 * time_scale_);
    auto window_start = now - std::chrono::duration_cast<Clock::duration>(window);
    while (!times.empty() && times.front() <= window_start) times.pop_front();
    // A refused request adds no time, so retries do not lengthen the wait.
    if (times.size() >= limit) return false;
    times.push_back(now);
    return true;
}

}  // namespace zub_app
