/*
 * Runs the fake app's event loop: poll waits on two eventfds, the watched descriptors and the next
 * timer. A download request becomes a job in start_download, which is then either played from a
 * script or led through admit, the network waits and transfer, with deliver_periodic repeating for
 * periodic requests. Timers carry a job's id and live_job looks it up again, so a timer that
 * outlives its job does nothing. Replies pass through answer, which applies the configured fault
 * before the channel sends them. Call start before run; request_stop and request_clear only write
 * to an eventfd, which wakes the loop from another thread.
 */
#include "zub_app/sim_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <sstream>

#include "zub_app/dropbox_side.h"
#include "zub_app/io_util.h"
#include "zub_app/socket_side.h"

namespace zub_app {

namespace {

constexpr const char kAppPackage[] = "/system/system_ext/app/ZUB/ZUB.apk";
constexpr const char kStagingDir[] = "/data/misc/zub/file_agent";
constexpr const char kDropboxRoot[] = "/data/misc/zub/down/";

// A periodic request never repeats faster than this, whatever the scale.
constexpr double kShortestPeriodSeconds = 0.01;

// An existing file keeps its content, as nothing truncates it; a symbolic link in the last
// component makes the open fail.
bool touch(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string dir_of(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// An absolute path that stays below the root: no "." or ".." component.
bool is_device_dir(const std::string& path) {
    if (path.size() < 2 || path[0] != '/') return false;
    std::stringstream parts(path.substr(1));
    std::string part;
    // Empty components pass: "/a//b" is accepted, while "/a/../b" is refused at its second part.
    while (std::getline(parts, part, '/')) {
        if (part == "." || part == "..") return false;
    }
    return true;
}

struct FaultName {
    Fault fault;
    const char* name;
};

constexpr FaultName kFaultNames[] = {
    {Fault::None, "none"},
    {Fault::CloseMidRecord, "close-mid-record"},
    {Fault::CloseMidBody, "close-mid-body"},
    {Fault::StatusFirst, "status-before-file"},
    {Fault::WrongTid, "wrong-tid"},
    {Fault::ClearKey, "clear-key"},
    {Fault::NoCancelConfirm, "no-cancel-confirm"},
    {Fault::No705, "no-705"},
    {Fault::PartialFile, "partial-file"},
    {Fault::IgnoreCancel, "ignore-cancel"},
    {Fault::ShortBody, "short-body"},
    {Fault::StatusTwice, "status-twice"},
    {Fault::DuplicateFinal, "duplicate-final"},
    {Fault::OtherDropbox, "other-dropbox"},
    {Fault::IgnoreNetwork, "ignore-network"},
    {Fault::SwappedOrder, "swapped-order"},
    {Fault::BodyShort, "body-short-of-length"},
    {Fault::CloseAfterAnswer, "close-after-answer"},
};

// Reading an eventfd returns its counter and resets it to zero, so several requests made before
// the loop wakes count as one event. The descriptor does not block: with nothing pending the read
// fails and this returns 0.
eventfd_t take_count(int fd) {
    eventfd_t count = 0;
    return eventfd_read(fd, &count) == 0 ? count : 0;
}

}  // namespace

std::vector<std::string> fault_names() {
    std::vector<std::string> names;
    for (const FaultName& f : kFaultNames) names.push_back(f.name);
    return names;
}

// An unknown name gives Fault::None, just as "none" does; a caller that must tell them apart has
// to compare with fault_names first.
Fault fault_of(const std::string& name) {
    for (const FaultName& f : kFaultNames) {
        if (name == f.name) return f.fault;
    }
    return Fault::None;
}

// The eventfds exist from construction on, so a stop requested before run stays in the counter and
// ends the loop at its first poll. A failed eventfd leaves a negative descriptor, which start
// refuses.
SimEngine::SimEngine(const SimConfig& config, std::ostream& out)
    : config_(config),
      out_(out),
      content_(config.serve_dir),
      throttle_(config.time_scale),
      uploads_(config.root + config.uploads, config.uploads_enabled),
      stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      clear_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      started_(Scheduler::Clock::now()) {}

// Both sides were given this engine when they were built, so they go first, while its other
// members still exist.
SimEngine::~SimEngine() {
    socket_.reset();
    dropbox_.reset();
    if (stop_fd_ >= 0) close(stop_fd_);
    if (clear_fd_ >= 0) close(clear_fd_);
}

// Directories and files that already exist are accepted, which lets remove_dropbox call this again
// while the engine is running.
bool SimEngine::make_tree(std::string* why) {
    std::vector<std::string> dirs = {kStagingDir, dir_of(kAppPackage)};
    for (int32_t id : config_.clients) dirs.push_back(kDropboxRoot + std::to_string(id));
    for (const std::string& dir : dirs) {
        if (!make_dirs(host_path(dir))) {
            *why = "cannot create " + dir + " below " + config_.root;
            return false;
        }
    }
    if (!touch(host_path(kAppPackage))) {
        *why = std::string("cannot create ") + kAppPackage;
        return false;
    }
    return true;
}

bool SimEngine::start(std::string* why) {
    if (config_.root.empty() || config_.root[0] != '/') {
        *why = "the device root must be an absolute host path";
        return false;
    }
    if (!is_device_dir(config_.uploads)) {
        *why = "the uploads directory must be an absolute device path without . or ..";
        return false;
    }
    // Written as a negation so that NaN is refused too. period_seconds divides by the scale, so
    // zero must not get through.
    if (!(config_.time_scale > 0)) {
        *why = "the time scale must be above 0";
        return false;
    }
    if (!config_.script.empty() && !script_.load(config_.script, why)) return false;
    if (stop_fd_ < 0 || clear_fd_ < 0 || !make_tree(why)) return false;
    if (config_.socket) {
        socket_.reset(new SocketSide(*this));
        if (!socket_->listening()) {
            *why = "cannot listen on " + host_path(SocketSide::device_path()) +
                   " (a Unix socket path holds at most 107 bytes: keep the root short)";
            return false;
        }
    }
    if (config_.dropbox) dropbox_.reset(new DropboxSide(*this));
    watch(clear_fd_, [this] {
        if (take_count(clear_fd_) > 0) clear_dropboxes();
    });
    // Restarted here so that online_after counts from the end of the setup and not from
    // construction.
    started_ = Scheduler::Clock::now();
    return true;
}

int SimEngine::run() {
    while (true) {
        // Built anew on each turn, because handlers and timers add and drop watches. The stop
        // descriptor stays at index 0, and the loop over the watches starts at 1.
        std::vector<struct pollfd> fds = {{stop_fd_, POLLIN, 0}};
        for (const auto& entry : watches_) {
            short events = 0;
            if (entry.second.on_readable) events |= POLLIN;
            if (entry.second.on_writable) events |= POLLOUT;
            fds.push_back({entry.first, events, 0});
        }
        // Without timers the timeout is -1 and poll sleeps until a descriptor wakes it. After
        // EINTR the revents are still zero, so that turn only runs due timers.
        int rc = poll(fds.data(), fds.size(), scheduler_.next_timeout_ms());
        if (rc < 0 && errno != EINTR) return 1;
        // Checked before handlers and timers, so nothing more runs once a stop is seen. The
        // counter is not read back here, so a later run would end at once too.
        if (fds[0].revents != 0) break;
        for (size_t i = 1; i < fds.size(); i++) {
            if (fds[i].revents == 0) continue;
            // A handler may close descriptors, so each is looked up anew.
            auto it = watches_.find(fds[i].fd);
            // Masking out only POLLOUT lets POLLHUP and POLLERR reach the reader as well. A plain
            // POLLOUT skips it, while a hang-up calls both handlers if both are set.
            if (it != watches_.end() && it->second.on_readable && (fds[i].revents & ~POLLOUT)) {
                // Called through a copy: the handler may unwatch its own descriptor, which would
                // destroy the stored function while it runs.
                std::function<void()> handler = it->second.on_readable;
                handler();
            }
            // The reader may have dropped this watch or changed its writer, so the earlier
            // iterator cannot be used again.
            it = watches_.find(fds[i].fd);
            if (it != watches_.end() && it->second.on_writable && (fds[i].revents & ~POLLIN)) {
                std::function<void()> handler = it->second.on_writable;
                handler();
            }
        }
        scheduler_.run_due();
    }
    return 0;
}

void SimEngine::request_stop() {
    if (eventfd_write(stop_fd_, 1) < 0) {
        // Nothing to do: the counter is already set, the loop stops anyway.
    }
}

void SimEngine::request_clear() {
    if (eventfd_write(clear_fd_, 1) < 0) {
        // Nothing to do: a clear is already due.
    }
}

void SimEngine::trace(const std::string& line) {
    if (config_.trace) out_ << line << std::endl;
}

void SimEngine::note(const std::string& line) {
    out_ << line << std::endl;
}

// Sets the reader alone; a writer already registered for the descriptor stays.
void SimEngine::watch(int fd, std::function<void()> on_readable) {
    watches_[fd].on_readable = std::move(on_readable);
}

// Works only on a descriptor that is already watched, others are ignored. Pass an empty function
// once there is nothing left to write, or a writable descriptor would wake poll on every turn.
void SimEngine::watch_writable(int fd, std::function<void()> on_writable) {
    auto it = watches_.find(fd);
    if (it != watches_.end()) it->second.on_writable = std::move(on_writable);
}

void SimEngine::unwatch(int fd) {
    watches_.erase(fd);
}

// With a time scale of 0.01, 5 seconds become 50 ms.
Scheduler::Clock::duration SimEngine::scaled(double seconds) const {
    std::chrono::duration<double> d(seconds * config_.time_scale);
    return std::chrono::duration_cast<Scheduler::Clock::duration>(d);
}

std::string SimEngine::host_path(const std::string& device_path) const {
    return config_.root + device_path;
}

void SimEngine::set_network(bool up) {
    network_.store(up ? 1 : 0);
}

// The fault wins over a state forced by set_network, and that wins over the configuration; a
// negative value means nothing was forced. With offline set, online_after 30 and a scale of 0.1,
// the network comes up 3 seconds after start.
bool SimEngine::network_up() const {
    if (config_.fault == Fault::IgnoreNetwork) return true;
    int forced = network_.load();
    if (forced >= 0) return forced == 1;
    if (!config_.offline) return true;
    if (config_.online_after < 0) return false;
    return Scheduler::Clock::now() - started_ >= scaled(config_.online_after);
}

// Without a script or a delay, admit runs right here, so the channel may get its answers before
// this returns. A scripted key skips admit, and with it the delay, the throttle and the network
// waits.
void SimEngine::start_download(const std::string& scope, std::shared_ptr<ReplyChannel> channel,
                               const DownloadRequest& request) {
    uint64_t id = next_job_++;
    Job& job = jobs_[id] = Job{scope, request.key_name(), std::move(channel), request};
    job.script = script_.find(request.key);
    if (job.script != nullptr) {
        trace("script: playing the answers of key " + request.key);
        // A script without steps schedules nothing: the job stays pending and silent until
        // something else removes it.
        if (!job.script->steps.empty()) schedule(id, job.script->steps[0].after, &SimEngine::play);
    } else if (config_.delay > 0) {
        schedule(id, config_.delay, &SimEngine::admit);
    } else {
        admit(id);
    }
}

// Returns how many jobs matched in this scope, including those the IgnoreCancel fault leaves
// running. Timers of an erased job stay queued and find nothing when they fire.
int SimEngine::cancel(const std::string& scope, const std::string& key_name) {
    int ended = 0;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->second.scope == scope && it->second.key_name == key_name) {
            ended++;
            // The fault confirms the cancellation and goes on delivering.
            if (config_.fault == Fault::IgnoreCancel) {
                ++it;
                continue;
            }
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

// Ends the scope's jobs of the same kind whatever their key: a periodic request displaces periodic
// ones, a one-time request one-time ones. It has to run before start_download for the incoming
// request, or the new job would go too.
int SimEngine::replace(const std::string& scope, const DownloadRequest& incoming) {
    int ended = 0;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->second.scope == scope && it->second.request.periodic() == incoming.periodic()) {
            it = jobs_.erase(it);
            ended++;
        } else {
            ++it;
        }
    }
    return ended;
}

// The result tells whether the cancellation is confirmed at all. Under NoCancelConfirm the status
// is left untouched; a key without a script is confirmed with 200.
bool SimEngine::cancel_status(const std::string& key, int32_t* status) const {
    if (config_.fault == Fault::NoCancelConfirm) return false;
    const KeyScript* script = script_.find(key);
    *status = script != nullptr ? script->cancel_status : 200;
    return script == nullptr || script->cancel_confirmed;
}

bool SimEngine::scripted_upload(const std::string& name, int32_t* status) const {
    return script_.upload_status(name, status);
}

void SimEngine::clear_dropboxes() {
    int ended = 0;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        // Scopes of the dropbox side start with "box:", so jobs that came over the socket survive
        // a clear.
        if (it->second.scope.compare(0, 4, "box:") == 0) {
            it = jobs_.erase(it);
            ended++;
        } else {
            ++it;
        }
    }
    int removed = dropbox_ ? dropbox_->remove_answers() : 0;
    note("zub_app_sim: cleared " + std::to_string(ended) + " pending dropbox request(s) and " +
         std::to_string(removed) + " answer file(s)");
}

void SimEngine::restart(double seconds) {
    note("zub_app_sim: restarting: back in " + std::to_string(seconds) + " s");
    // Ids come from a counter that only goes up and is not reset here, so timers left from before
    // the restart cannot hit a job made after it.
    jobs_.clear();
    socket_.reset();
    dropbox_.reset();
    scheduler_.after(scaled(seconds), [this] {
        if (config_.socket) socket_.reset(new SocketSide(*this));
        // Coming back, the dropbox side takes the request files dropped meanwhile.
        if (config_.dropbox) dropbox_.reset(new DropboxSide(*this));
        note("zub_app_sim: back after a restart");
    });
}

void SimEngine::remove_dropbox(const std::string& scope, double seconds) {
    if (scope.compare(0, 4, "box:") != 0) {
        trace("script: remove-dropbox is a dropbox step: refused on the socket");
        return;
    }
    // The rest of the scope names the directory: "box:10" stands for /data/misc/zub/down/10 below
    // the root.
    std::string dir = host_path(kDropboxRoot + scope.substr(4));
    for (auto it = jobs_.begin(); it != jobs_.end();)
        it = it->second.scope == scope ? jobs_.erase(it) : std::next(it);
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* entry = readdir(d)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                unlink((dir + "/" + entry->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
    note("zub_app_sim: removed " + dir + ": back in " + std::to_string(seconds) + " s");
    scheduler_.after(scaled(seconds), [this] {
        std::string why;
        if (!make_tree(&why)) note("zub_app_sim: " + why);
        if (config_.dropbox) dropbox_.reset(new DropboxSide(*this));
    });
}

// Also drops a job whose channel is no longer alive. Look the job up again after sending an
// answer, since the send may end the channel or the job; a pointer from before may then dangle.
SimEngine::Job* SimEngine::live_job(uint64_t id) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return nullptr;
    if (!it->second.channel->alive()) {
        jobs_.erase(it);
        return nullptr;
    }
    return &it->second;
}

// Takes the answer by value, so a fault changes this copy alone. Faults that cut or shorten bytes
// apply to bodies only, and those about a final answer leave progress statuses alone.
void SimEngine::answer(Job& job, Answer a) {
    bool data = a.kind == Answer::Kind::Body;
    switch (config_.fault) {
        case Fault::CloseMidRecord:
            if (data) a.cut = Answer::Cut::MidRecord;
            break;
        case Fault::CloseMidBody:
            if (data) a.cut = Answer::Cut::MidBody;
            break;
        case Fault::StatusFirst:
            a.status_first = true;
            break;
        case Fault::PartialFile:
            a.partial = true;
            break;
        case Fault::ShortBody:
            // Rounds down: a body of 11 bytes goes out with 5.
            if (data) a.body.resize(a.body.size() / 2);
            break;
        case Fault::StatusTwice:
            a.two_rounds = true;
            break;
        case Fault::DuplicateFinal:
            if (a.kind != Answer::Kind::Progress) a.duplicate_tid = true;
            break;
        case Fault::WrongTid:
            a.has_tid = true;
            a.tid = job.request.transactionID + 1;
            break;
        case Fault::ClearKey:
            a.has_name = true;
            a.name = job.request.key;
            break;
        case Fault::SwappedOrder:
            a.swapped = true;
            break;
        case Fault::BodyShort:
            if (data) a.cut = Answer::Cut::StallMidBody;
            break;
        case Fault::CloseAfterAnswer:
            if (a.kind != Answer::Kind::Progress) a.close_after = true;
            break;
        // Four of these act elsewhere: NoCancelConfirm in cancel_status, No705 in admit,
        // IgnoreCancel in cancel and IgnoreNetwork in network_up. With no default label, a
        // compiler can warn when a new fault is not handled here.
        case Fault::None:
        case Fault::NoCancelConfirm:
        case Fault::No705:
        case Fault::IgnoreCancel:
        case Fault::OtherDropbox:
        case Fault::IgnoreNetwork:
            break;
    }
    job.channel->send(a);
}

void SimEngine::answer_status(Job& job, Answer::Kind kind, int32_t status) {
    Answer a;
    a.kind = kind;
    a.status = status;
    answer(job, a);
}

// Plays one step of the job's script and schedules the next, so each script has at most one timer
// pending per job.
void SimEngine::play(uint64_t id) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    const KeyScript& script = *job->script;
    const ScriptStep& step = script.steps[job->step];
    // restart empties the job table, so job dangles afterwards and must not be touched.
    if (step.restart >= 0) {
        restart(step.restart);
        return;
    }
    if (step.remove_dropbox >= 0) {
        remove_dropbox(job->scope, step.remove_dropbox);
        return;
    }
    Answer a = step.answer;
    if (a.kind == Answer::Kind::Body && step.sized_body) {
        a.body = generated_body(step.body_size);
    } else if (a.kind == Answer::Kind::Body &&
               content_.lookup(job->request.key, &a.body) != ContentStore::Lookup::Found) {
        trace("script: no file served for key " + job->request.key + ": answered 404");
        a = Answer();
        a.status = 404;
    }
    answer(*job, a);
    job = live_job(id);
    if (job == nullptr) return;
    // With three steps and loop_from 1, the order is 0, 1, 2, 1, 2 and so on. A loop_from of 3 or
    // more ends the job after step 2.
    if (++job->step == script.steps.size()) {
        if (script.loop_from >= script.steps.size()) {
            jobs_.erase(id);
            return;
        }
        job->step = script.loop_from;
    }
    // The pause belongs to the step that comes next, not to the one just played.
    schedule(id, script.steps[job->step].after, &SimEngine::play);
}

double SimEngine::period_seconds(const DownloadRequest& request) const {
    // Dividing by the scale cancels the multiplication in scaled, so the floor holds in real time.
    // At a scale of 0.001 it is 10 seconds here: an interval of 5 is raised to 10 and fires every
    // 10 ms instead of every 5.
    return std::max(request.interval_seconds() * 1.0, kShortestPeriodSeconds / config_.time_scale);
}

// A step passed here must begin with live_job, because the job may be gone by the time the timer
// fires.
void SimEngine::schedule(uint64_t id, double seconds, void (SimEngine::*step)(uint64_t)) {
    scheduler_.after(scaled(seconds), [this, id, step] { (this->*step)(id); });
}

// Entry point of an unscripted job, and of each retry of a periodic one after a failure. The
// throttle is asked before the network, so a refused request gets 465 even while the network is
// down.
void SimEngine::admit(uint64_t id) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    const DownloadRequest& req = job->request;
    if (req.periodic() && !job->accepted) {
        // Registered once; each failed attempt is reported and tried again.
        job->accepted = true;
        if (config_.fault != Fault::No705) answer_status(*job, Answer::Kind::Progress, 705);
    }
    if (req.hasThrottle &&
        !throttle_.admit(req.throttleCategory, req.throttleLimit, req.throttleInterval)) {
        fail(id, 465);
        return;
    }
    if (network_up()) {
        transfer(id);
        return;
    }
    answer_status(*job, Answer::Kind::Progress, 701);
    schedule(id, req.connTimer, &SimEngine::after_connection_wait);
}

// requestTimer counts from the start of the attempt, so the second wait is only the difference.
// With connTimer 30 and requestTimer 100, a network that stays down gives 701 at 0, 702 at 30 and
// 699 at 100 seconds, before scaling. The network is checked only when a wait ends: if it comes up
// at 10, the transfer starts at 30.
void SimEngine::after_connection_wait(uint64_t id) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    if (network_up()) {
        transfer(id);
    } else if (job->request.requestTimer > job->request.connTimer) {
        answer_status(*job, Answer::Kind::Progress, 702);
        schedule(id, job->request.requestTimer - job->request.connTimer,
                 &SimEngine::after_job_wait);
    } else {
        fail(id, 699);
    }
}

void SimEngine::after_job_wait(uint64_t id) {
    if (live_job(id) == nullptr) return;
    if (network_up())
        transfer(id);
    else
        fail(id, 699);
}

void SimEngine::transfer(uint64_t id) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    Answer a;
    a.kind = Answer::Kind::Body;
    switch (content_.lookup(job->request.key, &a.body)) {
        case ContentStore::Lookup::Refused:
            fail(id, 462);
            return;
        case ContentStore::Lookup::Missing:
            fail(id, 404);
            return;
        case ContentStore::Lookup::Found:
            break;
    }
    // The body just read only proved that the key can be served; deliver_periodic looks the key up
    // again for each delivery.
    if (job->request.periodic()) {
        if (config_.periodic_at_once) {
            deliver_periodic(id);
            return;
        }
        schedule(id, period_seconds(job->request), &SimEngine::deliver_periodic);
        return;
    }
    for (int32_t status : config_.progress) answer_status(*job, Answer::Kind::Progress, status);
    // Sending the progress statuses may have ended the job, so it is checked before the body goes
    // out.
    if (live_job(id) == nullptr) return;
    answer(*job, a);
    jobs_.erase(id);
}

// A failed lookup is reported as 404 but keeps the rhythm: the next timer comes straight back
// here. Failures that go through fail return to admit instead.
void SimEngine::deliver_periodic(uint64_t id) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    Answer a;
    a.kind = Answer::Kind::Body;
    if (content_.lookup(job->request.key, &a.body) == ContentStore::Lookup::Found)
        answer(*job, a);
    else
        answer_status(*job, Answer::Kind::Status, 404);
    if (live_job(id) == nullptr) return;
    schedule(id, period_seconds(job->request), &SimEngine::deliver_periodic);
}

// Sends the final status, which ends a one-time job. A periodic job goes back to admit after its
// interval, so throttle and network are checked again, but 705 is not repeated because accepted
// stays set.
void SimEngine::fail(uint64_t id, int32_t status) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    answer_status(*job, Answer::Kind::Status, status);
    // The library keeps a periodic request pending after a failure: the app
    // keeps it too and tries again after the interval.
    if (job->request.periodic() && live_job(id) != nullptr) {
        schedule(id, period_seconds(job->request), &SimEngine::admit);
        return;
    }
    jobs_.erase(id);
}

}  // namespace zub_app
