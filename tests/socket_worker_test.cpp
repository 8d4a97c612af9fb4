// The socket agent's life: initialisation, the worker's rules for every
// event, the hold-back behind an unanswered request, and how the agent ends
// with exactly one final report.
#include <gtest/gtest.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/agent_lock.h"
#include "platform/target.h"
#include "socket/socket_agent.h"
#include "socket/socket_request_copy.h"
#include "support/socket_agent_fixture.h"
#include "zub_app/download_request.h"

using namespace zub;
using namespace zub::socket;

using zub_app::make_result;
using zub_app::SocketPeer;
using zub_app::SocketRequest;

namespace {

// Never does any work: it only supplies an address that differs from ResultRecorder::callback, so
// a test can tell which of the two the agent has kept.
void* other_callback(void*) {
    return nullptr;
}

// Everything but vendor support keeps its default, so a difference in the agent's behaviour comes
// from that one option.
DeviceRoot::Options without_vendor_support() {
    DeviceRoot::Options options;
    options.vendor_support = false;
    return options;
}

DeviceRoot::Options real_sleeps() {
    DeviceRoot::Options options;
    options.sleep_scale = "1";
    return options;
}

// A full hold-back of 100 rounds then takes about 100 seconds, far longer than the 30 seconds a
// test waits for a request. A request that arrives in time was therefore released by something
// other than the rounds running out.
DeviceRoot::Options slow_sleeps() {
    DeviceRoot::Options options;
    options.sleep_scale = "100";  // one busy-wait round lasts a second
    return options;
}

std::string long_context(size_t len) {
    return std::string(len, 'c');
}

}  // namespace

class SocketWorker : public SocketAgentTest {};

TEST_F(SocketWorker, InitialisationCodes) {
    FileAgent_InitParams no_callback = {};
    // The record is present but its callback is null, which is refused with the same code as a
    // missing record.
    EXPECT_EQ(zubfagent_initialize_sys_impl(nullptr), FA_BAD_REQUEST);
    EXPECT_EQ(zubfagent_initialize_sys_impl(&no_callback), FA_BAD_REQUEST);
    // Two things are wrong at once here, the missing app and the null record, so the code shows
    // which check runs first. The app must be back before the real initialisation below.
    dev_.set_app_installed(false);
    EXPECT_EQ(zubfagent_initialize_sys_impl(nullptr), FA_BAD_REQUEST) << "the record comes first";
    dev_.set_app_installed(true);

    ASSERT_EQ(init_socket_agent("/data/first"), FA_OK);
    EXPECT_TRUE(log_.contains("V/zub_file_agent: API zubfagent_initialize_sys_impl() called"));
    EXPECT_TRUE(log_.contains("I/zub_file_agent: Initialize ZUB file agent success. thread id: "));
    AgentContext* ctx = GetAgentContext();
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ctx->workerThread, 0u);
    // Initialisation starts only the worker. There is no socket (-1) and no receive thread (0)
    // until a request asks for a connection, while the result record is already allocated with an
    // empty key.
    EXPECT_EQ(agent_state(), STATE_IDLE);
    EXPECT_EQ(agent_sock_fd(), -1);
    EXPECT_EQ(ctx->recvThread, 0u);
    ASSERT_NE(ctx->resultPtr, nullptr);
    EXPECT_EQ(ctx->resultPtr->key, nullptr);

    // Both the directory and the callback differ from the first call's, so a second initialisation
    // that overwrote the running agent would show in either field, even though it answers FA_OK.
    FileAgent_InitParams second = {};
    second.downloadDir = "/data/second";
    second.callback = other_callback;
    EXPECT_EQ(zubfagent_initialize_sys_impl(&second), FA_OK);
    EXPECT_TRUE(log_.contains("D/zub_file_agent: ZUB file agent already initialized"));
    EXPECT_EQ(GetAgentContext(), ctx);
    EXPECT_STREQ(ctx->downloadDir, "/data/first");
    EXPECT_EQ(ctx->callback, &ResultRecorder::callback);
}

class SocketWorkerUnsupported : public SocketAgentTest {
protected:
    SocketWorkerUnsupported() : SocketAgentTest(without_vendor_support()) {}
};

// The first request reports 19, the same whether an app listens or not:
// nothing connects.
TEST_F(SocketWorkerUnsupported, NeverConnectsAndAnswersTheFirstRequestWith19) {
    for (bool app_listens : {true, false}) {
        SCOPED_TRACE(app_listens ? "an app listens" : "no app listens");
        ResultRecorder::clear();
        std::unique_ptr<SocketPeer> peer;
        if (app_listens) peer.reset(new SocketPeer(dev_.root()));
        ASSERT_EQ(init_socket_agent(), FA_OK);
        FileAgent_DownloadParams req = legacy_download();
        ASSERT_EQ(zubfagent_start_download_sys_impl(&req), FA_OK);
        ASSERT_TRUE(wait_agent_gone(baseline_threads_));
        EXPECT_TRUE(log_.contains("I/zub_file_agent: isRunWithVndEhcFwk: 0"));
        EXPECT_EQ(log_.find("client_connect_socket() connect returned"), -1);
        ASSERT_EQ(ResultRecorder::count(), 1u);
        EXPECT_EQ(ResultRecorder::at(0).code, FA_ZUB_APP_NOT_EXIST);
        if (peer) {
            EXPECT_FALSE(peer->accept(std::chrono::milliseconds(200))) << "it connected";
        }
    }
}

// The same missing app has two outcomes, depending on the event: a connect is skipped and the
// agent lives on, while a request ends it with a final report.
TEST_F(SocketWorker, AppGoneSkipsConnectAndEndsOnTheNextRequest) {
    SocketPeer peer(dev_.root());
    ASSERT_TRUE(start_connected(peer, legacy_download()));
    dev_.set_app_installed(false);
    ASSERT_EQ(file_agent_post_event(EVENT_CONNECT, nullptr), 0);
    ASSERT_TRUE(log_.wait_for("file_agent_thread_handler ZUB is missing, so skip connect"));
    EXPECT_NE(GetAgentContext(), nullptr);

    FileAgent_DownloadParams req = legacy_download();
    // Posting the event directly exercises the worker's own check of the app. The worker handles
    // it on another thread, so the event carries a copy and not the address of the local request.
    ASSERT_EQ(file_agent_post_event(EVENT_IMMEDIATE_DOWNLOAD, copy_download_request(req)), 0);
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    EXPECT_TRUE(log_.contains(
        "I/zub_file_agent: file_agent_thread_handler ZUB is missing, so reply DISABLED"));
    ASSERT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).code, FA_ZUB_APP_NOT_EXIST);
}

TEST_F(SocketWorker, BadEventsAreLoggedAndIgnored) {
    ASSERT_EQ(init_socket_agent(), FA_OK);
    // Posting does not check the event number: both calls return 0, and only the worker rejects
    // the events. The abort queued behind them proves that its loop goes on after a bad event.
    ASSERT_EQ(file_agent_post_event(0, nullptr), 0);
    ASSERT_EQ(file_agent_post_event(9, nullptr), 0);
    ASSERT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0);
    // The worker's last line comes after the agent is gone: waited for as
    // such.
    ASSERT_TRUE(log_.wait_for("V/zub_file_agent: file_agent_thread_handler() complete"));
    EXPECT_TRUE(log_.contains("D/zub_file_agent: file_agent_thread_handler(): bad event 0"));
    EXPECT_TRUE(log_.contains("D/zub_file_agent: file_agent_thread_handler(): bad event 9"));
    EXPECT_TRUE(log_.contains("V/zub_file_agent: file_agent_get_event(9)"));
    ASSERT_EQ(ResultRecorder::count(), 1u) << "the abort after them is still handled";
    EXPECT_EQ(ResultRecorder::at(0).code, FA_OK);
}

// This is the one ending here that gives no report at all. The last post shows the other return
// value: 1 when there is no agent to take the event, against 0 when it is queued.
TEST_F(SocketWorker, FinishWithoutACompletedReceiveEndsSilently) {
    ASSERT_EQ(init_socket_agent(), FA_OK);
    ASSERT_EQ(file_agent_post_event(EVENT_FINISH, nullptr), 0);
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    EXPECT_EQ(ResultRecorder::count(), 0u);
    EXPECT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 1) << "no agent any more";
}

// No SocketPeer is created, so nothing exists at the socket's path and each connect fails with
// errno 2. The download is requested too, yet there is a single report, with the connect's code.
// The descriptors are counted before initialisation so that a socket left open would show.
TEST_F(SocketWorker, ConnectFailureMakes100AttemptsAndReports1) {
    size_t fds = open_fd_count();
    ASSERT_EQ(init_socket_agent(), FA_OK);
    FileAgent_DownloadParams req = legacy_download();
    ASSERT_EQ(zubfagent_start_download_sys_impl(&req), FA_OK);
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    EXPECT_EQ(log_.count("client_connect_socket() connect returned: -1 2"), 100u);
    EXPECT_TRUE(log_.contains(
        "D/zub_file_client: failed to connect socket. err:No such file or directory"));
    EXPECT_TRUE(log_.contains(
        "file_agent_thread_handler(): client_connect_socket returns 1(Not Available)"));
    ASSERT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).code, FA_NOT_AVAILABLE) << "the connect failure ended it";
    EXPECT_EQ(open_fd_count(), fds) << "the socket of the failed attempts is closed";
}

#if !ZUB_DEVICE_PLATFORM
namespace {

// A root whose host path of the app's socket is host_length bytes long.
DeviceRoot::Options socket_path_of(size_t host_length) {
    DeviceRoot::Options options;
    // The host path is the root followed by the device path, so the root gets what remains of the
    // wanted length. host_length must exceed the device path's length, since the unsigned
    // subtraction would wrap. On Linux sun_path has 108 bytes, so the two fixtures below ask for
    // host paths of 107 and 108.
    options.root_length = host_length - strlen(zub_app::kSocketDevicePath);
    return options;
}

constexpr size_t kSunPathSize = sizeof(sockaddr_un::sun_path);

}  // namespace

// The socket's host path takes every byte of sun_path but its zero: the
// agent connects through it.
class SocketPathFillingSunPath : public SocketAgentTest {
protected:
    SocketPathFillingSunPath() : SocketAgentTest(socket_path_of(kSunPathSize - 1)) {}
};

TEST_F(SocketPathFillingSunPath, IsConnectedTo) {
    // Checks the fixture first: with a root of another length the connection could succeed without
    // testing the limit.
    ASSERT_EQ(dev_.host(zub_app::kSocketDevicePath).size(), kSunPathSize - 1);
    SocketPeer peer(dev_.root());
    ASSERT_TRUE(peer.listening());
    EXPECT_TRUE(start_connected(peer, legacy_download()));
}

// One byte more would be cut, and a cut path names another socket: the
// agent tries no connect at all and reports the failure.
class SocketPathOverSunPath : public SocketAgentTest {
protected:
    SocketPathOverSunPath() : SocketAgentTest(socket_path_of(kSunPathSize)) {}
};

// Here find() returning -1 means that not even one attempt was logged, unlike the 100 attempts
// made for a path that fits but does not exist. The length is refused before connect is called.
TEST_F(SocketPathOverSunPath, IsNeverConnectedTo) {
    ASSERT_EQ(dev_.host(zub_app::kSocketDevicePath).size(), kSunPathSize);
    size_t fds = open_fd_count();
    ASSERT_EQ(init_socket_agent(), FA_OK);
    FileAgent_DownloadParams req = legacy_download();
    ASSERT_EQ(zubfagent_start_download_sys_impl(&req), FA_OK);
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    EXPECT_EQ(log_.find("client_connect_socket() connect returned"), -1);
    EXPECT_TRUE(
        log_.contains("D/zub_file_client: failed to connect socket. err:File name too long"));
    ASSERT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).code, FA_NOT_AVAILABLE);
    EXPECT_EQ(open_fd_count(), fds);
}
#endif

// An upload goes out on the connection a start or a cancellation opened:
// before there is one it is refused at the call, and the agent lives on to
// send it once connected.
TEST_F(SocketWorker, UploadWithoutConnectionIsRefusedAtTheCall) {
    static const char kBytes[] = "abc";
    FileAgent_UploadParams up = memory_upload(kBytes, 3);
    ASSERT_EQ(init_socket_agent(), FA_OK);
    EXPECT_EQ(zubfagent_upload_request_sys_impl(&up), FA_NOT_AVAILABLE);
    EXPECT_EQ(log_.find("file_agent_post_event("), -1) << "nothing is posted";
    EXPECT_NE(GetAgentContext(), nullptr);
    EXPECT_EQ(ResultRecorder::count(), 0u);

    SocketPeer peer(dev_.root());
    ASSERT_TRUE(start_connected(peer, legacy_download()));
    ASSERT_EQ(zubfagent_upload_request_sys_impl(&up), FA_OK);
    SocketRequest sent;
    ASSERT_TRUE(peer.read_request(&sent));
    EXPECT_EQ(sent.msg.type, static_cast<uint32_t>(MSG_UPLOAD_REQUEST));
    EXPECT_EQ(std::string(sent.payload.begin(), sent.payload.end()), "abc");
    EXPECT_EQ(ResultRecorder::count(), 0u);
}

// A connect that fails reports the request that waited for it: its key
// named as the app's answers name it, and its transaction id.
TEST_F(SocketWorker, AFailedConnectReportsTheRequestThatWaited) {
    struct Case {
        const char* what;
        std::function<FileAgent_ResultCode()> request;
        std::string key;
        uint32_t transactionID;
    };
    const Case cases[] = {
        {"start",
         [] {
             FileAgent_DownloadParams req = legacy_download("first key", 41);
             return zubfagent_start_download_sys_impl(&req);
         },
         "first key", 41},
        {"cancellation",
         [] {
             FileAgent_CancelParams req = {};
             req.clientId = 51;
             req.transactionID = 0x80000002u;
             req.clientVersion = "2.1";
             req.key = "cancelled key";
             return zubfagent_cancel_download_sys_impl(&req);
         },
         zub_app::key_name_of("2.1", "cancelled key"), 0x80000002u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResultRecorder::clear();
        ASSERT_EQ(init_socket_agent(), FA_OK);
        ASSERT_EQ(c.request(), FA_OK);
        ASSERT_TRUE(wait_agent_gone(baseline_threads_));
        ASSERT_EQ(ResultRecorder::count(), 1u);
        RecordedResult r = ResultRecorder::at(0);
        EXPECT_EQ(r.code, FA_NOT_AVAILABLE);
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.transactionID, c.transactionID);
    }
}

TEST_F(SocketWorker, SecondConnectKeepsTheWorkingConnection) {
    SocketPeer peer(dev_.root());
    ASSERT_TRUE(start_connected(peer, legacy_download()));
    int fd = agent_sock_fd();
    ASSERT_EQ(file_agent_post_event(EVENT_CONNECT, nullptr), 0);
    ASSERT_TRUE(log_.wait_for("client_connect_socket() already connected"));
    EXPECT_EQ(agent_sock_fd(), fd);
    EXPECT_FALSE(peer.accept(std::chrono::milliseconds(200))) << "no second socket";
    // An answer sent over the first connection must still reach the callback. This shows that the
    // receive thread survived the second connect, which an unchanged descriptor alone would not.
    ASSERT_TRUE(peer.send_result(make_result(MSG_CANCEL_DOWNLOAD_RESULT, 0, "51-1.1-abc.cancel")));
    ASSERT_TRUE(ResultRecorder::wait_count(1));
    EXPECT_EQ(ResultRecorder::at(0).code, FA_DOWNLOAD_CANCELLED);
}

TEST_F(SocketWorker, ClientAbortEndsAnAgentWhoseReceiverStillReads) {
    SocketPeer peer(dev_.root());
    ASSERT_TRUE(start_connected(peer, legacy_download()));
    // A 703 gives an ordinary report, FA_IN_RETRY, and leaves the agent running. The receive
    // thread goes back to reading a connection that the peer keeps open, so the abort has to end
    // that read itself.
    ASSERT_TRUE(peer.send_result(make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 703, "k")));
    ASSERT_TRUE(ResultRecorder::wait_count(1));
    ASSERT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0);
    ASSERT_TRUE(wait_agent_gone(baseline_threads_)) << "the open connection must not hold it";
    EXPECT_TRUE(peer.wait_closed());
    ASSERT_EQ(ResultRecorder::count(), 2u);
    // The abort brings no code of its own: the final report repeats what the record last held,
    // here the code of the 703 result. On an agent that has had no result, as in
    // BadEventsAreLoggedAndIgnored, the same event reports FA_OK.
    EXPECT_EQ(ResultRecorder::at(1).code, FA_IN_RETRY) << "whatever the result held";
}

TEST_F(SocketWorker, AFailedSendReportsItsOwnCodeNotTheClosedConnection) {
    SocketPeer peer(dev_.root());
    ASSERT_TRUE(start_connected(peer, legacy_download()));
    // The string must outlive the start call, since the request only points to it. The call
    // accepts the length, and it is the sender in the worker that refuses it, so the error arrives
    // through the report.
    std::string context = long_context(1024);
    FileAgent_DownloadParams too_long = legacy_download();
    too_long.context = context.c_str();
    ASSERT_EQ(zubfagent_start_download_sys_impl(&too_long), FA_OK);
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    EXPECT_TRUE(log_.contains("client_send_download_request returns 2(Bad Request)"));
    // Ending the agent also closes the connection under the receive thread. That must neither add
    // a second report nor replace the send's code.
    ASSERT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).code, FA_BAD_REQUEST);
}

// The worker fails a step while the receive thread is still inside a
// callback: the record in the callback's hands keeps the code of its report.
TEST_F(SocketWorker, AFailedStepLeavesTheRecordOfACallbackInProgressAlone) {
    SocketPeer peer(dev_.root());
    ASSERT_TRUE(start_connected(peer, legacy_download()));
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, go_on = false;
    uint32_t code_after = 0;
    ResultRecorder::set_action([&](const FileAgent_Result& result) {
        // The final report runs through this action too. Without this return it would overwrite
        // code_after with its own FA_BAD_REQUEST and hide what the held callback saw.
        if (result.resultCode != FA_IN_RETRY) return;
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go_on; });
        // Read through the reference after the wait, so it shows any change made to the record
        // while the callback was held.
        code_after = result.resultCode;
    });
    ASSERT_TRUE(peer.send_result(make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 703, "k")));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
    }
    // The file does not exist, so the worker's upload step fails without the peer's help while the
    // receive thread is still blocked in the action.
    FileAgent_UploadParams missing = {};
    missing.clientId = 51;
    missing.filePath = "/data/no-such-file";
    ASSERT_EQ(zubfagent_upload_request_sys_impl(&missing), FA_OK);
    AgentContext* ctx = GetAgentContext();
    // The worker marks the agent as ending right after the failed step.
    EXPECT_TRUE(eventually([&] {
        // The lock is taken afresh for each poll and released in between. Holding it across the
        // whole wait would keep the worker from marking the agent.
        AgentCtxLock lock;
        return agent_is_ending(ctx);
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so the change cannot fall between the callback's test of go_on and
        // its going to sleep, where the notification would be lost.
        go_on = true;
    }
    changed.notify_all();
    // Must come before code_after is read and before the locals captured by the action go out of
    // scope, because the receive thread uses them until the agent is gone.
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    EXPECT_EQ(code_after, FA_IN_RETRY);
    ASSERT_EQ(ResultRecorder::count(), 2u);
    EXPECT_EQ(ResultRecorder::at(1).code, FA_BAD_REQUEST) << "the final report has the step's code";
}

// With sleeps as they are, the hold-back lasts 100 rounds of 10 ms: the next
// request cannot go out within 300 ms (a sleep never ends early), and goes
// out unanswered once the rounds are over.
class SocketWorkerRealSleeps : public SocketAgentTest {
protected:
    SocketWorkerRealSleeps() : SocketAgentTest(real_sleeps()) {}

    // Expects one unanswered request, already read by the peer, with the agent in busy_state. The
    // start call returns at once, as it is the worker that waits. The 300 ms read falls well
    // inside the hold-back of about 1000 ms, and the 30 seconds only bound a slow machine. A
    // failed ASSERT leaves this helper but not the calling test, so call it last.
    void expect_held_back_then_sent(SocketPeer& peer, int32_t busy_state) {
        EXPECT_EQ(agent_state(), busy_state);
        FileAgent_DownloadParams immediate = legacy_download("i");
        ASSERT_EQ(zubfagent_start_download_sys_impl(&immediate), FA_OK);
        SocketRequest next;
        EXPECT_FALSE(peer.read_request(&next, std::chrono::milliseconds(300))) << "held back";
        ASSERT_TRUE(peer.read_request(&next, std::chrono::seconds(30)))
            << "sent after the last round of the wait";
        EXPECT_EQ(next.msg.type, MSG_IMMEDIATE_DOWNLOAD_REQUEST);
        EXPECT_EQ(agent_state(), STATE_IMMEDIATE_SENT);
    }
};

TEST_F(SocketWorkerRealSleeps, UnansweredRequestHoldsTheNextOneBackForAboutASecond) {
    SocketPeer peer(dev_.root());
    ASSERT_TRUE(start_connected(peer, periodic(legacy_download("p"))));
    expect_held_back_then_sent(peer, STATE_PERIODIC_SENT);
}

TEST_F(SocketWorkerRealSleeps, UnansweredCancellationHoldsTheNextOneBack) {
    SocketPeer peer(dev_.root());
    // A cancellation can be the first request of a fresh agent, and unlike an upload it brings
    // about the connection itself.
    ASSERT_EQ(init_socket_agent(), FA_OK);
    FileAgent_CancelParams cancel = legacy_download("c");
    ASSERT_EQ(zubfagent_cancel_download_sys_impl(&cancel), FA_OK);
    ASSERT_TRUE(peer.accept());
    SocketRequest first;
    // The cancellation must be taken off the socket here, or the helper's first read would find it
    // and mistake it for a request that was not held back.
    ASSERT_TRUE(peer.read_request(&first));
    ASSERT_EQ(first.msg.type, MSG_CANCEL_DOWNLOAD_REQUEST);
    expect_held_back_then_sent(peer, STATE_CANCEL_SENT);
}

class SocketWorkerSlowSleeps : public SocketAgentTest {
protected:
    SocketWorkerSlowSleeps() : SocketAgentTest(slow_sleeps()) {}
};

TEST_F(SocketWorkerSlowSleeps, AnAnswerReleasesTheHeldRequest) {
    SocketPeer peer(dev_.root());
    ASSERT_TRUE(start_connected(peer, periodic(legacy_download("p"))));
    EXPECT_EQ(agent_state(), STATE_PERIODIC_SENT);
    FileAgent_DownloadParams immediate = legacy_download("i");
    ASSERT_EQ(zubfagent_start_download_sys_impl(&immediate), FA_OK);
    SocketRequest next;
    EXPECT_FALSE(peer.read_request(&next, std::chrono::milliseconds(300))) << "held back";
    // Only this answer can free the request in time: the remaining rounds would last well beyond
    // the 30 seconds of the next read.
    ASSERT_TRUE(peer.send_result(make_result(MSG_PERIODIC_DOWNLOAD_RESULT_NODATA, 705, "p")));
    ASSERT_TRUE(peer.read_request(&next, std::chrono::seconds(30)));
    EXPECT_EQ(next.msg.type, MSG_IMMEDIATE_DOWNLOAD_REQUEST);
    // Counted without waiting, so the test relies on the report being delivered before the held
    // request goes out.
    ASSERT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).code, FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED);
}

TEST(SocketTeardown, ReleasesQueuedCopiesWithTheirStrings) {
    DeviceRoot dev;
    FileAgent_DownloadParams req = extended_download("a-key-of-some-length");
    // Each round queues a download and a cancellation and then destroys the HeldAgent, whose
    // teardown has to release both copies.
    long growth = heap_growth(50, [&req] {
        HeldAgent agent;
        ASSERT_EQ(zubfagent_start_download_sys_impl(&req), FA_OK);
        ASSERT_EQ(zubfagent_cancel_download_sys_impl(&req), FA_OK);
    });
    // Two copies of about 150 bytes each would leak 15 KB over 50 rounds.
    EXPECT_LT(growth, 1024);
    EXPECT_EQ(GetAgentContext(), nullptr);
}
