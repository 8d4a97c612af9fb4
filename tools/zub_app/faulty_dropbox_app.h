// The fake app's dropbox side for long randomized runs: it takes the
// request and cancel files of one client dropbox on its own thread and
// answers with status and downloaded files by the app's policy
// (zub_app/app_policy.h), playing on top of it the faults a fault plan
// draws (late answers, progress statuses, a network that is down,
// refusals, stalls, restarts, a file written after its status, a status
// written twice).  Bodies are marked, so the client can check them; a
// periodic request gets one to three deliveries at random pauses.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zub_app/app_policy.h"
#include "zub_app/download_request.h"
#include "zub_app/dropbox_answer.h"
#include "zub_app/dropbox_peer.h"
#include "zub_app/fault_plan.h"
#include "zub_app/scheduler.h"

namespace zub_app {

class FaultyDropboxApp {
public:
    // root: host path of the device root; the dropbox is created.
    FaultyDropboxApp(const std::string& root, int32_t clientId, FaultPlan& plan);
    ~FaultyDropboxApp();
    FaultyDropboxApp(const FaultyDropboxApp&) = delete;
    FaultyDropboxApp& operator=(const FaultyDropboxApp&) = delete;

    void start();
    void stop();
    // A stopped app takes no file and writes none until it runs again.
    void set_running(bool running);

    struct Stats {
        uint64_t requests = 0;
        uint64_t cancellations = 0;
        uint64_t answers = 0;  // status and downloaded files written
    };
    Stats stats() const;
    // True when the app answered tid with a success status written before
    // its file: the library does not report that request (the file is not
    // reported by itself when it comes).
    bool status_before_file(uint32_t tid) const;
    // What the app did with the request of tid: the fault it played and the
    // answers it wrote; "never seen" for a request file it never took.
    std::string history(uint32_t tid) const;
    // The regular files in the dropbox now.
    std::vector<std::string> files() const { return peer_.list(); }

private:
    class Reply;

    void run();
    void serve();
    // Reads and takes a request or cancellation file, counting it in counter;
    // false when it could not be read.
    bool take_file(const std::string& name, std::string* text, uint64_t Stats::*counter);
    void on_request(const std::string& name);
    void on_cancel(const std::string& name);
    DropboxWriter writer();
    void write(const std::string& name, const std::string& contents);
    void remember_status_first(uint32_t tid);
    void note(uint32_t tid, const std::string& what);
    void later(std::chrono::milliseconds delay, std::function<void()> step);

    FaultPlan& plan_;
    int32_t clientId_;
    DropboxPeer peer_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{true};
    // Touched by the app's thread only.
    Scheduler timers_;
    Scheduler::Clock::time_point stalled_until_{};
    uint64_t next_seed_ = 1;  // of the marked bodies
    AppPolicy policy_;
    mutable std::mutex stats_mutex_;
    Stats stats_;
    std::set<uint32_t> status_first_;
    std::map<uint32_t, std::string> history_;
};

}  // namespace zub_app
