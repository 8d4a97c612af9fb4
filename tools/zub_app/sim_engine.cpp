#include "zub_app/sim_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    while (std::getline(parts, part, '/')) {
        if (part == "." || part == "..") return false;
    }
    return true;
}

}  // namespace

SimEngine::SimEngine(const SimConfig& config, std::ostream& out)
    : config_(config),
      out_(out),
      content_(config.serve_dir),
      throttle_(config.time_scale),
      uploads_(config.root + config.uploads, config.uploads_enabled),
      stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      started_(Scheduler::Clock::now()) {}

SimEngine::~SimEngine() {
    socket_.reset();
    dropbox_.reset();
    if (stop_fd_ >= 0) close(stop_fd_);
}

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
    if (!(config_.time_scale > 0)) {
        *why = "the time scale must be above 0";
        return false;
    }
    if (stop_fd_ < 0 || !make_tree(why)) return false;
    if (config_.socket) {
        socket_.reset(new SocketSide(*this));
        if (!socket_->listening()) {
            *why = "cannot listen on " + host_path(SocketSide::device_path()) +
                   " (a Unix socket path holds at most 107 bytes: keep the root short)";
            return false;
        }
    }
    if (config_.dropbox) dropbox_.reset(new DropboxSide(*this));
    started_ = Scheduler::Clock::now();
    return true;
}

int SimEngine::run() {
    while (true) {
        std::vector<struct pollfd> fds = {{stop_fd_, POLLIN, 0}};
        for (const auto& watch : watches_) fds.push_back({watch.first, POLLIN, 0});
        int rc = poll(fds.data(), fds.size(), scheduler_.next_timeout_ms());
        if (rc < 0 && errno != EINTR) return 1;
        if (fds[0].revents != 0) break;
        for (size_t i = 1; i < fds.size(); i++) {
            if (fds[i].revents == 0) continue;
            auto it = watches_.find(fds[i].fd);
            if (it == watches_.end()) continue;  // closed by an earlier handler
            std::function<void()> handler = it->second;
            handler();
        }
        scheduler_.run_due();
    }
    return 0;
}

void SimEngine::request_stop() {
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) {
        // Nothing to do: the counter is already set, the loop stops anyway.
    }
}

void SimEngine::trace(const std::string& line) {
    if (config_.trace) out_ << line << std::endl;
}

void SimEngine::note(const std::string& line) {
    out_ << line << std::endl;
}

void SimEngine::watch(int fd, std::function<void()> on_readable) {
    watches_[fd] = std::move(on_readable);
}

void SimEngine::unwatch(int fd) {
    watches_.erase(fd);
}

Scheduler::Clock::duration SimEngine::scaled(double seconds) const {
    std::chrono::duration<double> d(seconds * config_.time_scale);
    return std::chrono::duration_cast<Scheduler::Clock::duration>(d);
}

std::string SimEngine::host_path(const std::string& device_path) const {
    return config_.root + device_path;
}

bool SimEngine::network_up() const {
    if (!config_.offline) return true;
    if (config_.online_after < 0) return false;
    return Scheduler::Clock::now() - started_ >= scaled(config_.online_after);
}

void SimEngine::start_download(const std::string& scope, std::shared_ptr<ReplyChannel> channel,
                               const DownloadRequest& request) {
    uint64_t id = next_job_++;
    jobs_[id] = Job{scope, request.key_name(), std::move(channel), request};
    if (config_.delay > 0)
        schedule(id, config_.delay, &SimEngine::admit);
    else
        admit(id);
}

int SimEngine::cancel(const std::string& scope, const std::string& key_name) {
    int ended = 0;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->second.scope == scope && it->second.key_name == key_name) {
            it = jobs_.erase(it);
            ended++;
        } else {
            ++it;
        }
    }
    return ended;
}

SimEngine::Job* SimEngine::live_job(uint64_t id) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return nullptr;
    if (!it->second.channel->alive()) {
        jobs_.erase(it);
        return nullptr;
    }
    return &it->second;
}

double SimEngine::period_seconds(const DownloadRequest& request) const {
    return std::max(request.interval_seconds() * 1.0, kShortestPeriodSeconds / config_.time_scale);
}

void SimEngine::schedule(uint64_t id, double seconds, void (SimEngine::*step)(uint64_t)) {
    scheduler_.after(scaled(seconds), [this, id, step] { (this->*step)(id); });
}

void SimEngine::admit(uint64_t id) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    const DownloadRequest& req = job->request;
    if (req.hasThrottle &&
        !throttle_.admit(req.throttleCategory, req.throttleLimit, req.throttleInterval)) {
        fail(id, 465);
        return;
    }
    if (network_up()) {
        transfer(id);
        return;
    }
    job->channel->progress(701);
    schedule(id, req.connTimer, &SimEngine::after_connection_wait);
}

void SimEngine::after_connection_wait(uint64_t id) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    if (network_up()) {
        transfer(id);
    } else if (job->request.requestTimer > job->request.connTimer) {
        job->channel->progress(702);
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
    std::string body;
    switch (content_.lookup(job->request.key, &body)) {
        case ContentStore::Lookup::Refused:
            fail(id, 462);
            return;
        case ContentStore::Lookup::Missing:
            fail(id, 404);
            return;
        case ContentStore::Lookup::Found:
            break;
    }
    if (job->request.periodic()) {
        job->channel->progress(705);
        schedule(id, period_seconds(job->request), &SimEngine::deliver_periodic);
        return;
    }
    for (int32_t status : config_.progress) job->channel->progress(status);
    job->channel->deliver(body);
    jobs_.erase(id);
}

void SimEngine::deliver_periodic(uint64_t id) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    std::string body;
    if (content_.lookup(job->request.key, &body) == ContentStore::Lookup::Found)
        job->channel->deliver(body);
    else
        job->channel->failure(404);
    if (live_job(id) == nullptr) return;
    schedule(id, period_seconds(job->request), &SimEngine::deliver_periodic);
}

void SimEngine::fail(uint64_t id, int32_t status) {
    Job* job = live_job(id);
    if (job != nullptr) job->channel->failure(status);
    jobs_.erase(id);
}

}  // namespace zub_app
