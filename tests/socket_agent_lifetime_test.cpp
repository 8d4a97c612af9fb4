// The end of a socket agent, tried as an integrator would: operations
// called from the final report, a final report that takes the client's
// mutex, initialisations from it, racing with it and right after an abort,
// a client that finalises or checks while the agent ends, an app that
// stops reading, a connect that fails with requests queued, a queue that
// fills up.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_lock.h"
#include "socket/socket_agent.h"
#include "support/fault_lock.h"
#include "support/socket_agent_fixture.h"
#include "zub_app/io_util.h"

using namespace zub;
using namespace zub::socket;

using zub_app::make_result;
using zub_app::SocketPeer;

namespace {

constexpr size_t kRecord = sizeof(FileAgent_ControlMsg);

DeviceRoot::Options real_sleeps() {
    DeviceRoot::Options options;
    options.sleep_scale = "1";  // the connect retry lasts a whole second
    return options;
}

DeviceRoot::Options tenth_sleeps() {
    DeviceRoot::Options options;
    options.sleep_scale = "0.1";
    return options;
}

}  // namespace

class SocketLifetime : public SocketAgentTest {
protected:
    explicit SocketLifetime(const DeviceRoot::Options& options = DeviceRoot::Options())
        : SocketAgentTest(options) {}

    void TearDown() override {
        ResultRecorder::set_action(nullptr);
        SocketAgentTest::TearDown();
    }

    // A connected agent whose download the app answered with 703: the
    // result holds 103 and no request is waiting for an answer.
    void connected_agent_in_retry() {
        ResultRecorder::clear();
        ASSERT_TRUE(start_connected(peer_, legacy_download()));
        ASSERT_TRUE(peer_.send_result(make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 703, "k")));
        ASSERT_TRUE(ResultRecorder::wait_count(1));
    }

    SocketPeer peer_{dev_.root()};
};

// The socket operations a callback may call, each with its answer.
std::vector<FileAgent_ResultCode> socket_operations() {
    FileAgent_DownloadParams req = legacy_download();
    static const char kBytes[] = "abc";
    FileAgent_UploadParams up = memory_upload(kBytes, 3, 1);
    return {zubfagent_start_download_sys_impl(&req),
            zubfagent_cancel_download_sys_impl(&req),
            zubfagent_upload_request_sys_impl(&up),
            static_cast<FileAgent_ResultCode>(file_agent_post_event(EVENT_ABORT, nullptr)),
            client_check_download_status(),
            client_check_upload_status()};
}

// The final report is made with no library lock held and the agent already
// gone: the socket operations the callback calls answer as without an
// agent; the dropbox ones still answer 1 at once there.
TEST_F(SocketLifetime, OperationsCalledFromTheFinalReportFindNoAgent) {
    ASSERT_TRUE(start_connected(peer_, legacy_download()));
    std::promise<void> done;
    std::vector<FileAgent_ResultCode> codes;
    std::vector<FileAgent_ResultCode> dropbox;
    bool locked = true;
    AgentContext* seen = nullptr;
    FileAgent_HandleEvent taken = EVENT_CONNECT;
    ResultRecorder::set_action([&](const FileAgent_Result&) {
        locked = agent_lock_held();
        seen = GetAgentContext();
        codes = socket_operations();
        FileAgent_DownloadParams req = legacy_download();
        FileAgent_InitParams init = {};
        init.callback = &ResultRecorder::callback;
        dropbox = {zubfagent_initialize_hal_impl(&init), zubfagent_start_download_hal_impl(&req),
                   zubfagent_cancel_download_hal_impl(&req)};
        void* data = &init;
        taken = file_agent_get_event(&data);
        vemofagent_finalize(1);
        set_zub_status(true);
        done.set_value();
    });
    ASSERT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0);
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "an operation called from the final report blocked";
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    ResultRecorder::set_action(nullptr);
    EXPECT_FALSE(locked) << "the final report was made under the library lock";
    EXPECT_EQ(seen, nullptr) << "the agent was still published during its final report";
    EXPECT_EQ(codes, socket_operations()) << "not the answers without an agent";
    EXPECT_EQ(dropbox, std::vector<FileAgent_ResultCode>(dropbox.size(), FA_NOT_AVAILABLE));
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(ResultRecorder::count(), 1u) << "one final report";
    EXPECT_EQ(gHalAgentCtxPtr, nullptr);
    EXPECT_FALSE(get_zub_status());
    EXPECT_EQ(init_socket_agent(), FA_OK) << "the next agent starts as usual";
}

// A callback that takes the client's own mutex while another client thread
// holds it around a library call: the final report must not wait for the
// library's lock meanwhile.  An initialisation waits for the ending agent's
// release, which here waits for that thread: it gives up after its bound
// and answers 1.
TEST_F(SocketLifetime, AFinalReportThatTakesTheClientsMutexDoesNotDeadlock) {
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    };
    const Case cases[] = {
        {"requests and checks", [] { return socket_operations() == socket_operations() ? 0 : 1; },
         0},
        {"finalize", [] { return vemofagent_finalize(1), 0; }, 0},
        {"initialise", [] { return static_cast<int>(init_socket_agent()); }, FA_NOT_AVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResultRecorder::clear();
        ASSERT_EQ(init_socket_agent(), FA_OK);
        std::mutex client_mutex;
        std::promise<void> reporting;
        ResultRecorder::set_action([&](const FileAgent_Result&) {
            reporting.set_value();
            std::lock_guard<std::mutex> lock(client_mutex);
        });
        std::promise<int> answered;
        std::future<int> answer = answered.get_future();
        std::thread client([&] {
            std::lock_guard<std::mutex> lock(client_mutex);
            if (file_agent_post_event(EVENT_ABORT, nullptr) != 0 ||
                reporting.get_future().wait_for(std::chrono::seconds(20)) !=
                    std::future_status::ready) {
                answered.set_value(-2);
                return;
            }
            answered.set_value(c.call());
        });
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // The client and the worker wait for each other for good: end
            // the run instead of hanging in the teardown.
            fprintf(stderr, "%s: deadlock between the final report and a client call\n", c.what);
            fflush(stderr);
            std::_Exit(1);
        }
        client.join();
        EXPECT_EQ(answer.get(), c.expected);
        ASSERT_TRUE(wait_agent_gone(baseline_threads_));
        ResultRecorder::set_action(nullptr);
        EXPECT_EQ(ResultRecorder::count(), 1u);
        EXPECT_EQ(GetAgentContext(), nullptr);
    }
}

// An initialisation from the final report creates the next agent at once,
// every time; the last of a chain serves a request.
TEST_F(SocketLifetime, InitialisingFromTheFinalReportGivesANewAgentEveryTime) {
    constexpr int kRounds = 50;
    std::mutex mutex;
    std::vector<int> codes;
    std::vector<AgentContext*> agents;
    ResultRecorder::set_action([&](const FileAgent_Result&) {
        int code = init_socket_agent();
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
        agents.push_back(GetAgentContext());
    });
    ASSERT_EQ(init_socket_agent(), FA_OK);
    for (size_t round = 0; round < kRounds; round++) {
        ASSERT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0) << round;
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return agents.size() == round + 1;
        })) << round;
    }
    ResultRecorder::set_action(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(codes, std::vector<int>(kRounds, FA_OK));
    EXPECT_EQ(std::count(agents.begin(), agents.end(), nullptr), 0) << "answered 0 without agent";
    ASSERT_NE(GetAgentContext(), nullptr);
    FileAgent_DownloadParams next = legacy_download("next");
    ASSERT_EQ(zubfagent_start_download_sys_impl(&next), FA_OK);
    ASSERT_TRUE(peer_.accept());
    zub_app::SocketRequest sent;
    ASSERT_TRUE(peer_.read_request(&sent));
    EXPECT_STREQ(sent.msg.fname, "51-1.1-next.req");
}

// An initialisation right after an abort that was accepted waits for the
// ending agent and answers 0 with a new one, every round; the old agent's
// final report has come by then.
TEST_F(SocketLifetime, InitialisingRightAfterAnAbortAlwaysGivesANewAgent) {
    constexpr int kRounds = 200;
    std::vector<int> codes;
    size_t late_reports = 0;
    ASSERT_EQ(init_socket_agent(), FA_OK);
    for (int round = 0; round < kRounds; round++) {
        ASSERT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0) << round;
        codes.push_back(init_socket_agent());
        if (ResultRecorder::count() != static_cast<size_t>(round) + 1) late_reports++;
    }
    EXPECT_EQ(codes, std::vector<int>(kRounds, FA_OK));
    EXPECT_EQ(late_reports, 0u) << "a new agent before the old one's final report";
    EXPECT_NE(GetAgentContext(), nullptr);
}

// A client thread checks the active status while agents come and end: the
// check never reads an agent that its worker is releasing.  (The release
// follows the unpublishing, under the library's lock; a check that read
// the context without it raced the free, which the sanitizers report.)
TEST_F(SocketLifetime, AStatusCheckDuringAnAgentsEndReadsNoReleasedAgent) {
    std::atomic<bool> stop{false};
    std::thread checker([&stop] {
        while (!stop.load()) EXPECT_EQ(client_check_active_status(), FA_OK);
    });
    for (int round = 0; round < 200; round++) {
        ASSERT_EQ(init_socket_agent(), FA_OK) << round;
        ASSERT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0) << round;
    }
    stop.store(true);
    checker.join();
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
}

// An initialisation on the receive thread of an agent that is ending
// answers 1: that agent's release waits for this very thread.  The agent
// then ends with its final report.
TEST_F(SocketLifetime, InitialisingOnTheReceiveThreadOfAnEndingAgentAnswers1) {
    ASSERT_TRUE(start_connected(peer_, legacy_download()));
    std::promise<int> answered;
    std::future<int> answer = answered.get_future();
    ResultRecorder::set_action([&](const FileAgent_Result&) {
        if (ResultRecorder::count() != 1) return;
        file_agent_post_event(EVENT_ABORT, nullptr);
        answered.set_value(init_socket_agent());
    });
    ASSERT_TRUE(peer_.send_result(make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 703, "k")));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(answer.get(), FA_NOT_AVAILABLE);
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    ResultRecorder::set_action(nullptr);
    ASSERT_EQ(ResultRecorder::count(), 2u);
    EXPECT_EQ(ResultRecorder::at(1).code, FA_IN_RETRY);
}

// Another thread initialises while the final report runs: it either gets a
// new agent that serves the next request or a non-zero answer, never 0
// with the old agent about to disappear.
TEST_F(SocketLifetime, InitialisingDuringTheFinalReportGivesALiveAgent) {
    ASSERT_TRUE(start_connected(peer_, legacy_download()));
    std::promise<void> done;
    std::thread initialiser;
    std::atomic<int> code{-1};
    ResultRecorder::set_action([&](const FileAgent_Result&) {
        initialiser = std::thread([&code] { code = init_socket_agent(); });
        // An initialisation that does not wait for the report would answer
        // meanwhile; one that does answers only after the callback.
        eventually([&code] { return code != -1; }, std::chrono::milliseconds(300));
        done.set_value();
    });
    ASSERT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0);
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    initialiser.join();
    ResultRecorder::set_action(nullptr);
    ASSERT_EQ(code, FA_OK);
    ASSERT_NE(GetAgentContext(), nullptr) << "answered 0 without a live agent";
    peer_.close_connection();
    FileAgent_DownloadParams next = legacy_download("next");
    ASSERT_EQ(zubfagent_start_download_sys_impl(&next), FA_OK);
    ASSERT_TRUE(peer_.accept());
    zub_app::SocketRequest sent;
    ASSERT_TRUE(peer_.read_request(&sent));
    EXPECT_STREQ(sent.msg.fname, "51-1.1-next.req");
}

// A client's vemofagent_finalize while the worker runs asks the worker to
// end instead of releasing what the worker still uses.
TEST_F(SocketLifetime, ClientFinalizeWhileTheWorkerRunsEndsTheAgent) {
    for (int32_t report : {1, 0}) {
        SCOPED_TRACE(report);
        connected_agent_in_retry();
        vemofagent_finalize(report);
        ASSERT_TRUE(wait_agent_gone(baseline_threads_));
        ASSERT_EQ(ResultRecorder::count(), 1u + static_cast<size_t>(report));
        if (report != 0) {
            EXPECT_EQ(ResultRecorder::at(1).code, FA_IN_RETRY);
        }
        peer_.close_connection();
    }
}

// No app listens: every connect fails.
class SocketLifetimeNoApp : public SocketAgentTest {};

class SocketLifetimeConnecting : public SocketAgentTest {
protected:
    SocketLifetimeConnecting() : SocketAgentTest(real_sleeps()) {}
};

// The app is missing: the worker is in its one-second connect retries when
// the client ends the agent.  The checks start no receive thread on it, and
// the end does not wait for the rest of the 100 attempts.
TEST_F(SocketLifetimeConnecting, ChecksOnAnEndingAgentStartNothing) {
    ASSERT_EQ(init_socket_agent(), FA_OK);
    FileAgent_DownloadParams req = legacy_download();
    ASSERT_EQ(zubfagent_start_download_sys_impl(&req), FA_OK);
    ASSERT_TRUE(log_.wait_for("client_connect_socket() connect returned: -1"));
    ASSERT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0);
    EXPECT_NE(client_check_download_status(), FA_OK);
    EXPECT_NE(client_check_upload_status(), FA_OK);
    ASSERT_TRUE(wait_agent_gone(baseline_threads_, std::chrono::seconds(20)));
    EXPECT_EQ(log_.find("create client_recv_handler thread id: "), -1);
    ASSERT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).code, FA_OK) << "the abort reports what the result held";
}

// The app stops reading in the middle of an upload: the worker's send can
// never end by itself, yet an abort, a finish or the app's close ends the
// agent, with one final report or none.
TEST_F(SocketLifetime, AStalledAppCannotHoldTheAgent) {
    std::vector<uint8_t> buffer(8 << 20, 0x5a);
    struct Case {
        const char* what;
        std::function<void()> end;
        size_t reports;
        FileAgent_ResultCode code;
    };
    const Case cases[] = {
        {"abort", [] { ASSERT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0); }, 2,
         FA_IN_RETRY},
        {"finish", [] { ASSERT_EQ(file_agent_post_event(EVENT_FINISH, nullptr), 0); }, 1, FA_OK},
        {"app closes", [this] { peer_.close_connection(); }, 2, FA_TRANSPORT_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connected_agent_in_retry();
        FileAgent_UploadParams up = memory_upload(buffer.data(), buffer.size(), 1);
        ASSERT_EQ(zubfagent_upload_request_sys_impl(&up), FA_OK);
        // The record comes, then the app takes no more of the body.
        std::vector<uint8_t> record(kRecord);
        auto guard = zub_app::Clock::now() + std::chrono::seconds(20);
        ASSERT_TRUE(zub_app::read_exact(peer_.connection_fd(), record.data(), kRecord, guard));
        c.end();
        ASSERT_TRUE(wait_agent_gone(baseline_threads_)) << "the agent did not end";
        ASSERT_EQ(ResultRecorder::count(), c.reports);
        if (c.reports == 2) {
            EXPECT_EQ(ResultRecorder::at(1).code, c.code);
        }
        peer_.close_connection();
    }
}

// An upload cut by the client's end leaves the app reading on for the rest
// of its body: nothing queued behind it may go out on that connection,
// even when the app takes bytes again while the agent ends.
TEST_F(SocketLifetime, NothingFollowsAnUploadCutByTheEnd) {
    std::vector<uint8_t> buffer(4 << 20, 0x5a);
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        connected_agent_in_retry();
        FileAgent_UploadParams up = memory_upload(buffer.data(), buffer.size(), 1);
        ASSERT_EQ(zubfagent_upload_request_sys_impl(&up), FA_OK);
        std::vector<uint8_t> record(kRecord);
        auto guard = zub_app::Clock::now() + std::chrono::seconds(20);
        ASSERT_TRUE(zub_app::read_exact(peer_.connection_fd(), record.data(), kRecord, guard));
        FileAgent_DownloadParams next = legacy_download();
        ASSERT_EQ(zubfagent_start_download_sys_impl(&next), FA_OK);
        ASSERT_EQ(zubfagent_start_download_sys_impl(&next), FA_OK);
        ASSERT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0);
        // The app reads everything until the library closes its side.
        std::vector<uint8_t> rest;
        uint8_t piece[65536];
        for (;;) {
            ssize_t n = recv(peer_.connection_fd(), piece, sizeof piece, 0);
            if (n <= 0) break;
            rest.insert(rest.end(), piece, piece + n);
        }
        ASSERT_TRUE(wait_agent_gone(baseline_threads_)) << "the agent did not end";
        EXPECT_LT(rest.size(), buffer.size()) << "the upload was not cut";
        size_t foreign = 0;
        for (uint8_t byte : rest) foreign += byte != 0x5a;
        EXPECT_EQ(foreign, 0u) << "bytes of another message followed the cut upload";
        peer_.close_connection();
    }
}

// An upload answered before its body is all sent goes on while the app
// takes bytes, and gives up after ten seconds (scaled) without: a second at
// this scale, so that a pause of the reading app under load is no stall.
class SocketLifetimeTenthSleeps : public SocketLifetime {
protected:
    SocketLifetimeTenthSleeps() : SocketLifetime(tenth_sleeps()) {}
};

// The app answers an upload while the worker is still sending it: the
// answer's state stays.
TEST_F(SocketLifetimeTenthSleeps, AnUploadAnsweredBeforeItsSenderReturnedKeepsState302) {
    std::vector<uint8_t> buffer(8 << 20, 0x5a);
    connected_agent_in_retry();
    FileAgent_UploadParams up = memory_upload(buffer.data(), buffer.size(), 1);
    ASSERT_EQ(zubfagent_upload_request_sys_impl(&up), FA_OK);
    std::vector<uint8_t> record(kRecord);
    auto guard = zub_app::Clock::now() + std::chrono::seconds(20);
    ASSERT_TRUE(zub_app::read_exact(peer_.connection_fd(), record.data(), kRecord, guard));
    ASSERT_TRUE(peer_.send_result(make_result(MSG_UPLOAD_RESULT, 202, "4.1")));
    // The receive thread has stored 302 and handed the completion over.
    ASSERT_TRUE(log_.wait_for("file_agent_post_event(6)"));
    // Take whatever of the body still comes, until the agent closes.
    std::vector<uint8_t> rest(buffer.size());
    zub_app::read_exact(peer_.connection_fd(), rest.data(), rest.size(), guard);
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    ASSERT_EQ(ResultRecorder::count(), 2u);
    EXPECT_EQ(ResultRecorder::at(1).code, FA_UPLOAD_REQUEST_ACCEPTED);
    EXPECT_EQ(ResultRecorder::at(1).state, STATE_UPLOAD_DONE);
}

// A connect that fails ends the agent at once: nothing queued behind it is
// handed to a sender, every copy is released.
TEST_F(SocketLifetimeNoApp, AFailedConnectEndsTheAgentAtOnce) {
    ASSERT_EQ(init_socket_agent(), FA_OK);
    FileAgent_DownloadParams req = legacy_download();
    for (int i = 0; i < 4; i++) ASSERT_EQ(zubfagent_start_download_sys_impl(&req), FA_OK);
    ASSERT_EQ(zubfagent_cancel_download_sys_impl(&req), FA_OK);
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    EXPECT_EQ(log_.count("failed to connect socket"), 1);
    EXPECT_EQ(log_.find("failed to send ctrl msg to server"), -1) << "nothing went to a sender";
    ASSERT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).code, FA_NOT_AVAILABLE);
}

// A request posted while the queue holds its limit answers 8; the agent's
// own end still gets through.
TEST(SocketQueueBound, ARequestPastTheLimitAnswers8) {
    DeviceRoot dev;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    close(fds[1]);
    HeldAgent agent(fds[0]);  // connected: no connect requests in between
    static const char kBytes[] = "abc";
    FileAgent_UploadParams up = memory_upload(kBytes, 3, 1);
    for (int32_t i = 0; i < kMaxQueuedEvents; i++)
        ASSERT_EQ(zubfagent_upload_request_sys_impl(&up), FA_OK) << i;
    FileAgent_DownloadParams req = legacy_download();
    EXPECT_EQ(zubfagent_upload_request_sys_impl(&up), FA_MEMORY_LACK);
    EXPECT_EQ(zubfagent_start_download_sys_impl(&req), FA_MEMORY_LACK);
    EXPECT_EQ(zubfagent_cancel_download_sys_impl(&req), FA_MEMORY_LACK);
    EXPECT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0);
    auto events = agent.drain();
    ASSERT_EQ(events.size(), static_cast<size_t>(kMaxQueuedEvents) + 1);
    EXPECT_EQ(events.back().event, EVENT_ABORT);
    for (const auto& e : events) release_param(e.event, e.data);
}
