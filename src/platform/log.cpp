#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/target.h"

#if ZUB_DEVICE_PLATFORM
#include <android/log.h>

// Our priorities are handed to the Android log as they are.
constexpr bool same_priority(ZubLogPriority ours, android_LogPriority android) {
    return static_cast<int>(ours) == static_cast<int>(android);
}
static_assert(same_priority(ZUB_LOG_VERBOSE, ANDROID_LOG_VERBOSE), "verbose priority");
static_assert(same_priority(ZUB_LOG_DEBUG, ANDROID_LOG_DEBUG), "debug priority");
static_assert(same_priority(ZUB_LOG_INFO, ANDROID_LOG_INFO), "info priority");
static_assert(same_priority(ZUB_LOG_WARN, ANDROID_LOG_WARN), "warn priority");
static_assert(same_priority(ZUB_LOG_ERROR, ANDROID_LOG_ERROR), "error priority");
static_assert(same_priority(ZUB_LOG_FATAL, ANDROID_LOG_FATAL), "fatal priority");

// Keeps errno as the host side does, so that a caller may log between a
// failed call and its look at errno.
void zub_vlog(int prio, const char* tag, const char* fmt, va_list ap) {
    int saved_errno = errno;
    __android_log_vprint(prio, tag, fmt, ap);
    errno = saved_errno;
}

void zub_log_set_hook(ZubLogHook, void*) {}
#else

namespace {

std::atomic<ZubLogHook> gHookFn{nullptr};
std::atomic<void*> gHookCtx{nullptr};

const char kPriorityLetters[] = "??VDIWEF";

char priority_letter(int prio) {
    return prio >= 2 && prio <= 7 ? kPriorityLetters[prio] : '?';
}

// The two settings of the host log, read anew for every line in one pass
// over the environment: every line pays for this, written or not (a
// verbose line per body piece, for one).
struct LogSettings {
    const char* file = nullptr;   // ZUB_FILE_AGENT_LOG
    const char* level = nullptr;  // ZUB_FILE_AGENT_LOG_LEVEL
};

LogSettings read_settings() {
    static const char kName[] = "ZUB_FILE_AGENT_LOG";
    static const char kLevelSuffix[] = "_LEVEL=";
    constexpr size_t kNameLen = sizeof kName - 1;
    LogSettings settings;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; entry++) {
        const char* var = *entry;
        if (var[0] != 'Z' || strncmp(var, kName, kNameLen) != 0) continue;
        const char* rest = var + kNameLen;
        // As getenv does, the first definition of a name counts.
        if (rest[0] == '=' && settings.file == nullptr) {
            settings.file = rest + 1;
        } else if (strncmp(rest, kLevelSuffix, sizeof kLevelSuffix - 1) == 0 &&
                   settings.level == nullptr) {
            settings.level = rest + sizeof kLevelSuffix - 1;
        }
    }
    return settings;
}

// Lowest priority written to standard error, from ZUB_FILE_AGENT_LOG_LEVEL.
int stderr_threshold(const char* level) {
    if (level != nullptr && level[0] != '\0' && level[1] == '\0') {
        const char* at = strchr(kPriorityLetters + 2, level[0]);
        if (at != nullptr) return static_cast<int>(at - kPriorityLetters);
    }
    return ZUB_LOG_WARN;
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

}  // namespace

void zub_log_set_hook(ZubLogHook hook, void* ctx) {
    gHookCtx.store(ctx);
    gHookFn.store(hook);
}

void zub_vlog(int prio, const char* tag, const char* fmt, va_list ap) {
    ZubLogHook hook = gHookFn.load();
    LogSettings settings = read_settings();
    const char* log_file = settings.file;
    bool to_file = log_file != nullptr && log_file[0] != '\0';
    bool to_stderr = prio >= stderr_threshold(settings.level);
    if (hook == nullptr && !to_file && !to_stderr) return;

    int saved_errno = errno;
    char line[4096];
    int head = snprintf(line, sizeof line, "%c/%s: ", priority_letter(prio), tag);
    if (head < 0 || static_cast<size_t>(head) >= sizeof line - 2) head = 0;
    int body = vsnprintf(line + head, sizeof line - head - 1, fmt, ap);
    size_t len = static_cast<size_t>(head);
    if (body > 0) len += std::min(static_cast<size_t>(body), sizeof line - head - 2);
    if (len > static_cast<size_t>(head) && line[len - 1] == '\n') len--;
    line[len] = '\0';

    if (hook != nullptr) hook(prio, tag, line + head, gHookCtx.load());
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
#endif

void zub_log(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    zub_vlog(prio, tag, fmt, ap);
    va_end(ap);
}
