// The receive thread on a socket that someone else gave keep-alive and a
// receive time-out: a receive that times out goes on while keep-alive is
// on, and counts as a lost connection once it is off.  recv goes through
// this file's wrapper (tests/CMakeLists.txt links it with --wrap=recv),
// which counts the time-outs the library's receives meet.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>

#include "support/socket_agent_fixture.h"

using zub_app::make_result;
using zub_app::SocketPeer;

namespace {

std::atomic<int> gCountedFd{-1};
std::atomic<int> gTimeouts{0};

bool set_keepalive(int fd, int on) {
    return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
}

bool set_receive_timeout(int fd, long usec) {
    struct timeval tv = {0, usec};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

extern "C" {
ssize_t __real_recv(int fd, void* buf, size_t len, int flags);

ssize_t __wrap_recv(int fd, void* buf, size_t len, int flags) {
    ssize_t n = __real_recv(fd, buf, len, flags);
    int err = errno;
    if (n < 0 && err == EAGAIN && fd == gCountedFd.load()) gTimeouts++;
    errno = err;
    return n;
}
}

class SocketReceiverKeepAlive : public SocketAgentTest {
protected:
    // Connects and gives the library's socket keep-alive (when asked) and
    // then a 20 ms receive time-out, its time-outs counted from the start.
    void connect_with(int keepalive) {
        ASSERT_TRUE(start_connected(peer_, legacy_download()));
        fd_ = agent_sock_fd();
        ASSERT_GE(fd_, 0);
        gTimeouts = 0;
        gCountedFd = fd_;
        ASSERT_TRUE(set_keepalive(fd_, keepalive));
        ASSERT_TRUE(set_receive_timeout(fd_, 20000));
    }
    // The receive blocked now took the socket's settings when it began:
    // part of a record makes the thread begin one that times out.
    void send_first_part() { ASSERT_TRUE(peer_.send_raw(&msg_, kFirstPart)); }

    static constexpr size_t kFirstPart = 100;
    FileAgent_ControlMsg msg_ = make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 701, "abc", 0, 9);
    SocketPeer peer_{dev_.root()};
    int fd_ = -1;
};

// Time-outs in the middle of a record: the bytes already in are kept and
// the record is handled once its rest comes.  With keep-alive off the next
// time-out ends the agent as a lost connection.
TEST_F(SocketReceiverKeepAlive, TimeOutsGoOnWhileKeepAliveIsOn) {
    connect_with(1);
    send_first_part();
    ASSERT_TRUE(eventually([] { return gTimeouts >= 3; }))
        << gTimeouts << " time-outs: the receive thread did not go on after one";
    EXPECT_NE(GetAgentContext(), nullptr);
    EXPECT_EQ(agent_state(), STATE_IMMEDIATE_SENT);
    EXPECT_EQ(ResultRecorder::count(), 0u);

    const auto* bytes = reinterpret_cast<const char*>(&msg_);
    ASSERT_TRUE(peer_.send_raw(bytes + kFirstPart, sizeof msg_ - kFirstPart));
    ASSERT_TRUE(ResultRecorder::wait_count(1));
    RecordedResult r = ResultRecorder::at(0);
    EXPECT_EQ(r.code, FA_CONNECTION_WAIT);
    EXPECT_EQ(r.key, "abc");
    EXPECT_EQ(r.transactionID, 9u);
    EXPECT_EQ(log_.count("recv result cmsg fname:abc"), 1u);

    ASSERT_TRUE(set_keepalive(fd_, 0));
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    ASSERT_EQ(ResultRecorder::count(), 2u);
    EXPECT_EQ(ResultRecorder::at(1).code, FA_NOT_AVAILABLE);
    EXPECT_EQ(ResultRecorder::at(1).state, STATE_CONNECTION_LOST);
}

TEST_F(SocketReceiverKeepAlive, TimeOutWithoutKeepAliveIsALostConnection) {
    connect_with(0);
    send_first_part();
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    EXPECT_EQ(gTimeouts, 1);
    ASSERT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).code, FA_NOT_AVAILABLE);
    EXPECT_EQ(ResultRecorder::at(0).state, STATE_CONNECTION_LOST);
    EXPECT_EQ(log_.find("fname:abc"), -1) << "a cut record is never processed";
}

// A receive that ends (the app closed the connection) leaves errno 0, as a
// time-out may: with keep-alive on it must still count as the connection
// lost.  Keep-alive is turned off again when the test gives up, so that the
// thread of a failing run can end.
TEST_F(SocketReceiverKeepAlive, ConnectionClosedWithKeepAliveOnIsALostConnection) {
    connect_with(1);
    peer_.close_connection();
    bool ended = ResultRecorder::wait_count(1, std::chrono::seconds(2));
    if (!ended) set_keepalive(fd_, 0);
    ASSERT_TRUE(ended) << "the end of the stream was taken for a time-out";
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    ASSERT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).code, FA_NOT_AVAILABLE);
    EXPECT_EQ(ResultRecorder::at(0).state, STATE_CONNECTION_LOST);
}
