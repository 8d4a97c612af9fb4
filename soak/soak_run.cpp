#include "soak_run.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "zub_app/marked_body.h"

namespace {

using namespace invariant_names;

constexpr std::chrono::seconds kHangLimit(20);
constexpr std::chrono::seconds kSettleLimit(20);
constexpr long kFdFloorSlack = 2;
constexpr long kThreadFloorSlack = 2;
constexpr long kMinRssSlackKiB = 32 * 1024;

DeviceRoot::Options device_options() {
    DeviceRoot::Options options;
    // The library's 1-second connect retry becomes 10 ms.
    options.sleep_scale = "0.01";
    return options;
}

// A file that cannot be opened gives an empty string, so check_body sees it as a size that does
// not match.
std::string read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Compares the last path component only: "up1.bin" matches "/data/soak/up/up1.bin".
bool is_upload_file_name(const std::string& name) {
    for (int i = 0; i < kSoakUploadFiles; i++) {
        std::string path = soak_upload_path(i);
        if (path.substr(path.rfind('/') + 1) == name) return true;
    }
    return false;
}

// The variant that gets the library's reports; cleared under the mutex
// once the run is over, so that a late report cannot reach a variant gone.
std::mutex g_route_mutex;
// Not owned; the variant belongs to the caller of SoakRun::run.
SoakVariant* g_route = nullptr;

void route_results_to(SoakVariant* variant) {
    std::lock_guard<std::mutex> lock(g_route_mutex);
    g_route = variant;
}

// True once a socket bound to host_path accepts connections, as
// /proc/net/unix shows it (the flag __SO_ACCEPTCON, 0x10000).
bool listening_at(const std::string& host_path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path))
            continue;
        if (path == host_path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) return true;
    }
    return false;
}

}  // namespace

void* soak_on_result(void* arg) {
    // Held while the variant handles the report, so reports are handled one at a time and clearing
    // the route waits for one in progress. The mutex is not recursive: on_result must not bring
    // about another report on its own thread.
    std::lock_guard<std::mutex> lock(g_route_mutex);
    if (g_route != nullptr && arg != nullptr)
        g_route->on_result(*static_cast<FileAgent_Result*>(arg));
    return nullptr;
}

std::string soak_upload_path(int index) {
    return "/data/soak/up/up" + std::to_string(index) + ".bin";
}

SoakRun::SoakRun(const SoakConfig& config)
    : config_(config),
      device_(device_options()),
      plan_(config.seed, config.fault_percent),
      probe_(std::chrono::milliseconds(250)),
      watchdog_(kHangLimit, [this](const std::string& why) {
          // A hung thread could never be joined, so the process leaves from here without
          // destructors; _exit flushes nothing, hence the explicit flush before it. The variant's
          // own lines are left out of this summary. Code 3 tells a hang from failed invariants (1)
          // and wrong usage (2).
          checks_.invariant(kNoHang).fail(why);
          print_summary(std::cout, nullptr);
          std::cout.flush();
          _exit(3);
      }) {
    // Named up front so that they are listed in this order, even those a run never gets to check.
    for (const char* name :
         {kNotMade, kBody, kUploadBody, kNoHang, kDescriptors, kThreads, kMemory})
        checks_.invariant(name);
    device_.mkdirs("/data/soak/up");
    device_.mkdirs("/data/soak/dl");
    for (int i = 0; i < kSoakUploadFiles; i++)
        device_.write_file(soak_upload_path(i),
                           zub_app::make_marked_body("up", 100 + i, i == 0 ? 1 : 3000 * i));
}

int SoakRun::run(SoakVariant& variant) {
    // Set before the app and the clients start, so that the first report already finds its
    // variant.
    route_results_to(&variant);
    variant.start_app();
    begin();
    run_clients([&variant](Dice& dice, Watchdog::Slot& slot) { variant.client_turn(dice, slot); });
    variant.wind_down();
    // The app's own thread and socket are part of the baseline.
    check_process_flat();
    variant.stop_app();
    // print_extra may still record passes and failures: it runs before the invariants are printed
    // and before the exit code is taken.
    print_summary(std::cout, [&variant](std::ostream& out) { variant.print_extra(out); });
    // Out before anything that could still go wrong as the process ends.
    std::cout.flush();
    route_results_to(nullptr);
    return exit_code();
}

void SoakRun::begin() {
    probe_.start();
    watchdog_.start();
    // The probe's and the watchdog's threads count in the baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    baseline_ = sample_process();
    // The clock starts after the baseline, so the start-up does not shorten the clients' time.
    started_ = std::chrono::steady_clock::now();
    deadline_ = started_ + std::chrono::seconds(config_.seconds);
}

void SoakRun::wait_until_listening(const char* device_path) {
    const std::string host_path = device_.host(device_path);
    auto until = std::chrono::steady_clock::now() + kSettleLimit;
    while (!listening_at(host_path)) {
        if (std::chrono::steady_clock::now() >= until) {
            checks_.invariant(kDescriptors).fail("the app did not listen before the baseline");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool SoakRun::time_left() const {
    return std::chrono::steady_clock::now() < deadline_;
}

// Key and version are picked without looking at what is outstanding, so the cancellation may match
// no request. It gets an id of its own, by which its answer is found in the ledger.
FileAgent_CancelParams SoakRun::random_cancel(Dice& dice) {
    int key = dice.pick(kSoakKeys), version = dice.pick(kSoakVersions);
    uint32_t tid = ledger_.issue(RequestKind::Cancel, key, version);
    return soak_download(key, version, tid, false);
}

void SoakRun::run_clients(const ClientBody& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < config_.clients; i++) {
        // Each client gets its own sequence, and the same run seed gives the same ones again: seed
        // 1 gives client 2 the value 1000005. How the threads interleave still differs from run to
        // run.
        uint64_t seed = config_.seed * 1000003u + static_cast<uint64_t>(i);
        threads.emplace_back([this, body, seed, i] {
            Dice dice(seed);
            Watchdog::Slot& slot = watchdog_.slot("client " + std::to_string(i));
            while (time_left()) body(dice, slot);
        });
    }
    for (std::thread& t : threads) t.join();
}

void SoakRun::check_made(uint32_t tid, const char* key, bool key_is_name) {
    Invariant& inv = checks_.invariant(kNotMade);
    // Without a key there is nothing to compare; the report counts neither as a pass nor as a
    // failure.
    if (key == nullptr) return;
    IssuedRequest issued;
    if (tid == 0) {
        // Upload results carry the upload's name: "<fileId>.<ms>" or the
        // file's own name.
        unsigned fileId = 0;
        unsigned long ms = 0;
        // Uploads from memory take their fileId from the ledger, so "17.250" is accepted only if
        // id 17 was issued for an upload.
        bool memory = sscanf(key, "%u.%lu", &fileId, &ms) == 2 &&
                      ledger_.find(fileId, &issued) == RequestLedger::Lookup::Found &&
                      issued.kind == RequestKind::Upload;
        inv.check(memory || is_upload_file_name(key),
                  std::string("a result without id for ") + key);
        return;
    }
    switch (ledger_.find(tid, &issued)) {
        case RequestLedger::Lookup::TooOld:
            // The entry has been overwritten, so nothing can be said about this id either way.
            return;
        case RequestLedger::Lookup::NeverIssued:
            inv.fail("id " + std::to_string(tid) + " (key " + key + ") was never handed out");
            return;
        case RequestLedger::Lookup::Found:
            break;
    }
    // An id that was handed out is not enough: it must also come back with the key, or the answer
    // name, it was issued for.
    std::string expected =
        key_is_name ? soak_key_name(issued.key, issued.version) : std::string(soak_key(issued.key));
    inv.check(expected == key,
              "id " + std::to_string(tid) + " was made for " + expected + ", answered for " + key);
}

void SoakRun::check_body(const FileAgent_Result& result, const std::string& key_name) {
    Invariant& inv = checks_.invariant(kBody);
    std::string why;
    if (result.data != nullptr) {
        // An empty body carries no marks to check and is accepted.
        bool ok = result.dataSize == 0 ||
                  zub_app::check_marked_body(result.data, result.dataSize, key_name, &why);
        inv.check(ok, "memory body of id " + std::to_string(result.transactionID) + ": " + why);
        return;
    }
    if (result.filePath[0] == '\0') {
        inv.fail("a success without a body, id " + std::to_string(result.transactionID));
        return;
    }
    // The result names a path on the emulated device; host() gives the one to open here.
    std::string bytes = read_host_file(device_.host(result.filePath));
    bool ok = bytes.size() == result.fileSize &&
              zub_app::check_marked_body(bytes.data(), bytes.size(), key_name, &why);
    // On a size mismatch the content check above was skipped and left no reason, so the reason is
    // written here.
    if (bytes.size() != result.fileSize)
        why = "file holds " + std::to_string(bytes.size()) + " bytes, result says " +
              std::to_string(result.fileSize);
    inv.check(ok, std::string("file ") + result.filePath + ": " + why);
}

void SoakRun::check_process_flat() {
    ProcessSample now = sample_process();
    auto until = std::chrono::steady_clock::now() + kSettleLimit;
    // Descriptors and threads may take a moment to go away after the wind-down, so they get up to
    // 20 seconds. Memory is not waited for, as it is judged by its floor alone.
    while ((now.fds != baseline_.fds || now.threads != baseline_.threads) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = sample_process();
    }
    // Only now: the probe's thread is part of the baseline, and stopping it before the last sample
    // would leave the thread count one short.
    probe_.stop();
    ProcessProbe::Trend fds = probe_.trend(ProcessProbe::Measure::Descriptors);
    ProcessProbe::Trend threads = probe_.trend(ProcessProbe::Measure::Threads);
    ProcessProbe::Trend rss = probe_.trend(ProcessProbe::Measure::ResidentKiB);
    // The end count must match exactly, while the floor may rise by 2. A floor going from 14 to 17
    // fails even if the count is back at the baseline in the end.
    checks_.invariant(kDescriptors)
        .check(now.fds == baseline_.fds && fds.floor_growth <= kFdFloorSlack,
               "descriptors at the end " + std::to_string(now.fds) + ", at the start " +
                   std::to_string(baseline_.fds) + ", floor grew by " +
                   std::to_string(fds.floor_growth));
    checks_.invariant(kThreads).check(
        now.threads == baseline_.threads && threads.floor_growth <= kThreadFloorSlack,
        "threads at the end " + std::to_string(now.threads) + ", at the start " +
            std::to_string(baseline_.threads) + ", floor grew by " +
            std::to_string(threads.floor_growth));
    // A quarter of the peak, but at least 32768 KiB: a peak of 200000 KiB allows 50000, one of
    // 100000 still allows 32768.
    long rss_slack = std::max<long>(kMinRssSlackKiB, static_cast<long>(rss.peak / 4));
    checks_.invariant(kMemory).check(rss.floor_growth <= rss_slack,
                                     "resident floor grew by " + std::to_string(rss.floor_growth) +
                                         " KiB over the last quarter");
    // A hang ends the process in the watchdog's callback, so getting here is what counts as the
    // one pass.
    if (checks_.invariant(kNoHang).failed() == 0) checks_.invariant(kNoHang).pass();
}

void SoakRun::print_summary(std::ostream& out, const std::function<void(std::ostream&)>& extra) {
    std::chrono::duration<double> ran = std::chrono::steady_clock::now() - started_;
    char line[256];
    snprintf(line, sizeof line,
             "soak %s: %.0f s, %d client threads, seed %" PRIu64 ", faults in %d%% of answers\n",
             config_.variant.c_str(), ran.count(), config_.clients, config_.seed,
             config_.fault_percent);
    out << line;
    checks_.requests().print(out, "requests by kind, answered with code");
    checks_.results().print(out, "results by kind and code");
    out << "faults played by the app:\n";
    for (const zub_app::FaultPlan::Count& c : plan_.counts()) {
        if (std::string(c.name) == "none") continue;
        snprintf(line, sizeof line, "  %-22s %10" PRIu64 "\n", c.name, c.played);
        out << line;
    }
    // Empty when the watchdog ends the run.
    if (extra) extra(out);
    out << "process (" << probe_.sample_count() << " samples):\n";
    print_trend(out, "descriptors", probe_.trend(ProcessProbe::Measure::Descriptors), "");
    print_trend(out, "threads", probe_.trend(ProcessProbe::Measure::Threads), "");
    print_trend(out, "RSS", probe_.trend(ProcessProbe::Measure::ResidentKiB), "KiB");
    checks_.print_invariants(out);
    out << "soak " << config_.variant << ": " << (checks_.all_passed() ? "passed" : "FAILED")
        << "\n";
}
