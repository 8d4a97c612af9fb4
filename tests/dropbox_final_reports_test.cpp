// Every request that was answered 0 ends with exactly one final report of
// its own, also when the run ends by force, when the app's state changes,
// when it waits in another client's dropbox, or when a cancellation takes
// its slot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "support/dropbox_fixture.h"
#include "support/process_counts.h"
#include "zub_app/dropbox_peer.h"

namespace {

using zub_app::DropboxPeer;

class FinalReports : public InitialisedDropboxAppTest {
protected:
    void answer_success(DropboxPeer& peer, const char* key, const std::string& data,
                        int32_t clientId = 51, uint32_t tid = 7) {
        peer.write_file(key_name("2.1", key), data);
        peer.write_file(
            DropboxPeer::final_status_name(status_prefix("2.1", key, clientId), tid, 200),
            "HTTP/1.1 200 OK");
    }
};

// The dropbox goes: the run ends by force.  A download started from the
// callback of that report is either refused or reported itself; it is never
// accepted and then released unreported with the context.
TEST_F(FinalReports, StartFromTheCallbackOfAForcedStopIsNotLost) {
    start(make_request(1, "2.1", "per"));
    take_request();
    ASSERT_TRUE(eventually(monitor_waiting));
    std::atomic<bool> started{false};
    std::atomic<int> answer{-1};
    results_.set_action([&](const FileAgent_Result&) {
        if (started.exchange(true)) return;
        dev_.mkdirs(dropbox());  // the start needs a dropbox to drop into
        FileAgent_DownloadParams again = make_request(0, "2.1", "again");
        answer = zubfagent_start_download_hal_impl(&again);
    });
    ASSERT_EQ(rmdir(peer_.dir().c_str()), 0);
    ASSERT_TRUE(results_.wait_count(1));
    EXPECT_EQ(results_.at(0).code, FA_DOWNLOAD_DISABLED);
    EXPECT_EQ(results_.at(0).key, "per");
    ASSERT_TRUE(eventually([&] { return answer.load() != -1; }));
    ASSERT_TRUE(wait_monitor_end());
    if (answer == FA_OK) {
        ASSERT_TRUE(results_.wait_count(2)) << "an accepted start was never reported";
        EXPECT_EQ(results_.at(1).key, "again");
    } else {
        EXPECT_EQ(answer.load(), FA_NOT_AVAILABLE);
    }
    results_.set_action(nullptr);
}

// A report of the app's state that changes nothing leaves the pending
// download to the app, which delivers it; a real change ends it with a
// final report (7) of its own.
TEST_F(FinalReports, OnlyARealChangeOfTheAppsStateEndsTheImmediateRequest) {
    start(make_request(0, "2.1", "kept"));
    take_request();
    set_zub_status(true);
    EXPECT_TRUE(view_context().hasImmediate);
    ASSERT_TRUE(eventually(monitor_waiting));
    answer_success(peer_, "kept", "payload");
    RecordedResult delivered = result(0);
    EXPECT_EQ(delivered.code, FA_OK);
    EXPECT_EQ(delivered.data, "payload");
    ASSERT_TRUE(wait_monitor_end());

    ASSERT_EQ(init(), FA_OK);
    FileAgent_DownloadParams req = make_request(0, "2.1", "dropped");
    req.transactionID = 21;
    start(req);
    set_zub_status(false);
    EXPECT_FALSE(view_context().hasImmediate);
    RecordedResult ended = result(1);
    EXPECT_EQ(ended.code, FA_DOWNLOAD_DISABLED);
    EXPECT_EQ(ended.key, "dropped");
    EXPECT_EQ(ended.transactionID, 21u);
    set_zub_status(true);
    EXPECT_EQ(results_.count(), 2u);
}

// A monitor that runs for client 51 sees the answer to a request of client
// 200 in that client's dropbox, and goes on with the request of 51.
TEST_F(FinalReports, EachClientIsAnsweredInItsOwnDropbox) {
    DropboxPeer far(dev_.root(), 200);
    start(make_request(1, "2.1", "near"));
    take_request();
    FileAgent_DownloadParams req = make_request(0, "2.1", "far");
    req.clientId = 200;
    start(req);
    std::string name;
    ASSERT_TRUE(far.wait_request(&name, nullptr, ".req"));
    far.take(name);
    ASSERT_TRUE(eventually(monitor_waiting));
    answer_success(far, "far", "bytes of 200", 200);
    RecordedResult r = result(0);
    EXPECT_EQ(r.code, FA_OK);
    EXPECT_EQ(r.key, "far");
    EXPECT_EQ(r.data, "bytes of 200");

    peer_.write_file(
        DropboxPeer::progress_status_name(status_prefix("2.1", "near"), "wait", 7, 701), "");
    RecordedResult progress = result(1);
    EXPECT_EQ(progress.code, FA_CONNECTION_WAIT);
    EXPECT_EQ(progress.key, "near");
}

// One cancellation at a time: a second one, of another key or the same, is
// refused at once, and the first is the one confirmed.
TEST_F(FinalReports, SecondCancellationIsRefusedWhileOneIsPending) {
    FileAgent_CancelParams first = make_request(0, "2.1", "one");
    FileAgent_CancelParams other = make_request(0, "2.1", "two");
    ASSERT_EQ(zubfagent_cancel_download_hal_impl(&first), FA_OK);
    EXPECT_EQ(zubfagent_cancel_download_hal_impl(&other), FA_REQUEST_DENIED);
    EXPECT_EQ(zubfagent_cancel_download_hal_impl(&first), FA_REQUEST_DENIED);
    EXPECT_TRUE(log_.contains("V/zub_file_agent: there is cancellation request in process"));
    EXPECT_FALSE(peer_.exists(status_prefix("2.1", "two") + ".cancel"));
    EXPECT_FALSE(
        dev_.exists("/data/misc/zub/file_agent/" + status_prefix("2.1", "two") + ".cancel"));
    take_request(".cancel");
    ASSERT_TRUE(eventually(monitor_waiting));
    peer_.write_file(DropboxPeer::cancel_status_name(status_prefix("2.1", "one"), 7, 200), "");
    RecordedResult r = result(0);
    EXPECT_EQ(r.code, FA_DOWNLOAD_CANCELLED);
    EXPECT_EQ(r.key, "one");
    ASSERT_TRUE(wait_monitor_end());
    EXPECT_EQ(results_.count(), 1u);
}

// A cancellation of another request takes the one periodic slot: the
// periodic request it displaces ends with its own report, 15.
TEST_F(FinalReports, CancellationOfAnotherKeyEndsTheDisplacedPeriodicRequest) {
    start(make_request(1, "2.1", "per"));
    take_request();
    FileAgent_CancelParams cancel = make_request(0, "2.1", "imm");
    cancel.transactionID = 9;
    ASSERT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_OK);
    RecordedResult ended = result(0);
    EXPECT_EQ(ended.code, FA_REQUEST_DENIED);
    EXPECT_EQ(ended.key, "per");
    EXPECT_EQ(ended.transactionID, 7u);
    ContextView view = view_context();
    EXPECT_EQ(view.periodicType, -1);
    EXPECT_EQ(view.periodicKey, "imm");

    // The cancellation of the periodic request itself is its end: no report
    // beside the confirmation.
    ASSERT_TRUE(eventually(monitor_waiting));
    peer_.write_file(DropboxPeer::cancel_status_name(status_prefix("2.1", "imm"), 9, 200), "");
    ASSERT_TRUE(results_.wait_count(2));
    EXPECT_EQ(results_.at(1).code, FA_DOWNLOAD_CANCELLED);
    ASSERT_EQ(init(), FA_OK);
    start(make_request(1, "2.1", "per2"));
    FileAgent_CancelParams own = make_request(0, "2.1", "per2");
    ASSERT_EQ(zubfagent_cancel_download_hal_impl(&own), FA_OK);
    ASSERT_TRUE(eventually(monitor_waiting));
    EXPECT_EQ(results_.count(), 2u);
}

// A change of the app's state that meets the delivery of the immediate
// request's answer: the request gets one final report, the answer's or the
// drop's, never both.
TEST_F(FinalReports, DropByAStateChangeMeetingTheAnswerReportsOnce) {
    std::thread([] {}).join();  // threads a runtime starts lazily exist now
    const size_t threads = thread_count();
    const int kRounds = 40;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_EQ(init(), FA_OK);
        }
        FileAgent_DownloadParams req = make_request(0, "2.1", "race");
        req.transactionID = 100 + round;
        start(req);
        take_request();
        ASSERT_TRUE(eventually(monitor_waiting));
        std::thread app([&] { answer_success(peer_, "race", "bytes", 51, req.transactionID); });
        std::this_thread::sleep_for(std::chrono::microseconds(25 * (round % 20)));
        set_zub_status(false);
        set_zub_status(true);
        app.join();
        ASSERT_TRUE(results_.wait_count(round + 1));
        ASSERT_TRUE(eventually([&] {
            return log_.count("agent_monitor_thread_handler() complete") >= size_t(round + 1);
        }));
        if (peer_.exists(key_name("2.1", "race"))) peer_.take(key_name("2.1", "race"));
    }
    // Every thread that reports apart has ended.
    ASSERT_TRUE(eventually([&] { return thread_count() <= threads; }));
    std::map<uint32_t, int> finals;
    for (const RecordedResult& r : results_.results()) finals[r.transactionID]++;
    EXPECT_EQ(finals.size(), size_t(kRounds));
    for (const auto& [tid, count] : finals) EXPECT_EQ(count, 1) << "id " << tid;
}

// The one periodic slot holds a request of one client: a periodic request
// of client 51 ends the pending one of client 200 with a report of its
// own (15), whether both were recorded or both held back for the app.
TEST_F(FinalReports, PeriodicRequestOfAnotherClientEndsTheDisplacedOne) {
    make_dropbox(200);
    for (bool held_back : {false, true}) {
        SCOPED_TRACE(held_back ? "held back" : "recorded");
        results_.clear();
        if (held_back) set_zub_status(false);
        FileAgent_DownloadParams far = make_request(1, "2.1", "far");
        far.clientId = 200;
        far.transactionID = 31;
        start(far);
        FileAgent_DownloadParams near = make_request(1, "2.1", "near");
        near.transactionID = 32;
        start(near);
        RecordedResult ended = result(0);
        EXPECT_EQ(ended.code, FA_REQUEST_DENIED);
        EXPECT_EQ(ended.key, "far");
        EXPECT_EQ(ended.transactionID, 31u);
        if (held_back) set_zub_status(true);
        take_request();
        ContextView view = view_context();
        EXPECT_EQ(view.periodicKey, "near");
        EXPECT_EQ(view.periodicTransactionID, 32u);
        ASSERT_TRUE(eventually(monitor_waiting));
        EXPECT_EQ(results_.count(), 1u);
        FileAgent_CancelParams cancel = make_request(0, "2.1", "near");
        cancel.transactionID = 33;
        ASSERT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_OK);
        take_request(".cancel");
        peer_.write_file(DropboxPeer::cancel_status_name(status_prefix("2.1", "near"), 33, 200),
                         "");
        ASSERT_TRUE(results_.wait_count(2));
        EXPECT_EQ(results_.at(1).code, FA_DOWNLOAD_CANCELLED);
        ASSERT_TRUE(eventually([] { return !view_context().exists; }));
        ASSERT_EQ(init(), FA_OK);
    }
}

}  // namespace
