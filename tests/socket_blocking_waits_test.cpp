// Waits of the socket agent on an app that takes nothing: a connect to an
// app whose listen queue is full, and the sends of an upload that the app
// has answered already.  Each is ended by the agent's end within a bounded
// time, and none cuts what it must finish.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "socket/end_waits.h"
#include "socket/socket_agent.h"
#include "support/socket_agent_fixture.h"
#include "zub_app/io_util.h"

using namespace zub;
using namespace zub::socket;

using zub_app::SocketPeer;
using zub_app::SocketRequest;

namespace {

// Far more than any agent needs to end; only a wait the end cannot cut
// runs into it.
constexpr std::chrono::seconds kEndBound(5);

// Connections that fill the app's listen queue: the app accepts none of
// them, so a further connect finds the queue full.
class QueueFillers {
public:
    explicit QueueFillers(const std::string& path) {
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        for (int i = 0; i < 4096 && !full_; i++) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
                fds_.push_back(fd);
                queued_++;
                continue;
            }
            full_ = errno == EAGAIN;
            close(fd);
            if (!full_) return;
        }
    }
    ~QueueFillers() {
        for (int fd : fds_) close(fd);
    }
    QueueFillers(const QueueFillers&) = delete;
    QueueFillers& operator=(const QueueFillers&) = delete;

    bool full() const { return full_; }
    // The app takes every filler still queued off its queue: the next
    // connection queued is someone else's.
    bool drain(int listen_fd) {
        for (; queued_ > 0; queued_--) {
            struct pollfd p = {listen_fd, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return false;
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return false;
            close(fd);
        }
        return true;
    }

private:
    std::vector<int> fds_;
    size_t queued_ = 0;
    bool full_ = false;
};

std::string connect_failed_with(int err) {
    return "client_connect_socket() connect returned: -1 " + std::to_string(err);
}

}  // namespace

class SocketConnectQueueFull : public SocketAgentTest {
protected:
    // An initialised agent whose start found the app's listen queue full.
    void start_against_full_queue() {
        ASSERT_TRUE(peer_.listening());
        ASSERT_TRUE(fillers_.full());
        ASSERT_EQ(init_socket_agent(), FA_OK);
        FileAgent_DownloadParams req = legacy_download();
        ASSERT_EQ(zubfagent_start_download_sys_impl(&req), FA_OK);
        ASSERT_TRUE(log_.wait_for(connect_failed_with(EAGAIN)));
    }

    void TearDown() override {
        // Frees any connect still held in the kernel by the queue.
        fillers_.drain(peer_.listen_fd());
        SocketAgentTest::TearDown();
    }

    SocketPeer peer_{dev_.root()};
    QueueFillers fillers_{dev_.host(zub_app::kSocketDevicePath)};
};

// The app never accepts: an abort ends the agent at once with one report,
// a new agent can be initialised, and the download queued before the
// abort never reaches the app.
TEST_F(SocketConnectQueueFull, AnAbortEndsTheConnectAndNothingIsSentLater) {
    start_against_full_queue();
    ASSERT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0);
    ASSERT_TRUE(wait_agent_gone(baseline_threads_, kEndBound)) << "the connect held the agent";
    EXPECT_EQ(ResultRecorder::count(), 1u);
    ASSERT_EQ(init_socket_agent(), FA_OK) << "a new agent after the last report";
    end_agent();
    ASSERT_TRUE(fillers_.drain(peer_.listen_fd()));
    EXPECT_FALSE(peer_.accept(std::chrono::milliseconds(200))) << "a connection came after all";
}

// The queue frees up: the connect goes on one second (scaled) after the
// other until an attempt finds room, and the download goes out.
TEST_F(SocketConnectQueueFull, TheRetriesGoOnUntilTheQueueHasRoom) {
    start_against_full_queue();
    ASSERT_TRUE(log_.wait_for(connect_failed_with(EAGAIN)));
    ASSERT_TRUE(fillers_.drain(peer_.listen_fd()));
    ASSERT_TRUE(peer_.accept());
    SocketRequest sent;
    ASSERT_TRUE(peer_.read_request(&sent));
    EXPECT_EQ(sent.msg.type, static_cast<uint32_t>(MSG_IMMEDIATE_DOWNLOAD_REQUEST));
    EXPECT_GE(log_.count(connect_failed_with(EAGAIN)), 1u);
    EXPECT_EQ(ResultRecorder::count(), 0u) << "the agent lives on";
}

namespace {

constexpr size_t kRecord = sizeof(FileAgent_ControlMsg);
constexpr size_t kUploadSize = 4 << 20;
constexpr size_t kReadBeforeAnswer = 64 << 10;

// One second of upload stall at this scale; the connect retries are 100 ms.
DeviceRoot::Options tenth_sleeps() {
    DeviceRoot::Options options;
    options.sleep_scale = "0.1";
    return options;
}

}  // namespace

// The app answers an upload when it has read only part of the body.
class SocketUploadAnsweredEarly : public SocketAgentTest {
protected:
    SocketUploadAnsweredEarly() : SocketAgentTest(tenth_sleeps()) {}

    enum class Then { ReadsTheRest, StopsReading, ClientAborts, Closes };

    // Starts the upload, reads its record and the first bytes of its body,
    // answers 202 and waits until the receive thread has taken the answer.
    void answer_early(const std::vector<uint8_t>& buffer) {
        ResultRecorder::clear();
        log_.clear();
        ASSERT_TRUE(start_connected(peer_, legacy_download()));
        FileAgent_UploadParams up = memory_upload(buffer.data(), buffer.size(), 1);
        ASSERT_EQ(zubfagent_upload_request_sys_impl(&up), FA_OK);
        std::vector<uint8_t> head(kRecord + kReadBeforeAnswer);
        ASSERT_TRUE(zub_app::read_exact(peer_.connection_fd(), head.data(), head.size(), guard()));
        ASSERT_TRUE(peer_.send_result(zub_app::make_result(MSG_UPLOAD_RESULT, 202, "1.1")));
        ASSERT_TRUE(log_.wait_for("file_agent_post_event(6)"));
    }

    zub_app::Clock::time_point guard() const {
        return zub_app::Clock::now() + std::chrono::seconds(20);
    }

    SocketPeer peer_{dev_.root()};
};

// The body goes out whole unless the client aborts or the app stops taking
// it; a body that was cut reports 6, never the app's acceptance.
TEST_F(SocketUploadAnsweredEarly, TheBodyGoesOutWholeOrTheReportSays6) {
    const std::vector<uint8_t> buffer(kUploadSize, 0x5a);
    struct Case {
        const char* what;
        Then then;
        FileAgent_ResultCode code;
    };
    const Case cases[] = {
        {"the app reads the rest", Then::ReadsTheRest, FA_UPLOAD_REQUEST_ACCEPTED},
        {"the app stops reading", Then::StopsReading, FA_UPLOAD_ERROR},
        {"the client aborts", Then::ClientAborts, FA_UPLOAD_ERROR},
        {"the app closes", Then::Closes, FA_UPLOAD_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer_early(buffer);
        if (c.then == Then::ReadsTheRest) {
            std::vector<uint8_t> rest(kUploadSize - kReadBeforeAnswer);
            EXPECT_TRUE(
                zub_app::read_exact(peer_.connection_fd(), rest.data(), rest.size(), guard()))
                << "the body was cut";
        } else if (c.then == Then::ClientAborts) {
            ASSERT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0);
        } else if (c.then == Then::Closes) {
            peer_.close_connection();
        }
        ASSERT_TRUE(wait_agent_gone(baseline_threads_, kEndBound)) << "the upload held the agent";
        ASSERT_EQ(ResultRecorder::count(), 1u);
        EXPECT_EQ(ResultRecorder::at(0).code, c.code);
        EXPECT_EQ(ResultRecorder::at(0).state, STATE_UPLOAD_DONE);
        peer_.close_connection();
    }
}

// A send that sees the agent ending asks who asked for the end: an upload
// gives up at once on the client's end, but goes on (and after a stall
// ends the agent with 6) on an end of the agent's own.  An end the client
// asks for must never pass for the agent's own, not even for an instant:
// a stalled upload would then report 6 instead of the end asked for, and
// a finish asked to be silent would report.  A thread that looks the
// moment the end shows plays the waiting send.
TEST(SocketEndAskedBy, AnEndTheClientAskedIsTheClientsFromTheMomentItShows) {
    DeviceRoot dev;
    for (int round = 0; round < 2000; round++) {
        HeldAgent agent;
        const AgentContext* ctx = agent.context();
        begin_end_waits(ctx);  // as the agent's connect does
        std::atomic<bool> watching{false};
        bool seen_as_clients = false;
        std::thread send_wait([&] {
            watching.store(true);
            while (!agent_is_ending(ctx)) std::this_thread::yield();
            seen_as_clients = client_asked_end(ctx);
        });
        while (!watching.load()) std::this_thread::yield();
        ASSERT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 0);
        send_wait.join();
        ASSERT_TRUE(seen_as_clients)
            << "round " << round << ": the client's end passed for the agent's own";
    }
}
