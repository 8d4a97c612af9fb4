// The library's process-wide lock, seen from outside: whether some thread
// holds it now; and for each callback whether it was a final report and
// whether the lock was held during it (no report is made under it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// Asked from a thread of its own: a non-recursive lock cannot be asked from
// the thread that holds it.
bool agent_lock_held();

// Records, for every callback that ResultRecorder sees while it exists,
// whether it was an agent's final report (made inside a FinalReportScope)
// and whether gAgentCtxMutex was held during the call.
class CallbackReportProbe {
public:
    CallbackReportProbe();
    ~CallbackReportProbe();
    CallbackReportProbe(const CallbackReportProbe&) = delete;
    CallbackReportProbe& operator=(const CallbackReportProbe&) = delete;

    // For the first n callbacks, once there are n (the probe runs just after
    // the recorder has counted a result), whether each was a final report;
    // empty after the guard.
    std::vector<bool> finals(size_t n,
                             std::chrono::milliseconds guard = std::chrono::seconds(20)) const;
    // Whether any callback so far ran with gAgentCtxMutex held.
    bool any_under_lock() const;
    void clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<bool> finals_;
    bool underLock_ = false;
};
