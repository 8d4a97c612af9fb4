/*
 * Counts the entries of a /proc/self directory whose names do not begin with a dot; one that
 * cannot be opened counts as 0.
 */
#include "support/process_counts.h"

#include <dirent.h>

namespace {

size_t count_entries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return 0;
    size_t n = 0;
    while (struct dirent* entry = readdir(d))
        if (entry->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

}  // namespace

// Includes the descriptor opendir holds during the count: with only 0, 1 and 2 open the result is
// 4. Compare two counts instead of expecting an absolute number.
size_t open_fd_count() {
    return count_entries("/proc/self/fd");
}

size_t thread_count() {
    return count_entries("/proc/self/task");
}
