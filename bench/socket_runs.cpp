/*
 * Builds each session from three choices: which app answers, how a client performs one round, and
 * what the sample measures. open_session() starts the app, waits until it is ready, has the client
 * made, and returns a closure that runs one round per call and turns its times into a sample. The
 * closure shares ownership of the device root and the helper, so both live as long as the session.
 * Peak memory is taken from a single round in a child process, and the idle subject keeps a held
 * request without running rounds.
 */
#include "socket_runs.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>

#include "bench_request.h"
#include "project_socket.h"
#include "support/device_root.h"

namespace bench {

namespace {

constexpr const char kDownloadDir[] = "/data/bench";
constexpr const char kDownloadFile[] = "/data/bench/bench.bin";
// The app answers for as long as the session lasts.
constexpr int kEndless = INT_MAX;

// One reader round: false when it failed; *done_ns when the answer was in.
using Round = std::function<bool(uint32_t transactionID, int64_t* done_ns)>;

DeviceRoot::Options root_options() {
    DeviceRoot::Options options;
    options.sleep_scale = "1";
    return options;
}

// What every socket session holds: the device root and the app's process.
struct SocketBench {
    // The helper's function uses device.root(), so device must be declared before helper; it is
    // also destroyed after it.
    explicit SocketBench(App app, size_t body_len, bool stamps)
        : device(root_options()), helper([this, app, body_len, stamps](int out_fd) {
              if (app == App::kFake)
                  fake_app(device.root(), body_len, kEndless, stamps, out_fd);
              else
                  minimal_app(device.root(), body_len, kEndless, stamps, out_fd);
          }) {
        // Must exist before a round writes a file; open_session() makes the client only after this
        // constructor has finished.
        device.mkdirs(kDownloadDir);
    }

    DeviceRoot device;
    Helper helper;
};

// What a round's sample measures, and in which unit.
enum class Measure {
    kFromFirstByte,  // seconds from the app's first body byte to done
    kFromRequest,    // microseconds from the round's start to done
    kCpu,            // milliseconds of CPU time (user and system) of this process
};

double cpu_ms() {
    // RUSAGE_SELF covers every thread of this process, so a library worker counts, but not the app
    // in its helper process. 2 s and 500000 us give 2500 ms.
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return kNotMeasured;
    auto ms = [](const struct timeval& tv) {
        return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

Session open_session(App app, size_t body_len, Measure measure,
                     const std::function<Round(DeviceRoot&)>& make_round) {
    // The app writes a stamp each round only if asked, and the session reads one per round in just
    // that case, so the two stay in step.
    bool stamps = measure == Measure::kFromFirstByte;
    auto bench = std::make_shared<SocketBench>(app, body_len, stamps);
    // The client is made after this wait because making it may already connect to the app.
    if (!bench->helper.wait_ready()) return nullptr;
    Round round = make_round(bench->device);
    // Held by pointer because the closure's captures are const and copies of the session must go
    // on with the same numbering.
    auto next_tid = std::make_shared<uint32_t>(0);
    std::string file = bench->device.host(kDownloadFile);
    return [bench, round, next_tid, measure, stamps, file](double* sample) {
        int64_t begin = now_ns();
        double cpu_begin = cpu_ms();
        int64_t done = 0;
        double stamp = 0;
        if (!round((*next_tid)++, &done)) return false;
        if (stamps && !bench->helper.read_value(&stamp)) return false;
        // The CPU time is read before the file is removed, so the removal is not in the sample.
        // The other cases work on nanoseconds: a stamp of 3000000000 and done at 3500000000 give
        // 0.5 s, and done 250000 after begin gives 250 us.
        if (measure == Measure::kCpu)
            *sample = cpu_ms() - cpu_begin;
        else if (stamps)
            *sample = (static_cast<double>(done) - stamp) / 1e9;
        else
            *sample = static_cast<double>(done - begin) / 1e3;
        // The result is ignored, since a round that keeps its body in memory leaves no file.
        unlink(file.c_str());
        return true;
    };
}

// A library agent with a periodic download that the app holds unanswered.
struct HoldingBench {
    HoldingBench()
        : device(root_options()), app([this](int out_fd) { holding_app(device.root(), out_fd); }) {}

    DeviceRoot device;
    Helper app;
    LibrarySocketClient client;
};

Round minimal_round(DeviceRoot& device, Sink sink) {
    auto client = std::make_shared<MinimalClient>();
    // Connects once, outside the timed rounds, and all rounds share the connection. A failure here
    // shows up as a failed first round, not as a null session.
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
        // fetch() has checked the result code; the size check also rejects a body of the wrong
        // length. The time handed on is the entry into the callback, so waking the waiting thread
        // is not counted.
        if (!initialised || !client->fetch(tid, &result) || result.size != body_len) return false;
        *done = result.at_ns;
        return true;
    };
}

std::vector<double> peak_rss_after(App app, size_t body_len,
                                   const std::function<Round(DeviceRoot&)>& make_round) {
    // A peak never falls again within a process, so each figure needs a fresh child that has
    // handled just one body. The round's own sample is dropped, and a failure gives an empty
    // vector.
    return run_in_child([=] {
        double ignored;
        Session session = open_session(app, body_len, Measure::kFromRequest, make_round);
        if (!session || !session(&ignored)) return std::vector<double>{};
        return std::vector<double>{static_cast<double>(peak_rss_kib())};
    });
}

}  // namespace

Session minimal_body_session(App app, Sink sink, size_t body_len) {
    return open_session(app, body_len, Measure::kFromFirstByte,
                        [sink](DeviceRoot& device) { return minimal_round(device, sink); });
}

Session library_body_session(bool to_file, size_t body_len) {
    if (!socket_variant_built()) return nullptr;
    return open_session(App::kFake, body_len, Measure::kFromFirstByte,
                        [=](DeviceRoot&) { return library_round(to_file, body_len); });
}

Session minimal_roundtrip_session(App app) {
    return open_session(app, kPieceSize, Measure::kFromRequest,
                        [](DeviceRoot& device) { return minimal_round(device, Sink::kMemory); });
}

Session library_roundtrip_session() {
    if (!socket_variant_built()) return nullptr;
    return open_session(App::kFake, kPieceSize, Measure::kFromRequest,
                        [](DeviceRoot&) { return library_round(false, kPieceSize); });
}

Session minimal_file_cpu_session(size_t body_len) {
    return open_session(App::kMinimal, body_len, Measure::kCpu,
                        [](DeviceRoot& device) { return minimal_round(device, Sink::kFile); });
}

Session library_file_cpu_session(size_t body_len) {
    if (!socket_variant_built()) return nullptr;
    return open_session(App::kFake, body_len, Measure::kCpu,
                        [=](DeviceRoot&) { return library_round(true, body_len); });
}

std::shared_ptr<void> library_socket_idle() {
    if (!socket_variant_built()) return nullptr;
    auto idle = std::make_shared<HoldingBench>();
    // The order matters: the first wait means the app listens, then the agent starts and sends its
    // request, and the second wait means the app has read it. Only then is the agent idle with a
    // request pending.
    if (!idle->app.wait_ready() || !idle->client.init(nullptr) || !idle->client.start_periodic(1) ||
        !idle->app.wait_ready())
        return nullptr;
    // The shared_ptr<void> still runs HoldingBench's destructor, so dropping the last copy ends
    // the client, the app and the device root, in that order.
    return idle;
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
