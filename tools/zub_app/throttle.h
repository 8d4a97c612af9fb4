// The app's throttle: at most throttleLimit downloads per throttleInterval
// minutes and category, each request carrying its own settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace zub_app {

class ThrottleTable {
public:
    using Clock = std::chrono::steady_clock;

    // time_scale shortens every interval (0.001: one minute is 60 ms).
    explicit ThrottleTable(double time_scale = 1.0) : time_scale_(time_scale) {}

    // Counts a download of category at now and answers whether it may go
    // ahead.  A limit of 0 means the request sets no limit.  Refused
    // requests are not counted.
    bool admit(const std::string& category, uint32_t limit, uint32_t interval_minutes,
               Clock::time_point now = Clock::now());

private:
    double time_scale_;
    std::map<std::string, std::deque<Clock::time_point>> admitted_;
};

}  // namespace zub_app
