// Races between a thread's starter and the thread it starts, made certain
// by a starter that returns from pthread_create only after a while, or by
// a new thread held back before it begins.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/agent_lock.h"
#include "support/dropbox_fixture.h"
#include "support/fault_lock.h"
#include "support/fault_thread_start.h"
#include "support/process_counts.h"
#include "support/socket_agent_fixture.h"
#include "zub_app/dropbox_peer.h"

using namespace zub;

namespace {

class ThreadStart : public SocketAgentTest {
protected:
    void TearDown() override {
        delay_thread_starters(std::chrono::milliseconds(0));
        fail_thread_starts(0);
        SocketAgentTest::TearDown();
    }

    CallbackReportProbe reports_;
};

// The client starts the receive thread (client_check_download_status) on a
// connection whose only record ends the agent.  The agent ends while the
// client's call is still under way: the call must not write into the freed
// agent, and the worker must have waited for the receive thread.
TEST_F(ThreadStart, ClientStartedReceiveThreadOnAConnectionThatEndsAtOnce) {
    ASSERT_EQ(init_socket_agent(), FA_OK);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto disable = zub_app::make_result(MSG_DISABLE_DOWNLOAD_RESULT, 0, "abc", 0, 7);
    ASSERT_EQ(send(sv[1], &disable, sizeof disable, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof disable));
    close(sv[1]);
    atomic_store_field(&GetAgentContext()->sockFd, sv[0]);

    delay_thread_starters(std::chrono::milliseconds(200));
    EXPECT_EQ(client_check_download_status(), FA_OK);
    ASSERT_TRUE(ResultRecorder::wait_count(1));
    EXPECT_TRUE(wait_agent_gone(baseline_threads_));
    EXPECT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).code, FA_DOWNLOAD_DISABLED);
    EXPECT_EQ(reports_.finals(1), std::vector<bool>{true});
}

// The worker cannot start: initialisation answers 12 and leaves no agent,
// so what the client asks next answers 1 at once instead of waiting in a
// queue nobody reads; the next initialisation gives a working agent.
TEST_F(ThreadStart, AWorkerThatCannotStartLeavesNoAgent) {
    zub_app::SocketPeer peer(dev_.root());
    ASSERT_TRUE(peer.listening());
    fail_thread_starts(1);
    ASSERT_EQ(init_socket_agent(), FA_CREATE_THREAD_ERROR);
    EXPECT_GE(log_.find("Initialize ZUB file agent failed: create thread err:"), 0);
    EXPECT_EQ(GetAgentContext(), nullptr);
    FileAgent_DownloadParams req = legacy_download();
    static const char kBytes[] = "abc";
    FileAgent_UploadParams up = memory_upload(kBytes, 3, 1);
    EXPECT_EQ(zubfagent_start_download_sys_impl(&req), FA_NOT_AVAILABLE);
    EXPECT_EQ(zubfagent_upload_request_sys_impl(&up), FA_NOT_AVAILABLE);
    EXPECT_EQ(file_agent_post_event(EVENT_ABORT, nullptr), 1);
    EXPECT_TRUE(start_connected(peer, legacy_download()));
    EXPECT_EQ(ResultRecorder::count(), 0u);
}

// The inotify instances this process holds.
size_t inotify_instances() {
    size_t count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    while (struct dirent* fd = readdir(fds)) {
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + fd->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            strcmp(target, "anon_inode:inotify") == 0)
            count++;
    }
    closedir(fds);
    return count;
}

class DropboxThreadStart : public DropboxTest {
protected:
    // Once the monitors have ended, nothing the library opened is left,
    // whatever the test did.
    void TearDown() override {
        fail_thread_starts(0);
        release_held_threads();
        DropboxTest::TearDown();
        std::string why;
        EXPECT_TRUE(baseline_.wait_back(0, 0, std::chrono::seconds(10), &why)) << why;
    }
};

// A start or cancellation answered 12 because its monitor cannot be started
// takes its file back out of the dropbox: the app does not serve a request
// that nobody watches for.  Nothing is recorded, and once threads start
// again the same request is accepted.  No descriptor is left either: the
// watch each drop made goes with it, though the context stays.
TEST_F(DropboxThreadStart, RequestWithoutAMonitorLeavesNoFile) {
    zub_app::DropboxPeer peer(dev_.root(), 51);
    ASSERT_EQ(init(), FA_OK);
    size_t fds = open_fd_count();
    FileAgent_DownloadParams immediate = make_request(0, "2.1", "imm");
    FileAgent_DownloadParams periodic = make_request(1, "2.1", "per");
    FileAgent_CancelParams cancel = make_request(0, "2.1", "per");
    fail_thread_starts(3);
    EXPECT_EQ(zubfagent_start_download_hal_impl(&immediate), FA_CREATE_THREAD_ERROR);
    EXPECT_EQ(zubfagent_start_download_hal_impl(&periodic), FA_CREATE_THREAD_ERROR);
    EXPECT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_CREATE_THREAD_ERROR);
    fail_thread_starts(0);
    EXPECT_EQ(open_fd_count(), fds) << "a failed drop left its watch open";
    EXPECT_TRUE(peer.list().empty()) << peer.list().size() << " files left";
    ContextView view = view_context();
    EXPECT_FALSE(view.hasImmediate || view.hasPeriodic || view.monitorStarted);

    EXPECT_EQ(zubfagent_start_download_hal_impl(&immediate), FA_OK);
    EXPECT_TRUE(peer.exists(status_prefix("2.1", "imm") + ".req"));
}

// Two requests of two clients are dropped before their monitor has begun:
// the monitor takes the one watch that both drops added to.  A result
// begun in the first request's dropbox meanwhile is still being written
// when its success status comes, and is delivered whole once closed; no
// second instance watches beside it.
TEST_F(DropboxThreadStart, RequestsDroppedBeforeTheirMonitorBeginsShareOneWatch) {
    zub_app::DropboxPeer peer(dev_.root(), 51), far(dev_.root(), 200);
    ASSERT_EQ(init(), FA_OK);
    size_t instances = inotify_instances();
    hold_thread_starts(1);
    FileAgent_DownloadParams periodic = make_request(1, "2.1", "per");
    ASSERT_EQ(zubfagent_start_download_hal_impl(&periodic), FA_OK);
    std::string name;
    ASSERT_TRUE(peer.wait_request(&name, nullptr, ".req"));
    peer.take(name);
    const std::string body(4495, 'p');
    const std::string file = peer.dir() + "/" + key_name("2.1", "per");
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, body.data(), 4096), 4096);
    FileAgent_DownloadParams immediate = make_request(0, "2.1", "far");
    immediate.clientId = 200;
    ASSERT_EQ(zubfagent_start_download_hal_impl(&immediate), FA_OK);
    peer.write_file(zub_app::DropboxPeer::final_status_name(status_prefix("2.1", "per"), 7, 200),
                    "");
    release_held_threads();
    ASSERT_TRUE(eventually(monitor_waiting));
    EXPECT_EQ(inotify_instances(), instances + 1) << "the drops watch in more than one instance";
    EXPECT_EQ(results_.count(), 0u) << "a result cut at 4096 bytes was reported";
    ASSERT_EQ(write(fd, body.data() + 4096, body.size() - 4096),
              static_cast<ssize_t>(body.size() - 4096));
    ASSERT_EQ(close(fd), 0);
    ASSERT_TRUE(results_.wait_count(1));
    RecordedResult r = results_.at(0);
    EXPECT_EQ(r.code, FA_OK);
    EXPECT_EQ(r.key, "per");
    EXPECT_EQ(r.dataSize, body.size());
}

// Requests dropped before their monitor begins share one watch, which the
// monitor takes over: nothing is left open once it has ended, and the
// answers of each are seen.
TEST_F(DropboxThreadStart, DropsBeforeTheMonitorBeginsShareOneWatch) {
    zub_app::DropboxPeer peer(dev_.root(), 51);
    ASSERT_EQ(init(), FA_OK);
    size_t fds = open_fd_count();
    FileAgent_DownloadParams immediate = make_request(0, "2.1", "imm");
    FileAgent_DownloadParams periodic = make_request(1, "2.1", "per");
    periodic.transactionID = 8;
    hold_thread_starts(1);
    ASSERT_EQ(zubfagent_start_download_hal_impl(&periodic), FA_OK);
    ASSERT_EQ(zubfagent_start_download_hal_impl(&immediate), FA_OK);
    ASSERT_TRUE(eventually([] { return held_thread_count() == 1; }));
    EXPECT_EQ(open_fd_count(), fds + 1) << "each drop made a watch of its own";
    release_held_threads();

    std::string prefix = status_prefix("2.1", "imm");
    peer.write_file(key_name("2.1", "imm"), "bytes");
    peer.write_file(zub_app::DropboxPeer::final_status_name(prefix, 7, 200), "ok");
    ASSERT_TRUE(results_.wait_count(1));
    EXPECT_EQ(results_.at(0).code, FA_OK);
    EXPECT_EQ(results_.at(0).data, "bytes");
    peer.write_file(zub_app::DropboxPeer::final_status_name(status_prefix("2.1", "per"), 8, 404),
                    "no");
    ASSERT_TRUE(results_.wait_count(2));
    EXPECT_EQ(results_.at(1).code, FA_DOWNLOAD_ERROR);
    EXPECT_EQ(results_.at(1).transactionID, 8u);

    empty_dir(dev_.host("/data/misc/zub/down"));
    ASSERT_TRUE(wait_monitor_end());
    EXPECT_TRUE(eventually([] { return inotify_instances() == 0; }))
        << inotify_instances() << " inotify instances left";
    EXPECT_TRUE(eventually([&] { return open_fd_count() == fds; }))
        << open_fd_count() << " descriptors, " << fds << " before the starts";
}

// A monitor that begins only after a change of the app's state dropped the
// one request it was started for finds nothing to watch and releases the
// context: the watch the drop made for it goes with it.
TEST_F(DropboxThreadStart, MonitorThatFindsNoRequestClosesTheDropsWatch) {
    make_dropbox();
    ASSERT_EQ(init(), FA_OK);
    size_t fds = open_fd_count();
    FileAgent_DownloadParams immediate = make_request(0, "2.1", "imm");
    hold_thread_starts(1);
    ASSERT_EQ(zubfagent_start_download_hal_impl(&immediate), FA_OK);
    ASSERT_TRUE(eventually([] { return held_thread_count() == 1; }));
    set_zub_status(false);
    ASSERT_TRUE(results_.wait_count(1));
    EXPECT_EQ(results_.at(0).code, FA_DOWNLOAD_DISABLED);
    release_held_threads();
    ASSERT_TRUE(wait_monitor_end());
    EXPECT_FALSE(view_context().exists);
    EXPECT_TRUE(eventually([] { return inotify_instances() == 0; }))
        << inotify_instances() << " inotify instances left";
    EXPECT_TRUE(eventually([&] { return open_fd_count() == fds; }))
        << open_fd_count() << " descriptors, " << fds << " before the start";
}

}  // namespace
