/*
 * Makes one chosen allocation fail and finds what the code under test leaves behind. Between arm()
 * and disarm() the allocating wrappers ask should_fail() first, then call the real allocator and
 * enter the block in a table, from which freeing removes it. fail_each_allocation() repeats a path
 * with the failure moved one call further each run, and expect_clean_runs() judges the collected
 * runs. Counters, flags and table are shared by the whole process, so one armed span must end
 * before the next begins.
 */
#include "support/alloc_fail.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "support/socket_agent_fixture.h"

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* ptr, size_t size);
char* __real_strdup(const char* s);
char* __real_strndup(const char* s, size_t n);
void __real_free(void* ptr);
}

namespace {

std::atomic<bool> gArmed{false};
// Stays set longer than gArmed, so that a block freed while disarm() gathers its report can still
// leave the table.
std::atomic<bool> gTracking{false};
std::atomic<uint64_t> gCalls{0};
std::atomic<uint64_t> gFailAt{0};
std::atomic<bool> gInjected{false};
std::atomic<uintptr_t> gFailedFrom{0};

// Blocks allocated while armed.  The table allocates through operator new,
// which the wrapping does not reach, so it never recurses into itself.
std::mutex gLiveMutex;
std::unordered_map<void*, size_t>& live_blocks() {
    static auto* blocks = new std::unordered_map<void*, size_t>();
    return *blocks;
}

// Subtracting the load base gives the same value wherever the binary is loaded: 0x5555e234 with a
// base of 0x5555c000 gives 0x2234. An address that no loaded object covers is returned unchanged.
uintptr_t offset_in_binary(void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fbase == nullptr)
        return reinterpret_cast<uintptr_t>(address);
    return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
}

// Counts one call; true when this call is the one to fail.  caller is the
// return address into the code that allocated.
bool should_fail(void* caller) {
    if (!gArmed.load(std::memory_order_acquire)) return false;
    // fetch_add returns the count before this call, so the third caller gets 2 and n is 3. Each
    // thread gets its own n, so at most one call matches gFailAt, and 0 matches none.
    uint64_t n = gCalls.fetch_add(1) + 1;
    if (n != gFailAt.load()) return false;
    gFailedFrom.store(offset_in_binary(caller));
    gInjected.store(true);
    return true;
}

void track(void* ptr, size_t size) {
    if (ptr == nullptr || !gArmed.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(gLiveMutex);
    live_blocks()[ptr] = size;
}

void untrack(void* ptr) {
    if (ptr == nullptr || !gTracking.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(gLiveMutex);
    live_blocks().erase(ptr);
}

}  // namespace

extern "C" {

void* __wrap_malloc(size_t size) {
    if (should_fail(__builtin_return_address(0))) return nullptr;
    void* ptr = __real_malloc(size);
    track(ptr, size);
    return ptr;
}

void* __wrap_calloc(size_t count, size_t size) {
    if (should_fail(__builtin_return_address(0))) return nullptr;
    void* ptr = __real_calloc(count, size);
    // The product overflows only where calloc has returned null, which track() ignores.
    track(ptr, count * size);
    return ptr;
}

void* __wrap_realloc(void* ptr, size_t size) {
    if (should_fail(__builtin_return_address(0))) return nullptr;
    void* moved = __real_realloc(ptr, size);
    // A failed realloc leaves the old block valid and still owned by the caller, so it has to stay
    // in the table.
    if (moved != nullptr || size == 0) untrack(ptr);
    track(moved, size);
    return moved;
}

char* __wrap_strdup(const char* s) {
    if (should_fail(__builtin_return_address(0))) return nullptr;
    char* copy = __real_strdup(s);
    track(copy, copy != nullptr ? strlen(copy) + 1 : 0);
    return copy;
}

char* __wrap_strndup(const char* s, size_t n) {
    if (should_fail(__builtin_return_address(0))) return nullptr;
    char* copy = __real_strndup(s, n);
    track(copy, copy != nullptr ? strlen(copy) + 1 : 0);
    return copy;
}

void __wrap_free(void* ptr) {
    // Must come before the real free: once the block is released, another thread may be given the
    // same address and track it, and a late untrack() would erase that new entry.
    untrack(ptr);
    __real_free(ptr);
}

}  // extern "C"

namespace alloc_fail {

void arm(uint64_t fail_at) {
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        live_blocks().clear();
    }
    gCalls.store(0);
    gInjected.store(false);
    gFailedFrom.store(0);
    gFailAt.store(fail_at);
    gTracking.store(true, std::memory_order_release);
    // Set last: this release store pairs with the acquire loads in should_fail() and track(), so a
    // thread that sees gArmed true also sees the reset counters and the new gFailAt.
    gArmed.store(true, std::memory_order_release);
}

Report disarm() {
    gArmed.store(false, std::memory_order_release);
    Report report;
    report.allocations = gCalls.load();
    report.injected = gInjected.load();
    report.failed_from = gFailedFrom.load();
    std::lock_guard<std::mutex> lock(gLiveMutex);
    report.leaked_blocks = live_blocks().size();
    for (const auto& block : live_blocks()) report.leaked_bytes += block.second;
    live_blocks().clear();
    gTracking.store(false, std::memory_order_release);
    return report;
}

namespace {

// Ends the process when a run does not finish in time: a hang cannot be
// recovered from inside the process.
class HangGuard {
public:
    HangGuard(const std::string& name, uint64_t fail_at, int seconds)
        : thread_([this, name, fail_at, seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate is tested before the first sleep and after each wake-up, so a run
              // that ended earlier is not missed and a spurious wake-up does not count as the end.
              if (!done_cv_.wait_for(lock, std::chrono::seconds(seconds),
                                     [this] { return done_; })) {
                  fprintf(stderr, "alloc_fail: %s hangs with allocation %llu failed\n",
                          name.c_str(), static_cast<unsigned long long>(fail_at));
                  abort();
              }
          }) {}
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    // Declared last because members are initialised in this order, and the thread may use the
    // other three at once.
    std::thread thread_;
};

}  // namespace

void warm_up_threads() {
    std::thread([] {}).join();
}

std::vector<Run> fail_each_allocation(const std::string& name, const std::function<int()>& path,
                                      int hang_seconds, uint64_t max_runs) {
    std::vector<Run> runs;
    warm_up_threads();
    const char* only = getenv("ALLOC_FAIL_AT");
    uint64_t first = only != nullptr ? strtoull(only, nullptr, 10) : 1;
    // With ALLOC_FAIL_AT=7 the loop goes from 7 to 7, a single run.
    if (first > 1) max_runs = first;
    for (uint64_t n = first; n <= max_runs; n++) {
        Run run;
        run.fail_at = n;
        size_t fds_before = open_fd_count(), threads_before = thread_count();
        auto started = std::chrono::steady_clock::now();
        {
            // Built before arm() and destroyed after disarm(), so starting and joining its thread
            // fall outside the armed span. The join also comes before threads are counted again.
            HangGuard guard(name, n, hang_seconds);
            arm(n);
            run.code = path();
            run.report = disarm();
        }
        // Detached library threads end a moment after the path has seen
        // their last effect.
        eventually(
            [&] { return open_fd_count() <= fds_before && thread_count() <= threads_before; },
            std::chrono::seconds(2));
        // Converted before subtracting, since an unsigned difference would wrap when the path
        // closed more than it opened: 5 after and 6 before gives -1.
        run.leaked_fds = static_cast<int>(open_fd_count()) - static_cast<int>(fds_before);
        run.leaked_threads = static_cast<int>(thread_count()) - static_cast<int>(threads_before);
        run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        runs.push_back(run);
        // A path with three allocations gives four runs: the first three are injected, the fourth
        // is not and ends the loop.
        if (!run.report.injected) break;
    }
    return runs;
}

void expect_clean_runs(const std::string& name, const std::vector<Run>& runs,
                       const std::set<int>& failed_codes, int final_code) {
    ASSERT_FALSE(runs.empty());
    const Run& last = runs.back();
    EXPECT_FALSE(last.report.injected)
        << name << ": still failing after " << runs.size() << " runs";
    EXPECT_EQ(last.code, final_code) << name << ": with no allocation failed";
    for (const Run& run : runs) {
        if (&run != &last) {
            EXPECT_EQ(failed_codes.count(run.code), 1u)
                << name << ": allocation " << run.fail_at << " failed (called from +0x" << std::hex
                << run.report.failed_from << std::dec << ") gives " << run.code;
        }
        EXPECT_EQ(run.report.leaked_blocks, 0u)
            << name << ": allocation " << run.fail_at << " failed leaks " << run.report.leaked_bytes
            << " bytes";
        EXPECT_LE(run.leaked_fds, 0) << name << ": allocation " << run.fail_at << " failed leaves "
                                     << run.leaked_fds << " descriptors open";
        EXPECT_LE(run.leaked_threads, 0)
            << name << ": allocation " << run.fail_at << " failed leaves " << run.leaked_threads
            << " threads running";
    }
    for (const Run& run : runs)
        if (run.seconds > 1)
            printf("alloc_fail %s: run %llu took %.1f s\n", name.c_str(),
                   static_cast<unsigned long long>(run.fail_at), run.seconds);
    // One call site can fail in several runs, for example inside a loop; the set counts it once.
    std::set<uintptr_t> sites;
    for (const Run& run : runs)
        if (run.report.injected) sites.insert(run.report.failed_from);
    printf("alloc_fail %s: %zu allocations failed in turn, at %zu call sites\n", name.c_str(),
           runs.size() - 1, sites.size());
}

}  // namespace alloc_fail
