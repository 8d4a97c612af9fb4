/*
 * Measures how often a waiting subject's threads run, by comparing two snapshots of the per-thread
 * switch counters in /proc. idle_switches lists the process's threads before the subject starts,
 * so that the new ones can be told apart, lets the subject settle and then takes a snapshot at
 * each end of the window. The baselines hand back a shared pointer whose lifetime keeps their
 * threads running.
 */
#include "idle_wakeups.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "baseline_inotify.h"
#include "bench_util.h"

namespace bench {

namespace {

constexpr int64_t kSettleMicros = 200 * 1000;

using Switches = std::map<long, long>;  // thread id: context switches so far

// Returns -1 when the file cannot be opened, as happens when a thread ends after it was listed;
// the caller then leaves that thread out.
long read_switches(const std::string& status_path) {
    FILE* status = fopen(status_path.c_str(), "r");
    if (status == nullptr) return -1;
    char line[256];
    long total = 0;
    while (fgets(line, sizeof line, status) != nullptr) {
        long count = 0;
        // sscanf matches from the start of the line, so the first pattern does not also accept the
        // nonvoluntary line.
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1 ||
            sscanf(line, "nonvoluntary_ctxt_switches: %ld", &count) == 1)
            total += count;
    }
    fclose(status);
    return total;
}

Switches thread_switches() {
    Switches out;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return out;
    while (struct dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        long count = read_switches(std::string("/proc/self/task/") + entry->d_name + "/status");
        if (count >= 0) out[strtol(entry->d_name, nullptr, 10)] = count;
    }
    closedir(tasks);
    return out;
}

// The threads of now that are not in before.
Switches started_since(const Switches& before, const Switches& now) {
    Switches out;
    for (const auto& [tid, count] : now)
        if (before.count(tid) == 0) out[tid] = count;
    return out;
}

// A thread that ended in the window woke at least once to do so; one that
// began in it counts all its switches.
double switches_between(const Switches& first, const Switches& last) {
    double total = 0;
    for (const auto& [tid, count] : last) {
        auto earlier = first.find(tid);
        // A thread that goes from 12 to 15 adds 3; one absent from first and now at 4 adds 4.
        total += static_cast<double>(count - (earlier != first.end() ? earlier->second : 0));
    }
    for (const auto& entry : first)
        if (last.count(entry.first) == 0) total += 1;
    return total;
}

// Holds the reading end of a socket pair and a thread blocked on it.
struct BlockedReader {
    BlockedReader() {
        // On failure no thread is started, which minimal_socket_idle recognises by reader not
        // being joinable.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        reader = std::thread([this] {
            char byte;
            while (recv(fds[0], &byte, 1, 0) > 0) {
            }
        });
    }
    ~BlockedReader() {
        if (reader.joinable()) {
            // The shutdown makes the blocked recv return 0 and so lets join finish. The
            // descriptors are closed only afterwards, because the thread uses fds[0] until then.
            shutdown(fds[0], SHUT_RDWR);
            reader.join();
        }
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    BlockedReader(const BlockedReader&) = delete;
    BlockedReader& operator=(const BlockedReader&) = delete;

    int fds[2] = {-1, -1};
    std::thread reader;
};

}  // namespace

IdleCount idle_switches(const IdleSubject& subject, int seconds) {
    // This must precede subject(), or the subject's threads would be taken for old ones and left
    // out.
    Switches before = thread_switches();
    // held has to live past the last snapshot, since releasing it may end the threads being
    // counted.
    std::shared_ptr<void> held = subject();
    if (!held) return {kNotMeasured, 0};
    sleep_us(kSettleMicros);
    Switches first = started_since(before, thread_switches());
    sleep_us(static_cast<int64_t>(seconds) * 1000 * 1000);
    Switches last = started_since(before, thread_switches());
    // A subject without threads of its own is not measured.
    if (first.empty()) return {kNotMeasured, 0};
    return {switches_between(first, last), static_cast<double>(first.size())};
}

std::shared_ptr<void> minimal_socket_idle() {
    auto reader = std::make_shared<BlockedReader>();
    return reader->reader.joinable() ? reader : nullptr;
}

std::shared_ptr<void> minimal_dropbox_idle() {
    // The session is only opened and held; no round is ever run on it.
    auto session = std::make_shared<Session>(minimal_dropbox_session(0));
    return *session ? session : nullptr;
}

}  // namespace bench
