// Allocation failures on demand, for the executables linked with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=strdup,
// --wrap=strndup,--wrap=free (see tests/CMakeLists.txt): while armed, the
// n-th of those calls made by code linked into the test (the library's
// among them; not the C++ runtime's, which lives in shared libraries)
// returns null, and every block allocated meanwhile is tracked until it is
// freed, so that a run can tell what it leaked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace alloc_fail {

// Starts counting allocations from 1; the fail_at-th one fails (0: none).
void arm(uint64_t fail_at);

struct Report {
    uint64_t allocations = 0;   // calls counted while armed, the failed one included
    bool injected = false;      // the fail_at-th call happened and failed
    uintptr_t failed_from = 0;  // offset in its binary of the code that called it
                                // (addr2line -e <binary> <offset>)
    size_t leaked_blocks = 0;   // allocated while armed and not freed by disarm()
    size_t leaked_bytes = 0;
};

// Stops counting and tracking and reports.
Report disarm();

// Starts and joins one thread, so that a thread the runtime starts with the
// first thread creation (ThreadSanitizer's) is there before threads are
// counted.
void warm_up_threads();

// One run of a path with the n-th allocation failed.
struct Run {
    uint64_t fail_at = 0;
    int code = 0;  // what the path answered
    Report report;
    int leaked_fds = 0;      // descriptors open after the run that were not before
    int leaked_threads = 0;  // threads still alive a while after the run
    double seconds = 0;      // how long the run took, its wait for threads included
};

// Runs path once per allocation it makes: with the 1st failed, then the
// 2nd, and so on, until a run completes without reaching the failing call;
// that last run is the final element.  path must end what it started
// before it returns its code; threads that end by themselves get a while
// to do so before they count as leaked.  A run that
// takes longer than hang_seconds ends the process with a message: a hang.
// With ALLOC_FAIL_AT=n in the environment only the run that fails the n-th
// allocation is made (to look into one failure).
std::vector<Run> fail_each_allocation(const std::string& name, const std::function<int()>& path,
                                      int hang_seconds = 60, uint64_t max_runs = 2000);

// Expects of every run: the final one reached no failure and answered
// final_code, every other one answered a code of failed_codes, and no run
// leaked memory, descriptors or threads.  Prints how many allocations the path had failed in turn.
void expect_clean_runs(const std::string& name, const std::vector<Run>& runs,
                       const std::set<int>& failed_codes, int final_code);

}  // namespace alloc_fail
