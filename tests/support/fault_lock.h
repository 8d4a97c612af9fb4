// The library's process-wide lock, seen from outside: whether some thread
// holds it now, and whether it was held during each callback (the socket
// worker's final report runs under it, every other report without).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// Asked from a thread of its own: a non-recursive lock cannot be asked from
// the thread that holds it.
bool agent_lock_held();

// Records, for every callback that ResultRecorder sees while it exists,
// whether gAgentCtxMutex was held during the call.
class CallbackLockProbe {
public:
    CallbackLockProbe();
    ~CallbackLockProbe();
    CallbackLockProbe(const CallbackLockProbe&) = delete;
    CallbackLockProbe& operator=(const CallbackLockProbe&) = delete;

    // The records of the first n callbacks, once there are n (the probe runs
    // just after the recorder has counted a result); empty after the guard.
    std::vector<bool> held(size_t n,
                           std::chrono::milliseconds guard = std::chrono::seconds(20)) const;
    void clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<bool> held_;
};
