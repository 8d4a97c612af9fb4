// Timers of the fake app's event loop: callbacks due at a point in time,
// run in order on the loop's thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>

namespace zub_app {

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;

    void at(Clock::time_point when, std::function<void()> fn);
    void after(Clock::duration delay, std::function<void()> fn) { at(Clock::now() + delay, fn); }
    // Milliseconds until the next timer (rounded up), -1 when none is due.
    int next_timeout_ms() const;
    // Runs every callback that is due; callbacks may add timers.
    void run_due();
    bool empty() const { return timers_.empty(); }

private:
    std::multimap<Clock::time_point, std::function<void()>> timers_;
};

}  // namespace zub_app
