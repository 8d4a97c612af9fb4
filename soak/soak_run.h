// What both variants' soak runs share: the emulated device, the fault plan,
// the ledger of requests, the invariants, the probe of the process, the
// watchdog, the client threads and the summary.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <random>
#include <string>

#include "process_probe.h"
#include "request_ledger.h"
#include "soak_checks.h"
#include "support/device_root.h"
#include "watchdog.h"
#include "zub_app/fault_plan.h"
#include "zub_file_agent.h"

struct SoakConfig {
    std::string variant;
    int seconds = 60;
    int clients = 4;
    uint64_t seed = 1;
    int fault_percent = 20;
};

// Per-thread random choices.
class Dice {
public:
    explicit Dice(uint64_t seed) : random_(seed) {}
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    bool chance(int percent) { return pick(100) < percent; }
    std::chrono::milliseconds ms(int lo, int hi) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(random_));
    }

private:
    std::mt19937_64 random_;
};

namespace invariant_names {
constexpr char kNotMade[] = "no callback for a request that was not made";
constexpr char kBody[] = "a delivered body equals what the app sent";
constexpr char kUploadBody[] = "an uploaded buffer or file arrives intact";
constexpr char kNoHang[] = "no hang (watchdog)";
constexpr char kDescriptors[] = "descriptors flat (floor, and back at the start)";
constexpr char kThreads[] = "threads flat (floor, and back at the start)";
constexpr char kMemory[] = "resident memory flat (floor)";
}  // namespace invariant_names

// What a variant brings to a run: its app, one turn of a client, the
// wind-down that ends its last requests, its handler of the library's
// reports and the lines of its own summary.
class SoakVariant {
public:
    virtual ~SoakVariant() = default;
    virtual void start_app() = 0;
    virtual void client_turn(Dice& dice, Watchdog::Slot& slot) = 0;
    virtual void wind_down() = 0;
    virtual void stop_app() = 0;
    virtual void on_result(const FileAgent_Result& result) = 0;
    virtual void print_extra(std::ostream& out) = 0;
};

// The callback of every initialisation in a run: it hands each report to
// the variant that runs, and to nobody before or after the run.
void* soak_on_result(void* arg);

class SoakRun {
public:
    using ClientBody = std::function<void(Dice&, Watchdog::Slot&)>;

    explicit SoakRun(const SoakConfig& config);

    // The whole run of a variant: its app started, the clients until the
    // time is over, the wind-down, the process checks, the summary.
    // Returns the exit code.
    int run(SoakVariant& variant);

    const SoakConfig& config() const { return config_; }
    DeviceRoot& device() { return device_; }
    SoakChecks& checks() { return checks_; }
    RequestLedger& ledger() { return ledger_; }
    zub_app::FaultPlan& plan() { return plan_; }
    Watchdog& watchdog() { return watchdog_; }

    // Starts the probe and the watchdog and takes the baseline the
    // process must come back to.
    void begin();
    // Waits, bounded, until the app listens on the socket at device_path,
    // so that its descriptor is in the baseline; a failed check of the
    // descriptors otherwise.
    void wait_until_listening(const char* device_path);
    // Runs body on every client thread until the run's time is over.
    void run_clients(const ClientBody& body);
    bool time_left() const;
    // A cancellation of a random key and version, its id issued.
    FileAgent_CancelParams random_cancel(Dice& dice);
    // Checks that a callback's transaction id and key name belong to a
    // request that was made; upload results (no id) are checked by name.
    void check_made(uint32_t tid, const char* key, bool key_is_name);
    // Checks a body delivered in memory or in a file for key name.
    void check_body(const FileAgent_Result& result, const std::string& key_name);
    // Waits, bounded, for descriptors and threads to come back to the
    // baseline, then checks them and the floors of the run.
    void check_process_flat();
    // The summary; extra prints what only the variant knows.
    void print_summary(std::ostream& out, const std::function<void(std::ostream&)>& extra);
    int exit_code() const { return checks_.all_passed() ? 0 : 1; }

private:
    SoakConfig config_;
    DeviceRoot device_;
    SoakChecks checks_;
    RequestLedger ledger_;
    zub_app::FaultPlan plan_;
    ProcessProbe probe_;
    Watchdog watchdog_;
    ProcessSample baseline_{};
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point deadline_;
};

// Names of the files a soak run uploads, below the device root.
std::string soak_upload_path(int index);
constexpr int kSoakUploadFiles = 3;
