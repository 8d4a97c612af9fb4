#include "zub_app/scheduler.h"

#include <climits>

namespace zub_app {

void Scheduler::at(Clock::time_point when, std::function<void()> fn) {
    timers_.emplace(when, std::move(fn));
}

int Scheduler::next_timeout_ms() const {
    if (timers_.empty()) return -1;
    auto left = timers_.begin()->first - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void Scheduler::run_due() {
    auto now = Clock::now();
    // One timer at a time: a callback may add timers, even due ones, which
    // wait for the next round so that a zero interval cannot spin here.
    std::multimap<Clock::time_point, std::function<void()>> due;
    while (!timers_.empty() && timers_.begin()->first <= now) {
        due.insert(timers_.extract(timers_.begin()));
    }
    for (auto& timer : due) timer.second();
}

}  // namespace zub_app
