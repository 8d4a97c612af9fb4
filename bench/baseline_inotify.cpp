/*
 * Measures how long a minimal inotify watcher takes to notice a finished status file, and how
 * often its thread wakes during one answer. The app's side writes a body file and then a status
 * file into a temporary directory; the watcher's thread rescans that directory at each wake,
 * removes both files and publishes a count and a time under a mutex, on which the writing side
 * waits. Rounds must run one at a time, since every body uses the same file name and a scan
 * delivers one result.
 */
#include "baseline_inotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "answer_wakeups.h"
#include "bench_util.h"

namespace bench {

namespace {

constexpr const char kKeyName[] = "0123456789abcdef0123456789abcdef";
constexpr int64_t kWatcherSettleMicros = 200 * 1000;

bool is_success_status(const char* name) {
    unsigned tid = 0;
    int status = 0;
    // The starred parts skip the first three fields, so a name ending in -7-200 gives tid 7 and
    // status 200. A body file's name has no dash and fails to match.
    return sscanf(name, "%*[^-]-%*[^-]-%*[^-]-%u-%d", &tid, &status) == 2 && status == 200;
}

bool read_whole(const std::string& path, size_t* size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    auto len = ok ? static_cast<size_t>(st.st_size) : 0;
    // malloc(0) may return null, which would make an empty file look like a failed read.
    void* data = malloc(len > 0 ? len : 1);
    ok = ok && data != nullptr && read_full(fd, data, len);
    free(data);
    close(fd);
    *size = len;
    return ok;
}

class Watcher {
public:
    explicit Watcher(const std::string& dir) : dir_(dir) {
        fd_ = inotify_init1(IN_CLOEXEC);
        // The watch exists before the thread starts; files closed before its first read wait in
        // the kernel's queue.
        if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE);
        thread_ = std::thread([this] { run(); });
    }
    // The flag is set before the write, because closing the stop file is what wakes the blocked
    // read. The descriptor is closed after the join, as the thread reads from it until then.
    ~Watcher() {
        stop_ = true;
        write_file_in_place(dir_ + "/stop", "");
        thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    bool ok() const { return fd_ >= 0; }

    // Waits for delivery number n (from 1); its time, or -1 after the guard.
    int64_t wait_delivery(uint64_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Comparing a count, not waiting for a bare signal, also catches a delivery that came
        // before this call.
        bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
        return got ? delivered_ns_ : -1;
    }

private:
    void run() {
        // One read can return many queued events. Their contents are ignored, since the scan finds
        // out what is there.
        char events[32768];
        while (!stop_) {
            // With a failed inotify_init1 the read on -1 fails at once and the thread ends, so the
            // join still returns.
            if (read(fd_, events, sizeof events) <= 0) return;
            scan();
        }
    }

    void scan() {
        DIR* dir = opendir(dir_.c_str());
        if (dir == nullptr) return;
        std::string status_name;
        while (struct dirent* entry = readdir(dir)) {
            if (entry->d_type == DT_REG && is_success_status(entry->d_name))
                status_name = entry->d_name;
        }
        closedir(dir);
        // The close of the body file wakes the thread too; no status file exists yet, so that scan
        // delivers nothing.
        if (status_name.empty()) return;
        size_t size = 0;
        std::string body_path = dir_ + "/" + kKeyName;
        if (!read_whole(body_path, &size)) return;
        // Both files go before the delivery is published, so a later scan cannot deliver them
        // again and the next round finds the names free.
        unlink(body_path.c_str());
        unlink((dir_ + "/" + status_name).c_str());
        int64_t done = now_ns();
        std::lock_guard<std::mutex> lock(mutex_);
        delivered_ns_ = done;
        count_++;
        cv_.notify_all();
    }

    std::string dir_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    // Started in the constructor's body, when the members declared below it are already
    // initialized.
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t count_ = 0;
    int64_t delivered_ns_ = 0;
};

}  // namespace

bool write_file_in_place(const std::string& path, const std::string& contents) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) return false;
    bool ok = write_full(fd, contents.data(), contents.size());
    return close(fd) == 0 && ok;
}

namespace {

// The watcher, its directory and the app's side of each round.
class DropboxBench {
public:
    explicit DropboxBench(size_t body_len)
        : dir_(make_temp_dir("zbi")),
          body_(body_len, 'b'),
          prefix_(std::string("51-2.1-") + kKeyName + "-") {
        watcher_ = std::make_unique<Watcher>(dir_);
    }
    ~DropboxBench() {
        // The watcher's destructor still writes into the directory, so it must run before the tree
        // is removed.
        watcher_.reset();
        remove_tree(dir_);
    }
    DropboxBench(const DropboxBench&) = delete;
    DropboxBench& operator=(const DropboxBench&) = delete;

    bool ok() const { return !dir_.empty() && watcher_->ok(); }

    bool round(double* sample) {
        // The number goes into the status name and is also the delivery to wait for: round 3
        // writes a name ending in -3-200 and waits until count_ reaches 3.
        uint64_t n = ++rounds_;
        write_file_in_place(dir_ + "/" + kKeyName, body_);
        sleep_us(kDropboxSettleMicros);
        write_file_in_place(dir_ + "/" + prefix_ + std::to_string(n) + "-200", kStatusText);
        int64_t closed = now_ns();
        int64_t delivered = watcher_->wait_delivery(n);
        if (delivered < 0) return false;
        *sample = static_cast<double>(delivered - closed) / 1000.0;
        return true;
    }

private:
    std::string dir_;
    std::string body_;
    std::string prefix_;
    std::unique_ptr<Watcher> watcher_;
    uint64_t rounds_ = 0;
};

}  // namespace

Session minimal_dropbox_session(size_t body_len) {
    // The session owns the bench through the lambda, and std::function needs a copyable callable,
    // hence the shared pointer.
    auto bench = std::make_shared<DropboxBench>(body_len);
    if (!bench->ok()) return nullptr;
    return [bench](double* sample) { return bench->round(sample); };
}

double minimal_answer_wakeups(size_t body_len) {
    // Made before the watcher, so that the watcher's thread is not among the marked ones.
    WakeCounter counter;
    std::string dir = make_temp_dir("zbw");
    double wakes = kNotMeasured;
    {
        Watcher watcher(dir);
        sleep_us(kWatcherSettleMicros);
        counter.begin();
        if (watcher.ok() && write_in_chunks(dir + "/" + kKeyName, body_len, kAnswerWrite) &&
            write_file_in_place(dir + "/51-2.1-" + kKeyName + "-1-200", kStatusText) &&
            watcher.wait_delivery(1) >= 0) {
            // A voluntary switch is counted when a thread blocks, so the watcher must be back in
            // its read before the counter is read.
            sleep_us(kWatcherSettleMicros);
            wakes = counter.end();
        }
    }
    remove_tree(dir);
    return wakes;
}

}  // namespace bench
