#include "project_entry.h"

#if ZUB_BENCH_SOCKET
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "bench_request.h"
#include "result_sink.h"
#include "support/device_root.h"
#include "zub_app/socket_peer.h"

namespace bench {

namespace {

constexpr auto kPeerWait = std::chrono::seconds(60);

// Answers downloads (a failure status without data) and cancellations, and
// leaves uploads unanswered: an upload result would end the agent.
FileAgent_ControlMsg answer_for(const FileAgent_ControlMsg& request, bool* answer) {
    *answer = true;
    if (request.type == MSG_CANCEL_DOWNLOAD_REQUEST)
        return zub_app::make_result(MSG_CANCEL_DOWNLOAD_RESULT, 200, kKey, 0,
                                    request.transactionID);
    if (request.type != MSG_UPLOAD_REQUEST)
        return zub_app::make_result(MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 404, kKey);
    *answer = false;
    // Only fills the return value: with *answer false, serve() sends nothing and just counts the
    // request.
    return request;
}

// Lays out the device's paths at "/" as DeviceRoot does below its root:
// the app installed, the vendor property true.  Only inside the private
// namespace (its marker file), never on the host's own paths.
bool lay_out_real_device() {
    if (access("/.zub-private-device-root", F_OK) != 0) return false;
    for (const char* dir :
         {"/system", "/system/system_ext", "/system/system_ext/app", "/system/system_ext/app/ZUB",
          "/vendor", "/dev/socket", "/dev/socket/zub_app", "/data", "/data/misc", "/data/misc/zub",
          "/data/misc/zub/down"})
        mkdir(dir, 0770);
    const char* const files[][2] = {
        {"/system/system_ext/app/ZUB/ZUB.apk", ""},
        {"/system/build.prop", "ro.build.type=user\n"},
        {"/vendor/build.prop", "ro.vendor.dwo.va_aosp.support=true\n"},
    };
    for (const auto& file : files) {
        FILE* out = fopen(file[0], "w");
        if (out == nullptr) return false;
        fputs(file[1], out);
        if (fclose(out) != 0) return false;
    }
    // The device flavour built on a host still takes the sleep scale.
    setenv("ZUB_FILE_AGENT_SLEEP_SCALE", "1", 1);
    return true;
}

class LibraryEntrySubject : public EntrySubject {
public:
    explicit LibraryEntrySubject(EntryDevice device) {
        if (device == EntryDevice::kEmulated) {
            device_.emplace(root_options());
            peer_.emplace(device_->root());
        } else if (lay_out_real_device()) {
            peer_.emplace("");
        } else {
            return;
        }
        FileAgent_InitParams params = {};
        params.callback = ResultSink::callback;
        initialised_ = peer_->listening() && zubfagent_initialize_sys_impl(&params) == FA_OK;
        // The process ends with the figure; the thread is never joined.
        if (initialised_) std::thread([this] { serve(); }).detach();
    }

    bool ready() const override { return initialised_; }

    uint32_t start(const FileAgent_DownloadParams* params) override {
        expect_result();
        return zubfagent_start_download_sys_impl(params);
    }
    uint32_t cancel(const FileAgent_CancelParams* params) override {
        expect_result();
        return zubfagent_cancel_download_sys_impl(params);
    }
    uint32_t upload(const FileAgent_UploadParams* params) override {
        // No result is expected, since answer_for() leaves uploads unanswered; counting one would
        // make settle() wait in vain.
        expected_requests_++;
        return zubfagent_upload_request_sys_impl(params);
    }

    // The counts run over the object's whole life: after one start, one cancel and one upload it
    // waits for result 2 and request 3. The sink is skipped at zero because ResultSink::wait()
    // returns false for n == 0.
    bool settle() override {
        SinkResult result;
        if (expected_results_ > 0 && !ResultSink::wait(expected_results_, &result)) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kPeerWait, [this] { return seen_ >= expected_requests_; });
    }

private:
    static DeviceRoot::Options root_options() {
        DeviceRoot::Options options;
        options.sleep_scale = "1";
        return options;
    }

    void expect_result() {
        expected_results_++;
        expected_requests_++;
    }

    void serve() {
        if (!peer_->accept(kPeerWait)) return;
        zub_app::SocketRequest request;
        while (peer_->read_request(&request, kPeerWait)) {
            bool answer = false;
            FileAgent_ControlMsg msg = answer_for(request.msg, &answer);
            if (answer && !peer_->send_result(msg)) return;
            std::lock_guard<std::mutex> lock(mutex_);
            seen_++;
            cv_.notify_all();
        }
    }

    std::optional<DeviceRoot> device_;  // the emulated device only
    std::optional<zub_app::SocketPeer> peer_;
    bool initialised_ = false;
    uint64_t expected_results_ = 0;
    uint64_t expected_requests_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t seen_ = 0;
};

}  // namespace

std::unique_ptr<EntrySubject> make_library_entry_subject(EntryDevice device) {
    return std::make_unique<LibraryEntrySubject>(device);
}

}  // namespace bench

#else

namespace bench {

std::unique_ptr<EntrySubject> make_library_entry_subject(EntryDevice) {
    return nullptr;
}

}  // namespace bench

#endif
