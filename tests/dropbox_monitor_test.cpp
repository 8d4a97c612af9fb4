// The dropbox variant from the client's call to its callback, with the test
// playing the app in the client dropbox: cycles, transitions, the end of the
// monitor and the release of the context.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/agent_lock.h"
#include "support/dropbox_fixture.h"
#include "zub_app/dropbox_peer.h"

using namespace zub;

namespace {

using zub_app::DropboxPeer;

class Monitor : public InitialisedDropboxAppTest {
protected:
    // The downloaded file first, then the success status.
    void answer_success(const char* version, const char* key, const std::string& data,
                        uint32_t tid = 7) {
        peer_.write_file(key_name(version, key), data);
        peer_.write_file(DropboxPeer::final_status_name(status_prefix(version, key), tid, 200),
                         "HTTP/1.1 200 OK");
    }

    std::string progress(const char* key, int32_t status, uint32_t tid = 7) const {
        return DropboxPeer::progress_status_name(status_prefix("2.1", key), "wait", tid, status);
    }
};

TEST_F(Monitor, ImmediateDownloadsAndTheContextEnds) {
    struct Case {
        const char* version;
        bool hasHttpRes;
    } cases[] = {{"2.1", true}, {"1.1", false}};
    size_t n = 0;
    for (const Case& c : cases) {
        if (n > 0) {
            ASSERT_EQ(init(), FA_OK) << "the client initialises again";
        }
        start(make_request(0, c.version, "abc"));
        take_request();
        // Answers written in place are read whole once the monitor watches
        // the dropbox: one written before its watch could be read empty.
        ASSERT_TRUE(eventually(monitor_waiting));
        answer_success(c.version, "abc", "payload", 7);
        RecordedResult r = result(n);
        EXPECT_EQ(r.code, FA_OK);
        EXPECT_EQ(r.data, "payload");
        EXPECT_EQ(r.dataSize, 7u);
        EXPECT_EQ(r.key, "abc");
        EXPECT_EQ(r.transactionID, 7u);
        EXPECT_EQ(r.filePath, "");
        EXPECT_EQ(r.hasHttpRes, c.hasHttpRes);
        if (c.hasHttpRes) {
            EXPECT_EQ(r.httpRes, "HTTPRes:HTTP/1.1 200 OK");
        }
        ASSERT_TRUE(eventually(
            [&] { return log_.count("agent_monitor_thread_handler() complete") == n + 1; }));
        EXPECT_FALSE(view_context().exists);
        EXPECT_EQ(atomic_load_field(&gZubWaitPreviousJobFin), 0u);
        EXPECT_TRUE(peer_.list().empty()) << "status and downloaded file are removed";
        FileAgent_DownloadParams later = make_request();
        EXPECT_EQ(zubfagent_start_download_hal_impl(&later), FA_NOT_AVAILABLE);
        n++;
    }
    // The context is released before the final report.
    int released = log_.find("V/zub_file_agent: context released");
    int complete = log_.find("V/zub_file_agent: immediate complete", released);
    EXPECT_GE(released, 0);
    EXPECT_GT(complete, released);
    EXPECT_GT(log_.find("agent_monitor_thread_handler() complete", complete), complete);
    EXPECT_TRUE(log_.contains("V/zub_file_agent: agent_read_file: successfully sent"));
}

// Answers already there when the monitor starts are handled by its first
// cycle; a file renamed into the dropbox does not make the monitor scan, a
// file written and closed there does.
TEST_F(Monitor, FirstScanAndWhatWakesTheMonitor) {
    peer_.write_file(progress("per", 701), "");
    start(make_request(1, "2.1", "per"));
    EXPECT_EQ(result(0).code, FA_CONNECTION_WAIT);
    ASSERT_TRUE(eventually(monitor_waiting));

    const std::string renamed = progress("per", 702);
    dev_.write_file("/data/misc/zub/" + renamed, "");
    ASSERT_EQ(rename(dev_.host("/data/misc/zub/" + renamed).c_str(),
                     (peer_.dir() + "/" + renamed).c_str()),
              0);
    ASSERT_TRUE(eventually([&] { return monitor_settled(); }));
    EXPECT_EQ(results_.count(), 1u) << "the rename made the monitor scan";
    EXPECT_TRUE(peer_.exists(renamed));

    write_and_settle(progress("per", 703), "");
    EXPECT_EQ(results_.count(), 2u) << "both files were handled by one scan";
    EXPECT_FALSE(peer_.exists(renamed));
}

TEST_F(Monitor, ProgressKeepsThePeriodicRequestAnd700IsSilent) {
    start(make_request(1, "2.1", "per"));
    const std::pair<int32_t, FileAgent_ResultCode> steps[] = {
        {701, FA_CONNECTION_WAIT},
        {702, FA_MAX_CONNECTION_WAIT},
        {703, FA_IN_RETRY},
        {705, FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED},
    };
    size_t n = 0;
    for (const auto& step : steps) {
        peer_.write_file(progress("per", step.first), "");
        RecordedResult r = result(n);
        EXPECT_EQ(r.code, step.second) << step.first;
        EXPECT_EQ(r.transactionID, 7u);
        EXPECT_EQ(r.key, "per");
        n++;
    }
    ASSERT_TRUE(eventually(monitor_waiting));
    write_and_settle(progress("per", 700), "");
    EXPECT_EQ(results_.count(), n) << "700 is reported to nobody";
    EXPECT_TRUE(log_.contains("agent_monitor_thread_handler() checking result returns 1"));

    // A final failure replaces the held 700; the periodic request stays.
    peer_.write_file(DropboxPeer::final_status_name(status_prefix("2.1", "per"), 7, 404), "");
    EXPECT_EQ(result(n).code, FA_DOWNLOAD_ERROR);
    EXPECT_TRUE(log_.wait_for("V/zub_file_agent: periodic failed"));
    EXPECT_TRUE(view_context().hasPeriodic);
    EXPECT_FALSE(log_.contains("context released"));
}

// Progress of an immediate request is reported and keeps it pending until
// its answer.
TEST_F(Monitor, ProgressOfAnImmediateRequestIsReportedAndKeepsItPending) {
    start(make_request(0, "2.1", "imm"));
    take_request();
    const std::pair<int32_t, FileAgent_ResultCode> steps[] = {{701, FA_CONNECTION_WAIT},
                                                              {703, FA_IN_RETRY}};
    size_t n = 0;
    for (const auto& step : steps) {
        peer_.write_file(progress("imm", step.first), "");
        RecordedResult r = result(n++);
        EXPECT_EQ(r.code, step.second) << step.first;
        EXPECT_EQ(r.key, "imm");
        EXPECT_TRUE(view_context().hasImmediate) << step.first;
    }
    answer_success("2.1", "imm", "done");
    EXPECT_EQ(result(n).code, FA_OK);
    EXPECT_EQ(result(n).data, "done");
}

TEST_F(Monitor, ImmediateCompletesThenThePeriodicRequestGoesOn) {
    start(make_request(1, "2.1", "per"));
    start(make_request(0, "2.1", "imm"));
    take_request();
    answer_success("2.1", "imm", "now");
    EXPECT_EQ(result(0).key, "imm");
    EXPECT_EQ(result(0).code, FA_OK);
    ASSERT_TRUE(log_.wait_for("after immediate complete, has periodic"));
    EXPECT_GT(log_.find("after immediate complete, has periodic"),
              log_.find("V/zub_file_agent: immediate complete"));

    peer_.write_file(progress("per", 701), "");
    EXPECT_EQ(result(1).key, "per");
    EXPECT_EQ(result(1).code, FA_CONNECTION_WAIT);
    EXPECT_TRUE(view_context().exists);
    EXPECT_FALSE(view_context().hasImmediate);
}

TEST_F(Monitor, ImmediateFailureEndsTheRun) {
    start(make_request(0, "2.1", "imm"));
    take_request();
    // The response text is read whole only once the monitor watches the
    // dropbox.
    ASSERT_TRUE(eventually(monitor_waiting));
    peer_.write_file(DropboxPeer::final_status_name(status_prefix("2.1", "imm"), 7, 465), "busy");
    RecordedResult r = result(0);
    EXPECT_EQ(r.code, FA_THROTTLING_ERROR);
    EXPECT_EQ(r.transactionID, 7u);
    EXPECT_EQ(r.httpRes, "HTTPRes:busy");
    ASSERT_TRUE(wait_monitor_end());
    EXPECT_TRUE(log_.contains("V/zub_file_agent: immediate failed"));
    EXPECT_FALSE(view_context().exists);
}

TEST_F(Monitor, SuccessBeforeItsFileIsNotReported) {
    start(make_request(0, "2.1", "imm"));
    take_request();
    ASSERT_TRUE(eventually(monitor_waiting));
    write_and_settle(DropboxPeer::final_status_name(status_prefix("2.1", "imm"), 7, 200), "");
    EXPECT_TRUE(log_.contains("MAYBE potential issue"));
    write_and_settle(key_name("2.1", "imm"), "late");
    EXPECT_EQ(results_.count(), 0u);
    EXPECT_TRUE(view_context().hasImmediate);
}

// An answer under the key name ".." answers no pending request: it is
// removed unreported, and nothing outside the dropbox is looked at.
TEST_F(Monitor, DotDotKeyNameIsNotFollowed) {
    start(make_request(0, "2.1", "imm"));
    take_request();
    ASSERT_TRUE(eventually(monitor_waiting));
    write_and_settle("51-2.1-..-7-200", "");
    EXPECT_EQ(results_.count(), 0u);
    EXPECT_FALSE(peer_.exists("51-2.1-..-7-200"));
    EXPECT_TRUE(view_context().hasImmediate);
    EXPECT_TRUE(dev_.exists("/data/misc/zub/down"));
}

TEST_F(Monitor, ConfirmedCancellationEndsTheRun) {
    start(make_request(1, "2.1", "per"));
    FileAgent_CancelParams cancel = make_request(0, "2.1", "per");
    ASSERT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_OK);
    take_request(".cancel");
    peer_.write_file(DropboxPeer::cancel_status_name(status_prefix("2.1", "per"), 7, 200), "");
    RecordedResult r = result(0);
    EXPECT_EQ(r.code, FA_DOWNLOAD_CANCELLED);
    EXPECT_EQ(r.key, "per");
    EXPECT_EQ(r.waitPreviousJobFin, 1u);
    ASSERT_TRUE(wait_monitor_end());
    EXPECT_FALSE(view_context().exists);
    EXPECT_EQ(atomic_load_field(&gZubWaitPreviousJobFin), 0u);
    EXPECT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_NOT_AVAILABLE);
}

// The callback runs with no library lock held: here it starts an immediate
// request, which the monitor takes up after the confirmed cancellation.
TEST_F(Monitor, ConfirmedCancellationWithAnImmediateRequestPending) {
    FileAgent_DownloadParams next = make_request(0, "2.1", "imm");
    results_.set_action([&](const FileAgent_Result& r) {
        if (r.resultCode != FA_DOWNLOAD_CANCELLED) return;
        // The confirmation ends the run: its context is gone already, and
        // the client initialises again for the next request.
        EXPECT_EQ(zubfagent_start_download_hal_impl(&next), FA_NOT_AVAILABLE);
        EXPECT_EQ(init(), FA_OK);
        EXPECT_EQ(zubfagent_start_download_hal_impl(&next), FA_OK);
    });
    FileAgent_CancelParams cancel = make_request(0, "2.1", "per");
    ASSERT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_OK);
    take_request(".cancel");
    peer_.write_file(DropboxPeer::cancel_status_name(status_prefix("2.1", "per"), 7, 200), "");
    EXPECT_EQ(result(0).code, FA_DOWNLOAD_CANCELLED);
    take_request();
    EXPECT_TRUE(eventually([] { return !view_context().hasPeriodic; }));
    EXPECT_TRUE(view_context().hasImmediate);

    answer_success("2.1", "imm", "data");
    EXPECT_EQ(result(1).code, FA_OK);
    EXPECT_EQ(result(1).key, "imm");
    ASSERT_TRUE(
        eventually([&] { return log_.count("agent_monitor_thread_handler() complete") == 2; }));
    EXPECT_EQ(atomic_load_field(&gZubWaitPreviousJobFin), 0u);
}

// A failed cancellation counts as immediate, yet it is not the immediate
// request: it stays pending and the monitor keeps watching for it.
TEST_F(Monitor, FailedCancellationStaysPending) {
    FileAgent_CancelParams cancel = make_request(0, "2.1", "per");
    ASSERT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_OK);
    take_request(".cancel");
    peer_.write_file(DropboxPeer::final_status_name(status_prefix("2.1", "per"), 7, 462), "");
    EXPECT_EQ(result(0).code, FA_BAD_REQUEST);
    ASSERT_TRUE(log_.wait_for("after immediate failed, has periodic"));
    EXPECT_TRUE(log_.contains("V/zub_file_agent: immediate failed"));
    EXPECT_EQ(view_context().periodicType, -1);
}

TEST_F(Monitor, MissingDropboxIsReportedOnceAndEndsTheRun) {
    start(make_request(1, "2.1", "per"));
    take_request();
    ASSERT_TRUE(eventually(monitor_waiting));
    ASSERT_EQ(rmdir(peer_.dir().c_str()), 0);
    RecordedResult r = result(0);
    EXPECT_EQ(r.code, FA_DOWNLOAD_DISABLED);
    EXPECT_EQ(r.transactionID, 7u);
    ASSERT_TRUE(wait_monitor_end());
    EXPECT_EQ(results_.count(), 1u);
    EXPECT_TRUE(log_.contains("/data/misc/zub/down/51 not existing, downloader disabled 51"));
    EXPECT_FALSE(view_context().exists);
}

TEST_F(Monitor, MonitorWithoutAPendingRequestReleasesTheContext) {
    std::thread(agent_monitor_thread_handler, nullptr).join();
    EXPECT_TRUE(log_.contains("D/zub_file_agent: bad context"));
    std::thread(agent_monitor_thread_handler, gHalAgentCtxPtr).join();
    EXPECT_TRUE(log_.contains("D/zub_file_agent: no active reuqest"));
    EXPECT_TRUE(log_.contains("context released"));
    EXPECT_FALSE(view_context().exists);
    EXPECT_EQ(results_.count(), 0u);
}

}  // namespace
