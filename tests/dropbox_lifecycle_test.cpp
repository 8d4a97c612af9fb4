// Many initialise-download-release cycles in one process: nothing is left
// behind, and a request that meets a monitor about to end is not lost.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/agent_lock.h"
#include "support/dropbox_fixture.h"
#include "support/fault_lock.h"
#include "support/process_counts.h"
#include "zub_app/dropbox_peer.h"

using namespace zub;

namespace {

using zub_app::DropboxPeer;

class Lifecycle : public DropboxAppTest {
protected:
    void wait_runs_ended(size_t runs) {
        ASSERT_TRUE(eventually(
            [&] { return log_.count("agent_monitor_thread_handler() complete") >= runs; }));
    }
};

// Alternates an immediate download (deferred every third time) with a
// periodic request ended by a cancellation.
TEST_F(Lifecycle, ManyCyclesLeaveNoDescriptorsOrThreads) {
    const int kCycles = 31;
    size_t fds = 0;
    size_t tasks = 0;
    for (int i = 0; i < kCycles; i++) {
        // Counted after the first cycle, once lazily started runtime threads
        // (a sanitizer's, for one) exist.
        if (i == 1) {
            fds = open_fd_count();
            tasks = thread_count();
        }
        ASSERT_EQ(init(), FA_OK);
        const std::string key = "key" + std::to_string(i);
        const std::string prefix = status_prefix("2.1", key);
        if (i % 2 == 0) {
            bool deferred = i % 3 == 0;
            if (deferred) set_zub_status(false);
            FileAgent_DownloadParams req = make_request(0, "2.1", key.c_str());
            ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
            if (deferred) set_zub_status(true);
            take_request(".req");
            peer_.write_file(key_name("2.1", key), "payload" + key);
            peer_.write_file(DropboxPeer::final_status_name(prefix, req.transactionID, 200), "ok");
        } else {
            FileAgent_DownloadParams req = make_request(1, "2.1", key.c_str());
            ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
            ASSERT_EQ(zubfagent_cancel_download_hal_impl(&req), FA_OK);
            take_request(".cancel");
            take_request(".req");
            peer_.write_file(DropboxPeer::cancel_status_name(prefix, req.transactionID, 200), "");
        }
        ASSERT_TRUE(results_.wait_count(i + 1));
        EXPECT_EQ(results_.results()[i].code, i % 2 == 0 ? FA_OK : FA_DOWNLOAD_CANCELLED);
        wait_runs_ended(i + 1);
    }
    // Detached threads are gone shortly after their last log line.
    EXPECT_TRUE(eventually([&] { return thread_count() <= tasks; }))
        << thread_count() << " threads, " << tasks << " before";
    EXPECT_EQ(open_fd_count(), fds);
}

// A cancellation issued while the last result is being delivered either
// finds the context gone (1) or is answered later: it is never accepted and
// then dropped with the context.
TEST_F(Lifecycle, CancellationRacingTheEndOfTheRunIsNotLost) {
    const int kRounds = 25;
    for (int i = 0; i < kRounds; i++) {
        results_.clear();
        ASSERT_EQ(init(), FA_OK);
        const std::string key = "race" + std::to_string(i);
        FileAgent_CancelParams cancel = make_request(0, "2.1", key.c_str());
        FileAgent_ResultCode cancel_answer = FA_INTERNAL_ERROR;
        std::mutex mutex;
        std::thread canceller;
        results_.set_action([&](const FileAgent_Result& r) {
            if (r.resultCode != FA_OK) return;
            {
                std::lock_guard<std::mutex> lock(mutex);
                canceller = std::thread(
                    [&] { cancel_answer = zubfagent_cancel_download_hal_impl(&cancel); });
            }
            // Varies where the cancellation meets the monitor's wind-up.
            std::this_thread::sleep_for(std::chrono::microseconds(4 * i));
        });
        FileAgent_DownloadParams req = make_request(0, "2.1", key.c_str());
        ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
        take_request(".req");
        peer_.write_file(key_name("2.1", key), "x");
        peer_.write_file(
            DropboxPeer::final_status_name(status_prefix("2.1", key), req.transactionID, 200), "");
        ASSERT_TRUE(results_.wait_count(1));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return canceller.joinable();
        }));
        canceller.join();
        results_.set_action(nullptr);
        ASSERT_TRUE(cancel_answer == FA_OK || cancel_answer == FA_NOT_AVAILABLE) << cancel_answer;
        if (cancel_answer == FA_OK) {
            take_request(".cancel");
            peer_.write_file(DropboxPeer::cancel_status_name(status_prefix("2.1", key),
                                                             cancel.transactionID, 200),
                             "");
            ASSERT_TRUE(results_.wait_count(2)) << "accepted cancellation lost in round " << i;
            EXPECT_EQ(results_.results()[1].code, FA_DOWNLOAD_CANCELLED);
        }
        ASSERT_TRUE(eventually([] { return !view_context().exists; }));
        ASSERT_TRUE(eventually([&] {
            return log_.count("agent_monitor_thread_handler() complete") >= size_t(i + 1);
        }));
    }
}

// The context is released before the final report of a run, which is made
// as every agent's final report is (outside the library's lock, marked as
// the final report): from the callback on a request answers 1 every time,
// and an initialisation made in the callback or after it gives a context
// that stays.
TEST_F(Lifecycle, TheContextIsGoneBeforeTheFinalReport) {
    enum class End { Delivered, Failed, Cancelled };
    struct Case {
        const char* name;
        End end;
        FileAgent_ResultCode code;
    };
    const Case cases[] = {{"download delivered", End::Delivered, FA_OK},
                          {"download failed", End::Failed, FA_THROTTLING_ERROR},
                          {"cancellation confirmed", End::Cancelled, FA_DOWNLOAD_CANCELLED}};
    const int kRounds = 8;
    size_t runs = 0;
    for (const Case& c : cases) {
        for (int round = 0; round < 2 * kRounds; round++) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            bool init_in_callback = round >= kRounds;
            results_.clear();
            ASSERT_EQ(init(), FA_OK);
            std::atomic<bool> context_seen{true};
            std::atomic<bool> marked_final{false};
            std::atomic<bool> under_lock{true};
            std::atomic<bool> action_done{false};
            std::atomic<int> init_answer{-1};
            results_.set_action([&](const FileAgent_Result&) {
                marked_final = final_report_on_thread() == FinalReportOf::DropboxAgent;
                under_lock = agent_lock_held();
                context_seen = view_context().exists;
                if (init_in_callback) init_answer = init();
                action_done = true;
            });
            const std::string key = std::string("end") + std::to_string(round);
            const std::string prefix = status_prefix("2.1", key);
            if (c.end == End::Cancelled) {
                FileAgent_DownloadParams req = make_request(1, "2.1", key.c_str());
                ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
                ASSERT_EQ(zubfagent_cancel_download_hal_impl(&req), FA_OK);
                take_request(".cancel");
                take_request(".req");
                peer_.write_file(DropboxPeer::cancel_status_name(prefix, 7, 200), "");
            } else {
                FileAgent_DownloadParams req = make_request(0, "2.1", key.c_str());
                ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
                take_request(".req");
                if (c.end == End::Delivered) peer_.write_file(key_name("2.1", key), "bytes");
                peer_.write_file(
                    DropboxPeer::final_status_name(prefix, 7, c.end == End::Delivered ? 200 : 465),
                    "");
            }
            ASSERT_TRUE(results_.wait_count(1));
            ASSERT_TRUE(eventually([&] { return action_done.load(); }));
            FileAgent_DownloadParams next = make_request(0, "2.1", "next");
            FileAgent_ResultCode answer = zubfagent_start_download_hal_impl(&next);
            results_.set_action(nullptr);
            EXPECT_EQ(results_.at(0).code, c.code);
            EXPECT_FALSE(context_seen.load()) << "the context was there during the final report";
            EXPECT_TRUE(marked_final.load());
            EXPECT_FALSE(under_lock.load());
            wait_runs_ended(++runs);
            if (!init_in_callback) {
                EXPECT_EQ(answer, FA_NOT_AVAILABLE);
                continue;
            }
            EXPECT_EQ(init_answer.load(), FA_OK);
            EXPECT_TRUE(view_context().exists) << "the context made in the callback was undone";
            // The request started on that context is answered as any other.
            ASSERT_EQ(answer, FA_OK);
            take_request(".req");
            peer_.write_file(DropboxPeer::final_status_name(status_prefix("2.1", "next"), 7, 465),
                             "");
            ASSERT_TRUE(results_.wait_count(2));
            wait_runs_ended(++runs);
        }
    }
}

// A change of the app's state that ends the last pending request ends the
// run as a final report does: the context is released before the report
// (7), its monitor ends without waiting for a file event, and an
// initialisation in the callback or after it gives a context that stays.
TEST_F(Lifecycle, StateChangeEndingTheLastRequestReleasesTheContextFirst) {
    for (bool init_in_callback : {true, false}) {
        SCOPED_TRACE(init_in_callback ? "init in the callback" : "init after the callback");
        results_.clear();
        size_t runs = log_.count("agent_monitor_thread_handler() complete");
        ASSERT_EQ(init(), FA_OK);
        std::atomic<bool> context_seen{true};
        std::atomic<bool> action_done{false};
        std::atomic<int> init_answer{-1};
        results_.set_action([&](const FileAgent_Result&) {
            context_seen = view_context().exists;
            if (init_in_callback) init_answer = init();
            action_done = true;
        });
        FileAgent_DownloadParams req = make_request(0, "2.1", "dropped");
        ASSERT_EQ(zubfagent_start_download_hal_impl(&req), FA_OK);
        take_request(".req");
        ASSERT_TRUE(eventually(monitor_waiting));
        set_zub_status(false);
        ASSERT_TRUE(results_.wait_count(1));
        // The report is recorded before the callback's action runs.
        ASSERT_TRUE(eventually([&] { return action_done.load(); }));
        EXPECT_EQ(results_.at(0).code, FA_DOWNLOAD_DISABLED);
        EXPECT_FALSE(context_seen.load()) << "the context was there during the final report";
        wait_runs_ended(runs + 1);
        if (init_in_callback)
            EXPECT_EQ(init_answer.load(), FA_OK);
        else
            EXPECT_EQ(init(), FA_OK);
        results_.set_action(nullptr);
        set_zub_status(true);
        // A file event that the ended run's monitor would have taken.
        peer_.write_file("stray", "");
        if (log_.count("new thread to monitor") >
            log_.count("agent_monitor_thread_handler() complete")) {
            ASSERT_TRUE(eventually([&] { return monitor_settled(); }));
        }
        EXPECT_TRUE(view_context().exists) << "the initialisation was undone";
        FileAgent_DownloadParams next = make_request(0, "2.1", "next");
        ASSERT_EQ(zubfagent_start_download_hal_impl(&next), FA_OK);
        EXPECT_TRUE(view_context().monitorStarted);
        take_request(".req");
        peer_.write_file(DropboxPeer::final_status_name(status_prefix("2.1", "next"), 7, 465), "");
        ASSERT_TRUE(results_.wait_count(2));
        EXPECT_EQ(results_.at(1).code, FA_THROTTLING_ERROR);
        wait_runs_ended(runs + 2);
        peer_.take("stray");
    }
}

}  // namespace
