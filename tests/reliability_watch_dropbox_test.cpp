// A client dropbox that the monitor cannot watch (the per-user limit of
// inotify watches reached): the pending requests are reported and the
// context released, instead of a monitor waiting for events that never come.
// A dropbox that goes while the monitor starts to watch or scan it is a
// missing dropbox.
#include <gtest/gtest.h>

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

TEST_F(DropboxWatch, DropboxThatGoesAsItIsWatchedIsReportedMissing) {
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
        remove_dir_when_watched(dev_.host(dropbox()), c.when);
        FileAgent_DownloadParams req = make_request(1, "2.1", "per");
        ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
        // The context is released before its requests are reported.
        ASSERT_TRUE(results_.wait_count(1));
        ASSERT_TRUE(eventually([] { return !view_context().exists; }));
        runs++;
        ASSERT_TRUE(eventually(
            [&] { return log_.count("agent_monitor_thread_handler() complete") >= runs; }));
        ASSERT_EQ(results_.count(), 1u);
        EXPECT_EQ(results_.at(0).code, FA_DOWNLOAD_DISABLED);
        EXPECT_EQ(results_.at(0).key, "per");
        make_dropbox();
    }
}

}  // namespace
