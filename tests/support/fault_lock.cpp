/*
 * Finds out whether gAgentCtxMutex is held by trying it from a short-lived thread, and stores one
 * such answer per callback through ResultRecorder's action. There is one action slot, so a second
 * probe or another set_action displaces this one.
 */
#include "support/fault_lock.h"

#include <thread>

#include "core/agent_lock.h"
#include "support/result_recorder.h"

bool agent_lock_held() {
    bool held = false;
    std::thread probe([&held] {
        held = pthread_mutex_trylock(&gAgentCtxMutex) != 0;
        if (!held) pthread_mutex_unlock(&gAgentCtxMutex);
    });
    probe.join();
    return held;
}

CallbackLockProbe::CallbackLockProbe() {
    ResultRecorder::set_action([this](const FileAgent_Result&) {
        // Asked before mutex_ is taken, so readers of held_ are not kept waiting while the probe
        // thread starts and ends.
        bool held = agent_lock_held();
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(held);
        changed_.notify_all();
    });
}

CallbackLockProbe::~CallbackLockProbe() {
    ResultRecorder::set_action(nullptr);
}

std::vector<bool> CallbackLockProbe::held(size_t n, std::chrono::milliseconds guard) const {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, guard, [&] { return held_.size() >= n; })) return {};
    return std::vector<bool>(held_.begin(), held_.begin() + static_cast<long>(n));
}

void CallbackLockProbe::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Later calls of held count from here: held(1) then waits for the next callback.
    held_.clear();
}
