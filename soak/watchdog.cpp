/*
 * A background thread polls the slots that watched threads fill in and, at the first one held too
 * long, prints stacks and calls the hook. Watched threads mark their slot through atomics without
 * taking the mutex, which guards only the list of slots. Stacks are gathered by signalling one
 * thread after another, each printing its own from the signal handler.
 */
#include "watchdog.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZUB_SOAK_SANITIZED 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZUB_SOAK_SANITIZED 1
#endif
#endif
#ifdef ZUB_SOAK_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

constexpr int kStackSignal = SIGUSR2;
std::atomic<bool> g_stack_printed{false};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

pid_t current_tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void print_own_stack(int) {
#ifdef ZUB_SOAK_SANITIZED
    __sanitizer_print_stack_trace();
#else
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
#endif
    g_stack_printed = true;
}

}  // namespace

void Watchdog::Slot::enter(const char* what) {
    // The time goes in before the name: check_slots reads the name first, so a name it sees never
    // comes with the time of an earlier wait.
    since_ms_ = now_ms();
    what_ = what;
}

void Watchdog::Slot::leave() {
    what_ = nullptr;
}

Watchdog::Watchdog(std::chrono::seconds limit, std::function<void(const std::string&)> on_hang)
    : limit_(limit), on_hang_(std::move(on_hang)) {}

Watchdog::Slot& Watchdog::slot(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A deque leaves its elements in place when it grows at the end, so slots handed out earlier
    // stay valid.
    slots_.emplace_back(name);
    slots_.back().tid_ = current_tid();
    return slots_.back();
}

void Watchdog::start() {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void Watchdog::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool Watchdog::check_slots(std::string* why, pid_t* stuck) {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t now = now_ms();
    for (Slot& s : slots_) {
        const char* what = s.what_.load();
        int64_t since = s.since_ms_.load();
        // With a limit of 60 s, 59999 ms inside passes and 60000 ms is reported.
        if (what == nullptr || now - since < limit_.count() * 1000) continue;
        *why = "watchdog: " + s.name_ + " (thread " + std::to_string(s.tid_.load()) +
               ") has been in " + what + " for " + std::to_string((now - since) / 1000) + " s";
        *stuck = s.tid_.load();
        return true;
    }
    return false;
}

void Watchdog::run() {
    while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string why;
        pid_t stuck = 0;
        if (!check_slots(&why, &stuck)) continue;
        fprintf(stderr, "%s\n", why.c_str());
        print_all_stacks(stuck);
        on_hang_(why);
        return;
    }
}

void print_all_stacks(pid_t marked) {
    struct sigaction action = {};
    action.sa_handler = print_own_stack;
    sigemptyset(&action.sa_mask);
    sigaction(kStackSignal, &action, nullptr);
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return;
    pid_t self = current_tid();
    while (struct dirent* entry = readdir(dir)) {
        pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
        // The entries "." and ".." turn into 0 here and are skipped, as is the calling thread.
        if (tid <= 0 || tid == self) continue;
        fprintf(stderr, "--- thread %d%s:\n", tid, tid == marked ? " (stuck)" : "");
        g_stack_printed = false;
        if (syscall(SYS_tgkill, getpid(), tid, kStackSignal) != 0) continue;
        // Waits up to 100 times 10 ms, about a second, for the handler to finish, which keeps
        // stacks from mixing and lets a thread that doesn't answer be passed over.
        for (int i = 0; i < 100 && !g_stack_printed; i++) usleep(10000);
    }
    closedir(dir);
}
