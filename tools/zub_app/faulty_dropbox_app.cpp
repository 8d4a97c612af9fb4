#include "zub_app/faulty_dropbox_app.h"

#include <cstdio>

#include "zub_app/marked_body.h"

namespace zub_app {

namespace {

using std::chrono::milliseconds;
// Bounds both the history and the status-first ids, so a long run does not grow them without end.
constexpr size_t kRememberedIds = 4096;

}  // namespace

// Answers of one request, written into the dropbox.
class FaultyDropboxApp::Reply : public ReplyChannel {
public:
    Reply(FaultyDropboxApp& app, DropboxOrigin origin) : app_(app), origin_(std::move(origin)) {}

    bool alive() const override { return true; }
    void send(const Answer& a) override { write_dropbox_answer(origin_, a, app_.writer()); }

private:
    FaultyDropboxApp& app_;
    DropboxOrigin origin_;
};

FaultyDropboxApp::FaultyDropboxApp(const std::string& root, int32_t clientId, FaultPlan& plan)
    : plan_(plan),
      clientId_(clientId),
      peer_(root, clientId),
      policy_(faulty_app_settings(), timers_, faulty_app_hooks(plan, &next_seed_), nullptr) {}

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
    if (!running_ || Scheduler::Clock::now() < stalled_until_) return;
    timers_.run_due();
    for (const std::string& name : peer_.list()) {
        if (is_request_file(name))
            on_request(name);
        else if (is_cancel_file(name))
            on_cancel(name);
    }
}

DropboxWriter FaultyDropboxApp::writer() {
    DropboxWriter writer;
    writer.write = [this](const std::string& name, const std::string& contents) {
        write(name, contents);
    };
    writer.append = [this](const std::string& name, const std::string& contents) {
        peer_.append_file(name, contents);
    };
    return writer;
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
    std::string why, refusal_prefix;
    if (!take_dropbox_download(clientId_, readable, text, &req, &why, &refusal_prefix)) {
        write_refusal(refusal_prefix, req.transactionID, writer());
        return;
    }
    std::string prefix = req.status_prefix();
    uint32_t tid = req.transactionID;
    note(tid, "took " + name);
    std::string scope = "box:" + std::to_string(clientId_);
    // The library holds one immediate and one periodic request per client:
    // a new one takes the place of the pending one of its kind.
    policy_.replace(scope, req);
    auto reply = std::make_shared<Reply>(*this, origin_of(req));
    auto answer = [this, &scope, &reply, &req](double delay) {
        policy_.start_download(scope, reply, req, delay);
    };
    AppFault fault = plan_.draw({AppFault::Delay, AppFault::Progress, AppFault::Offline,
                                 AppFault::Refusal, AppFault::Stall, AppFault::Restart,
                                 AppFault::LateFile, AppFault::WrittenTwice});
    note(tid, std::string("fault: ") + app_fault_name(fault));
    switch (fault) {
        case AppFault::Offline:
            reply->send(status_answer(Answer::Kind::Status, 699));
            return;
        case AppFault::Refusal:
            reply->send(status_answer(Answer::Kind::Status, plan_.chance(50) ? 465 : 462));
            return;
        case AppFault::Stall:
        case AppFault::Restart: {
            // Either way the app answers nothing for a while and then
            // carries on with what it had taken.
            milliseconds stall = plan_.pause(300, 2000);
            stalled_until_ = Scheduler::Clock::now() + stall;
            answer(seconds_of(stall));
            return;
        }
        case AppFault::Progress:
            reply->send(status_answer(Answer::Kind::Progress, 701));
            reply->send(status_answer(Answer::Kind::Progress, 703));
            answer(seconds_of(plan_.pause(10, 300)));
            return;
        case AppFault::Delay:
            answer(seconds_of(plan_.pause(10, 800)));
            return;
        case AppFault::LateFile:
            if (!req.periodic()) {
                std::string key_name = req.key_name();
                std::string body = make_marked_body(key_name, next_seed_++, plan_.body_size());
                remember_status_first(tid);
                reply->send(status_answer(Answer::Kind::Status, 200));
                later(plan_.pause(5, 300), [this, key_name, body] { write(key_name, body); });
                return;
            }
            break;
        case AppFault::WrittenTwice:
            answer(0);
            later(plan_.pause(5, 200), [this, prefix, tid] {
                write(DropboxPeer::final_status_name(prefix, tid, 200), response_text(200));
            });
            return;
        default:
            break;
    }
    answer(0);
}

void FaultyDropboxApp::on_cancel(const std::string& name) {
    std::string text;
    bool readable = take_file(name, &text, &Stats::cancellations);
    CancelRequest cancel;
    std::string why, refusal_prefix;
    if (!take_dropbox_cancel(clientId_, readable, text, &cancel, &why, &refusal_prefix)) {
        write_refusal(refusal_prefix, cancel.transactionID, writer());
        return;
    }
    policy_.cancel("box:" + std::to_string(clientId_), cancel.key_name());
    int32_t status = 200;
    if (!policy_.cancel_status(cancel.key, &status)) return;
    if (plan_.draw({AppFault::Delay}) == AppFault::Delay)
        later(plan_.pause(10, 800),
              [this, cancel, status] { write_cancel_confirmation(cancel, status, writer()); });
    else
        write_cancel_confirmation(cancel, status, writer());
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
