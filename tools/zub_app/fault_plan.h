// Faults the fake app plays at random, drawn from one seeded generator so
// that a run can be repeated, and counted by kind for the run's summary.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "zub_app/app_policy.h"

namespace zub_app {

enum class AppFault {
    None,
    Delay,           // the answer comes late
    Progress,        // in-progress statuses before the answer
    Offline,         // the network is down: the request fails with 699
    Refusal,         // throttled or bad request (465, 462)
    CloseMidRecord,  // socket: the connection ends inside a result record
    CloseMidBody,    // socket: the connection ends inside a body
    Disable,         // socket: downloads disabled, the agent ends
    Stall,           // the app answers nothing for a while
    Restart,         // the app goes away and comes back
    LateFile,        // dropbox: the success status before its file
    WrittenTwice,    // dropbox: a status or file written a second time
};
constexpr size_t kAppFaultCount = 12;

const char* app_fault_name(AppFault fault);

class FaultPlan {
public:
    // percent: share of answers that carry a fault (0 to 100).
    FaultPlan(uint64_t seed, int percent);

    // The fault for the next answer, among those the caller can play;
    // counted as played.  Always None while quiet.
    AppFault draw(const std::vector<AppFault>& playable);
    // No more faults from now on (a run winds down with clean answers).
    void set_quiet(bool quiet);
    bool quiet() const;

    // Uniform in [lo, hi].
    uint64_t uniform(uint64_t lo, uint64_t hi);
    std::chrono::milliseconds pause(int lo_ms, int hi_ms);
    bool chance(int percent);
    // A body length: mostly small, now and then up to a megabyte.
    size_t body_size();

    struct Count {
        const char* name;
        uint64_t played;
    };
    std::vector<Count> counts() const;

private:
    mutable std::mutex mutex_;
    std::mt19937_64 random_;
    int percent_;
    bool quiet_ = false;
    std::array<uint64_t, kAppFaultCount> played_{};
};

// The app's policy as the soak's faulty apps run it: the requests' throttle
// settings not applied, the network up, marked bodies made for each key
// name (seeds taken from next_seed, which outlives the hooks), and one to
// three deliveries of a periodic request at pauses the plan draws.
PolicySettings faulty_app_settings();
PolicyHooks faulty_app_hooks(FaultPlan& plan, uint64_t* next_seed);

// A pause as the policy counts it, in seconds.
double seconds_of(std::chrono::milliseconds pause);

}  // namespace zub_app
