/*
 * Plays one client's app on a single thread that loops through serve(): first the answers whose
 * time has come, then the files found in the dropbox. on_request() draws a fault and either writes
 * at once or hands a step to later(), so a delayed answer does not hold up other requests.
 * Periodic requests carry a serial, and their deliveries end when it is replaced or erased.
 * stats_mutex_ guards the counters, the history and the status-first ids, which other threads may
 * read; timers, serials and seeds belong to the loop and have no lock.
 */
#include "zub_app/faulty_dropbox_app.h"

#include <cstdio>

#include "zub_app/marked_body.h"

namespace zub_app {

namespace {

using std::chrono::milliseconds;
// Request texts are formatted into 1024 bytes; anything longer is not one.
constexpr size_t kMaxRequestFile = 1025;
// Bounds both the history and the status-first ids, so a long run does not grow them without end.
constexpr size_t kRememberedIds = 4096;

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() > suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

FaultyDropboxApp::FaultyDropboxApp(const std::string& root, int32_t clientId, FaultPlan& plan)
    : plan_(plan), peer_(root, clientId) {}

FaultyDropboxApp::~FaultyDropboxApp() {
    // A std::thread destroyed while still joinable ends the program, and the loop uses the members
    // that are about to go.
    stop();
}

void FaultyDropboxApp::start() {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void FaultyDropboxApp::stop() {
    // The loop looks at the flag between turns, so the join waits for the current turn and its
    // short sleep. Timer steps not yet due stay queued and do not run unless start() is called
    // again.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void FaultyDropboxApp::set_running(bool running) {
    running_ = running;
}

FaultyDropboxApp::Stats FaultyDropboxApp::stats() const {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    return stats_;
}

void FaultyDropboxApp::remember_status_first(uint32_t tid) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    // Ids only grow: the oldest go first.
    if (status_first_.size() >= kRememberedIds) status_first_.erase(status_first_.begin());
    status_first_.insert(tid);
}

void FaultyDropboxApp::note(uint32_t tid, const std::string& what) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    // Only a new id pushes out the smallest one; adding to a line that exists does not make the
    // map grow.
    if (history_.size() >= kRememberedIds && history_.count(tid) == 0)
        history_.erase(history_.begin());
    std::string& line = history_[tid];
    line += (line.empty() ? "" : ", ") + what;
}

std::string FaultyDropboxApp::history(uint32_t tid) const {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    auto it = history_.find(tid);
    return it == history_.end() ? "never seen" : it->second;
}

bool FaultyDropboxApp::status_before_file(uint32_t tid) const {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    return status_first_.count(tid) != 0;
}

void FaultyDropboxApp::run() {
    while (!stop_) {
        serve();
        std::this_thread::sleep_for(milliseconds(3));
    }
}

// One turn: due answers first, then the files that came since the last
// look.  A stopped or stalled app does nothing; its answers wait.
void FaultyDropboxApp::serve() {
    // Timers are held back together with the files: a step that falls due during a stall runs in
    // the first turn after it.
    if (!running_ || Scheduler::Clock::now() < stalled_until_) return;
    timers_.run_due();
    for (const std::string& name : peer_.list()) {
        if (ends_with(name, ".req"))
            on_request(name);
        else if (ends_with(name, ".cancel"))
            on_cancel(name);
    }
}

bool FaultyDropboxApp::take_file(const std::string& name, std::string* text,
                                 uint64_t Stats::*counter) {
    bool readable = peer_.read_file(name, text, kMaxRequestFile);
    // Taken whether or not it could be read, so that the next turn does not meet it again; the
    // counter includes unreadable files too.
    peer_.take(name);
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.*counter += 1;
    return readable;
}

void FaultyDropboxApp::on_request(const std::string& name) {
    std::string text;
    bool readable = take_file(name, &text, &Stats::requests);
    DownloadRequest req;
    std::string why;
    if (!readable || !parse_download_request(text, &req, &why) ||
        !is_dropbox_key_name(req.key_name())) {
        // Without a version there is no usable status prefix, and the bad request goes unanswered.
        if (!req.version.empty())
            write(DropboxPeer::final_status_name(req.status_prefix(), req.transactionID, 462),
                  response_text(462));
        return;
    }
    std::string prefix = req.status_prefix();
    uint32_t tid = req.transactionID;
    note(tid, "took " + name);
    AppFault fault = plan_.draw({AppFault::Delay, AppFault::Progress, AppFault::Offline,
                                 AppFault::Refusal, AppFault::Stall, AppFault::Restart,
                                 AppFault::LateFile, AppFault::WrittenTwice});
    note(tid, std::string("fault: ") + app_fault_name(fault));
    switch (fault) {
        case AppFault::Offline:
            write(DropboxPeer::final_status_name(prefix, tid, 699), response_text(699));
            return;
        case AppFault::Refusal: {
            int32_t status = plan_.chance(50) ? 465 : 462;
            write(DropboxPeer::final_status_name(prefix, tid, status), response_text(status));
            return;
        }
        case AppFault::Stall:
        case AppFault::Restart:
            // Either way the app answers nothing for a while and then
            // carries on with what it had taken.
            stalled_until_ = Scheduler::Clock::now() + plan_.pause(300, 2000);
            // A zero delay is enough: serve() runs no timers before stalled_until_, so the answer
            // comes in the first turn after the stall.
            later(milliseconds(0), [this, req] { answer(req); });
            return;
        case AppFault::Progress:
            write(DropboxPeer::progress_status_name(prefix, "wait", tid, 701), "");
            write(DropboxPeer::progress_status_name(prefix, "progress", tid, 703), "");
            later(plan_.pause(10, 300), [this, req] { answer(req); });
            return;
        case AppFault::Delay:
            later(plan_.pause(10, 800), [this, req] { answer(req); });
            return;
        case AppFault::LateFile:
            // A periodic request leaves the switch and gets a normal answer, although the fault
            // has been counted and noted as played.
            if (!req.periodic()) {
                std::string key_name = req.key_name();
                std::string body = make_marked_body(key_name, next_seed_++, plan_.body_size());
                // Recorded before the status is written, so a client that reacts to the file at
                // once already finds the id in status_before_file().
                remember_status_first(tid);
                write(DropboxPeer::final_status_name(prefix, tid, 200), response_text(200));
                later(plan_.pause(5, 300), [this, key_name, body] { write(key_name, body); });
                return;
            }
            break;
        case AppFault::WrittenTwice:
            answer(req);
            // Only the status is repeated, not the body; the second copy follows 5 to 200 ms after
            // the normal answer.
            later(plan_.pause(5, 200), [this, prefix, tid] {
                write(DropboxPeer::final_status_name(prefix, tid, 200), response_text(200));
            });
            return;
        default:
            break;
    }
    answer(req);
}

void FaultyDropboxApp::answer(const DownloadRequest& req) {
    std::string prefix = req.status_prefix();
    if (!req.periodic()) {
        deliver(req.key_name(), prefix, req.transactionID);
        return;
    }
    write(DropboxPeer::progress_status_name(prefix, "accepted", req.transactionID, 705), "");
    uint64_t serial = next_serial_++;
    // Replacing the serial retires an earlier request for the same key name: its next timer step
    // finds a different number and stops.
    serials_[req.key_name()] = serial;
    int deliveries = static_cast<int>(plan_.uniform(1, 3));
    later(plan_.pause(20, 600),
          [this, req, serial, deliveries] { deliver_periodic(req, serial, deliveries); });
}

// The downloaded file first, then its status, each written in place.
void FaultyDropboxApp::deliver(const std::string& key_name, const std::string& prefix,
                               uint32_t tid) {
    write(key_name, make_marked_body(key_name, next_seed_++, plan_.body_size()));
    write(DropboxPeer::final_status_name(prefix, tid, 200), response_text(200));
}

void FaultyDropboxApp::deliver_periodic(const DownloadRequest& req, uint64_t serial, int left) {
    auto it = serials_.find(req.key_name());
    // This check ends the chain on cancellation, replacement or a used-up count. With 2 deliveries
    // the calls come with left at 2, 1 and 0, and the last one writes nothing.
    if (it == serials_.end() || it->second != serial || left <= 0) return;
    deliver(req.key_name(), req.status_prefix(), req.transactionID);
    later(plan_.pause(20, 600),
          [this, req, serial, left] { deliver_periodic(req, serial, left - 1); });
}

void FaultyDropboxApp::on_cancel(const std::string& name) {
    std::string text;
    bool readable = take_file(name, &text, &Stats::cancellations);
    CancelRequest cancel;
    std::string why;
    // A cancellation that cannot be read or parsed gets no status at all.
    if (!readable || !parse_cancel_request(text, &cancel, &why)) return;
    // Erased before the confirmation is written or delayed, so a delivery timer already set for
    // this key finds no serial and stops.
    serials_.erase(cancel.key_name());
    std::string status =
        DropboxPeer::cancel_status_name(cancel.status_prefix(), cancel.transactionID, 200);
    if (plan_.draw({AppFault::Delay}) == AppFault::Delay)
        later(plan_.pause(10, 800), [this, status] { write(status, ""); });
    else
        write(status, "");
}

void FaultyDropboxApp::write(const std::string& name, const std::string& contents) {
    peer_.write_file(name, contents);
    uint32_t tid = 0;
    int32_t status = 0;
    // Matches three dash-free fields followed by two numbers: "7-12-abc-45-200" yields id 45 and
    // status 200. The skipped fields do not count, hence the 2. A name with a word in fourth place
    // does not match and leaves no note, though it still counts as an answer.
    if (sscanf(name.c_str(), "%*[^-]-%*[^-]-%*[^-]-%u-%d", &tid, &status) == 2)
        note(tid, "wrote " + name);
    // Locked only after note() has returned, since note() takes the same mutex and it cannot be
    // locked twice by one thread.
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.answers++;
}

void FaultyDropboxApp::later(std::chrono::milliseconds delay, std::function<void()> step) {
    timers_.after(delay, std::move(step));
}

}  // namespace zub_app
