#include "support/dropbox_fixture.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "core/agent_lock.h"
#include "dropbox/dropbox_context.h"
#include "dropbox/dropbox_watch.h"
#include "dropbox/result_delivery.h"
#include "support/device_root.h"
#include "support/process_counts.h"
#include "zub_app/dropbox_peer.h"

using namespace zub;
using namespace zub::dropbox;

namespace {

std::string or_empty(const char* text) {
    return text != nullptr ? text : "";
}

// A context that no monitor will ever release is freed here.
void free_unmonitored_context() {
    AgentCtxLock lock;
    HalAgentCtx* ctx = gHalAgentCtxPtr;
    if (ctx == nullptr || ctx->monitorThread != 0) return;
    forget_unmonitored_watch(ctx);
    discard_request(ctx, RequestSlot::Immediate);
    discard_request(ctx, RequestSlot::Periodic);
    free_result_record(ctx->resultPtr);
    free(ctx);
    gHalAgentCtxPtr = nullptr;
}

// Reads a small /proc file whole.  A thread that ends while its files are
// read makes the read fail (ESRCH): false then, never an exception as a
// file stream may throw.
bool read_proc_file(const std::string& path, std::string* out) {
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) return false;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf, file);
    bool ok = ferror(file) == 0 && n > 0;
    fclose(file);
    out->assign(buf, n);
    return ok;
}

// State letter, system call number and its first argument that /proc shows
// for a thread.
bool read_task(const std::string& tid, char* state, long* number, long* first_arg) {
    std::string dir = "/proc/self/task/" + tid;
    std::string stat, call;
    if (!read_proc_file(dir + "/stat", &stat) || !read_proc_file(dir + "/syscall", &call))
        return false;
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    *state = stat[name_end + 2];
    char arg[32] = {};
    if (sscanf(call.c_str(), "%ld %31s", number, arg) != 2) return false;
    *first_arg = strtol(arg, nullptr, 0);
    return true;
}

// The number /proc shows for a thread blocked in read, taken from a thread
// of our own blocked there: under a user-mode emulator it is the host's
// number, not the one <sys/syscall.h> gives for the target.
long blocked_read_number() {
    static const long number = [] {
        int fds[2];
        if (pipe(fds) != 0) return -1L;
        std::atomic<long> tid{0};
        std::thread waiter([&] {
            tid = syscall(SYS_gettid);
            char byte;
            if (read(fds[0], &byte, 1) != 1) abort();
        });
        long seen = -1, previous = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen < 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            char state = '?';
            long current = -1, fd = -1;
            if (tid == 0 || !read_task(std::to_string(tid), &state, &current, &fd) ||
                state != 'S' || fd != fds[0])
                continue;
            if (current == previous) seen = current;
            previous = current;
        }
        if (write(fds[1], "x", 1) != 1) abort();
        waiter.join();
        close(fds[0]);
        close(fds[1]);
        return seen;
    }();
    return number;
}

bool is_inotify_descriptor(long fd) {
    char target[64] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && strcmp(target, "anon_inode:inotify") == 0;
}

// No event waits to be read on the descriptor.
bool nothing_queued(long fd) {
    int queued = -1;
    return ioctl(static_cast<int>(fd), FIONREAD, &queued) == 0 && queued == 0;
}

// Inotify descriptors of this process with a watch on the directory at
// host_path, as /proc shows them ("inotify wd:1 ino:<hex> sdev:...").
std::vector<int> inotify_fds_watching(const std::string& host_path) {
    std::vector<int> found;
    struct stat st;
    if (stat(host_path.c_str(), &st) != 0) return found;
    char inode[40];
    snprintf(inode, sizeof inode, " ino:%lx ", static_cast<unsigned long>(st.st_ino));
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return found;
    while (struct dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
        std::string line;
        while (std::getline(info, line)) {
            if (line.compare(0, 8, "inotify ") == 0 && line.find(inode) != std::string::npos) {
                found.push_back(atoi(entry->d_name));
                break;
            }
        }
    }
    closedir(fds);
    return found;
}

}  // namespace

FileAgent_DownloadParams make_request(int32_t requestType, const char* version, const char* key) {
    FileAgent_DownloadParams req = extended_download(key, 7);
    req.clientVersion = version;
    if (requestType > 0) req = periodic(req, 3600);
    req.requestType = requestType;
    return req;
}

std::string key_name(const std::string& version, const std::string& key) {
    if (version.compare(0, 3, "1.1") == 0) return key;
    char digest[33] = {};
    build_md5_hex(key.c_str(), digest);
    return digest;
}

std::string status_prefix(const std::string& version, const std::string& key, int32_t clientId) {
    return std::to_string(clientId) + "-" + version + "-" + key_name(version, key);
}

ContextView view_context() {
    AgentCtxLock lock;
    ContextView view = {};
    const HalAgentCtx* ctx = gHalAgentCtxPtr;
    if (ctx == nullptr) return view;
    view.exists = true;
    view.monitorStarted = ctx->monitorThread != 0;
    view.hasImmediate = ctx->iRequestPtr != nullptr;
    view.hasPeriodic = ctx->pRequestPtr != nullptr;
    if (view.hasImmediate) view.immediateKey = or_empty(ctx->iRequestPtr->key);
    if (view.hasPeriodic) {
        view.periodicType = ctx->pRequestPtr->requestType;
        view.periodicKey = or_empty(ctx->pRequestPtr->key);
        view.periodicTransactionID = ctx->pRequestPtr->transactionID;
    }
    return view;
}

bool monitor_waiting() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool waiting = false;
    while (struct dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        char state = '?';
        long number = -1, fd = -1;
        if (read_task(task->d_name, &state, &number, &fd) && state == 'S' &&
            number == blocked_read_number() && is_inotify_descriptor(fd) && nothing_queued(fd))
            waiting = true;
    }
    closedir(tasks);
    return waiting;
}

void DropboxTest::SetUp() {
    set_zub_status(true);
    results_.clear();
}

void DropboxTest::TearDown() {
    free_unmonitored_context();
    // A monitor still running ends once its dropbox is gone: it reports 7
    // and releases the context.  Wait until the context is gone and the
    // library's threads have ended, so that none touches memory any more.
    if (view_context().exists) empty_dir(dev_.host("/data/misc/zub/down"));
    auto ended = [&] { return !view_context().exists && thread_count() <= baseline_.threads(); };
    EXPECT_TRUE(eventually(ended))
        << "a monitor did not end: context " << (view_context().exists ? "left" : "gone") << ", "
        << thread_count() << " threads, " << baseline_.threads() << " before the test";
    results_.set_action(nullptr);
    results_.clear();
}

FileAgent_ResultCode DropboxTest::init() {
    FileAgent_InitParams params = {};
    params.callback = &ResultRecorder::callback;
    return zubfagent_initialize_hal_impl(&params);
}

void DropboxTest::make_dropbox(int32_t clientId) {
    dev_.mkdirs(dropbox(clientId));
}

std::string DropboxTest::dropbox(int32_t clientId) const {
    return "/data/misc/zub/down/" + std::to_string(clientId);
}

// The close of the file queues its event before write_file returns: a
// monitor asleep in its read with nothing queued has read that event and
// run the cycles it called for (a close taken during a scan is scanned for
// again before the monitor waits).
void DropboxTest::write_and_settle(const std::string& name, const std::string& contents) {
    zub_app::DropboxPeer(dev_.root(), 51, false).write_file(name, contents);
    EXPECT_TRUE(eventually(monitor_waiting)) << "the monitor did not handle " << name;
}

bool DropboxTest::monitor_settled() const {
    std::vector<int> fds = inotify_fds_watching(dev_.host(dropbox()));
    if (fds.empty()) return false;
    for (int fd : fds) {
        int queued = -1;
        if (ioctl(fd, FIONREAD, &queued) != 0 || queued != 0) return false;
    }
    // Blocked again after the queue was seen empty: done with what it read.
    return monitor_waiting();
}

void DropboxAppTest::take_request(const std::string& suffix) {
    std::string name;
    ASSERT_TRUE(peer_.wait_request(&name, nullptr, suffix)) << "no request " << suffix;
    peer_.take(name);
}

RecordedResult DropboxAppTest::result(size_t index) {
    EXPECT_TRUE(results_.wait_count(index + 1)) << "no result " << index;
    std::vector<RecordedResult> all = results_.results();
    return index < all.size() ? all[index] : RecordedResult{};
}

void InitialisedDropboxAppTest::SetUp() {
    DropboxAppTest::SetUp();
    ASSERT_EQ(init(), FA_OK);
}

void InitialisedDropboxAppTest::start(const FileAgent_DownloadParams& req) {
    ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
}

bool DropboxTest::wait_monitor_end(std::chrono::milliseconds timeout) {
    return log_.wait_for("agent_monitor_thread_handler() complete", timeout);
}
