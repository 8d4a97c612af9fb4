// Starting and cancelling through the dropbox: the rules, the answers and
// what is recorded, deferral while the app is reported stopped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "support/dropbox_fixture.h"
#include "support/process_counts.h"
#include "zub_app/dropbox_peer.h"

namespace {

using zub_app::DropboxPeer;

class StartCancel : public DropboxTest {
protected:
    // A thread that waited for the app logs this line last: once count have
    // logged it, their requests are recorded and dropped (or reported), and
    // none of them is still writing into the dropbox as the test ends.
    bool waiting_threads_ended(size_t count) {
        return eventually(
            [&] { return log_.count("download parameters memory released") == count; });
    }
};

using Change = std::function<void(FileAgent_DownloadParams&)>;

// The start applies the shared rule set (tests/download_rules_test.cpp) with
// the dropbox's versions, under its own name, on the build type of the
// moment.  Without a client dropbox an accepted request answers 7 at the
// drop and starts nothing, so the rules show without any monitor.
TEST_F(StartCancel, StartAppliesTheRulesBeforeTheDrop) {
    struct Case {
        const char* name;
        const char* build_type;
        Change change;
        const char* failure;  // the line after "<operation>(): ", null: accepted
    };
    auto job_wait_300 = [](FileAgent_DownloadParams& r) {
        r.jobMaxWaitTime = 300;
        r.connectionWaitTime = 0;
    };
    const Case cases[] = {
        {"accepted", "user", [](FileAgent_DownloadParams&) {}, nullptr},
        {"connection type 3", "user", [](FileAgent_DownloadParams& r) { r.connectionType = 3; },
         "invalid parameter:connectionType"},
        {"version 14.07, only through the dropbox", "user",
         [](FileAgent_DownloadParams& r) { r.clientVersion = "14.07"; }, nullptr},
        {"job wait 300 on user", "user", job_wait_300, "invalid parameter:jobMaxWaitTime"},
        {"job wait 300 on userdebug", "userdebug", job_wait_300, nullptr},
    };
    ASSERT_EQ(init(), FA_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev_.set_property("system/build.prop", "ro.build.type", c.build_type);
        log_.clear();
        FileAgent_DownloadParams req = make_request();
        c.change(req);
        FileAgent_ResultCode code = zubfagent_start_download_hal_impl(&req);
        if (c.failure == nullptr) {
            EXPECT_EQ(code, FA_DOWNLOAD_DISABLED);
        } else {
            EXPECT_EQ(code, FA_BAD_REQUEST);
            EXPECT_TRUE(log_.contains(
                std::string("D/zub_file_agent: zubfagent_start_download_hal_impl(): ") +
                c.failure));
        }
    }
    ContextView view = view_context();
    EXPECT_FALSE(view.hasImmediate || view.hasPeriodic || view.monitorStarted);
}

TEST_F(StartCancel, AnswersBeforeAnyWork) {
    FileAgent_DownloadParams req = make_request();
    EXPECT_EQ(zubfagent_start_download_hal_impl(&req), FA_NOT_AVAILABLE);
    EXPECT_EQ(zubfagent_cancel_download_hal_impl(&req), FA_NOT_AVAILABLE);
    EXPECT_TRUE(log_.contains("D/zub_file_agent: ZUB file agent not initialized"));

    ASSERT_EQ(init(), FA_OK);
    EXPECT_EQ(zubfagent_start_download_hal_impl(nullptr), FA_BAD_REQUEST);
    for (auto field : {&FileAgent_DownloadParams::clientVersion, &FileAgent_DownloadParams::key,
                       &FileAgent_DownloadParams::context}) {
        FileAgent_DownloadParams missing = make_request();
        missing.*field = nullptr;
        EXPECT_EQ(zubfagent_start_download_hal_impl(&missing), FA_BAD_REQUEST);
    }
    log_.clear();
    FileAgent_CancelParams no_key = make_request();
    no_key.key = nullptr;
    EXPECT_EQ(zubfagent_cancel_download_hal_impl(&no_key), FA_BAD_REQUEST);
    EXPECT_EQ(zubfagent_cancel_download_hal_impl(nullptr), FA_BAD_REQUEST);
    EXPECT_TRUE(log_.lines().empty());
}

// Every entry point answers 19 for an absent app, each with its own line,
// the requests before their record is looked at; nothing is left behind.
TEST_F(StartCancel, AbsentAppAnswers19BeforeAnythingElse) {
    dev_.set_app_installed(false);
    EXPECT_EQ(init(), FA_ZUB_APP_NOT_EXIST);
    EXPECT_FALSE(view_context().exists);
    EXPECT_FALSE(dev_.exists("/data/misc/zub/file_agent"));
    EXPECT_TRUE(
        log_.contains("I/zub_file_agent: zubfagent_initialize ZUB is missing, so reply DISABLED"));
    EXPECT_EQ(zubfagent_start_download_hal_impl(nullptr), FA_ZUB_APP_NOT_EXIST);
    EXPECT_EQ(zubfagent_cancel_download_hal_impl(nullptr), FA_ZUB_APP_NOT_EXIST);
    EXPECT_TRUE(
        log_.contains("I/zub_file_agent: zubfagent_start_download ZUB is missing, so reply "
                      "DISABLED"));
    EXPECT_TRUE(log_.contains(
        "I/zub_file_agent: zubfagent_cancel_download_hal_impl ZUB is missing, so reply DISABLED"));
}

TEST_F(StartCancel, MissingDropboxRecordsNothing) {
    ASSERT_EQ(init(), FA_OK);
    FileAgent_DownloadParams req = make_request(1);
    EXPECT_EQ(zubfagent_start_download_hal_impl(&req), FA_DOWNLOAD_DISABLED);
    EXPECT_EQ(zubfagent_cancel_download_hal_impl(&req), FA_DOWNLOAD_DISABLED);
    ContextView view = view_context();
    EXPECT_FALSE(view.hasImmediate || view.hasPeriodic || view.monitorStarted);
}

TEST_F(StartCancel, OverlongRequestIsRefusedBeforeItIsDeferred) {
    ASSERT_EQ(init(), FA_OK);
    set_zub_status(false);
    const std::string key(300, 'k');
    FileAgent_DownloadParams req = make_request(0, "1.1", key.c_str());
    EXPECT_EQ(zubfagent_start_download_hal_impl(&req), FA_BAD_REQUEST);
    EXPECT_FALSE(log_.contains("zub not running, wait for it"));
    EXPECT_EQ(zubfagent_cancel_download_hal_impl(&req), FA_BAD_REQUEST);
}

TEST_F(StartCancel, PendingImmediateRefusesDownloadsButNotCancellations) {
    DropboxPeer peer(dev_.root(), 51);
    ASSERT_EQ(init(), FA_OK);
    FileAgent_DownloadParams immediate = make_request(0, "2.1", "imm");
    ASSERT_EQ(zubfagent_start_download_hal_impl(&immediate), FA_OK);
    EXPECT_TRUE(peer.exists(status_prefix("2.1", "imm") + ".req"));
    EXPECT_TRUE(log_.contains("V/zub_file_agent: immediate request"));
    EXPECT_TRUE(log_.contains("zubfagent_start_download_hal_impl new thread to monitor"));

    FileAgent_DownloadParams periodic = make_request(1, "2.1", "per");
    EXPECT_EQ(zubfagent_start_download_hal_impl(&periodic), FA_REQUEST_DENIED);
    EXPECT_TRUE(log_.contains("V/zub_file_agent: there is immediate request in process"));

    FileAgent_CancelParams cancel = make_request(0, "2.1", "imm");
    EXPECT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_OK);
    ContextView view = view_context();
    EXPECT_TRUE(view.hasImmediate);
    EXPECT_EQ(view.immediateKey, "imm");
    ASSERT_TRUE(view.hasPeriodic);
    EXPECT_EQ(view.periodicType, -1);
    EXPECT_EQ(log_.find("new thread to monitor", log_.find("new thread to monitor") + 1), -1)
        << "the running monitor is reused";
}

TEST_F(StartCancel, PeriodicRequestsReplaceEachOther) {
    DropboxPeer peer(dev_.root(), 51);
    ASSERT_EQ(init(), FA_OK);
    FileAgent_DownloadParams first = make_request(1, "2.1", "first");
    FileAgent_DownloadParams second = make_request(1, "2.1", "second");
    ASSERT_EQ(zubfagent_start_download_hal_impl(&first), FA_OK);
    ASSERT_EQ(zubfagent_start_download_hal_impl(&second), FA_OK);
    EXPECT_EQ(view_context().periodicKey, "second");
    EXPECT_TRUE(peer.exists(status_prefix("2.1", "first") + ".req")) << "no clean-up for periodic";
    FileAgent_CancelParams cancel = make_request(0, "9.9", "first");
    ASSERT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_OK);
    EXPECT_EQ(view_context().periodicType, -1);
    EXPECT_TRUE(peer.exists(status_prefix("9.9", "first") + ".cancel"));
}

// A cancellation whose file cannot be moved into the dropbox answers 5 and
// leaves the periodic request it would have replaced pending.
TEST_F(StartCancel, UnmovableCancellationKeepsThePeriodicRequest) {
    DropboxPeer peer(dev_.root(), 51);
    ASSERT_EQ(init(), FA_OK);
    FileAgent_DownloadParams periodic = make_request(1, "2.1", "per");
    ASSERT_EQ(zubfagent_start_download_hal_impl(&periodic), FA_OK);
    // A directory of the cancellation's name makes the rename fail.
    dev_.mkdirs("/data/misc/zub/down/51/" + status_prefix("2.1", "per") + ".cancel");
    FileAgent_CancelParams cancel = make_request(0, "2.1", "per");
    EXPECT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_FILE_WRITE_ERROR);
    ContextView view = view_context();
    ASSERT_TRUE(view.hasPeriodic);
    EXPECT_EQ(view.periodicType, 1);
    EXPECT_EQ(view.periodicKey, "per");
}

TEST_F(StartCancel, LegacyCancellationWhileTheAppIsStopped) {
    DropboxPeer peer(dev_.root(), 51);
    ASSERT_EQ(init(), FA_OK);
    set_zub_status(false);
    FileAgent_CancelParams cancel = make_request(0, "1.1", "abc");
    ASSERT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_OK);
    std::string contents;
    ASSERT_TRUE(peer.wait_request(nullptr, &contents, ".cancel"));
    EXPECT_EQ(contents,
              std::string("clientID=51\nversion=1.1\nkey=abc\ntransactionID=7\n@") + '\0');
    EXPECT_TRUE(peer.exists("51-1.1-abc.cancel"));
}

TEST_F(StartCancel, DeferredUntilTheAppIsReportedRunning) {
    DropboxPeer peer(dev_.root(), 51);
    ASSERT_EQ(init(), FA_OK);
    set_zub_status(false);
    FileAgent_DownloadParams req = make_request(0, "2.1", "late");
    ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
    EXPECT_TRUE(log_.contains(
        "V/zub_file_agent: zubfagent_start_download_hal_impl() zub not running, wait for it"));
    ASSERT_TRUE(log_.wait_for("wait4zub_active_send_request() condition wait..."));
    EXPECT_TRUE(peer.list().empty());
    EXPECT_FALSE(view_context().hasImmediate);
    // Further requests are accepted (and deferred) meanwhile.
    FileAgent_DownloadParams periodic = make_request(1, "2.1", "later");
    ASSERT_EQ(zubfagent_start_download_hal_impl(&periodic), FA_OK);

    set_zub_status(true);
    ASSERT_TRUE(waiting_threads_ended(2));
    ContextView view = view_context();
    EXPECT_TRUE(view.hasImmediate && view.hasPeriodic && view.monitorStarted);
    EXPECT_EQ(view.immediateKey, "late");
    EXPECT_EQ(view.periodicKey, "later");
    EXPECT_TRUE(peer.exists(status_prefix("2.1", "late") + ".req"));
    EXPECT_EQ(log_.count("wait4zub_active_send_request() condition coming..."), 1u)
        << "one thread waits for both";
}

// While the app is stopped one immediate and one periodic request are held
// back, by one thread: a second immediate request is refused at once (as
// while one is pending), a later periodic request replaces the one held
// back.  Once the app runs, the two are dropped and nobody is refused
// through the callback.
TEST_F(StartCancel, HeldBackRequestsAreBoundedAndShareOneThread) {
    DropboxPeer peer(dev_.root(), 51);
    ASSERT_EQ(init(), FA_OK);
    std::thread([] {}).join();  // threads a runtime starts lazily exist now
    const size_t threads = thread_count();
    set_zub_status(false);
    const int kStarts = 300;
    for (int i = 0; i < kStarts; i++) {
        std::string key = "k" + std::to_string(i);
        FileAgent_DownloadParams immediate = make_request(0, "2.1", key.c_str());
        FileAgent_DownloadParams periodic = make_request(1, "2.1", key.c_str());
        EXPECT_EQ(zubfagent_start_download_hal_impl(&immediate), i == 0 ? FA_OK : FA_REQUEST_DENIED)
            << i;
        EXPECT_EQ(zubfagent_start_download_hal_impl(&periodic), FA_OK) << i;
    }
    EXPECT_LE(thread_count(), threads + 1);
    set_zub_status(true);
    // The copies of the refused immediate requests were released at once.
    ASSERT_TRUE(waiting_threads_ended(kStarts - 1 + 2));
    ContextView view = view_context();
    EXPECT_EQ(view.immediateKey, "k0");
    EXPECT_EQ(view.periodicKey, "k" + std::to_string(kStarts - 1));
    EXPECT_EQ(peer.list().size(), 2u);
    EXPECT_EQ(results_.count(), 0u);
}

}  // namespace
