/*
 * Gives the benchmarks their clock, statistics, report lines, child processes and complete reads
 * and writes. Helper forks a child that reports through one pipe; RoundRunner keeps a child with
 * an open session and uses two pipes, counts going down and samples coming back. Values cross as
 * raw bytes, which works because both ends are the same program. The end of a pipe serves as a
 * signal, so each side has to close the ends it does not use.
 */
#include "bench_util.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_us(int64_t usec) {
    struct timespec ts = {static_cast<time_t>(usec / 1000000),
                          static_cast<long>(usec % 1000000) * 1000};
    // nanosleep() stores the time left in ts, so an interrupted sleep goes on with the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 50.0);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return kNotMeasured;
    std::sort(values.begin(), values.end());
    // Takes the nearest rank, with no interpolation: the median of four values has rank 2, the
    // lower of the middle two. The lower bound covers p of 0, the min() below a p above 100.
    double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

double ratio(const Figure& figure) {
    if (std::isnan(figure.project) || std::isnan(figure.baseline)) return kNotMeasured;
    // Nothing on either side (no wake-ups, say) is as good as the baseline.
    if (figure.project == 0 && figure.baseline == 0) return 1;
    // Either way a ratio above 1 favours the project: where lower is better, 2 against a baseline
    // of 3 gives 1.5. A zero divisor yields no ratio.
    if (figure.better == Better::kHigher)
        return figure.baseline > 0 ? figure.project / figure.baseline : kNotMeasured;
    return figure.project > 0 ? figure.baseline / figure.project : kNotMeasured;
}

namespace {

std::string value_text(double value, const std::string& unit) {
    if (std::isnan(value)) return "not measured";
    char text[64];
    // Whole numbers and values from 100 up lose their decimals: 3 prints as "3", 123.4 as "123"
    // and 3.14159 as "3.14".
    bool whole = value >= 100 || value == std::floor(value);
    snprintf(text, sizeof text, whole ? "%.0f" : "%.2f", value);
    return std::string(text) + " " + unit;
}

}  // namespace

void print_figure(const Figure& figure) {
    double r = ratio(figure);
    char ratio_text[32] = "-";
    if (!std::isnan(r)) snprintf(ratio_text, sizeof ratio_text, "%.2f", r);
    printf("bench: %s: project %s, baseline %s, ratio %s\n", figure.name.c_str(),
           value_text(figure.project, figure.unit).c_str(),
           value_text(figure.baseline, figure.unit).c_str(), ratio_text);
    fflush(stdout);
}

void print_goal(const std::string& text, bool measured, bool met) {
    printf("goal: %s: %s\n", text.c_str(), !measured ? "not measured" : met ? "met" : "MISSED");
    fflush(stdout);
}

void print_check(const std::string& text) {
    printf("check: %s\n", text.c_str());
    fflush(stdout);
}

Helper::Helper(const std::function<void(int out_fd)>& run, int timeout_seconds) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        // A helper that hangs must not hang the whole run.
        alarm(static_cast<unsigned>(timeout_seconds));
        run(fds[1]);
        close(fds[1]);
        _exit(0);
    }
    // While the parent held this end open, read_value() would never see the end of the pipe.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    read_fd_ = fds[0];
}

Helper::~Helper() {
    // join() sets pid_ to -1, so a child that was already waited for is not signalled again.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        join();
    }
    if (read_fd_ >= 0) close(read_fd_);
}

// Returns false at the end of the pipe. If the child sends a ready byte, wait_ready() has to take
// it first, or each value would be read one byte off.
bool Helper::read_value(double* value) {
    return read_fd_ >= 0 && read_full(read_fd_, value, sizeof *value);
}

bool Helper::wait_ready() {
    char byte = 0;
    return read_fd_ >= 0 && read_full(read_fd_, &byte, 1) && byte == 'R';
}

bool Helper::join() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    // A child ended by its alarm was killed by a signal, so it counts as failed.
    return got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void send_value(int fd, double value) {
    write_full(fd, &value, sizeof value);
}

void send_ready(int fd) {
    write_full(fd, "R", 1);
}

namespace {

// The child's side of a RoundRunner: a count of rounds in, their samples
// out (NaN for a round that failed); a count of 0 or the end of the pipe
// closes the session.
void serve_rounds(const std::function<Session()>& open, int in_fd, int out_fd) {
    Session session = open();
    int32_t rounds = 0;
    while (read_full(in_fd, &rounds, sizeof rounds) && rounds > 0) {
        for (int32_t i = 0; i < rounds; i++) {
            double sample = kNotMeasured;
            // A round that fails, or a session that never opened, still sends a sample, so the
            // parent gets one answer for each round it asked for.
            if (!session || !session(&sample)) sample = kNotMeasured;
            send_value(out_fd, sample);
        }
    }
    session = nullptr;
}

}  // namespace

RoundRunner::RoundRunner(const std::function<Session()>& open, int timeout_seconds) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0) return;
    if (pipe2(up, O_CLOEXEC) != 0) {
        close(down[0]);
        close(down[1]);
        return;
    }
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        // If the child kept its copy of the write end, it would never see the pipe close and would
        // wait for a count until its alarm.
        close(down[1]);
        close(up[0]);
        // The alarm is set once and limits the child's whole life, not a single round.
        alarm(static_cast<unsigned>(timeout_seconds));
        serve_rounds(open, down[0], up[1]);
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
    failed_ = pid_ < 0;
}

RoundRunner::~RoundRunner() {
    // Closing the pipe comes before the wait: it ends the child's loop and lets the session clean
    // up. Waiting first would leave both processes waiting for each other.
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
    if (pid_ > 0) {
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool RoundRunner::run(int rounds, std::vector<double>* samples) {
    // Nothing is sent for 0 rounds, since a count of 0 would end the child's session.
    if (failed_ || rounds <= 0) return !failed_;
    auto count = static_cast<int32_t>(rounds);
    failed_ = !write_full(to_child_, &count, sizeof count);
    for (int i = 0; i < rounds && !failed_; i++) {
        double sample = kNotMeasured;
        // The first failure is final. Samples of the remaining rounds may still be in the pipe,
        // and a later run would take them for its own.
        failed_ = !read_full(from_child_, &sample, sizeof sample) || std::isnan(sample);
        if (!failed_) samples->push_back(sample);
    }
    return !failed_;
}

std::vector<double> run_in_child(const std::function<std::vector<double>()>& fn,
                                 int timeout_seconds) {
    Helper child(
        [&fn](int out_fd) {
            for (double value : fn()) send_value(out_fd, value);
        },
        timeout_seconds);
    // The pipe is read to its end before join(); a child blocked on a full pipe could not exit.
    std::vector<double> values;
    double value;
    while (child.read_value(&value)) values.push_back(value);
    // Values from a child that did not exit normally are dropped, even if some arrived.
    if (!child.join()) return {};
    return values;
}

namespace {

// Repeats op(offset) until len bytes are through; op returns what one call
// moved, as read and write do.
template <typename Op>
bool transfer_full(size_t len, Op op) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = op(done);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 before len is reached is a failure, such as a stream that ended early. If
        // 500 of 532 bytes arrive, the next call asks for the last 32; a len of 0 succeeds without
        // a call.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool read_full(int fd, void* buf, size_t len) {
    auto* out = static_cast<char*>(buf);
    return transfer_full(len, [&](size_t done) { return read(fd, out + done, len - done); });
}

bool write_full(int fd, const void* buf, size_t len) {
    const auto* in = static_cast<const char*>(buf);
    return transfer_full(len, [&](size_t done) { return write(fd, in + done, len - done); });
}

bool send_full(int fd, const void* buf, size_t len) {
    const auto* in = static_cast<const char*>(buf);
    return transfer_full(
        len, [&](size_t done) { return send(fd, in + done, len - done, MSG_NOSIGNAL); });
}

long peak_rss_kib() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    fclose(status);
    return kib;
}

std::string self_exe() {
    char path[PATH_MAX];
    // readlink() adds no zero byte, so one place is kept free for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    return path;
}

std::string make_temp_dir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    // mkdtemp() replaces the X characters in place and needs a writable, zero-terminated buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return "";
    return name.data();
}

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

}  // namespace

void remove_tree(const std::string& path) {
    // FTW_DEPTH visits a directory after its contents, as remove() needs it empty, and FTW_PHYS
    // keeps the walk from following symbolic links. The empty path that make_temp_dir() returns on
    // failure is skipped.
    if (!path.empty()) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace bench
