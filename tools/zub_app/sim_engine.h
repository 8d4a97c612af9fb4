// The reference ZUB app: one event loop that serves the socket and the
// client dropboxes below a device root, with the app's own policy (content,
// throttle, offline network, periodic deliveries) shared by both sides.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "zub_app/answer_script.h"
#include "zub_app/content_store.h"
#include "zub_app/download_request.h"
#include "zub_app/scheduler.h"
#include "zub_app/throttle.h"
#include "zub_app/upload_store.h"

namespace zub_app {

// Faults of the app's side of the contract, played on every request.
enum class Fault {
    None,
    CloseMidRecord,    // socket: the connection ends inside a result's record
    CloseMidBody,      // socket: the connection ends inside a body
    StatusFirst,       // dropbox: the status file before its downloaded file
    WrongTid,          // answers carry the request's transaction id plus one
    ClearKey,          // answers filed under the key in clear, not its digest
    NoCancelConfirm,   // cancellations end requests without a confirmation
    No705,             // periodic requests are never accepted with 705
    PartialFile,       // dropbox: the downloaded file closed half-written first
    IgnoreCancel,      // cancellations are confirmed, the deliveries go on
    ShortBody,         // a body or downloaded file of half the served bytes
    StatusTwice,       // dropbox: a status file written in two rounds, closed between
    DuplicateFinal,    // a second final answer, with an earlier transaction id
    OtherDropbox,      // dropbox: answers written into the other client's dropbox
    IgnoreNetwork,     // downloads delivered while the network is down
    SwappedOrder,      // socket: the numbers of every record in the other byte order
    BodyShort,         // socket: a body shorter than its length field, then silence
    CloseAfterAnswer,  // socket: the connection closed after every final answer
};

// The --fault names, "none" first, and the fault of a name (None when unknown).
std::vector<std::string> fault_names();
Fault fault_of(const std::string& name);

struct SimConfig {
    std::string root;                                // host path of the device root
    std::string serve_dir;                           // host path of the served files
    std::string uploads = "/data/misc/zub/uploads";  // device path below root
    bool uploads_enabled = true;
    double time_scale = 1.0;        // factor on every interval the app applies
    bool trace = false;             // one line per message
    std::vector<int32_t> progress;  // statuses sent before each immediate result
    bool offline = false;           // the network is down ...
    double online_after = -1;       // ... until this many seconds after start (< 0: for good)
    double delay = 0;               // seconds before the first answer of each request
    bool periodic_at_once = false;  // a periodic request's first delivery right after its 705
    Fault fault = Fault::None;
    std::string script;                        // host path of an answer script ("" for none)
    std::vector<int32_t> clients = {51, 200};  // client dropboxes served
    bool socket = true;
    bool dropbox = true;
};

// Where the answers of one request go: a socket connection or a dropbox.
class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    virtual bool alive() const = 0;
    virtual void send(const Answer& answer) = 0;
};

class SocketSide;
class DropboxSide;

class SimEngine {
public:
    SimEngine(const SimConfig& config, std::ostream& out);
    ~SimEngine();
    SimEngine(const SimEngine&) = delete;
    SimEngine& operator=(const SimEngine&) = delete;

    // Creates the tree below the root, starts listening and watching; false
    // with a reason when the app cannot serve.
    bool start(std::string* why);
    // Serves until request_stop(); returns 0.
    int run();
    // Safe from a signal handler and from other threads.
    void request_stop();
    // Forgets every pending dropbox request and removes the answer files
    // left in the dropboxes: what a client that is gone left behind.  Safe
    // from a signal handler and from other threads; done by the loop.
    void request_clear();

    // For the two sides.
    const SimConfig& config() const { return config_; }
    Scheduler& scheduler() { return scheduler_; }
    const UploadStore& uploads() const { return uploads_; }
    void trace(const std::string& line);
    void note(const std::string& line);
    void watch(int fd, std::function<void()> on_readable);
    // Calls on_writable while fd takes bytes; an empty function stops it.
    void watch_writable(int fd, std::function<void()> on_writable);
    void unwatch(int fd);
    Scheduler::Clock::duration scaled(double seconds) const;
    std::string host_path(const std::string& device_path) const;

    // Takes a download request; scope groups the requests a cancellation may
    // end ("sock:51", "box:51").
    void start_download(const std::string& scope, std::shared_ptr<ReplyChannel> channel,
                        const DownloadRequest& request);
    // Ends the pending requests of scope for key_name; returns how many.
    int cancel(const std::string& scope, const std::string& key_name);
    // Ends the pending requests of scope that incoming takes the place of:
    // those of the same kind (immediate or periodic).  A client dropbox holds
    // one of each on the library's side.
    int replace(const std::string& scope, const DownloadRequest& incoming);
    // The status that confirms a cancellation of key (the key in clear);
    // false when the app sends no confirmation.
    bool cancel_status(const std::string& key, int32_t* status) const;
    // The status an upload of that name gets from the script; false when the
    // app decides by its own policy.
    bool scripted_upload(const std::string& name, int32_t* status) const;
    bool network_up() const;
    // Takes the network down or brings it back from now on, whatever
    // --offline said.  Safe from a signal handler.
    void set_network(bool up);

private:
    struct Job {
        std::string scope;
        std::string key_name;
        std::shared_ptr<ReplyChannel> channel;
        DownloadRequest request;
        bool accepted = false;  // a periodic request's 705 was sent
        const KeyScript* script = nullptr;
        size_t step = 0;
    };

    Job* live_job(uint64_t id);
    void answer(Job& job, Answer answer);
    void answer_status(Job& job, Answer::Kind kind, int32_t status);
    void play(uint64_t id);
    void clear_dropboxes();
    // The app goes away (socket closed, dropboxes no longer watched, every
    // request forgotten) and comes back after seconds.
    void restart(double seconds);
    // Removes the client dropbox of scope ("box:<id>") with its files and
    // makes it again after seconds; the socket has none (refused there).
    void remove_dropbox(const std::string& scope, double seconds);
    void admit(uint64_t id);
    void after_connection_wait(uint64_t id);
    void after_job_wait(uint64_t id);
    void transfer(uint64_t id);
    void deliver_periodic(uint64_t id);
    void fail(uint64_t id, int32_t status);
    double period_seconds(const DownloadRequest& request) const;
    void schedule(uint64_t id, double seconds, void (SimEngine::*step)(uint64_t));
    bool make_tree(std::string* why);

    SimConfig config_;
    std::ostream& out_;
    Scheduler scheduler_;
    ContentStore content_;
    ThrottleTable throttle_;
    UploadStore uploads_;
    AnswerScript script_;
    std::map<uint64_t, Job> jobs_;
    uint64_t next_job_ = 1;
    struct Watch {
        std::function<void()> on_readable;
        std::function<void()> on_writable;
    };
    std::map<int, Watch> watches_;
    std::atomic<int> network_ = {-1};  // -1: as configured, 0: down, 1: up
    int stop_fd_ = -1;
    int clear_fd_ = -1;
    Scheduler::Clock::time_point started_;
    std::unique_ptr<SocketSide> socket_;
    std::unique_ptr<DropboxSide> dropbox_;
};

}  // namespace zub_app
