// Faults of the file system under the dropbox variant: the client dropbox
// disappears while a request is pending; the staging directory cannot be
// written (no permission, not a directory, a file size limit; an entry that
// already has a request's name there is passed over, see
// dropbox_request_files_test).  A pending request must end with exactly one report of the
// right code and the context released; a request that cannot be written is
// refused at once with nothing recorded; either way nothing stays locked
// and the next request goes through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "support/device_root.h"
#include "support/dropbox_fixture.h"
#include "support/fault_fs.h"
#include "support/fault_lock.h"
#include "zub_app/dropbox_peer.h"

namespace {

constexpr char kStaging[] = "/data/misc/zub/file_agent";

FileAgent_DownloadParams download(int32_t requestType) {
    return make_request(requestType, "1.1", "abc");
}

// Nothing was recorded and no monitor runs: the refused request left no
// trace in the context.
bool context_untouched() {
    ContextView view = view_context();
    return view.exists && !view.hasImmediate && !view.hasPeriodic && !view.monitorStarted;
}

class DropboxFaults : public DropboxTest {
protected:
    void SetUp() override {
        DropboxTest::SetUp();
        make_dropbox();
        ASSERT_EQ(init(), FA_OK);
    }

    void expect_one_report(FileAgent_ResultCode code, const std::string& where) {
        ASSERT_TRUE(results_.wait_count(1, std::chrono::seconds(20))) << where << ": no report";
        ASSERT_TRUE(eventually([] { return !view_context().exists; }, std::chrono::seconds(20)))
            << where << ": context kept";
        ASSERT_EQ(results_.count(), 1u) << where;
        EXPECT_EQ(results_.at(0).code, code) << where;
        EXPECT_FALSE(agent_lock_held()) << where;
        results_.clear();
    }

    // An immediate download answered by the app comes back with its bytes.
    void expect_download_works() {
        ASSERT_EQ(init(), FA_OK);
        FileAgent_DownloadParams req = download(0);
        ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
        std::string name;
        ASSERT_TRUE(peer_.wait_request(&name, nullptr, ".req"));
        peer_.take(name);
        peer_.write_file("abc", "downloaded");
        peer_.write_file("51-1.1-abc-7-200", "");
        ASSERT_TRUE(results_.wait_count(1, std::chrono::seconds(20)));
        EXPECT_EQ(results_.at(0).code, FA_OK);
        EXPECT_EQ(results_.at(0).data, "downloaded");
        EXPECT_TRUE(wait_monitor_end());
    }

    zub_app::DropboxPeer peer_{dev_.root(), 51, false};
};

TEST_F(DropboxFaults, DropboxDisappearsWhileARequestIsPending) {
    struct Case {
        const char* what;
        std::function<FileAgent_ResultCode()> request;
        const char* suffix;
    };
    const Case cases[] = {
        {"immediate",
         [] {
             FileAgent_DownloadParams req = download(0);
             return zubfagent_start_download_hal_impl(&req);
         },
         ".req"},
        {"periodic",
         [] {
             FileAgent_DownloadParams req = download(1);
             return zubfagent_start_download_hal_impl(&req);
         },
         ".req"},
        {"cancellation",
         [] {
             FileAgent_CancelParams req = download(0);
             return zubfagent_cancel_download_hal_impl(&req);
         },
         ".cancel"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(init(), FA_OK) << c.what;
        ASSERT_EQ(c.request(), FA_OK) << c.what;
        std::string name;
        ASSERT_TRUE(peer_.wait_request(&name, nullptr, c.suffix)) << c.what;
        ASSERT_TRUE(remove_path(dev_.host(dropbox()))) << c.what;
        expect_one_report(FA_DOWNLOAD_DISABLED, c.what);
        make_dropbox();
    }
    expect_download_works();
}

TEST_F(DropboxFaults, StagingDirectoryCannotBeWritten) {
    std::string staging = dev_.host(kStaging);
    struct Case {
        const char* what;
        std::function<bool()> fault;
    };
    const Case cases[] = {
        {"no write permission", [&] { return chmod(staging.c_str(), 0550) == 0; }},
        {"not a directory", [&] { return replace_dir_with_file(staging); }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(restore_dir(staging));
        ASSERT_TRUE(c.fault()) << c.what;
        {
            WithoutPermissionOverride as_a_plain_user;
            FileAgent_DownloadParams req = download(0);
            EXPECT_EQ(zubfagent_start_download_hal_impl(&req), FA_FILE_WRITE_ERROR) << c.what;
            FileAgent_CancelParams cancel = download(0);
            EXPECT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_FILE_WRITE_ERROR) << c.what;
        }
        EXPECT_TRUE(context_untouched()) << c.what;
        EXPECT_TRUE(peer_.list().empty()) << c.what;
        EXPECT_FALSE(agent_lock_held()) << c.what;
    }
    ASSERT_TRUE(restore_dir(staging));
    {
        FileSizeLimit limit(16);
        FileAgent_DownloadParams req = download(0);
        EXPECT_EQ(zubfagent_start_download_hal_impl(&req), FA_FILE_WRITE_ERROR);
        FileAgent_CancelParams cancel = download(0);
        EXPECT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_FILE_WRITE_ERROR);
    }
    EXPECT_TRUE(context_untouched());
    EXPECT_EQ(results_.count(), 0u);
    expect_download_works();
}

// A request held back while the app is reported stopped answers 0 at once;
// when its drop then fails, the failure reaches the client through the
// callback, nothing is recorded or left locked and the next request goes
// through.
TEST_F(DropboxFaults, DeferredRequestWhoseDropFails) {
    set_zub_status(false);
    FileAgent_DownloadParams req = download(0);
    ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
    ASSERT_TRUE(replace_dir_with_file(dev_.host(kStaging)));
    set_zub_status(true);
    ASSERT_TRUE(log_.wait_for("wait4zub_active_send_request: failed to open"));
    // The waiting thread's last line: it touches nothing after it.
    ASSERT_TRUE(log_.wait_for("download parameters memory released"));
    EXPECT_TRUE(context_untouched());
    EXPECT_FALSE(agent_lock_held());
    ASSERT_EQ(results_.count(), 1u);
    EXPECT_EQ(results_.at(0).code, FA_FILE_WRITE_ERROR);
    EXPECT_EQ(results_.at(0).key, "abc");
    EXPECT_EQ(results_.at(0).transactionID, 7u);
    results_.clear();
    ASSERT_TRUE(restore_dir(dev_.host(kStaging)));
    expect_download_works();
}

}  // namespace
