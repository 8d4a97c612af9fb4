/*
 * Turns random client requests into calls on the socket agent and checks that its runs and final
 * reports pair up. Each turn first replaces a missing agent, then draws a request; results come
 * back through on_result. The two sides share run_open_, set by a successful initialisation and
 * cleared by the final report, and in_flight_, which holds turns back while answers are due.
 * wind_down makes the last agent end and compares the two totals.
 */
#include "socket_soak.h"

#include <pthread.h>

#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "zub_app/faulty_socket_app.h"
#include "zub_app/marked_body.h"

namespace {

constexpr char kOneFinal[] = "every socket agent run ends with exactly one final report";
// Each round of wind_down sleeps 200 ms, so the limit allows about 75 rounds.
constexpr std::chrono::seconds kWindDownLimit(15);
constexpr int kMaxInFlight = 8;

class SocketSoak : public SoakVariant {
public:
    explicit SocketSoak(SoakRun& run)
        : run_(run),
          app_(run.device().root(), run.plan()),
          one_final_(run.checks().invariant(kOneFinal)) {
        // upload_memory draws its index with pick(4), so the list must keep four sizes. The vector
        // must not change later: a moved string may take its bytes to another address while an
        // upload still points at the old one.
        for (size_t size : {1, 100, 5000, 200000})
            buffers_.push_back(zub_app::make_marked_body("mem", size, size));
    }

    // The app's listening socket is part of the descriptor baseline.
    void start_app() override {
        app_.start();
        run_.wait_until_listening(zub_app::kSocketDevicePath);
    }
    void stop_app() override { app_.stop(); }

    void on_result(const FileAgent_Result& result) override {
        // Two signs mark a final report: no agent is published, or the callback runs on the
        // published agent's own worker thread. While an agent is published, a report on another
        // thread is an ordinary one.
        AgentContext* ctx = GetAgentContext();
        // The last report comes from the worker, the context already unpublished.
        bool final = ctx == nullptr || pthread_equal(ctx->workerThread, pthread_self()) != 0;
        run_.checks().results().add(final ? "final report" : "report", result.resultCode);
        // Results can outnumber counted requests, since one periodic download may be delivered
        // several times, so the count stops at zero.
        if (in_flight_ > 0) in_flight_--;
        if (final) {
            // Requests the ended agent left unanswered would otherwise stay counted, and eight of
            // them would leave every later turn sleeping.
            in_flight_ = 0;
            finals_++;
            // The exchange reads and clears the mark in one step: the first final report of a run
            // finds true and passes, a second one finds false and fails.
            one_final_.check(run_open_.exchange(false), "a final report (code " +
                                                            std::to_string(result.resultCode) +
                                                            ") with no agent run open");
        }
        run_.check_made(result.transactionID, result.key, true);
        if (!final && result.resultCode == FA_OK && result.key != nullptr)
            run_.check_body(result, result.key);
    }

    void client_turn(Dice& dice, Watchdog::Slot& slot) override {
        ensure_agent(dice, slot);
        // Like a real client, it waits for answers before it asks more: a
        // queue that grows without bound would only test the queue.
        if (in_flight_ >= kMaxInFlight) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return;
        }
        // The bounds are cumulative: of 100 draws, 38 download at once, 14 periodically, 14
        // cancel, 5 upload from memory, 4 from a file and 3 send a refused record. A draw of 78 or
        // more makes no request and only pauses.
        int op = dice.pick(100);
        if (op < 38)
            download(dice, slot, false);
        else if (op < 52)
            download(dice, slot, true);
        else if (op < 66)
            cancel(dice, slot);
        else if (op < 71)
            upload_memory(dice, slot);
        else if (op < 75)
            upload_file(dice, slot);
        else if (op < 78)
            invalid(dice, slot);
        std::this_thread::sleep_for(dice.ms(0, 15));
    }

private:
    // One initialisation at a time, and only when no agent is there: each
    // one that answers 0 opens a run whose final report is still due.
    void ensure_agent(Dice& dice, Watchdog::Slot& slot) {
        // Held across the whole initialisation, so a second thread waits and then finds the new
        // agent. on_result must not take this lock: the initialisation may be waiting for the old
        // agent's final report.
        std::lock_guard<std::mutex> lock(lifecycle_);
        // A context left by a failed initialisation does not count as an agent, so the call is
        // repeated until it answers FA_OK.
        if (GetAgentContext() != nullptr && !half_initialised_) return;
        FileAgent_InitParams params = {};
        params.downloadDir = dice.chance(50) ? "/data/soak/dl" : nullptr;
        params.callback = soak_on_result;
        slot.enter("zubfagent_initialize_sys_impl");
        FileAgent_ResultCode code = zubfagent_initialize_sys_impl(&params);
        slot.leave();
        run_.checks().requests().add("initialise", code);
        half_initialised_ = code != FA_OK;
        // The agent is unpublished before its final report, and an
        // initialisation that answers 0 has waited for that report.
        if (code == FA_OK && run_open_.exchange(false))
            one_final_.fail("an agent run ended without a final report");
        if (code == FA_OK) {
            runs_++;
            run_open_ = true;
        }
    }

    // A refused request gets only its return code, so just the accepted ones, cancels and uploads
    // included, are counted as awaiting a result.
    void count(const char* kind, FileAgent_ResultCode code) {
        if (code == FA_OK) in_flight_++;
        run_.checks().requests().add(kind, code);
    }

    void download(Dice& dice, Watchdog::Slot& slot, bool periodic) {
        int key = dice.pick(kSoakKeys), version = dice.pick(kSoakVersions);
        // Issued before the call, so the ledger knows the id by the time a result brings it to
        // on_result.
        uint32_t tid = run_.ledger().issue(
            periodic ? RequestKind::Periodic : RequestKind::Immediate, key, version);
        FileAgent_DownloadParams req = soak_download(key, version, tid, periodic);
        slot.enter("zubfagent_start_download_sys_impl");
        FileAgent_ResultCode code = zubfagent_start_download_sys_impl(&req);
        slot.leave();
        count(periodic ? "periodic" : "immediate", code);
    }

    void cancel(Dice& dice, Watchdog::Slot& slot) {
        FileAgent_CancelParams req = run_.random_cancel(dice);
        slot.enter("zubfagent_cancel_download_sys_impl");
        FileAgent_ResultCode code = zubfagent_cancel_download_sys_impl(&req);
        slot.leave();
        count("cancel", code);
    }

    void upload(Watchdog::Slot& slot, const FileAgent_UploadParams& req, const char* kind) {
        slot.enter("zubfagent_upload_request_sys_impl");
        FileAgent_ResultCode code = zubfagent_upload_request_sys_impl(&req);
        slot.leave();
        count(kind, code);
    }

    void upload_memory(Dice& dice, Watchdog::Slot& slot) {
        FileAgent_UploadParams req = {};
        req.clientId = 51;
        req.fileId = static_cast<int32_t>(run_.ledger().issue(RequestKind::Upload, 0, 0));
        req.dataType = dice.chance(70) ? 0 : 1;
        req.metaCode = 3;
        req.sequence_no = req.fileId;
        // The buffers live as long as the run: the library keeps the
        // pointer until the upload's result.
        const std::string& buffer = buffers_[static_cast<size_t>(dice.pick(4))];
        req.data = buffer.data();
        req.dataLen = static_cast<int32_t>(buffer.size());
        upload(slot, req, "upload from memory");
    }

    void upload_file(Dice& dice, Watchdog::Slot& slot) {
        std::string path = soak_upload_path(dice.pick(kSoakUploadFiles));
        FileAgent_UploadParams req = {};
        req.clientId = 51;
        req.filePath = path.c_str();
        upload(slot, req, "upload from a file");
    }

    // A record the rules refuse at once.
    void invalid(Dice& dice, Watchdog::Slot& slot) {
        uint32_t tid = run_.ledger().issue(RequestKind::Immediate, 0, 1);
        FileAgent_DownloadParams req = soak_download(0, 1, tid, false);
        // Two different rules refuse these: -5 fails the test for negative values, while 1 passes
        // it and falls below the shortest wait of 300 or 3600 seconds.
        req.jobMaxWaitTime = dice.chance(50) ? 1 : -5;
        slot.enter("zubfagent_start_download_sys_impl");
        FileAgent_ResultCode code = zubfagent_start_download_sys_impl(&req);
        slot.leave();
        count("refused record", code);
    }

    // The last agent is made to end: a request makes it connect if it has
    // not, and the app closes the connection until the agent is gone.
    void wind_down() override {
        run_.plan().set_quiet(true);
        Watchdog::Slot& slot = run_.watchdog().slot("wind-down");
        slot.enter("waiting for the last socket agent to end");
        auto until = std::chrono::steady_clock::now() + kWindDownLimit;
        // The deadline keeps an agent that does not end from holding up the soak; its run then
        // lacks a final report and the last check fails.
        while (GetAgentContext() != nullptr && std::chrono::steady_clock::now() < until) {
            uint32_t tid = run_.ledger().issue(RequestKind::Cancel, 0, 1);
            FileAgent_CancelParams req = soak_download(0, 1, tid, false);
            zubfagent_cancel_download_sys_impl(&req);
            // The first pause leaves time to connect before the connection is closed, the second
            // time for the agent to end before the loop looks again.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            app_.end_connection();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        slot.leave();
        std::lock_guard<std::mutex> lock(lifecycle_);
        if (GetAgentContext() == nullptr && run_open_.exchange(false))
            one_final_.fail("the last agent run ended without a final report");
        one_final_.check(finals_ == runs_, std::to_string(runs_) + " runs, " +
                                               std::to_string(finals_.load()) + " final reports");
    }

    void print_extra(std::ostream& out) override {
        zub_app::FaultySocketApp::Stats s = app_.stats();
        out << "agent runs: " << runs_ << " initialised, " << finals_ << " final reports\n";
        out << "app: " << s.connections << " connections, " << s.downloads << " downloads, "
            << s.deliveries << " periodic deliveries, " << s.cancellations << " cancellations, "
            << s.uploads << " uploads\n";
        // The app gathers upload problems itself, so they are judged here, one failure each.
        // Without a single upload the invariant gets no pass, since nothing was tested.
        Invariant& uploads = run_.checks().invariant(invariant_names::kUploadBody);
        for (const std::string& problem : s.upload_problems) uploads.fail(problem);
        if (s.upload_problems.empty() && s.uploads > 0) uploads.pass();
    }

    SoakRun& run_;
    zub_app::FaultySocketApp app_;
    Invariant& one_final_;
    std::vector<std::string> buffers_;
    // Guards half_initialised_ and the updates of runs_.
    std::mutex lifecycle_;
    bool half_initialised_ = false;
    uint64_t runs_ = 0;
    std::atomic<uint64_t> finals_{0};
    std::atomic<bool> run_open_{false};
    std::atomic<int> in_flight_{0};
};

}  // namespace

int run_socket_soak(SoakRun& run) {
    SocketSoak soak(run);
    return run.run(soak);
}
