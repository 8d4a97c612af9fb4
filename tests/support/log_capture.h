// Collects the library's log lines in the test's process, as "P/tag: msg".
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // True when some line contains text.
    bool contains(const std::string& text) const;
    // Number of lines that contain text.
    size_t count(const std::string& text) const;
    // Index of the first line at or after from that contains text, or -1.
    int find(const std::string& text, int from = 0) const;
    // Waits until a line contains text; false after the time-out.
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

    // Adds a line as the library's log hands it over (ctx: the capture).
    static void on_line(int prio, const char* tag, const char* msg, void* ctx);

private:
    void wait_for_delivery();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};
