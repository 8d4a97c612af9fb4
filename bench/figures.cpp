#include "figures.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "baseline_inotify.h"
#include "bench_request.h"
#include "bench_util.h"
#include "entry_cost.h"
#include "project_dropbox.h"
#include "project_socket.h"
#include "socket_runs.h"

namespace bench {

namespace {

constexpr size_t kDownloadBody = 64 * kMiB;
constexpr int kDownloadRounds = 3;   // per process
constexpr int kDownloadRepeats = 3;  // processes per side, project and baseline alternating
constexpr int kRoundtrips = 500;     // per process, two processes per side
constexpr int kRoundtripWarmup = 20;
constexpr int kDropboxRounds = 100;  // per process, two processes per side
constexpr size_t kDropboxBody = 1024;
constexpr size_t kSmallBody = kMiB;
constexpr size_t kLargeBody = 256 * kMiB;
constexpr double kPageKib = 4;
constexpr double kGrowthLimitKib = 2048;

void append(std::vector<double>* to, const std::vector<double>& from) {
    to->insert(to->end(), from.begin(), from.end());
}

double throughput_mib(const std::vector<double>& seconds, size_t body_len) {
    if (seconds.empty()) return kNotMeasured;
    return static_cast<double>(body_len) / kMiB / median(seconds);
}

double first_or_nan(const std::vector<double>& values) {
    return values.empty() ? kNotMeasured : values.front();
}

bool measured(const Figure& figure) {
    return !std::isnan(ratio(figure));
}

void print_ratio_goal(const Figure& figure, double min_ratio) {
    char text[128];
    snprintf(text, sizeof text, "%s ratio at least %.1f", figure.name.c_str(), min_ratio);
    print_goal(text, measured(figure), ratio(figure) >= min_ratio);
}

std::string mib_text(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.0f MiB/s", value);
    return std::isnan(value) ? "not measured" : text;
}

void download_checks() {
    if (!socket_variant_built()) {
        print_check("the fake app is not built: its own speed is not measured");
        return;
    }
    double fake_null = throughput_mib(
        minimal_body_times(App::kFake, Sink::kNull, kDownloadBody, kDownloadRounds), kDownloadBody);
    double minimal_null = throughput_mib(
        minimal_body_times(App::kMinimal, Sink::kNull, kDownloadBody, kDownloadRounds),
        kDownloadBody);
    double fake_file = throughput_mib(
        minimal_body_times(App::kFake, Sink::kFile, kDownloadBody, kDownloadRounds), kDownloadBody);
    print_check("fake app into a null reader (64 KiB reads) " + mib_text(fake_null) +
                ", minimal app " + mib_text(minimal_null));
    print_check("baseline file reader fed by the fake app " + mib_text(fake_file));
}

void download_figure() {
    std::vector<double> project_file, baseline_file, project_memory, baseline_memory;
    for (int i = 0; i < kDownloadRepeats; i++) {
        append(&project_file, library_body_times(true, kDownloadBody, kDownloadRounds));
        append(&baseline_file,
               minimal_body_times(App::kMinimal, Sink::kFile, kDownloadBody, kDownloadRounds));
        append(&project_memory, library_body_times(false, kDownloadBody, kDownloadRounds));
        append(&baseline_memory,
               minimal_body_times(App::kMinimal, Sink::kMemory, kDownloadBody, kDownloadRounds));
    }
    Figure file{"download-file-64MiB", "MiB/s", Better::kHigher,
                throughput_mib(project_file, kDownloadBody),
                throughput_mib(baseline_file, kDownloadBody)};
    Figure memory{"download-memory-64MiB", "MiB/s", Better::kHigher,
                  throughput_mib(project_memory, kDownloadBody),
                  throughput_mib(baseline_memory, kDownloadBody)};
    print_figure(file);
    print_figure(memory);
    print_ratio_goal(file, 0.9);
    print_ratio_goal(memory, 0.9);
    download_checks();
}

void roundtrip_figure() {
    std::vector<double> project, baseline;
    for (int i = 0; i < 2; i++) {
        append(&project, library_roundtrips(kRoundtrips, kRoundtripWarmup));
        append(&baseline, minimal_roundtrips(App::kMinimal, kRoundtrips, kRoundtripWarmup));
    }
    auto p99 = [](const std::vector<double>& v) { return percentile(v, 99); };
    print_figure(
        {"roundtrip-1KiB-median", "us", Better::kLower, median(project), median(baseline)});
    print_figure({"roundtrip-1KiB-p99", "us", Better::kLower, p99(project), p99(baseline)});
    if (!socket_variant_built()) return;
    std::vector<double> fake = minimal_roundtrips(App::kFake, kRoundtrips, kRoundtripWarmup);
    char text[160];
    snprintf(text, sizeof text, "baseline client against the fake app: median %.1f us, p99 %.1f us",
             median(fake), p99(fake));
    print_check(text);
}

void dropbox_figure() {
    std::vector<double> project, baseline;
    for (int i = 0; i < 2; i++) {
        if (dropbox_variant_built())
            append(&project, run_in_child([] {
                return library_dropbox_latencies(kDropboxRounds, kDropboxBody);
            }));
        append(&baseline, run_in_child([] {
            return minimal_dropbox_latencies(kDropboxRounds, kDropboxBody);
        }));
    }
    Figure latency{"dropbox-result-latency-median", "us", Better::kLower, median(project),
                   median(baseline)};
    print_figure(latency);
    print_figure({"dropbox-result-latency-p99", "us", Better::kLower, percentile(project, 99),
                  percentile(baseline, 99)});
    print_ratio_goal(latency, 0.7);
}

// The growth is floored at one page, the resolution of the resident set.
double growth_kib(double small, double large) {
    if (std::isnan(small) || std::isnan(large)) return kNotMeasured;
    return std::max(kPageKib, large - small);
}

void memory_figure() {
    double project_small = first_or_nan(library_file_peak_rss(kSmallBody));
    double project_large = first_or_nan(library_file_peak_rss(kLargeBody));
    double baseline_small = first_or_nan(minimal_file_peak_rss(kSmallBody));
    double baseline_large = first_or_nan(minimal_file_peak_rss(kLargeBody));
    Figure growth{"memory-growth-1MiB-to-256MiB-file", "KiB", Better::kLower,
                  growth_kib(project_small, project_large),
                  growth_kib(baseline_small, baseline_large)};
    print_figure({"memory-peak-256MiB-file", "KiB", Better::kLower, project_large, baseline_large});
    print_figure(growth);
    print_goal("memory-growth-1MiB-to-256MiB-file under 2048 KiB", !std::isnan(growth.project),
               growth.project < kGrowthLimitKib);
}

void calls_figure() {
    double project[kEntryKinds], baseline[kEntryKinds];
    std::fill(project, project + kEntryKinds, kNotMeasured);
    std::fill(baseline, baseline + kEntryKinds, kNotMeasured);
    bool counted = count_entry_instructions("baseline", baseline);
    if (!counted) print_check("callgrind is not available or failed: instructions not counted");
    if (counted && socket_variant_built() && !count_entry_instructions("project", project))
        std::fill(project, project + kEntryKinds, kNotMeasured);
    for (int kind = 0; kind < kEntryKinds; kind++) {
        print_figure({std::string("calls-") + kEntryNames[kind], "instr/call", Better::kLower,
                      project[kind], baseline[kind]});
    }
}

}  // namespace

const FigureRunner kFigures[] = {
    {"download", download_figure}, {"roundtrip", roundtrip_figure}, {"dropbox", dropbox_figure},
    {"memory", memory_figure},     {"calls", calls_figure},
};
const int kFigureCount = sizeof kFigures / sizeof kFigures[0];

}  // namespace bench
