#include "zub_app/fault_plan.h"

#include "zub_app/marked_body.h"

namespace zub_app {

const char* app_fault_name(AppFault fault) {
    switch (fault) {
        case AppFault::None:
            return "none";
        case AppFault::Delay:
            return "delay";
        case AppFault::Progress:
            return "progress statuses";
        case AppFault::Offline:
            return "offline";
        case AppFault::Refusal:
            return "refusal";
        case AppFault::CloseMidRecord:
            return "closed mid-record";
        case AppFault::CloseMidBody:
            return "closed mid-body";
        case AppFault::Disable:
            return "downloads disabled";
        case AppFault::Stall:
            return "stall";
        case AppFault::Restart:
            return "app restart";
        case AppFault::LateFile:
            return "file written late";
        case AppFault::WrittenTwice:
            return "written twice";
    }
    return "?";
}

FaultPlan::FaultPlan(uint64_t seed, int percent) : random_(seed), percent_(percent) {}

AppFault FaultPlan::draw(const std::vector<AppFault>& playable) {
    std::lock_guard<std::mutex> lock(mutex_);
    AppFault fault = AppFault::None;
    // With percent_ at 25, the numbers 0 to 24 give a fault and 25 to 99 do not. While quiet, or
    // with an empty list, the test stops early and uses up no random number.
    bool faulty = !quiet_ && !playable.empty() &&
                  std::uniform_int_distribution<int>(0, 99)(random_) < percent_;
    if (faulty)
        fault = playable[std::uniform_int_distribution<size_t>(0, playable.size() - 1)(random_)];
    // None is counted too, so the counts add up to the number of draws.
    played_[static_cast<size_t>(fault)]++;
    return fault;
}

void FaultPlan::set_quiet(bool quiet) {
    std::lock_guard<std::mutex> lock(mutex_);
    quiet_ = quiet;
}

bool FaultPlan::quiet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return quiet_;
}

uint64_t FaultPlan::uniform(uint64_t lo, uint64_t hi) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::uniform_int_distribution<uint64_t>(lo, hi)(random_);
}

std::chrono::milliseconds FaultPlan::pause(int lo_ms, int hi_ms) {
    // uniform() locks the mutex itself, so it must not be held here.
    return std::chrono::milliseconds(
        uniform(static_cast<uint64_t>(lo_ms), static_cast<uint64_t>(hi_ms)));
}

bool FaultPlan::chance(int percent) {
    return uniform(0, 99) < static_cast<uint64_t>(percent);
}

size_t FaultPlan::body_size() {
    // About 3 in 100 bodies have 64 KiB to 1 MiB, the rest 1 byte to 8 KiB; none is empty.
    if (chance(3)) return uniform(64 * 1024, 1024 * 1024);
    return uniform(1, 8 * 1024);
}

std::vector<FaultPlan::Count> FaultPlan::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Count> out;
    for (size_t i = 0; i < kAppFaultCount; i++)
        out.push_back(Count{app_fault_name(static_cast<AppFault>(i)), played_[i]});
    return out;
}

PolicySettings faulty_app_settings() {
    PolicySettings settings;
    settings.throttle = false;
    return settings;
}

PolicyHooks faulty_app_hooks(FaultPlan& plan, uint64_t* next_seed) {
    PolicyHooks hooks;
    hooks.content = [&plan, next_seed](const DownloadRequest& request, std::string* body) {
        *body = make_marked_body(request.key_name(), (*next_seed)++, plan.body_size());
        return ContentStore::Lookup::Found;
    };
    hooks.network_up = [] { return true; };
    hooks.period = [&plan](const DownloadRequest&) { return seconds_of(plan.pause(20, 600)); };
    hooks.deliveries = [&plan](const DownloadRequest&) {
        return static_cast<int>(plan.uniform(1, 3));
    };
    return hooks;
}

double seconds_of(std::chrono::milliseconds pause) {
    return std::chrono::duration<double>(pause).count();
}

}  // namespace zub_app
