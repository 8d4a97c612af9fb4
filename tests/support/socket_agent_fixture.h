// Test helpers for the socket variant: a callback that records every result
// it is handed, an agent without a worker whose queue a test reads, request
// records, and waits for an agent's threads to be gone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/device_root.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process_counts.h"
#include "support/requests.h"
#include "support/result_recorder.h"
#include "zub_app/socket_peer.h"
#include "zub_file_agent.h"

// Initialises the socket variant with the recorder's callback.
FileAgent_ResultCode init_socket_agent(const char* downloadDir = nullptr);

// Waits until the agent is gone and the thread count is back to baseline,
// so that no library thread touches memory any more; false after the
// time-out.
bool wait_agent_gone(size_t baseline_threads,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The agent's state read atomically; -1 without an agent.
int32_t agent_state();
int32_t agent_sock_fd();

// A published context with a real queue and result record but no worker:
// what the entry points post stays queued for the test to read.
class HeldAgent {
public:
    explicit HeldAgent(int32_t sockFd = -1);
    ~HeldAgent();
    HeldAgent(const HeldAgent&) = delete;
    HeldAgent& operator=(const HeldAgent&) = delete;

    struct Event {
        uint32_t event;
        void* data;
    };
    // Takes every queued event, oldest first; the caller owns the copies
    // (release them with release_param).
    std::vector<Event> drain();
    AgentContext* context() const { return ctx_; }

private:
    AgentContext* ctx_;
};

// Base of the tests that run a real agent: an emulated device, captured
// log lines, a clean recorder; at the end the agent is made to end and its
// threads are waited for, so that nothing outlives the log capture.
class SocketAgentTest : public ::testing::Test {
protected:
    explicit SocketAgentTest(const DeviceRoot::Options& options = DeviceRoot::Options());
    void SetUp() override;
    void TearDown() override;
    // Ends a live agent through EVENT_ABORT and waits for it to be gone.
    void end_agent();

    DeviceRoot dev_;
    LogCapture log_;
    size_t baseline_threads_ = 0;
};

// Initialises the agent (with downloadDir), starts req and lets the peer
// accept the connection and read the request into first.
::testing::AssertionResult start_connected(zub_app::SocketPeer& peer,
                                           const FileAgent_DownloadParams& req,
                                           zub_app::SocketRequest* first = nullptr,
                                           const char* downloadDir = nullptr);

// Bytes of heap in use.  Call keep_heap_in_one_arena() before any thread
// starts, so that the library threads' allocations are counted too.
void keep_heap_in_one_arena();
size_t heap_in_use();

// Growth of the heap over rounds runs of round, after a few runs that
// settle one-time allocations and the allocator's caches.  Freed blocks
// held in the allocator's per-thread caches still count as in use, so a
// single round is not exact; a leak grows with the number of rounds.  Two
// windows of rounds runs each are measured and the smaller growth is
// returned: a leak grows both, while a one-off allocation of the C
// library's own (a buffer, a cache filled on first use) lands in one only.
long heap_growth(int rounds, const std::function<void()>& round);
