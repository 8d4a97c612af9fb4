// One zubfa command over the library's public interface: initialise the
// chosen variant, make the request, wait for and print its results.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "zubfa/library_log.h"
#include "zubfa/report.h"
#include "zubfa/result_queue.h"

namespace zubfa {

enum class Variant { Socket, Dropbox };

// Every field of the request records, with zubfa's defaults.
struct RequestOptions {
    Variant variant = Variant::Socket;
    bool json = false;
    bool verbose = false;  // stream every library log line
    double timeout = 30;   // seconds for the whole command
    int32_t clientId = 51;
    std::string version = "2.1";
    std::string context = "zubfa";
    uint32_t transactionID = 1;
    int32_t periodic = 0;  // periodic interval in seconds; 0: immediate
    int32_t deliveries = 1;
    int32_t jobMaxWaitTime = 0;
    int32_t connectionWaitTime = 0;
    uint32_t connectionType = 0;
    std::string throttleCategory = "ORVA";
    uint32_t throttleLimit = 0;
    uint32_t throttleInterval = 5;
    std::string outDir;         // socket variant: file mode; empty: memory
    double appStoppedFor = -1;  // dropbox variant: report the app stopped first
};

struct UploadOptions {
    std::string file;    // file upload (a path the library opens)
    std::string buffer;  // memory upload of this host file's bytes
    int32_t fileId = 1;
    int32_t dataType = 0;  // 0: debug log, sent behind a meta header
    int32_t metaCode = 0;
    int32_t sequenceNo = 0;
    uint32_t metaAttr1 = 0;  // each of the three fits one byte
    uint32_t metaAttr2 = 0;
    uint32_t metaType = 0;
    std::string connectKey = "zubfa-upload";
};

// Exit statuses beside the result codes (which are their own status).
constexpr int kExitTimeout = 124;
constexpr int kExitUsage = 64;

// SIGINT and SIGTERM end the command's wait: a periodic download is
// cancelled, the agent ended, and zubfa exits 128 + the signal's number.
void install_interrupt_handlers();

class Session {
public:
    explicit Session(const RequestOptions& options);
    // Stops the --verbose streamer and removes zubfa's private log file.
    void close();

    int download(const std::string& key);
    int cancel(const std::string& key);
    int upload(const UploadOptions& upload);
    int app_status(bool running);

private:
    uint32_t init();
    uint32_t start(const std::string& key);
    uint32_t send_cancel(const std::string& key, uint32_t tid);
    // Prints an operation's immediate answer and, when it refused, why.
    uint32_t answered(const std::string& op, const std::string& what, uint32_t code,
                      size_t log_mark);
    void explain(ReasonKind kind, size_t log_mark, uint32_t code);
    std::string own_diagnosis(ReasonKind kind, uint32_t code, const LogLine* library_line) const;
    // After SIGINT or SIGTERM: the periodic download of key (when given) is
    // cancelled, the socket agent ended, and the exit line printed.
    int interrupted(const std::string& key);
    // The exit line of a command that waited in vain, with the reason where
    // zubfa can see one (a socket request that never connected).
    int timed_out(const std::string& why);
    void show_library_lines();
    void stream_library_lines();
    // Waits for the first result below 101 (progress is printed and passed
    // over); false after the command's time-out.
    bool wait_final(ResultEvent* ev);
    bool next(ResultEvent* ev);
    int finish(int status, const std::string& why);
    int finish_request(uint32_t code, const std::string& op);
    // A final result that is a failure: its cause, then the exit line.
    int fail(uint32_t code, const std::string& why);
    int wait_periodic(const std::string& key);

    RequestOptions opt_;
    ResultQueue queue_;
    Reporter report_;
    std::chrono::steady_clock::time_point deadline_;
    LibraryLog log_;
    size_t request_mark_ = 0;  // log lines before the request now waited for
    std::string op_;           // the operation last answered: "init", "download", ...
    int results_ = 0;          // results heard so far
    bool stopping_ = false;    // a stop signal is being handled
    std::mutex shown_mutex_;
    size_t shown_ = 0;  // log lines printed by --verbose
    std::atomic<bool> stop_streaming_{false};
    std::thread streamer_;
};

}  // namespace zubfa
