#include "zub_app/faulty_socket_app.h"

#include <poll.h>

#include <cstring>

#include "zub_app/download_request.h"
#include "zub_app/marked_body.h"
#include "zub_app/upload_store.h"

namespace zub_app {

namespace {

using std::chrono::milliseconds;
constexpr size_t kRecordSize = sizeof(FileAgent_ControlMsg);
// Caps the stored problem texts only; uploads beyond it are still counted.
constexpr size_t kMaxProblems = 20;

Answer body_answer(std::string body) {
    Answer a;
    a.kind = Answer::Kind::Body;
    a.body = std::move(body);
    return a;
}

}  // namespace

// Answers of one request on the connection it came on; none once that
// connection is gone.
class FaultySocketApp::Reply : public ReplyChannel {
public:
    Reply(FaultySocketApp& app, SocketOrigin origin)
        : app_(app), origin_(std::move(origin)), generation_(app.generation_) {}

    bool alive() const override { return app_.connected(generation_); }

    void send(const Answer& a) override {
        if (!alive()) return;
        app_.send_bytes(answer_bytes(origin_, a));
        if (a.kind == Answer::Kind::Body && is_periodic_type(origin_.request_type))
            app_.count_delivery();
    }

    const SocketOrigin& origin() const { return origin_; }

private:
    FaultySocketApp& app_;
    SocketOrigin origin_;
    uint64_t generation_;
};

FaultySocketApp::FaultySocketApp(const std::string& root, FaultPlan& plan)
    : root_(root),
      plan_(plan),
      policy_(faulty_app_settings(), timers_, faulty_app_hooks(plan, &next_seed_), nullptr) {}

FaultySocketApp::~FaultySocketApp() {
    stop();
}

void FaultySocketApp::start() {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void FaultySocketApp::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Reset only after the join, because the loop uses the peer without a lock.
    peer_.reset();
}

void FaultySocketApp::end_connection() {
    // Only leaves a flag; serve() does the closing on the app's own thread, so the peer, the
    // timers and the serials need no lock.
    end_requested_ = true;
}

FaultySocketApp::Stats FaultySocketApp::stats() const {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    return stats_;
}

void FaultySocketApp::run() {
    while (!stop_) serve();
}

// One turn of the loop: every wait in it is bounded by a few milliseconds.
void FaultySocketApp::serve() {
    if (!reopen_when_due()) return;
    // Reading and clearing in one step makes a request count once. It comes before the stall
    // check, so a stalled app can still lose its connection; during a restart pause the flag waits
    // until the socket is open again.
    if (end_requested_.exchange(false)) drop_connection();
    if (Scheduler::Clock::now() < stalled_until_) {
        std::this_thread::sleep_for(milliseconds(5));
        return;
    }
    timers_.run_due();
    if (peer_) wait_and_read();
}

// A restarted app listens again once its pause is over; false meanwhile.
bool FaultySocketApp::reopen_when_due() {
    if (peer_) return true;
    if (Scheduler::Clock::now() < reopen_at_) {
        std::this_thread::sleep_for(milliseconds(5));
        return false;
    }
    peer_ = std::make_unique<SocketPeer>(root_);
    // A peer that could not listen is thrown away and a new one is tried 50 ms later.
    if (peer_->listening()) return true;
    peer_.reset();
    reopen_at_ = Scheduler::Clock::now() + milliseconds(50);
    return false;
}

void FaultySocketApp::wait_and_read() {
    int timeout = timers_.next_timeout_ms();
    // The cap keeps the loop looking at its flags: a timer due in 300 ms still gives a wait of 20,
    // one due in 7 ms a wait of 7.
    if (timeout < 0 || timeout > 20) timeout = 20;
    struct pollfd fds[2] = {{peer_->listen_fd(), POLLIN, 0}, {peer_->connection_fd(), POLLIN, 0}};
    nfds_t count = peer_->connection_fd() >= 0 ? 2 : 1;
    if (poll(fds, count, timeout) <= 0) return;
    // A new agent connects: whatever the old connection had is over.
    if ((fds[0].revents & POLLIN) != 0 && peer_->accept(milliseconds(0))) {
        // Raising the generation voids delayed answers meant for the previous agent. The turn ends
        // here because fds[1] was filled in before the new connection was accepted.
        generation_++;
        std::lock_guard<std::mutex> lock(stats_mutex_);
        stats_.connections++;
        return;
    }
    // Any event counts, not just POLLIN, so a hang-up also reaches read_request(), and its failure
    // drops the connection.
    if (count < 2 || fds[1].revents == 0) return;
    SocketRequest req;
    if (!peer_->read_request(&req, milliseconds(5000))) {
        drop_connection();
        return;
    }
    // Nothing may use peer_ after this call, since a restart fault destroys it.
    handle(req);
}

void FaultySocketApp::handle(const SocketRequest& req) {
    if (is_download_type(req.msg.type))
        on_download(req);
    else if (req.msg.type == MSG_CANCEL_DOWNLOAD_REQUEST)
        on_cancel(req);
    else if (req.msg.type == MSG_UPLOAD_REQUEST)
        on_upload(req);
    else
        drop_connection();
}

void FaultySocketApp::on_download(const SocketRequest& req) {
    {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        stats_.downloads++;
    }
    DownloadRequest download;
    std::string why;
    if (!take_socket_download(req, &download, &why)) {
        Reply(*this, refusal_origin(req, req.msg.type))
            .send(status_answer(Answer::Kind::Status, 462));
        return;
    }
    auto reply = std::make_shared<Reply>(*this, origin_of(req, download));
    std::string scope = "sock:" + std::to_string(download.clientId);
    auto answer = [this, &scope, &reply, &download](double delay) {
        policy_.start_download(scope, reply, download, delay);
    };
    AppFault fault =
        plan_.draw({AppFault::Delay, AppFault::Progress, AppFault::Offline, AppFault::Refusal,
                    AppFault::CloseMidRecord, AppFault::CloseMidBody, AppFault::Disable,
                    AppFault::Stall, AppFault::Restart});
    switch (fault) {
        case AppFault::Offline:
            reply->send(status_answer(Answer::Kind::Status, 699));
            return;
        case AppFault::Refusal:
            reply->send(status_answer(Answer::Kind::Status, plan_.chance(50) ? 465 : 462));
            return;
        case AppFault::CloseMidRecord: {
            FileAgent_ControlMsg msg =
                answer_record(reply->origin(), body_answer(std::string(100, '\0')));
            peer_->send_raw(&msg, plan_.uniform(1, kRecordSize - 1));
            drop_connection();
            return;
        }
        case AppFault::CloseMidBody: {
            Answer a = body_answer(
                make_marked_body(download.key_name(), next_seed_++, plan_.body_size() + 2));
            std::string bytes = answer_bytes(reply->origin(), a);
            peer_->send_raw(bytes.data(), kRecordSize + plan_.uniform(0, a.body.size() - 1));
            drop_connection();
            return;
        }
        case AppFault::Disable: {
            Answer a;
            a.kind = Answer::Kind::Disable;
            reply->send(a);
            return;
        }
        case AppFault::Stall: {
            milliseconds stall = plan_.pause(1000, 3000);
            stalled_until_ = Scheduler::Clock::now() + stall;
            answer(seconds_of(stall));
            return;
        }
        case AppFault::Restart:
            restart();
            return;
        case AppFault::Progress:
            reply->send(status_answer(Answer::Kind::Progress, 701));
            reply->send(status_answer(Answer::Kind::Progress, 703));
            answer(seconds_of(plan_.pause(10, 300)));
            return;
        case AppFault::Delay:
            answer(seconds_of(plan_.pause(10, 800)));
            return;
        default:
            answer(0);
    }
}

void FaultySocketApp::on_cancel(const SocketRequest& req) {
    {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        stats_.cancellations++;
    }
    CancelRequest cancel;
    std::string why;
    if (!take_socket_cancel(req, &cancel, &why)) {
        Reply(*this, refusal_origin(req, MSG_IMMEDIATE_DOWNLOAD_REQUEST))
            .send(status_answer(Answer::Kind::Status, 462));
        return;
    }
    policy_.cancel("sock:" + std::to_string(cancel.clientId), cancel.key_name());
    int32_t status = 200;
    if (!policy_.cancel_status(cancel.key, &status)) return;
    FileAgent_ControlMsg msg = cancel_record(cancel, status);
    uint64_t generation = generation_;
    AppFault fault = plan_.draw({AppFault::Delay, AppFault::Restart});
    if (fault == AppFault::Restart) {
        restart();
    } else if (fault == AppFault::Delay) {
        later(plan_.pause(10, 800), [this, msg, generation] {
            if (connected(generation)) send(msg);
        });
    } else {
        send(msg);
    }
}

void FaultySocketApp::on_upload(const SocketRequest& req) {
    MetaHeaderInfo meta;
    size_t skip = decode_meta_header(req.payload, &meta) ? kMetaHeaderSize : 0;
    std::string why;
    bool intact = check_marked_body(req.payload.data() + skip, req.payload.size() - skip, "", &why);
    {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        stats_.uploads++;
        if (!intact && stats_.upload_problems.size() < kMaxProblems)
            stats_.upload_problems.push_back(std::string(req.msg.fname) + ": " + why);
    }
    int32_t status = 202;
    if (plan_.chance(10)) status = plan_.chance(50) ? 404 : 500;
    FileAgent_ControlMsg msg = make_result(MSG_UPLOAD_RESULT, status, req.msg.fname);
    msg.clientId = req.msg.clientId;
    uint64_t generation = generation_;
    AppFault fault = plan_.draw({AppFault::Delay, AppFault::Stall, AppFault::Restart});
    if (fault == AppFault::Restart) {
        restart();
    } else if (fault == AppFault::None) {
        send(msg);
    } else {
        if (fault == AppFault::Stall)
            stalled_until_ = Scheduler::Clock::now() + plan_.pause(1000, 3000);
        later(plan_.pause(10, 800), [this, msg, generation] {
            if (connected(generation)) send(msg);
        });
    }
}

void FaultySocketApp::send(const FileAgent_ControlMsg& msg, const std::string& body) {
    // Timer steps may come when no agent is connected; their answer is then lost without an error.
    if (!peer_ || peer_->connection_fd() < 0) return;
    if (!peer_->send_result(msg, body.data(), body.size())) drop_connection();
}

void FaultySocketApp::send_bytes(const std::string& bytes) {
    if (!peer_ || peer_->connection_fd() < 0) return;
    if (!peer_->send_raw(bytes.data(), bytes.size())) drop_connection();
}

bool FaultySocketApp::connected(uint64_t generation) const {
    return generation == generation_ && peer_ && peer_->connection_fd() >= 0;
}

void FaultySocketApp::count_delivery() {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.deliveries++;
}

void FaultySocketApp::later(std::chrono::milliseconds delay, std::function<void()> step) {
    timers_.after(delay, std::move(step));
}

// Whatever the connection had pending is over: the policy forgets those
// requests as their next steps find their replies gone.
void FaultySocketApp::drop_connection() {
    if (peer_) peer_->close_connection();
    generation_++;
}

// The app goes away with its connection and its socket, and listens again
// after a pause; the library meanwhile finds nobody to connect to.
void FaultySocketApp::restart() {
    // Comes before the reset, since it closes the connection through the peer. peer_ then stays
    // null until reopen_when_due() finds the pause over.
    drop_connection();
    peer_.reset();
    reopen_at_ = Scheduler::Clock::now() + plan_.pause(100, 1500);
}

}  // namespace zub_app
