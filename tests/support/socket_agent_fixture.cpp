#include "support/socket_agent_fixture.h"

#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/agent_lock.h"

using namespace zub;

namespace {

constexpr uint32_t kDrainMark = 0xdeadu;

}  // namespace

FileAgent_ResultCode init_socket_agent(const char* downloadDir) {
    FileAgent_InitParams params = {};
    params.downloadDir = downloadDir;
    params.callback = &ResultRecorder::callback;
    return zubfagent_initialize_sys_impl(&params);
}

bool wait_agent_gone(size_t baseline_threads, std::chrono::milliseconds timeout) {
    return eventually(
        [baseline_threads] {
            {
                AgentCtxLock lock;
                if (gAgentContextPtr != nullptr) return false;
            }
            return thread_count() <= baseline_threads;
        },
        timeout);
}

// Read under the lock: the worker frees the context under it, so a read
// that races with the agent's end sees either the live context or none.
int32_t agent_state() {
    AgentCtxLock lock;
    AgentContext* ctx = gAgentContextPtr;
    return ctx != nullptr ? atomic_load_field(&ctx->state) : -1;
}

int32_t agent_sock_fd() {
    AgentCtxLock lock;
    AgentContext* ctx = gAgentContextPtr;
    return ctx != nullptr ? atomic_load_field(&ctx->sockFd) : -1;
}

HeldAgent::HeldAgent(int32_t sockFd) {
    ctx_ = static_cast<AgentContext*>(calloc(1, sizeof(AgentContext)));
    ctx_->queue = vemo_queueInit();
    ctx_->resultPtr = static_cast<FileAgent_Result*>(calloc(1, sizeof(FileAgent_Result)));
    ctx_->callback = &ResultRecorder::callback;
    ctx_->state = STATE_IDLE;
    ctx_->sockFd = sockFd;
    atomic_store_field(&gAgentContextPtr, ctx_);
}

HeldAgent::~HeldAgent() {
    vemofagent_finalize(0);
}

std::vector<HeldAgent::Event> HeldAgent::drain() {
    std::vector<Event> events;
    vemo_postMessage(ctx_->queue, kDrainMark, nullptr);
    for (;;) {
        Event e = {0, nullptr};
        if (vemo_getMessage(ctx_->queue, &e.event, &e.data) != 0 || e.event == kDrainMark) break;
        events.push_back(e);
    }
    return events;
}

SocketAgentTest::SocketAgentTest(const DeviceRoot::Options& options) : dev_(options) {}

void SocketAgentTest::SetUp() {
    ResultRecorder::clear();
    // ThreadSanitizer starts a thread of its own with the first thread
    // creation: one started and joined here keeps it out of the count.  A
    // joined thread can still be listed for a moment (under a user-mode
    // emulator its host thread ends after the join returned): the count
    // waits until it is gone, or the baseline would hold one thread too many
    // and wait_agent_gone pass while the worker still runs.
    pid_t tid = 0;
    std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    EXPECT_TRUE(eventually([&task] { return access(task.c_str(), F_OK) != 0; }))
        << "a joined thread is still listed";
    baseline_threads_ = thread_count();
}

void SocketAgentTest::end_agent() {
    if (GetAgentContext() != nullptr) file_agent_post_event(EVENT_ABORT, nullptr);
    EXPECT_TRUE(wait_agent_gone(baseline_threads_));
    // The worker's last log line went through the capture's lock: taking it
    // orders that line before the capture goes away.
    log_.lines();
}

void SocketAgentTest::TearDown() {
    end_agent();
}

::testing::AssertionResult start_connected(zub_app::SocketPeer& peer,
                                           const FileAgent_DownloadParams& req,
                                           zub_app::SocketRequest* first, const char* downloadDir) {
    if (!peer.listening()) return ::testing::AssertionFailure() << "peer not listening";
    FileAgent_ResultCode code = init_socket_agent(downloadDir);
    if (code != FA_OK) return ::testing::AssertionFailure() << "initialise returned " << code;
    code = zubfagent_start_download_sys_impl(&req);
    if (code != FA_OK) return ::testing::AssertionFailure() << "start returned " << code;
    if (!peer.accept()) return ::testing::AssertionFailure() << "no connection";
    zub_app::SocketRequest scratch;
    if (!peer.read_request(first != nullptr ? first : &scratch))
        return ::testing::AssertionFailure() << "no request";
    return ::testing::AssertionSuccess();
}

// glibc keeps one arena per thread unless told otherwise; a device's
// allocator has no such option, and its mallinfo already counts in size_t.
void keep_heap_in_one_arena() {
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, 1);
#endif
}

size_t heap_in_use() {
#ifdef __GLIBC__
    return mallinfo2().uordblks;
#else
    return mallinfo().uordblks;
#endif
}

long heap_growth(int rounds, const std::function<void()>& round) {
    for (int i = 0; i < 5; i++) round();
    long smallest = LONG_MAX;
    for (int window = 0; window < 2; window++) {
        size_t before = heap_in_use();
        for (int i = 0; i < rounds; i++) round();
        smallest = std::min(smallest, static_cast<long>(heap_in_use()) - static_cast<long>(before));
    }
    return smallest;
}
