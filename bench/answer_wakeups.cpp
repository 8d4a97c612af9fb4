/*
 * Counts wake-ups by taking the kernel's voluntary switch counter of each thread twice and
 * subtracting. The constructor's snapshot serves only as the set of thread ids to leave out,
 * begin() stores the starting counts of the others, and end() reads those same threads again, so
 * the order is construct, start the threads, begin(), end().
 */
#include "answer_wakeups.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_util.h"

namespace bench {

namespace {

long voluntary_switches(long tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
    FILE* status = fopen(path.c_str(), "r");
    // A thread can end between the directory listing and this open; the -1 keeps it out of the
    // map.
    if (status == nullptr) return -1;
    char line[256];
    long count = -1;
    while (fgets(line, sizeof line, status) != nullptr)
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1) break;
    fclose(status);
    return count;
}

std::map<long, long> task_switches() {
    std::map<long, long> out;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return out;
    while (struct dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        long tid = strtol(entry->d_name, nullptr, 10);
        long count = voluntary_switches(tid);
        if (count >= 0) out[tid] = count;
    }
    closedir(tasks);
    return out;
}

}  // namespace

WakeCounter::WakeCounter() : marked_(task_switches()) {}

void WakeCounter::begin() {
    begun_.clear();
    for (const auto& [tid, count] : task_switches())
        if (marked_.count(tid) == 0) begun_[tid] = count;
}

double WakeCounter::end() const {
    if (begun_.empty()) return kNotMeasured;
    double total = 0;
    for (const auto& [tid, count] : begun_) {
        long now = voluntary_switches(tid);
        // Counts of 10 and 14 at begin, then 17 and an ended thread, give 7 + 1 = 8.
        total += now >= 0 ? static_cast<double>(now - count) : 1;
    }
    return total;
}

bool write_in_chunks(const std::string& path, size_t size, size_t chunk) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) return false;
    std::vector<char> piece(chunk, 'w');
    bool ok = true;
    for (size_t done = 0; ok && done < size; done += chunk) {
        // The last piece is the rest: 10000 bytes in chunks of 4096 go out as 4096, 4096 and 1808.
        // The chunk must be above 0, or done would not advance.
        size_t n = size - done < chunk ? size - done : chunk;
        ok = write_full(fd, piece.data(), n);
    }
    // The close stands first so that the descriptor is released even after a failed write.
    return close(fd) == 0 && ok;
}

}  // namespace bench
