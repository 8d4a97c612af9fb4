#include "project_dropbox.h"

#if ZUB_BENCH_DROPBOX
#include <string.h>

#include <string>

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

// The monitor releases the context after the last result; the next
// initialisation must come after that, or it would find the old context.
bool wait_context_released() {
    int64_t deadline = now_ns() + kReleaseGuardNs;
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
    return wait_context_released() && zubfagent_initialize_hal_impl(&init) == FA_OK &&
           zubfagent_start_download_hal_impl(&params) == FA_OK;
}

}  // namespace

bool dropbox_variant_built() {
    return true;
}

std::vector<double> library_dropbox_latencies(int rounds, size_t body_len) {
    DeviceRoot::Options options;
    options.sleep_scale = "1";
    DeviceRoot device(options);
    zub_app::DropboxPeer peer(device.root(), kClientId);
    char key_name[33] = {0};
    build_md5_hex(kKey, key_name);
    std::string prefix = std::string("51-") + kVersion + "-" + key_name;
    std::string body(body_len, 'b');
    set_zub_status(true);

    std::vector<double> latencies;
    for (int i = 0; i < rounds; i++) {
        auto tid = static_cast<uint32_t>(i);
        std::string request;
        if (!start_one(tid) || !peer.wait_request(&request, nullptr, ".req")) break;
        peer.take(request);
        peer.write_file(key_name, body);
        sleep_us(kDropboxSettleMicros);
        peer.write_file(zub_app::DropboxPeer::final_status_name(prefix, tid, 200), kStatusText);
        int64_t closed = now_ns();
        SinkResult result;
        if (!ResultSink::wait(static_cast<uint64_t>(i) + 1, &result) || result.code != FA_OK ||
            result.size != body_len)
            break;
        latencies.push_back(static_cast<double>(result.at_ns - closed) / 1000.0);
    }
    wait_context_released();
    return latencies;
}

}  // namespace bench

#else

namespace bench {

bool dropbox_variant_built() {
    return false;
}

std::vector<double> library_dropbox_latencies(int, size_t) {
    return {};
}

}  // namespace bench

#endif
