// Notices a thread that is stuck: every watched thread marks what it
// enters and leaves; one that stays inside longer than the limit gets every
// thread's stack printed, and the watchdog's hook ends the run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class Watchdog {
public:
    class Slot {
    public:
        explicit Slot(std::string name) : name_(std::move(name)) {}
        // what must outlive the wait (a string literal).
        void enter(const char* what);
        void leave();

    private:
        friend class Watchdog;
        std::string name_;
        std::atomic<pid_t> tid_{0};
        std::atomic<const char*> what_{nullptr};
        std::atomic<int64_t> since_ms_{0};
    };

    // on_hang gets a line saying who is stuck where; it ends the process.
    Watchdog(std::chrono::seconds limit, std::function<void(const std::string&)> on_hang);
    ~Watchdog() { stop(); }
    // A slot for the calling thread; it lives as long as the watchdog.
    Slot& slot(const std::string& name);
    void start();
    void stop();

private:
    void run();
    bool check_slots(std::string* why, pid_t* stuck);

    std::chrono::seconds limit_;
    std::function<void(const std::string&)> on_hang_;
    std::mutex mutex_;
    std::deque<Slot> slots_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Prints the stack of every thread of the process to standard error,
// marking the one given.
void print_all_stacks(pid_t marked);
