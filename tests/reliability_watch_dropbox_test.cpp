// A client dropbox that the monitor cannot watch (the per-user limit of
// inotify watches reached): the pending requests are reported and the
// context released, instead of a monitor waiting for events that never come.
// A dropbox that goes while it is watched is a missing dropbox; a result
// that the app begins before the watch is added is not taken whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "support/dropbox_fixture.h"
#include "support/fault_watch.h"
#include "zub_app/dropbox_peer.h"

namespace {

class DropboxWatch : public DropboxAppTest {
protected:
    void TearDown() override {
        fail_inotify_watches(false);
        DropboxAppTest::TearDown();
    }
};

TEST_F(DropboxWatch, WatchThatCannotBeAddedEndsWithAReport) {
    ASSERT_EQ(init(), FA_OK);
    fail_inotify_watches(true);
    FileAgent_DownloadParams req = make_request(1, "2.1", "per");
    ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
    ASSERT_TRUE(results_.wait_count(1));
    EXPECT_EQ(results_.at(0).code, FA_DOWNLOAD_ERROR);
    EXPECT_EQ(results_.at(0).key, "per");
    ASSERT_TRUE(wait_monitor_end());
    EXPECT_EQ(results_.count(), 1u);
    EXPECT_FALSE(view_context().exists);
    EXPECT_TRUE(log_.contains("failed to watch /data/misc/zub/down/51"));

    fail_inotify_watches(false);
    ASSERT_EQ(init(), FA_OK);
    ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
    take_request();
    peer_.write_file(
        zub_app::DropboxPeer::progress_status_name(status_prefix("2.1", "per"), "wait", 7, 701),
        "");
    ASSERT_TRUE(results_.wait_count(2));
    EXPECT_EQ(results_.at(1).code, FA_CONNECTION_WAIT);
}

// The drop watches the dropbox before its request file goes in: a dropbox
// that goes as it is watched is a missing dropbox, answered at once, and
// nobody is called back.
TEST_F(DropboxWatch, DropboxThatGoesAsItIsWatchedIsReportedMissing) {
    const struct {
        const char* what;
        DirRemoval when;
    } cases[] = {{"before the watch", DirRemoval::BeforeTheWatch},
                 {"after the watch, before the drop", DirRemoval::AfterTheWatch}};
    ASSERT_EQ(init(), FA_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        remove_dir_when_watched(dev_.host(dropbox()), c.when);
        FileAgent_DownloadParams req = make_request(1, "2.1", "per");
        EXPECT_EQ(zubfagent_start_download_hal_impl(&req), FA_DOWNLOAD_DISABLED);
        EXPECT_FALSE(view_context().hasPeriodic);
        EXPECT_EQ(results_.count(), 0u);
        make_dropbox();
    }
}

// The monitor watches a dropbox made anew under its path again: one that
// goes as it does so is a missing dropbox, reported to the pending request.
TEST_F(DropboxWatch, DropboxThatGoesAsTheMonitorWatchesItAgainIsReportedMissing) {
    const struct {
        const char* what;
        DirRemoval when;
    } cases[] = {{"before the watch", DirRemoval::BeforeTheWatch},
                 {"after the watch, before the scan", DirRemoval::AfterTheWatch}};
    size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        results_.clear();
        ASSERT_EQ(init(), FA_OK);
        FileAgent_DownloadParams req = make_request(1, "2.1", "per");
        ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
        take_request();
        ASSERT_TRUE(eventually(monitor_waiting));
        remove_dir_when_watched(dev_.host(dropbox()), c.when);
        const std::string fresh = dev_.host(dropbox() + ".new");
        ASSERT_EQ(mkdir(fresh.c_str(), 0770), 0);
        ASSERT_EQ(
            renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, peer_.dir().c_str(), RENAME_EXCHANGE), 0);
        // The context is released before its requests are reported.
        ASSERT_TRUE(results_.wait_count(1));
        ASSERT_TRUE(eventually([] { return !view_context().exists; }));
        runs++;
        ASSERT_TRUE(eventually(
            [&] { return log_.count("agent_monitor_thread_handler() complete") >= runs; }));
        ASSERT_EQ(results_.count(), 1u);
        EXPECT_EQ(results_.at(0).code, FA_DOWNLOAD_DISABLED);
        EXPECT_EQ(results_.at(0).key, "per");
        remove_path(fresh);
        make_dropbox();
    }
}

// The app may begin its answer as soon as the request file is in the
// dropbox: the result it begins then is being written, not whole, when the
// status file that says it is done comes before its last bytes.
TEST_F(DropboxWatch, ResultBegunAsTheRequestArrivesIsNotTakenWhole) {
    ASSERT_EQ(init(), FA_OK);
    const std::string body(4495, 'r');
    const std::string result_path = peer_.dir() + "/" + key_name("2.1", "imm");
    int result_fd = -1;
    auto begin_result = [&] {
        result_fd = open(result_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
        ASSERT_GE(result_fd, 0);
        ASSERT_EQ(write(result_fd, body.data(), 4096), 4096);
    };
    // A watch added once the request file is there comes too late: the app
    // has begun by then.
    run_when_watched(dev_.host(dropbox()), [&] {
        for (const std::string& name : peer_.list())
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".req") == 0) begin_result();
    });
    FileAgent_DownloadParams req = make_request(0, "2.1", "imm");
    ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
    take_request();
    if (result_fd < 0) begin_result();
    ASSERT_TRUE(eventually(monitor_waiting));
    write_and_settle(zub_app::DropboxPeer::final_status_name(status_prefix("2.1", "imm"), 7, 200),
                     "");
    EXPECT_EQ(results_.count(), 0u) << "a result cut at 4096 bytes was reported";
    ASSERT_EQ(write(result_fd, body.data() + 4096, body.size() - 4096),
              static_cast<ssize_t>(body.size() - 4096));
    ASSERT_EQ(close(result_fd), 0);
    ASSERT_TRUE(results_.wait_count(1));
    EXPECT_EQ(results_.at(0).code, FA_OK);
    EXPECT_EQ(results_.at(0).dataSize, body.size());
}

}  // namespace
