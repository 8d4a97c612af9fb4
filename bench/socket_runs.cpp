#include "socket_runs.h"

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "bench_request.h"
#include "bench_util.h"
#include "project_socket.h"
#include "support/device_root.h"

namespace bench {

namespace {

constexpr const char kDownloadDir[] = "/data/bench";
constexpr const char kDownloadFile[] = "/data/bench/bench.bin";

DeviceRoot::Options root_options() {
    DeviceRoot::Options options;
    options.sleep_scale = "1";
    return options;
}

// One reader round: false when it failed; *done_ns when the body was in.
using Round = std::function<bool(uint32_t transactionID, int64_t* done_ns)>;

// The shared frame of every run: device root, app helper, reader rounds.
// With stamps, each sample is the time from the app's first body byte to
// done; otherwise the time from the round's start to done.  Samples in ns.
std::vector<double> run_rounds(App app, size_t body_len, int rounds, bool stamps,
                               const std::function<Round(DeviceRoot&)>& make_round) {
    DeviceRoot device(root_options());
    device.mkdirs(kDownloadDir);
    std::string root = device.root();
    Helper helper([&](int out_fd) {
        if (app == App::kFake)
            fake_app(root, body_len, rounds, stamps, out_fd);
        else
            minimal_app(root, body_len, rounds, stamps, out_fd);
    });
    if (!helper.wait_ready()) return {};
    Round round = make_round(device);
    std::vector<double> samples;
    for (int i = 0; i < rounds; i++) {
        int64_t begin = now_ns();
        int64_t done = 0;
        double stamp = 0;
        if (!round(static_cast<uint32_t>(i), &done)) return {};
        if (stamps && !helper.read_value(&stamp)) return {};
        samples.push_back(static_cast<double>(done) - (stamps ? stamp : begin));
        unlink(device.host(kDownloadFile).c_str());
    }
    return samples;
}

Round minimal_round(DeviceRoot& device, Sink sink) {
    auto client = std::make_shared<MinimalClient>();
    bool connected = client->connect_to(device.root());
    std::string file = device.host(kDownloadFile);
    return [client, connected, sink, file](uint32_t tid, int64_t* done) {
        return connected && client->fetch(sink, file, tid, done);
    };
}

Round library_round(bool to_file, size_t body_len) {
    auto client = std::make_shared<LibrarySocketClient>();
    bool initialised = client->init(to_file ? kDownloadDir : nullptr);
    return [client, initialised, body_len](uint32_t tid, int64_t* done) {
        SinkResult result;
        if (!initialised || !client->fetch(tid, &result) || result.size != body_len) return false;
        *done = result.at_ns;
        return true;
    };
}

std::vector<double> scaled(std::vector<double> values, double factor, size_t skip = 0) {
    std::vector<double> out;
    for (size_t i = skip; i < values.size(); i++) out.push_back(values[i] * factor);
    return out;
}

std::vector<double> peak_rss_after(App app, size_t body_len,
                                   const std::function<Round(DeviceRoot&)>& make_round) {
    return run_in_child([=] {
        if (run_rounds(app, body_len, 1, false, make_round).empty()) return std::vector<double>{};
        return std::vector<double>{static_cast<double>(peak_rss_kib())};
    });
}

}  // namespace

std::vector<double> minimal_body_times(App app, Sink sink, size_t body_len, int rounds) {
    return scaled(run_in_child([=] {
                      return run_rounds(app, body_len, rounds, true, [sink](DeviceRoot& device) {
                          return minimal_round(device, sink);
                      });
                  }),
                  1e-9);
}

std::vector<double> library_body_times(bool to_file, size_t body_len, int rounds) {
    if (!socket_variant_built()) return {};
    return scaled(run_in_child([=] {
                      return run_rounds(App::kFake, body_len, rounds, true, [=](DeviceRoot&) {
                          return library_round(to_file, body_len);
                      });
                  }),
                  1e-9);
}

std::vector<double> minimal_roundtrips(App app, int rounds, int warmup) {
    return scaled(run_in_child([=] {
                      return run_rounds(
                          app, kPieceSize, rounds + warmup, false,
                          [](DeviceRoot& device) { return minimal_round(device, Sink::kMemory); });
                  }),
                  1e-3, static_cast<size_t>(warmup));
}

std::vector<double> library_roundtrips(int rounds, int warmup) {
    if (!socket_variant_built()) return {};
    return scaled(run_in_child([=] {
                      return run_rounds(
                          App::kFake, kPieceSize, rounds + warmup, false,
                          [](DeviceRoot&) { return library_round(false, kPieceSize); });
                  }),
                  1e-3, static_cast<size_t>(warmup));
}

std::vector<double> minimal_file_peak_rss(size_t body_len) {
    return peak_rss_after(App::kMinimal, body_len,
                          [](DeviceRoot& device) { return minimal_round(device, Sink::kFile); });
}

std::vector<double> library_file_peak_rss(size_t body_len) {
    if (!socket_variant_built()) return {};
    return peak_rss_after(App::kFake, body_len,
                          [=](DeviceRoot&) { return library_round(true, body_len); });
}

}  // namespace bench
