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

eventfd_t take_count(int fd) {
    eventfd_t count = 0;
    return eventfd_read(fd, &count) == 0 ? count : 0;
}

}  // namespace

SimEngine::SimEngine(const SimConfig& config, std::ostream& out)
    : config_(config),
      out_(out),
      content_(config.serve_dir),
      uploads_(config.root + config.uploads, config.uploads_enabled),
      policy_(PolicySettings{config.time_scale, config.progress, config.periodic_at_once, true,
                             config.fault},
              scheduler_, policy_hooks(), &script_),
      stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      clear_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      started_(Scheduler::Clock::now()) {}

SimEngine::~SimEngine() {
    socket_.reset();
    dropbox_.reset();
    if (stop_fd_ >= 0) close(stop_fd_);
    if (clear_fd_ >= 0) close(clear_fd_);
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
    started_ = Scheduler::Clock::now();
    return true;
}

int SimEngine::run() {
    while (true) {
        std::vector<struct pollfd> fds = {{stop_fd_, POLLIN, 0}};
        for (const auto& entry : watches_) {
            short events = 0;
            if (entry.second.on_readable) events |= POLLIN;
            if (entry.second.on_writable) events |= POLLOUT;
            fds.push_back({entry.first, events, 0});
        }
        int rc = poll(fds.data(), fds.size(), scheduler_.next_timeout_ms());
        if (rc < 0 && errno != EINTR) return 1;
        if (fds[0].revents != 0) break;
        for (size_t i = 1; i < fds.size(); i++) {
            if (fds[i].revents == 0) continue;
            // A handler may close descriptors, so each is looked up anew.
            auto it = watches_.find(fds[i].fd);
            if (it != watches_.end() && it->second.on_readable && (fds[i].revents & ~POLLOUT)) {
                std::function<void()> handler = it->second.on_readable;
                handler();
            }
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

void SimEngine::watch(int fd, std::function<void()> on_readable) {
    watches_[fd].on_readable = std::move(on_readable);
}

void SimEngine::watch_writable(int fd, std::function<void()> on_writable) {
    auto it = watches_.find(fd);
    if (it != watches_.end()) it->second.on_writable = std::move(on_writable);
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

void SimEngine::set_network(bool up) {
    network_.store(up ? 1 : 0);
}

bool SimEngine::network_up() const {
    int forced = network_.load();
    if (forced >= 0) return forced == 1;
    if (!config_.offline) return true;
    if (config_.online_after < 0) return false;
    return Scheduler::Clock::now() - started_ >= scaled(config_.online_after);
}

PolicyHooks SimEngine::policy_hooks() {
    PolicyHooks hooks;
    hooks.content = [this](const DownloadRequest& request, std::string* body) {
        return content_.lookup(request.key, body);
    };
    hooks.network_up = [this] { return network_up(); };
    hooks.period = [this](const DownloadRequest& request) {
        return std::max(request.interval_seconds() * 1.0,
                        kShortestPeriodSeconds / config_.time_scale);
    };
    hooks.deliveries = [](const DownloadRequest&) { return 0; };
    hooks.trace = [this](const std::string& line) { trace(line); };
    hooks.restart = [this](double seconds) { restart(seconds); };
    hooks.remove_dropbox = [this](const std::string& scope, double seconds) {
        remove_dropbox(scope, seconds);
    };
    return hooks;
}

void SimEngine::start_download(const std::string& scope, std::shared_ptr<ReplyChannel> channel,
                               const DownloadRequest& request) {
    policy_.start_download(scope, std::move(channel), request, config_.delay);
}

int SimEngine::cancel(const std::string& scope, const std::string& key_name) {
    return policy_.cancel(scope, key_name);
}

int SimEngine::replace(const std::string& scope, const DownloadRequest& incoming) {
    return policy_.replace(scope, incoming);
}

bool SimEngine::cancel_status(const std::string& key, int32_t* status) const {
    return policy_.cancel_status(key, status);
}

bool SimEngine::scripted_upload(const std::string& name, int32_t* status) const {
    return policy_.scripted_upload(name, status);
}

void SimEngine::clear_dropboxes() {
    int ended =
        policy_.forget([](const std::string& scope) { return scope.compare(0, 4, "box:") == 0; });
    int removed = dropbox_ ? dropbox_->remove_answers() : 0;
    note("zub_app_sim: cleared " + std::to_string(ended) + " pending dropbox request(s) and " +
         std::to_string(removed) + " answer file(s)");
}

void SimEngine::restart(double seconds) {
    note("zub_app_sim: restarting: back in " + std::to_string(seconds) + " s");
    policy_.forget([](const std::string&) { return true; });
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
    std::string dir = host_path(kDropboxRoot + scope.substr(4));
    policy_.forget([&scope](const std::string& other) { return other == scope; });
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

}  // namespace zub_app
