// Every allocation along the dropbox variant's public paths failed in turn,
// against the app's side of a real client dropbox: initialise, an immediate
// download delivered from a monitor cycle, one held back until the app is
// reported running, a periodic download and its cancellation.  Each run
// must end with the documented answer (8 from the refused operation, which
// the client repeats; 4 when the downloaded bytes cannot be held; a monitor
// that cannot allocate its result record stops and releases the context
// without a report; a held-back request that cannot be recorded is lost
// without a report) or deliver what it was asked to, release the context,
// and leak nothing.
#include <gtest/gtest.h>

#include <string>

#include "support/alloc_fail.h"
#include "support/dropbox_fixture.h"
#include "support/fault_fs.h"
#include "zub_app/dropbox_peer.h"

namespace {

constexpr int kDelivered = 100;
// The monitor stopped for lack of memory: context released, no report.
constexpr int kStoppedSilently = 101;
// The held-back request could not be recorded: it is reported with 8.
constexpr int kLostReported = 102;
constexpr int kBroken = -1;
constexpr std::chrono::seconds kGuard{20};
// initialise_and_start: an immediate download made while the app is
// reported stopped.
constexpr int32_t kHeldBack = -1;

FileAgent_DownloadParams download(int32_t requestType) {
    return make_request(requestType, "1.1", "abc");
}

class DropboxAllocFailure : public DropboxTest {
protected:
    void SetUp() override {
        DropboxTest::SetUp();
        make_dropbox();
    }

    // An operation refused for lack of memory is repeated, as the client
    // would; the first answer is what the run reports.
    template <typename Op>
    FileAgent_ResultCode with_one_retry(Op op) {
        FileAgent_ResultCode code = op();
        if (code == FA_MEMORY_LACK && op() != FA_OK)
            return static_cast<FileAgent_ResultCode>(kBroken);
        return code;
    }

    // Each run starts with an empty dropbox: answers the app wrote for a
    // run whose monitor had stopped must not answer the next run's request.
    FileAgent_ResultCode initialise() {
        results_.clear();
        if (!restore_dir(dev_.host(dropbox()))) return static_cast<FileAgent_ResultCode>(kBroken);
        return with_one_retry([this] { return init(); });
    }

    // Waits for the request file that ends with suffix and answers it with
    // the given files, written in place in this order.
    bool answer(const char* suffix,
                std::initializer_list<std::pair<const char*, const char*>> files) {
        std::string name;
        if (!peer_.wait_request(&name, nullptr, suffix)) return false;
        peer_.take(name);
        for (const auto& [file, contents] : files) peer_.write_file(file, contents);
        return true;
    }

    // Every monitor started has ended: a run's final report is made after
    // its context was released, and before its monitor ends.
    bool monitors_ended() {
        return log_.count("agent_monitor_thread_handler() complete") >=
               log_.count("new thread to monitor");
    }

    // The context is released and its monitor has ended: the final report
    // is made after the release, its records freed after it.
    bool context_released() {
        return eventually([&] { return !view_context().exists && monitors_ended(); }, kGuard);
    }

    // The n-th report (from 1), or the context released without it.
    int report(size_t n) {
        if (!eventually(
                [&] {
                    return results_.count() >= n || (!view_context().exists && monitors_ended());
                },
                kGuard))
            return kBroken;
        if (results_.count() < n) return kStoppedSilently;
        return static_cast<int>(results_.at(n - 1).code);
    }

    // Initialises and starts a download of requestType; the first code
    // other than 0 is kept in *first.  False when the path broke.
    bool initialise_and_start(int32_t requestType, FileAgent_ResultCode* first) {
        *first = initialise();
        if (*first == static_cast<FileAgent_ResultCode>(kBroken)) return false;
        if (requestType == kHeldBack) set_zub_status(false);
        FileAgent_DownloadParams req = download(requestType == kHeldBack ? 0 : requestType);
        FileAgent_ResultCode started =
            with_one_retry([&req] { return zubfagent_start_download_hal_impl(&req); });
        if (started == static_cast<FileAgent_ResultCode>(kBroken)) return false;
        if (*first == FA_OK) *first = started;
        return true;
    }

    int immediate_download() {
        FileAgent_ResultCode code;
        if (!initialise_and_start(0, &code)) return kBroken;
        int outcome = answered_immediate(1);
        return code != FA_OK && outcome != kBroken ? static_cast<int>(code) : outcome;
    }

    // The app answers an immediate download; the n-th report follows.
    int answered_immediate(size_t n) {
        if (!answer(".req", {{"abc", "downloaded"}, {"51-1.1-abc-7-200", ""}})) return kBroken;
        int reported = report(n);
        if (!context_released()) return kBroken;
        if (reported == FA_OK)
            return results_.at(n - 1).data == "downloaded" ? kDelivered : kBroken;
        return reported;
    }

    int held_back_download() {
        // The waiting thread logs its end and, when it cannot record the
        // request, why.
        size_t ended = log_.count("download parameters memory released");
        FileAgent_ResultCode code;
        if (!initialise_and_start(kHeldBack, &code)) return kBroken;
        size_t lost = log_.count("wait4zub_active_send_request: gHalAgentCtxPtr->iRequestPtr");
        set_zub_status(true);
        // The waiting thread's last line: its copy is released.
        if (!eventually([&] { return log_.count("download parameters memory released") > ended; },
                        kGuard))
            return kBroken;
        if (log_.count("wait4zub_active_send_request: gHalAgentCtxPtr->iRequestPtr") > lost) {
            // The lost request is reported; the client's next one goes through.
            if (report(1) != FA_MEMORY_LACK) return kBroken;
            FileAgent_DownloadParams req = download(0);
            if (zubfagent_start_download_hal_impl(&req) != FA_OK) return kBroken;
            int outcome = answered_immediate(2);
            return outcome == kDelivered ? kLostReported : kBroken;
        }
        int outcome = answered_immediate(1);
        return code != FA_OK && outcome != kBroken ? static_cast<int>(code) : outcome;
    }

    int periodic_then_cancel() {
        FileAgent_ResultCode code;
        if (!initialise_and_start(1, &code)) return kBroken;
        if (!answer(".req", {{"abc", "period 1"}, {"51-1.1-abc-7-200", ""}})) return kBroken;
        int first = report(1);
        if (first == kBroken) return kBroken;
        if (first == kStoppedSilently) return context_released() ? kStoppedSilently : kBroken;
        // A downloaded file that could not be read stays in the dropbox; the
        // app's answer to the cancellation would find it as a download.
        peer_.take("abc");
        FileAgent_CancelParams cancel = download(0);
        FileAgent_ResultCode cancelled =
            with_one_retry([&cancel] { return zubfagent_cancel_download_hal_impl(&cancel); });
        if (cancelled == static_cast<FileAgent_ResultCode>(kBroken)) return kBroken;
        // A monitor that stopped for lack of memory after the first report
        // has released the context: the cancellation finds none.
        if (cancelled == FA_NOT_AVAILABLE) return context_released() ? kStoppedSilently : kBroken;
        if (!answer(".cancel", {{"51-1.1-abc-7-cancel-200", ""}})) return kBroken;
        int second = report(2);
        if (second == kBroken || !context_released()) return kBroken;
        if (code != FA_OK) return static_cast<int>(code);
        if (cancelled != FA_OK) return static_cast<int>(cancelled);
        if (first != FA_OK) return first;
        if (second != FA_DOWNLOAD_CANCELLED) return second;
        return results_.at(0).data == "period 1" ? kDelivered : kBroken;
    }

    zub_app::DropboxPeer peer_{dev_.root(), 51, false};
};

TEST_F(DropboxAllocFailure, ImmediateDownloadFromInitialiseToDelivery) {
    auto runs = alloc_fail::fail_each_allocation("immediate download",
                                                 [this] { return immediate_download(); });
    alloc_fail::expect_clean_runs("dropbox immediate download", runs,
                                  {FA_MEMORY_LACK, FA_DOWNLOAD_ERROR, kStoppedSilently, kDelivered},
                                  kDelivered);
}

TEST_F(DropboxAllocFailure, DownloadHeldBackUntilTheAppRuns) {
    auto runs = alloc_fail::fail_each_allocation("held-back download",
                                                 [this] { return held_back_download(); });
    alloc_fail::expect_clean_runs(
        "dropbox download held back", runs,
        {FA_MEMORY_LACK, FA_DOWNLOAD_ERROR, kStoppedSilently, kLostReported, kDelivered},
        kDelivered);
}

TEST_F(DropboxAllocFailure, PeriodicDownloadThenCancellation) {
    auto runs = alloc_fail::fail_each_allocation("periodic then cancel",
                                                 [this] { return periodic_then_cancel(); });
    alloc_fail::expect_clean_runs("dropbox periodic download and cancellation", runs,
                                  {FA_MEMORY_LACK, FA_DOWNLOAD_ERROR, kStoppedSilently, kDelivered},
                                  kDelivered);
}

}  // namespace
