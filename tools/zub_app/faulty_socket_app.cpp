/*
 * Plays the app's end of the socket on one thread, which opens the listening socket, accepts an
 * agent, reads at most one request per turn and answers it at once or through a timer. Downloads,
 * cancellations and uploads may each draw a fault, up to cutting the connection or taking the
 * socket away for a while. Delayed single answers remember the generation they were made under and
 * are discarded once a drop or a new connection has raised it; periodic deliveries go by the
 * serial of their key name. stop() joins the thread before it touches the peer.
 */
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

bool is_orva(uint32_t type) {
    return type == MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST ||
           type == MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST;
}

// Covers both request families, so data_type() can combine it with is_orva() to choose among four
// result types.
bool is_periodic(uint32_t type) {
    return type == MSG_PERIODIC_DOWNLOAD_REQUEST || type == MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST;
}

bool is_download(uint32_t type) {
    return is_periodic(type) || type == MSG_IMMEDIATE_DOWNLOAD_REQUEST ||
           type == MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST;
}

// The result types that answer a download request: with data, without.
uint32_t data_type(uint32_t type) {
    if (is_orva(type))
        return is_periodic(type) ? MSG_ORVA_PERIODIC_DOWNLOAD_RESULT
                                 : MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT;
    return is_periodic(type) ? MSG_PERIODIC_DOWNLOAD_RESULT : MSG_IMMEDIATE_DOWNLOAD_RESULT;
}

uint32_t nodata_type(uint32_t type) {
    // Relies on the message numbering: for each of the four data results, the matching no-data
    // result lies two higher. Renumbering the messages would break this without a compile error.
    return data_type(type) + 2;
}

FileAgent_ControlMsg result(uint32_t request_type, uint32_t type, int32_t clientId,
                            const std::string& name, int32_t status, int32_t len, uint32_t tid) {
    // The request's type, not the record's, decides whether response text is attached, so a
    // disable record sent for an orva request carries it too.
    std::string http = is_orva(request_type) ? response_text(status) : std::string();
    FileAgent_ControlMsg msg = make_result(type, status, name, len, tid, http);
    msg.clientId = clientId;
    return msg;
}

}  // namespace

FaultySocketApp::FaultySocketApp(const std::string& root, FaultPlan& plan)
    : root_(root), plan_(plan) {}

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
    if (is_download(req.msg.type))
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
    std::string text(req.payload.begin(), req.payload.end());
    DownloadRequest download;
    std::string why;
    uint32_t type = req.msg.type;
    if (!parse_download_request(text, &download, &why)) {
        // The text gave no reliable fields, so the client and transaction ids come from the binary
        // record instead.
        send_nodata(type, req.msg.clientId, "invalid", req.msg.transactionID, 462);
        return;
    }
    std::string name = download.key_name();
    uint32_t tid = download.transactionID;
    int32_t client = download.clientId;
    // Captured now and compared when the answer is due; without it a delayed answer could go to an
    // agent that connected later and never asked.
    uint64_t generation = generation_;
    auto answer = [this, type, client, name, tid, generation] {
        answer_download(type, client, name, tid, generation);
    };
    AppFault fault =
        plan_.draw({AppFault::Delay, AppFault::Progress, AppFault::Offline, AppFault::Refusal,
                    AppFault::CloseMidRecord, AppFault::CloseMidBody, AppFault::Disable,
                    AppFault::Stall, AppFault::Restart});
    switch (fault) {
        case AppFault::Offline:
            send_nodata(type, client, name, tid, 699);
            return;
        case AppFault::Refusal:
            send_nodata(type, client, name, tid, plan_.chance(50) ? 465 : 462);
            return;
        case AppFault::CloseMidRecord: {
            FileAgent_ControlMsg msg = result(type, data_type(type), client, name, 200, 100, tid);
            // At least one byte goes out and at least one is missing, so the reader is left inside
            // the record.
            peer_->send_raw(&msg, plan_.uniform(1, kRecordSize - 1));
            drop_connection();
            return;
        }
        case AppFault::CloseMidBody: {
            std::string body = make_marked_body(name, next_seed_++, plan_.body_size() + 2);
            FileAgent_ControlMsg msg = result(type, data_type(type), client, name, 200,
                                              static_cast<int32_t>(body.size()), tid);
            peer_->send_raw(&msg, kRecordSize);
            // The record announces the full length, but between none and all but one of the body's
            // bytes follow.
            peer_->send_raw(body.data(), plan_.uniform(0, body.size() - 1));
            drop_connection();
            return;
        }
        case AppFault::Disable: {
            FileAgent_ControlMsg msg =
                result(type, MSG_DISABLE_DOWNLOAD_RESULT, client, name, 0, 0, tid);
            send(msg);
            return;
        }
        case AppFault::Stall:
            stalled_until_ = Scheduler::Clock::now() + plan_.pause(1000, 3000);
            // Timers rest during a stall, so the answer is set for the very moment it ends.
            timers_.at(stalled_until_, answer);
            return;
        case AppFault::Restart:
            // The request is left unanswered: the dropped connection would void any answer to it.
            restart();
            return;
        case AppFault::Progress:
            send_nodata(type, client, name, tid, 701);
            send_nodata(type, client, name, tid, 703);
            later(plan_.pause(10, 300), answer);
            return;
        case AppFault::Delay:
            later(plan_.pause(10, 800), answer);
            return;
        default:
            answer();
    }
}

void FaultySocketApp::answer_download(uint32_t type, int32_t clientId, const std::string& name,
                                      uint32_t tid, uint64_t generation) {
    // The connection may have changed since the request was taken, and the answer is then dropped
    // silently.
    if (!current(generation) || !peer_) return;
    if (!is_periodic(type)) {
        std::string body = make_marked_body(name, next_seed_++, plan_.body_size());
        send(result(type, data_type(type), clientId, name, 200, static_cast<int32_t>(body.size()),
                    tid),
             body);
        return;
    }
    send_nodata(type, clientId, name, tid, 705);
    uint64_t serial = next_serial_++;
    // A newer request for the same name overwrites the serial, which stops the older one's
    // deliveries at their next step.
    serials_[name] = serial;
    int deliveries = static_cast<int>(plan_.uniform(1, 3));
    later(plan_.pause(20, 600), [this, type, clientId, name, tid, serial, deliveries] {
        deliver_periodic(type, clientId, name, tid, serial, deliveries);
    });
}

// Deliveries of a periodic request until it is cancelled or replaced.
void FaultySocketApp::deliver_periodic(uint32_t type, int32_t clientId, const std::string& name,
                                       uint32_t tid, uint64_t serial, int left) {
    auto it = serials_.find(name);
    // Cancelling erases the serial and dropping the connection clears them all, so a leftover
    // timer step ends here. With 3 deliveries the steps run with left at 3, 2 and 1, and a last
    // one at 0 sends nothing.
    if (!peer_ || it == serials_.end() || it->second != serial || left <= 0) return;
    std::string body = make_marked_body(name, next_seed_++, plan_.body_size());
    send(result(type, data_type(type), clientId, name, 200, static_cast<int32_t>(body.size()), tid),
         body);
    {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        stats_.deliveries++;
    }
    later(plan_.pause(20, 600), [this, type, clientId, name, tid, serial, left] {
        deliver_periodic(type, clientId, name, tid, serial, left - 1);
    });
}

void FaultySocketApp::on_cancel(const SocketRequest& req) {
    {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        stats_.cancellations++;
    }
    std::string text(req.payload.begin(), req.payload.end());
    CancelRequest cancel;
    std::string why;
    if (!parse_cancel_request(text, &cancel, &why)) {
        // nodata_type() maps download requests only, so the refusal of a cancellation goes out as
        // the no-data result of an immediate download.
        send_nodata(MSG_IMMEDIATE_DOWNLOAD_REQUEST, req.msg.clientId, "invalid",
                    req.msg.transactionID, 462);
        return;
    }
    std::string name = cancel.key_name();
    // Done before the fault is drawn, so deliveries stop even when the confirmation is late or,
    // after a restart, not sent.
    serials_.erase(name);
    FileAgent_ControlMsg msg =
        make_result(MSG_CANCEL_DOWNLOAD_RESULT, 200, name, 0, cancel.transactionID);
    msg.clientId = cancel.clientId;
    uint64_t generation = generation_;
    AppFault fault = plan_.draw({AppFault::Delay, AppFault::Restart});
    if (fault == AppFault::Restart) {
        restart();
    } else if (fault == AppFault::Delay) {
        later(plan_.pause(10, 800), [this, msg, generation] {
            if (current(generation)) send(msg);
        });
    } else {
        send(msg);
    }
}

void FaultySocketApp::on_upload(const SocketRequest& req) {
    MetaHeaderInfo meta;
    // The meta header is optional: when the payload does not start with one that decodes, the
    // check covers it from its first byte.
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
    // About one upload in ten gets an error, split evenly between 404 and 500. Neither the body
    // check nor quiet mode has a say in this, as chance() ignores both.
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
        // After a stall fault this step falls due within 800 ms, while the stall lasts at least
        // 1000, so the answer goes out when the stall ends.
        later(plan_.pause(10, 800), [this, msg, generation] {
            if (current(generation)) send(msg);
        });
    }
}

void FaultySocketApp::send_nodata(uint32_t request_type, int32_t clientId, const std::string& name,
                                  uint32_t tid, int32_t status) {
    send(result(request_type, nodata_type(request_type), clientId, name, status, 0, tid));
}

void FaultySocketApp::send(const FileAgent_ControlMsg& msg, const std::string& body) {
    // Timer steps may come when no agent is connected; their answer is then lost without an error.
    if (!peer_ || peer_->connection_fd() < 0) return;
    if (!peer_->send_result(msg, body.data(), body.size())) drop_connection();
}

void FaultySocketApp::later(std::chrono::milliseconds delay, std::function<void()> step) {
    timers_.after(delay, std::move(step));
}

void FaultySocketApp::drop_connection() {
    if (peer_) peer_->close_connection();
    // Both steps are needed: the generation voids delayed single answers, and clearing the serials
    // ends periodic deliveries, which do not look at the generation.
    generation_++;
    serials_.clear();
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
