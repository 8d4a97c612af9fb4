#include "figures.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "baseline_inotify.h"
#include "bench_request.h"
#include "bench_util.h"
#include "entry_cost.h"
#include "idle_wakeups.h"
#include "project_dropbox.h"
#include "project_socket.h"
#include "socket_runs.h"
#include "zub_file_agent.h"

namespace bench {

namespace {

constexpr size_t kDownloadBody = 64 * kMiB;
// How two sessions take turns: rounds counted on each side, in batches;
// warmup rounds at the start and the first rest rounds of every batch (after
// the other side's batch the threads wake from idle) are left out.
struct Schedule {
    int rounds;
    int batch;
    int warmup;
    int rest;
};

constexpr Schedule kDownloadPlan = {16, 1, 1, 0};
constexpr Schedule kCpuPlan = {8, 1, 1, 0};
constexpr Schedule kCheckPlan = {8, 1, 1, 0};
constexpr Schedule kRoundtripPlan = {1000, 50, 100, 1};
constexpr Schedule kDropboxPlan = {100, 20, 20, 1};
// The wall-time and CPU figures vary from run to run on a busy machine by
// more than the distance to their goals: each is measured this many times
// and its goal is judged on the run of median ratio.
constexpr int kNoisyRuns = 5;
constexpr int kIdleSeconds = 10;
constexpr size_t kDropboxBody = 1024;
constexpr size_t kSmallBody = kMiB;
constexpr size_t kLargeBody = 256 * kMiB;
constexpr double kPageKib = 4;
constexpr double kGrowthLimitKib = 2048;

constexpr double kDownloadFileGoal = 0.95;
constexpr double kDownloadMemoryGoal = 0.9;
constexpr double kCpuGoal = 0.9;
constexpr double kRoundtripGoal = 0.6;
constexpr double kDropboxGoal = 0.8;
constexpr size_t kAnswerBody = 16 * kMiB;
constexpr double kAnswerWakeGoal = 8;
constexpr double kStartGoal = 3000;
constexpr double kCancelUploadGoal = 1500;
const double kCallGoals[kEntryKinds] = {kStartGoal, kCancelUploadGoal, kCancelUploadGoal};

// An empty vector stands for a failed run and becomes NaN.
double first_or_nan(const std::vector<double>& values) {
    return values.empty() ? kNotMeasured : values.front();
}

bool measured(const Figure& figure) {
    return !std::isnan(ratio(figure));
}

void print_ratio_goal(const Figure& figure, double min_ratio) {
    char text[128];
    snprintf(text, sizeof text, "%s ratio at least %.2g", figure.name.c_str(), min_ratio);
    print_goal(text, measured(figure), ratio(figure) >= min_ratio);
}

// The run of median ratio among runs of one figure (an odd count); a figure
// that any run could not measure is not measured.
Figure median_run(std::vector<Figure> runs) {
    for (const Figure& run : runs)
        if (!measured(run)) return run;
    std::sort(runs.begin(), runs.end(),
              [](const Figure& a, const Figure& b) { return ratio(a) < ratio(b); });
    return runs[runs.size() / 2];
}

// Prints the figure line of the median run and a note with every run's
// ratio; returns the median run.
Figure print_median_figure(const std::vector<Figure>& runs) {
    Figure median = median_run(runs);
    print_figure(median);
    std::string ratios;
    for (const Figure& run : runs) {
        char text[16];
        snprintf(text, sizeof text, " %.2f", ratio(run));
        ratios += text;
    }
    printf("note: %s: median of %zu runs (one run is noisy on this machine), ratios%s\n",
           median.name.c_str(), runs.size(), ratios.c_str());
    fflush(stdout);
    return median;
}

struct Paired {
    std::vector<double> project;
    std::vector<double> baseline;
};

// The rest rounds go into a vector that is thrown away. If one of them fails, the batch is not
// started.
bool run_batch(RoundRunner* runner, const Schedule& schedule, std::vector<double>* samples) {
    std::vector<double> dropped;
    return runner->run(schedule.rest, &dropped) && runner->run(schedule.batch, samples);
}

// Samples of two sessions taken in turn, batch by batch, each side going
// first every other time.
Paired alternate(const std::function<Session()>& project, const std::function<Session()>& baseline,
                 const Schedule& schedule) {
    // Both runners live until the function returns, so each session stays open, and idle, while
    // the other side takes its batch.
    RoundRunner p(project);
    RoundRunner b(baseline);
    Paired out, warmup;
    // A failed warmup already marks the side as failed, and none of its batches run.
    bool p_ok = p.run(schedule.warmup, &warmup.project);
    bool b_ok = b.run(schedule.warmup, &warmup.baseline);
    // done counts planned rounds, not samples received. The loop goes on while at least one side
    // works, so the surviving side still gets its full set. Swapping the order on odd turns keeps
    // either side from always profiting from, or paying for, going first.
    for (int done = 0, turn = 0; done < schedule.rounds && (p_ok || b_ok);
         done += schedule.batch, turn++) {
        if (turn % 2 == 0) {
            p_ok = p_ok && run_batch(&p, schedule, &out.project);
            b_ok = b_ok && run_batch(&b, schedule, &out.baseline);
        } else {
            b_ok = b_ok && run_batch(&b, schedule, &out.baseline);
            p_ok = p_ok && run_batch(&p, schedule, &out.project);
        }
    }
    // A side that failed on the way is not measured at all.
    if (!p_ok) out.project.clear();
    if (!b_ok) out.baseline.clear();
    return out;
}

double throughput_mib(const std::vector<double>& seconds) {
    if (seconds.empty()) return kNotMeasured;
    // The body size is fixed, so the median time gives the rate: 64 MiB in a median of 0.05 s is
    // 1280 MiB/s.
    return static_cast<double>(kDownloadBody) / kMiB / median(seconds);
}

std::string mib_text(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.0f MiB/s", value);
    return std::isnan(value) ? "not measured" : text;
}

// The fake app must not be what limits the project's figure: alone, into a
// reader that takes 64 KiB at a time, it must be far faster than the
// project, and the baseline reader must be as fast behind it as behind the
// minimal app.
void download_checks() {
    if (!socket_variant_built()) {
        print_check("the fake app is not built: its own speed is not measured");
        return;
    }
    // In these two pairs the member project holds the times behind the fake app and baseline those
    // behind the minimal app; the library itself takes no part.
    Paired null_reader = alternate(
        [] { return minimal_body_session(App::kFake, Sink::kNull, kDownloadBody); },
        [] { return minimal_body_session(App::kMinimal, Sink::kNull, kDownloadBody); }, kCheckPlan);
    Paired file_reader = alternate(
        [] { return minimal_body_session(App::kFake, Sink::kFile, kDownloadBody); },
        [] { return minimal_body_session(App::kMinimal, Sink::kFile, kDownloadBody); }, kCheckPlan);
    print_check("null reader (64 KiB reads) behind the fake app " +
                mib_text(throughput_mib(null_reader.project)) + ", behind the minimal app " +
                mib_text(throughput_mib(null_reader.baseline)));
    print_check("baseline file reader behind the fake app " +
                mib_text(throughput_mib(file_reader.project)) + ", behind the minimal app " +
                mib_text(throughput_mib(file_reader.baseline)));
}

double cpu_ms_median(const std::vector<double>& ms) {
    return ms.empty() ? kNotMeasured : median(ms);
}

void download_figure() {
    std::vector<Figure> file_runs, flushed_runs, memory_runs, cpu_runs;
    for (int run = 0; run < kNoisyRuns; run++) {
        Paired file = alternate(
            [] { return library_body_session(true, kDownloadBody); },
            [] { return minimal_body_session(App::kMinimal, Sink::kFile, kDownloadBody); },
            kDownloadPlan);
        Paired memory = alternate(
            [] { return library_body_session(false, kDownloadBody); },
            [] { return minimal_body_session(App::kMinimal, Sink::kMemory, kDownloadBody); },
            kDownloadPlan);
        Paired flushed = alternate(
            [] { return library_body_session(true, kDownloadBody); },
            [] { return minimal_body_session(App::kMinimal, Sink::kFileFlushed, kDownloadBody); },
            kDownloadPlan);
        Paired cpu = alternate([] { return library_file_cpu_session(kDownloadBody); },
                               [] { return minimal_file_cpu_session(kDownloadBody); }, kCpuPlan);
        file_runs.push_back({"download-file-64MiB", "MiB/s", Better::kHigher,
                             throughput_mib(file.project), throughput_mib(file.baseline)});
        flushed_runs.push_back({"download-file-64MiB-flushed", "MiB/s", Better::kHigher,
                                throughput_mib(flushed.project), throughput_mib(flushed.baseline)});
        memory_runs.push_back({"download-memory-64MiB", "MiB/s", Better::kHigher,
                               throughput_mib(memory.project), throughput_mib(memory.baseline)});
        cpu_runs.push_back({"cpu-download-file-64MiB", "ms", Better::kLower,
                            cpu_ms_median(cpu.project), cpu_ms_median(cpu.baseline)});
    }
    Figure file_figure = print_median_figure(file_runs);
    // The library flushes a downloaded file before it replaces the previous
    // copy: beside a baseline that does the same, what is left is the
    // library's own cost.
    print_median_figure(flushed_runs);
    Figure memory_figure = print_median_figure(memory_runs);
    Figure cpu_figure = print_median_figure(cpu_runs);
    print_ratio_goal(file_figure, kDownloadFileGoal);
    print_ratio_goal(memory_figure, kDownloadMemoryGoal);
    print_ratio_goal(cpu_figure, kCpuGoal);
    download_checks();
}

double p99(const std::vector<double>& values) {
    return percentile(values, 99);
}

void roundtrip_figure() {
    std::vector<Figure> median_runs, p99_runs;
    for (int run = 0; run < kNoisyRuns; run++) {
        Paired times = alternate(
            library_roundtrip_session, [] { return minimal_roundtrip_session(App::kMinimal); },
            kRoundtripPlan);
        median_runs.push_back({"roundtrip-1KiB-median", "us", Better::kLower, median(times.project),
                               median(times.baseline)});
        p99_runs.push_back(
            {"roundtrip-1KiB-p99", "us", Better::kLower, p99(times.project), p99(times.baseline)});
    }
    Figure median_figure = print_median_figure(median_runs);
    print_median_figure(p99_runs);
    print_ratio_goal(median_figure, kRoundtripGoal);
    if (!socket_variant_built()) return;
    Paired apps =
        alternate([] { return minimal_roundtrip_session(App::kFake); },
                  [] { return minimal_roundtrip_session(App::kMinimal); }, kRoundtripPlan);
    char text[200];
    snprintf(text, sizeof text,
             "baseline client behind the fake app: median %.1f us, p99 %.1f us (behind the "
             "minimal app %.1f us, %.1f us)",
             median(apps.project), p99(apps.project), median(apps.baseline), p99(apps.baseline));
    print_check(text);
}

void dropbox_figure() {
    std::vector<Figure> median_runs, p99_runs;
    for (int run = 0; run < kNoisyRuns; run++) {
        Paired times =
            alternate([] { return library_dropbox_session(kDropboxBody); },
                      [] { return minimal_dropbox_session(kDropboxBody); }, kDropboxPlan);
        median_runs.push_back({"dropbox-result-latency-median", "us", Better::kLower,
                               median(times.project), median(times.baseline)});
        p99_runs.push_back({"dropbox-result-latency-p99", "us", Better::kLower, p99(times.project),
                            p99(times.baseline)});
    }
    Figure latency = print_median_figure(median_runs);
    print_median_figure(p99_runs);
    print_ratio_goal(latency, kDropboxGoal);
}

// Each side in a process of its own: the library's monitor stays after its
// figure, with its periodic request pending.
void wakeups_figure() {
    std::vector<double> project =
        run_in_child([] { return std::vector<double>{library_answer_wakeups(kAnswerBody)}; });
    std::vector<double> baseline =
        run_in_child([] { return std::vector<double>{minimal_answer_wakeups(kAnswerBody)}; });
    Figure figure{"dropbox-wakeups-16MiB-in-4KiB-writes", "wake-ups", Better::kLower,
                  first_or_nan(project), first_or_nan(baseline)};
    print_figure(figure);
    char text[160];
    snprintf(text, sizeof text,
             "%s at most %.0f wake-ups of the library's threads from the first write to the "
             "callback",
             figure.name.c_str(), kAnswerWakeGoal);
    print_goal(text, !std::isnan(figure.project), figure.project <= kAnswerWakeGoal);
}

// The growth is floored at one page, the resolution of the resident set.
double growth_kib(double small, double large) {
    // The NaN test must come first: std::max(kPageKib, NaN) returns its first argument, so a
    // failed run would look like a growth of 4 KiB. The floor also keeps the ratio free of zero
    // and negative values: peaks of 5000 and 5002 KiB give 4, not 2.
    if (std::isnan(small) || std::isnan(large)) return kNotMeasured;
    return std::max(kPageKib, large - small);
}

void memory_figure() {
    // A process's peak never falls again, so the small and the large body each need a run of their
    // own; the difference then shows what the larger body adds.
    double project_small = first_or_nan(library_file_peak_rss(kSmallBody));
    double project_large = first_or_nan(library_file_peak_rss(kLargeBody));
    double baseline_small = first_or_nan(minimal_file_peak_rss(kSmallBody));
    double baseline_large = first_or_nan(minimal_file_peak_rss(kLargeBody));
    Figure growth{"memory-growth-1MiB-to-256MiB-file", "KiB", Better::kLower,
                  growth_kib(project_small, project_large),
                  growth_kib(baseline_small, baseline_large)};
    print_figure({"memory-peak-256MiB-file", "KiB", Better::kLower, project_large, baseline_large});
    print_figure(growth);
    // This goal is an absolute limit on the project's growth and does not depend on the baseline.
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
    // The same calls on the device flavour of the platform layer, beside
    // the same baseline: the goals hold for these, as a device makes the
    // calls (the host figures add the emulation's reading of its settings).
    double device[kEntryKinds];
    std::fill(device, device + kEntryKinds, kNotMeasured);
    if (counted && socket_variant_built() && !count_device_entry_instructions(device)) {
        print_check("the device flavour's calls were not counted (see the lines above)");
        std::fill(device, device + kEntryKinds, kNotMeasured);
    }
    for (int kind = 0; kind < kEntryKinds; kind++) {
        print_figure({std::string("calls-") + kEntryNames[kind] + "-device", "instr/call",
                      Better::kLower, device[kind], baseline[kind]});
    }
    for (int kind = 0; kind < kEntryKinds; kind++) {
        char text[96];
        snprintf(text, sizeof text, "calls-%s-device at most %.0f instr/call", kEntryNames[kind],
                 kCallGoals[kind]);
        print_goal(text, !std::isnan(device[kind]), device[kind] <= kCallGoals[kind]);
    }
}

// Each subject in a process of its own, all four at once: the window is
// the same ten seconds for each.
void idle_figure() {
    const IdleSubject subjects[] = {library_socket_idle, minimal_socket_idle, library_dropbox_idle,
                                    minimal_dropbox_idle};
    std::vector<std::unique_ptr<Helper>> helpers;
    for (const IdleSubject& subject : subjects) {
        helpers.push_back(std::make_unique<Helper>(
            [&subject](int out_fd) {
                IdleCount count = idle_switches(subject, kIdleSeconds);
                send_value(out_fd, count.switches);
                send_value(out_fd, count.threads);
            },
            kIdleSeconds * 6));
    }
    IdleCount counts[4];
    for (size_t i = 0; i < helpers.size(); i++) {
        if (!helpers[i]->read_value(&counts[i].switches) ||
            !helpers[i]->read_value(&counts[i].threads) || !helpers[i]->join())
            counts[i] = {kNotMeasured, 0};
    }
    const char* const variants[] = {"socket", "dropbox"};
    for (int v = 0; v < 2; v++) {
        const IdleCount& project = counts[2 * v];
        Figure figure{std::string("idle-wakeups-10s-") + variants[v], "switches", Better::kLower,
                      project.switches, counts[2 * v + 1].switches};
        print_figure(figure);
        char text[160];
        snprintf(text, sizeof text,
                 "%s 0 context switches in %d s of the library's threads (%.0f), a periodic "
                 "request pending",
                 figure.name.c_str(), kIdleSeconds, project.threads);
        print_goal(text, !std::isnan(project.switches), project.switches == 0);
    }
}

// Posting to a queue that many events wait in: the worker's queue beside a
// deque under a mutex, each given the same backlog first.
constexpr int kQueueBacklog = 80000;
constexpr int kQueuePosts = 20000;

double library_post_ns() {
    EventQueue* queue = vemo_queueInit();
    if (queue == nullptr) return kNotMeasured;
    // The backlog is posted before the clock starts. Nothing is taken out here, so the timed posts
    // meet a queue growing from 80000 to 100000 events, and a cost per post that depends on the
    // length shows up.
    for (int i = 0; i < kQueueBacklog; i++)
        vemo_postMessage(queue, EVENT_IMMEDIATE_DOWNLOAD, nullptr);
    int64_t began = now_ns();
    for (int i = 0; i < kQueuePosts; i++)
        vemo_postMessage(queue, EVENT_IMMEDIATE_DOWNLOAD, nullptr);
    double ns = static_cast<double>(now_ns() - began) / kQueuePosts;
    // The time is computed before this, so freeing the events is not part of it.
    vemo_queueDestroy(queue, nullptr);
    return ns;
}

double minimal_post_ns() {
    std::mutex mutex;
    std::deque<std::pair<uint32_t, void*>> queue;
    // The lock is taken anew for each post, as it would be for separate callers.
    auto post = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        queue.emplace_back(EVENT_IMMEDIATE_DOWNLOAD, nullptr);
    };
    for (int i = 0; i < kQueueBacklog; i++) post();
    int64_t began = now_ns();
    for (int i = 0; i < kQueuePosts; i++) post();
    return static_cast<double>(now_ns() - began) / kQueuePosts;
}

void queue_figure() {
    // The braces fix the order of evaluation: the library's queue is measured first, then the
    // deque, both in this process and once each.
    print_figure({"queue-post-80000-waiting", "ns/post", Better::kLower, library_post_ns(),
                  minimal_post_ns()});
}

}  // namespace

const FigureRunner kFigures[] = {
    {"download", download_figure}, {"roundtrip", roundtrip_figure}, {"dropbox", dropbox_figure},
    {"wakeups", wakeups_figure},   {"memory", memory_figure},       {"calls", calls_figure},
    {"queue", queue_figure},       {"idle", idle_figure},
};
// The header declares the array without a size, so other files cannot compute the count
// themselves.
const int kFigureCount = sizeof kFigures / sizeof kFigures[0];

}  // namespace bench
