#include "support/baseline_counts.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "support/eventually.h"
#include "support/process_counts.h"

BaselineCounts::BaselineCounts() {
    pid_t tid = 0;
    std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    // A joined thread can still be listed for a moment.
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    eventually([&task] { return access(task.c_str(), F_OK) != 0; });
    threads_ = thread_count();
    fds_ = open_fd_count();
}

bool BaselineCounts::wait_back(size_t extra_threads, size_t extra_fds,
                               std::chrono::milliseconds timeout, std::string* why) const {
    size_t threads = 0;
    size_t fds = 0;
    bool back = eventually(
        [&] {
            threads = thread_count();
            fds = open_fd_count();
            return threads <= threads_ + extra_threads && fds <= fds_ + extra_fds;
        },
        timeout);
    if (!back && why != nullptr)
        *why = std::to_string(threads) + " threads (baseline " +
               std::to_string(threads_ + extra_threads) + "), " + std::to_string(fds) +
               " descriptors (baseline " + std::to_string(fds_ + extra_fds) + ")";
    return back;
}
