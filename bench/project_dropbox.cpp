#include "project_dropbox.h"

#if ZUB_BENCH_DROPBOX
#include <string.h>

#include <memory>
#include <string>

#include "answer_wakeups.h"
#include "baseline_inotify.h"
#include "bench_request.h"
#include "bench_util.h"
#include "result_sink.h"
#include "support/device_root.h"
#include "zub_app/dropbox_peer.h"
#include "zub_file_agent.h"

namespace bench {

namespace {

constexpr int64_t kReleaseGuardNs = 10LL * 1000 * 1000 * 1000;
constexpr int64_t kMonitorSettleMicros = 200 * 1000;

// The monitor releases the context after the last result; the next
// initialisation must come after that, or it would find the old context.
bool wait_context_released() {
    int64_t deadline = now_ns() + kReleaseGuardNs;
    // Both globals must be clear before a new start. They are polled every 100 us, and the wait
    // gives up with false after the ten-second guard.
    while (__atomic_load_n(&gHalAgentCtxPtr, __ATOMIC_SEQ_CST) != nullptr ||
           __atomic_load_n(&gZubWaitPreviousJobFin, __ATOMIC_SEQ_CST) != 0) {
        if (now_ns() > deadline) return false;
        sleep_us(100);
    }
    return true;
}

bool start_one(uint32_t transactionID) {
    FileAgent_InitParams init;
    memset(&init, 0, sizeof init);
    init.callback = ResultSink::callback;
    FileAgent_DownloadParams params = bench_download(transactionID);
    // The order matters, and the chain stops at the first step that fails: release of the old
    // context, initialisation, then the download.
    return wait_context_released() && zubfagent_initialize_hal_impl(&init) == FA_OK &&
           zubfagent_start_download_hal_impl(&params) == FA_OK;
}

// The device root, the fake app in the client dropbox, and the request
// that each round makes.
class DropboxSession {
public:
    // device_ is declared before peer_ and so is built first, which peer_ needs because it takes
    // the device's root.
    explicit DropboxSession(size_t body_len)
        : device_(root_options()), peer_(device_.root(), kClientId), body_(body_len, 'b') {
        // Room for 32 hex digits and the terminating null.
        char key_name[33] = {0};
        build_md5_hex(kKey, key_name);
        key_name_ = key_name;
        prefix_ = std::string("51-") + kVersion + "-" + key_name_;
        set_zub_status(true);
    }
    // The destructor's body runs before the members are destroyed, so the device root is still
    // there while the last context is being released.
    ~DropboxSession() { wait_context_released(); }
    DropboxSession(const DropboxSession&) = delete;
    DropboxSession& operator=(const DropboxSession&) = delete;

    bool round(double* sample) {
        // The number of results so far serves as the transaction id: the first round uses 0 and
        // waits for result 1, the second uses 1 and waits for result 2.
        auto tid = static_cast<uint32_t>(results_);
        std::string request;
        if (!start_one(tid) || !peer_.wait_request(&request, nullptr, ".req")) return false;
        peer_.take(request);
        // The body is written first and given time to settle, so that it is complete when the
        // final status appears. The clock is read after the status is written, which keeps the
        // writing of both files out of the sample.
        peer_.write_file(key_name_, body_);
        sleep_us(kDropboxSettleMicros);
        peer_.write_file(zub_app::DropboxPeer::final_status_name(prefix_, tid, 200), kStatusText);
        int64_t closed = now_ns();
        SinkResult result;
        // A result with an error code or a size other than the body's fails the round, so a
        // truncated transfer never yields a sample.
        if (!ResultSink::wait(++results_, &result) || result.code != FA_OK ||
            result.size != body_.size())
            return false;
        *sample = static_cast<double>(result.at_ns - closed) / 1000.0;
        return true;
    }

private:
    static DeviceRoot::Options root_options() {
        DeviceRoot::Options options;
        options.sleep_scale = "1";
        return options;
    }

    DeviceRoot device_;
    zub_app::DropboxPeer peer_;
    std::string body_;
    std::string key_name_;
    std::string prefix_;
    uint64_t results_ = 0;
};

// A dropbox agent with one periodic download that the app has taken and
// not answered yet.
struct HoldingDropbox {
    HoldingDropbox() : device(root_options()), peer(device.root(), kClientId) {}

    static DeviceRoot::Options root_options() {
        DeviceRoot::Options options;
        options.sleep_scale = "1";
        return options;
    }

    bool start() {
        set_zub_status(true);
        FileAgent_InitParams init;
        memset(&init, 0, sizeof init);
        init.callback = ResultSink::callback;
        FileAgent_DownloadParams params = bench_periodic_download(1);
        std::string request;
        // The request is taken only after it has shown up; no body or status follows, so the
        // download stays pending.
        if (zubfagent_initialize_hal_impl(&init) != FA_OK ||
            zubfagent_start_download_hal_impl(&params) != FA_OK ||
            !peer.wait_request(&request, nullptr, ".req"))
            return false;
        peer.take(request);
        return true;
    }

    DeviceRoot device;
    zub_app::DropboxPeer peer;
};

}  // namespace

bool dropbox_variant_built() {
    return true;
}

std::shared_ptr<void> library_dropbox_idle() {
    auto idle = std::make_shared<HoldingDropbox>();
    return idle->start() ? idle : nullptr;
}

Session library_dropbox_session(size_t body_len) {
    auto session = std::make_shared<DropboxSession>(body_len);
    // The lambda shares ownership, so the session lives as long as a copy of the returned function
    // does. std::function needs a copyable target, which DropboxSession itself is not.
    return [session](double* sample) { return session->round(sample); };
}

double library_answer_wakeups(size_t body_len) {
    WakeCounter counter;
    HoldingDropbox holding;
    if (!holding.start()) return kNotMeasured;
    sleep_us(kMonitorSettleMicros);
    counter.begin();
    char key_name[33] = {0};
    build_md5_hex(kKey, key_name);
    std::string prefix = std::string("51-") + kVersion + "-" + key_name;
    if (!write_in_chunks(holding.peer.dir() + "/" + key_name, body_len, kAnswerWrite))
        return kNotMeasured;
    holding.peer.write_file(zub_app::DropboxPeer::final_status_name(prefix, 1, 200), kStatusText);
    SinkResult result;
    if (!ResultSink::wait(1, &result) || result.code != FA_OK || result.size != body_len)
        return kNotMeasured;
    // The monitor scans once more for the periodic request and waits again.
    sleep_us(kMonitorSettleMicros);
    return counter.end();
}

}  // namespace bench

#else

namespace bench {

bool dropbox_variant_built() {
    return false;
}

Session library_dropbox_session(size_t) {
    // An empty function is what RoundRunner treats as a session that failed to open, so the figure
    // shows this side as not measured.
    return nullptr;
}

std::shared_ptr<void> library_dropbox_idle() {
    // Null makes idle_switches report the subject as not measured.
    return nullptr;
}

double library_answer_wakeups(size_t) {
    return kNotMeasured;
}

}  // namespace bench

#endif
