// The fake app's socket side for long randomized runs: it serves every
// request of the library on its own thread with the app's policy
// (zub_app/app_policy.h) and plays, on top of it, the faults a fault plan
// draws (late answers, progress statuses, a network that is down,
// connections closed inside a record or a body, downloads disabled,
// stalls, restarts).  Bodies are marked, so the client can check them;
// a periodic request gets one to three deliveries at random pauses.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zub_app/app_policy.h"
#include "zub_app/fault_plan.h"
#include "zub_app/scheduler.h"
#include "zub_app/socket_answer.h"
#include "zub_app/socket_peer.h"

namespace zub_app {

class FaultySocketApp {
public:
    // root: host path of the device root.
    FaultySocketApp(const std::string& root, FaultPlan& plan);
    ~FaultySocketApp();
    FaultySocketApp(const FaultySocketApp&) = delete;
    FaultySocketApp& operator=(const FaultySocketApp&) = delete;

    void start();
    void stop();
    // Closes the connection of the moment: the agent on it ends.
    void end_connection();

    struct Stats {
        uint64_t connections = 0;
        uint64_t downloads = 0;
        uint64_t deliveries = 0;
        uint64_t cancellations = 0;
        uint64_t uploads = 0;
        // Uploads whose bytes were not those the client marked.
        std::vector<std::string> upload_problems;
    };
    Stats stats() const;

private:
    class Reply;

    void run();
    void serve();
    bool reopen_when_due();
    void wait_and_read();
    void handle(const SocketRequest& req);
    void on_download(const SocketRequest& req);
    void on_cancel(const SocketRequest& req);
    void on_upload(const SocketRequest& req);
    void send(const FileAgent_ControlMsg& msg, const std::string& body = std::string());
    void send_bytes(const std::string& bytes);
    void later(std::chrono::milliseconds delay, std::function<void()> step);
    void drop_connection();
    void restart();
    bool connected(uint64_t generation) const;
    void count_delivery();

    std::string root_;
    FaultPlan& plan_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> end_requested_{false};
    // Touched by the app's thread only.
    std::unique_ptr<SocketPeer> peer_;
    Scheduler::Clock::time_point reopen_at_{};
    Scheduler::Clock::time_point stalled_until_{};
    Scheduler timers_;
    uint64_t next_seed_ = 1;  // of the marked bodies
    AppPolicy policy_;
    // Bumped for every connection: the answers of a request go on the
    // connection it came on, or nowhere.
    uint64_t generation_ = 0;
    mutable std::mutex stats_mutex_;
    Stats stats_;
};

}  // namespace zub_app
