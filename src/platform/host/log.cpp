#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/host_env.h"
#include "platform/log_hook.h"

namespace zub {

namespace {

// The hook and its context change together, under gHookMutex, and a line
// is handed to the hook with the mutex held: once zub_log_set_hook returns,
// no thread is inside the hook it replaced or will call it again, and the
// context of that hook may be destroyed.  gHookSet spares the lock to lines
// logged while no hook is set.
std::mutex gHookMutex;
ZubLogHook gHookFn = nullptr;
void* gHookCtx = nullptr;
std::atomic<bool> gHookSet{false};

const char kPriorityLetters[] = "??VDIWEF";

char priority_letter(int prio) {
    return prio >= 2 && prio <= 7 ? kPriorityLetters[prio] : '?';
}

void write_all(int fd, const char* buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

// Where a line of a priority goes; the settings are read anew for every
// line.
struct Sinks {
    bool hooked;
    const char* log_file;  // null when there is no file
    bool to_stderr;

    bool any() const { return hooked || log_file != nullptr || to_stderr; }
};

Sinks sinks_for(int prio) {
    ZubHostEnv env = zub_host_env();
    const char* log_file =
        env.log_file != nullptr && env.log_file[0] != '\0' ? env.log_file : nullptr;
    return {gHookSet.load(), log_file, prio >= env.stderr_level};
}

void hand_to_hook(int prio, const char* tag, const char* msg) {
    std::lock_guard<std::mutex> lock(gHookMutex);
    if (gHookFn != nullptr) gHookFn(prio, tag, msg, gHookCtx);
}

// Formats and writes one line to the sinks that take it.
void write_line(const Sinks& sinks, int prio, const char* tag, const char* fmt, va_list ap) {
    const char* log_file = sinks.log_file;
    bool to_file = log_file != nullptr;
    bool to_stderr = sinks.to_stderr;

    int saved_errno = errno;
    char line[4096];
    int head = snprintf(line, sizeof line, "%c/%s: ", priority_letter(prio), tag);
    if (head < 0 || static_cast<size_t>(head) >= sizeof line - 2) head = 0;
    int body = vsnprintf(line + head, sizeof line - head - 1, fmt, ap);
    size_t len = static_cast<size_t>(head);
    if (body > 0) len += std::min(static_cast<size_t>(body), sizeof line - head - 2);
    if (len > static_cast<size_t>(head) && line[len - 1] == '\n') len--;
    line[len] = '\0';

    if (sinks.hooked) hand_to_hook(prio, tag, line + head);
    line[len] = '\n';
    if (to_stderr) write_all(STDERR_FILENO, line, len + 1);
    if (to_file) {
        int fd = open(log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            write_all(fd, line, len + 1);
            close(fd);
        }
    }
    errno = saved_errno;
}

}  // namespace

// A hook takes every line; the log file (floor 0) and standard error take
// the priorities from the floor up.
bool zub_log_taken(int prio) {
    return gHookSet.load() || prio >= zub_host_log_floor_now();
}

void zub_log_set_hook(ZubLogHook hook, void* ctx) {
    std::lock_guard<std::mutex> lock(gHookMutex);
    gHookFn = hook;
    gHookCtx = ctx;
    gHookSet.store(hook != nullptr);
}

void zub_vlog(int prio, const char* tag, const char* fmt, va_list ap) {
    Sinks sinks = sinks_for(prio);
    if (sinks.any()) write_line(sinks, prio, tag, fmt, ap);
}

// A line that no sink takes costs a look at the hook and the log floor.
void zub_log(int prio, const char* tag, const char* fmt, ...) {
    if (!zub_log_taken(prio)) return;
    Sinks sinks = sinks_for(prio);
    if (!sinks.any()) return;
    va_list ap;
    va_start(ap, fmt);
    write_line(sinks, prio, tag, fmt, ap);
    va_end(ap);
}

}  // namespace zub
