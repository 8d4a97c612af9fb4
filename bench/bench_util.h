// Shared pieces of the benchmark: the clock, statistics, figure lines,
// helper processes and blocking I/O on pipes and sockets.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds: one clock for every process of a run, so a
// time stamp taken by a helper process can be compared with one taken here.
int64_t now_ns();
void sleep_us(int64_t usec);

double median(std::vector<double> values);
// p in [0, 100], nearest rank.
double percentile(std::vector<double> values, double p);

constexpr double kNotMeasured = NAN;

enum class Better { kHigher, kLower };

// One figure: the project's value and the baseline's, measured in one run.
struct Figure {
    std::string name;
    std::string unit;
    Better better;
    double project = kNotMeasured;
    double baseline = kNotMeasured;
};

// Above 1 means the project does better than the baseline: its throughput
// is higher, or its time, instructions or memory lower.
double ratio(const Figure& figure);
// "bench: NAME: project VALUE UNIT, baseline VALUE UNIT, ratio X"
void print_figure(const Figure& figure);
void print_goal(const std::string& text, bool measured, bool met);
void print_check(const std::string& text);

// A forked helper process that reports back through a pipe: run gets the
// pipe's writing end.  The helper leaves with _exit, so it never runs the
// destructors of the parent's objects (a device root, for one).
class Helper {
public:
    explicit Helper(const std::function<void(int out_fd)>& run, int timeout_seconds = 90);
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    bool started() const { return pid_ > 0; }
    int fd() const { return read_fd_; }
    // Reads one value written with send_value; false on end of stream.
    bool read_value(double* value);
    bool wait_ready();
    // Waits for the helper to end; true when it exited with 0.
    bool join();

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

void send_value(int fd, double value);
void send_ready(int fd);

// One measured round of a session: false when it failed.
using Session = std::function<bool(double* sample)>;

// A session in a child process of its own, run round by round on request:
// a figure asks a project runner and a baseline runner in turn, so that
// their rounds alternate closely in time on a noisy machine.  The child
// opens the session (null: it failed) and closes it again when the runner
// goes.
class RoundRunner {
public:
    explicit RoundRunner(const std::function<Session()>& open, int timeout_seconds = 120);
    ~RoundRunner();
    RoundRunner(const RoundRunner&) = delete;
    RoundRunner& operator=(const RoundRunner&) = delete;

    // Runs rounds rounds and appends their samples; false (and no further
    // rounds) once one failed.
    bool run(int rounds, std::vector<double>* samples);

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    bool failed_ = false;
};

// Runs fn in a fresh child process and returns the values it produced;
// empty when the child failed.
std::vector<double> run_in_child(const std::function<std::vector<double>()>& fn,
                                 int timeout_seconds = 90);

bool read_full(int fd, void* buf, size_t len);
bool write_full(int fd, const void* buf, size_t len);
// As write_full, on a socket whose peer may be gone: no SIGPIPE.
bool send_full(int fd, const void* buf, size_t len);

// Peak resident set of this process (VmHWM), in KiB; -1 when unknown.
long peak_rss_kib();

std::string self_exe();
// A fresh directory below /tmp with a short name; removed by remove_tree.
std::string make_temp_dir(const char* prefix);
void remove_tree(const std::string& path);

}  // namespace bench
