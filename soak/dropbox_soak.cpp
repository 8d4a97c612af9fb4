#include "dropbox_soak.h"

#include <iostream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/agent_lock.h"
#include "zub_app/faulty_dropbox_app.h"

using namespace zub;

namespace {

constexpr char kAnswered[] = "every accepted dropbox request is answered";
constexpr char kAnsweredOnce[] = "an immediate request gets one final report";
// Final reports remembered per immediate request; ids only grow, so the
// oldest go first.
constexpr size_t kRememberedFinals = 1 << 16;
constexpr std::chrono::seconds kWindDownLimit(15);

class DropboxSoak : public SoakVariant {
public:
    explicit DropboxSoak(SoakRun& run)
        : run_(run),
          app_(run.device().root(), 51, run.plan()),
          answered_(run.checks().invariant(kAnswered)),
          answered_once_(run.checks().invariant(kAnsweredOnce)) {}

    void start_app() override {
        set_zub_status(true);
        app_.start();
    }

    void client_turn(Dice& dice, Watchdog::Slot& slot) override {
        int op = dice.pick(100);
        FileAgent_ResultCode code = FA_OK;
        if (op < 45)
            code = download(dice, slot, false);
        else if (op < 60)
            code = download(dice, slot, true);
        else if (op < 75)
            code = cancel(dice, slot);
        else if (op < 77)
            flip_status(dice, slot);
        else if (op < 79)
            upload(slot);
        if (code == FA_NOT_AVAILABLE) initialise(slot);
        std::this_thread::sleep_for(dice.ms(0, 15));
    }

    void on_result(const FileAgent_Result& result) override {
        run_.checks().results().add("report", result.resultCode);
        run_.check_made(result.transactionID, result.key, false);
        IssuedRequest issued;
        bool known =
            run_.ledger().find(result.transactionID, &issued) == RequestLedger::Lookup::Found;
        if (result.resultCode == FA_OK && known && issued.kind != RequestKind::Cancel)
            run_.check_body(result, soak_key_name(issued.key, issued.version));
        std::lock_guard<std::mutex> lock(pending_mutex_);
        if (known && issued.kind == RequestKind::Immediate) check_final_once(result);
        if (pending_.erase(result.transactionID) != 0) answered_.pass();
        // A confirmed cancellation ends the immediate request of its key
        // name made before it; that request gets a report of its own.
        if (known && issued.kind == RequestKind::Immediate &&
            result.resultCode == FA_DOWNLOAD_CANCELLED)
            ended_by_cancellation_++;
    }

    // Clean answers from now on; a cancellation ends any periodic request,
    // and the immediate requests still open get their answers.
    void wind_down() override {
        run_.plan().set_quiet(true);
        app_.set_running(true);
        Watchdog::Slot& slot = run_.watchdog().slot("wind-down");
        slot.enter("waiting for the open dropbox requests");
        auto until = std::chrono::steady_clock::now() + kWindDownLimit;
        cancel_every_key();
        while (awaited_count() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        slot.leave();
        check_unanswered();
        end_library_requests(slot);
    }

    void stop_app() override { app_.stop(); }

    void print_extra(std::ostream& out) override {
        zub_app::FaultyDropboxApp::Stats s = app_.stats();
        out << "immediate requests no longer awaited after a status report: " << dropped_by_status_
            << "\n";
        out << "immediate requests ended by the cancellation of their name: "
            << ended_by_cancellation_ << "\n";
        out << "immediate requests left open, their success status written before the file: "
            << status_before_file_ << "\n";
        out << "app: " << s.requests << " request files, " << s.cancellations << " cancel files, "
            << s.answers << " answer files written\n";
    }

private:
    void initialise(Watchdog::Slot& slot) {
        FileAgent_InitParams params = {};
        params.callback = soak_on_result;
        slot.enter("zubfagent_initialize_hal_impl");
        FileAgent_ResultCode code = zubfagent_initialize_hal_impl(&params);
        slot.leave();
        run_.checks().requests().add("initialise", code);
    }

    // Immediate and periodic requests use keys of their own: the app names
    // a downloaded file by the key name alone, so two pending requests of
    // one key name would share one file, and the library delivers it to
    // one of them and leaves the other's success without its file, as it
    // is designed to.
    FileAgent_ResultCode download(Dice& dice, Watchdog::Slot& slot, bool periodic) {
        int half = kSoakKeys / 2;
        int key = (periodic ? half : 0) + dice.pick(half), version = dice.pick(kSoakVersions);
        uint32_t tid = run_.ledger().issue(
            periodic ? RequestKind::Periodic : RequestKind::Immediate, key, version);
        FileAgent_DownloadParams req = soak_download(key, version, tid, periodic);
        // Pending before the call: the answer may come before it returns.
        std::shared_lock<std::shared_mutex> no_report(reporting_);
        if (!periodic) add_pending(tid);
        slot.enter("zubfagent_start_download_hal_impl");
        FileAgent_ResultCode code = zubfagent_start_download_hal_impl(&req);
        slot.leave();
        if (!periodic && code != FA_OK) remove_pending(tid);
        run_.checks().requests().add(periodic ? "periodic" : "immediate", code);
        return code;
    }

    FileAgent_ResultCode cancel(Dice& dice, Watchdog::Slot& slot) {
        FileAgent_CancelParams req = run_.random_cancel(dice);
        slot.enter("zubfagent_cancel_download_hal_impl");
        FileAgent_ResultCode code = zubfagent_cancel_download_hal_impl(&req);
        slot.leave();
        run_.checks().requests().add("cancel", code);
        return code;
    }

    // The app is reported stopped for a moment, and stops meanwhile; one
    // client at a time does it.
    void flip_status(Dice& dice, Watchdog::Slot& slot) {
        auto now = std::chrono::steady_clock::now();
        if (now < next_flip_.load() || flipping_.exchange(true)) return;
        next_flip_ = now + dice.ms(2000, 6000);
        report_status(slot, false);
        app_.set_running(false);
        std::this_thread::sleep_for(dice.ms(20, 400));
        app_.set_running(true);
        report_status(slot, true);
        flipping_ = false;
    }

    // Every report drops the pending immediate request, which is then never
    // answered.  No start runs during a report, so the one it may drop is
    // among those accepted before the report that stops the app: they are
    // no longer awaited.  Those accepted while it is stopped wait for the
    // report that it runs again, and are recorded after it.
    void report_status(Watchdog::Slot& slot, bool running) {
        std::unique_lock<std::shared_mutex> no_start(reporting_);
        if (!running) {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            dropped_by_status_ += pending_.size();
            pending_.clear();
        }
        slot.enter("set_zub_status");
        set_zub_status(running);
        slot.leave();
        run_.checks().requests().add(running ? "status: running" : "status: stopped", 0);
    }

    void upload(Watchdog::Slot& slot) {
        FileAgent_UploadParams req = {};
        req.clientId = 51;
        req.filePath = "/data/soak/up/up0.bin";
        slot.enter("zubfagent_upload_request_hal_impl");
        FileAgent_ResultCode code = zubfagent_upload_request_hal_impl(&req);
        slot.leave();
        run_.checks().requests().add("upload (refused)", code);
    }

    void add_pending(uint32_t tid) {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        pending_[tid] = Pending{std::chrono::steady_clock::now()};
    }

    // A request stays pending after a progress report (101 and above); any
    // other report ends it, and a second one belongs to another request.
    // pending_mutex_ held.
    void check_final_once(const FileAgent_Result& result) {
        if (result.resultCode >= FA_CONNECTION_WAIT) return;
        auto first = finals_.emplace(result.transactionID, result.resultCode);
        if (!first.second) {
            answered_once_.fail("id " + std::to_string(result.transactionID) + " reported " +
                                std::to_string(first.first->second) + " and again " +
                                std::to_string(result.resultCode) +
                                "; app: " + app_.history(result.transactionID));
            return;
        }
        answered_once_.pass();
        if (finals_.size() > kRememberedFinals) finals_.erase(finals_.begin());
    }

    void remove_pending(uint32_t tid) {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        pending_.erase(tid);
    }

    // The pending immediate requests that are still to be answered: not
    // those whose success status came before the file.
    size_t awaited_count() {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        size_t awaited = 0;
        for (const auto& entry : pending_)
            if (!app_.status_before_file(entry.first)) awaited++;
        return awaited;
    }

    void cancel_every_key() {
        for (int key = 0; key < kSoakKeys; key++) {
            uint32_t tid = run_.ledger().issue(RequestKind::Cancel, key, 1);
            FileAgent_CancelParams req = soak_download(key, 1, tid, false);
            zubfagent_cancel_download_hal_impl(&req);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // A request whose success status came before its file stays pending in
    // the library until the app's state is reported; so do requests left
    // unanswered.  The run ends only once the library holds nothing: a
    // report of the app's state drops the immediate request, cancellations
    // wake the monitor and end the periodic one, and the monitor releases
    // the context and ends.
    void end_library_requests(Watchdog::Slot& slot) {
        if (!context_exists()) return;
        report_status(slot, false);
        report_status(slot, true);
        slot.enter("waiting for the library to release its context");
        cancel_every_key();
        auto until = std::chrono::steady_clock::now() + kWindDownLimit;
        while (context_exists() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        slot.leave();
    }

    static bool context_exists() {
        AgentCtxLock lock;
        return gHalAgentCtxPtr != nullptr;
    }

    void check_unanswered() {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        auto now = std::chrono::steady_clock::now();
        for (const auto& entry : pending_) {
            if (app_.status_before_file(entry.first)) {
                status_before_file_++;
                continue;
            }
            std::chrono::duration<double> age = now - entry.second.since;
            answered_.fail("id " + std::to_string(entry.first) + " accepted " +
                           std::to_string(static_cast<int>(age.count())) +
                           " s ago, never answered; app: " + app_.history(entry.first) +
                           "; library: " + library_view());
        }
    }

    // What the library holds and what lies in the dropbox, for a request
    // that was never answered: read under the library's lock.
    std::string library_view() {
        std::string view;
        {
            AgentCtxLock lock;
            HalAgentCtx* ctx = gHalAgentCtxPtr;
            auto describe = [](const FileAgent_DownloadParams* req) {
                if (req == nullptr) return std::string("none");
                return std::to_string(req->transactionID) + " (" +
                       (req->key != nullptr ? req->key : "") + ")";
            };
            view = ctx == nullptr ? "no context"
                                  : "immediate " + describe(ctx->iRequestPtr) + ", periodic " +
                                        describe(ctx->pRequestPtr) + ", monitor " +
                                        (ctx->monitorThread != 0 ? "started" : "none");
        }
        view += "; dropbox:";
        for (const std::string& name : app_.files()) view += " " + name;
        return view;
    }

    SoakRun& run_;
    zub_app::FaultyDropboxApp app_;
    Invariant& answered_;
    Invariant& answered_once_;
    std::atomic<bool> flipping_{false};
    std::shared_mutex reporting_;
    std::atomic<std::chrono::steady_clock::time_point> next_flip_{};
    std::mutex pending_mutex_;
    struct Pending {
        std::chrono::steady_clock::time_point since;
    };
    std::map<uint32_t, Pending> pending_;
    std::map<uint32_t, int> finals_;  // final report code by immediate request
    uint64_t ended_by_cancellation_ = 0;
    uint64_t dropped_by_status_ = 0;
    uint64_t status_before_file_ = 0;
};

}  // namespace

int run_dropbox_soak(SoakRun& run) {
    DropboxSoak soak(run);
    return run.run(soak);
}
