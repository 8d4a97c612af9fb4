#include "support/fault_lock.h"

#include <thread>

#include "core/agent_lock.h"
#include "support/result_recorder.h"

using namespace zub;

bool agent_lock_held() {
    bool held = false;
    std::thread probe([&held] {
        held = pthread_mutex_trylock(&gAgentCtxMutex) != 0;
        if (!held) pthread_mutex_unlock(&gAgentCtxMutex);
    });
    probe.join();
    return held;
}

CallbackReportProbe::CallbackReportProbe() {
    ResultRecorder::set_action([this](const FileAgent_Result&) {
        bool final_report = on_final_report_thread();
        bool held = agent_lock_held();
        std::lock_guard<std::mutex> lock(mutex_);
        finals_.push_back(final_report);
        underLock_ = underLock_ || held;
        changed_.notify_all();
    });
}

CallbackReportProbe::~CallbackReportProbe() {
    ResultRecorder::set_action(nullptr);
}

std::vector<bool> CallbackReportProbe::finals(size_t n, std::chrono::milliseconds guard) const {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, guard, [&] { return finals_.size() >= n; })) return {};
    return std::vector<bool>(finals_.begin(), finals_.begin() + static_cast<long>(n));
}

bool CallbackReportProbe::any_under_lock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return underLock_;
}

void CallbackReportProbe::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    finals_.clear();
    underLock_ = false;
}
