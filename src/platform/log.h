// Android log stand-in: one call that every module logs through.
#pragma once

#include <atomic>
#include <cstdarg>

#include "platform/host_env.h"
#include "platform/target.h"

enum ZubLogPriority {
    ZUB_LOG_VERBOSE = 2,
    ZUB_LOG_DEBUG = 3,
    ZUB_LOG_INFO = 4,
    ZUB_LOG_WARN = 5,
    ZUB_LOG_ERROR = 6,
    ZUB_LOG_FATAL = 7,
};

// Formats and writes one log line.  On a device it goes to the Android log;
// on a host to standard error (from ZUB_FILE_AGENT_LOG_LEVEL up, default W),
// to the file named by ZUB_FILE_AGENT_LOG (every priority) and to the hook.
void zub_log(int prio, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void zub_vlog(int prio, const char* tag, const char* fmt, va_list ap);

// False when a line of this priority would go nowhere: work that only feeds
// such a line (a stat for a verbose line, say) may be skipped.  Read as
// zub_log reads its settings.  On a device every line is handed to the
// Android log, which filters it: always true there.
#if ZUB_DEVICE_PLATFORM
bool zub_log_taken(int prio);
#else
// Whether a hook is set (zub_log_set_hook).
extern std::atomic<bool> gZubLogHookSet;

// A hook takes every line; the log file (floor 0) and standard error take
// the priorities from the floor up.
inline bool zub_log_taken(int prio) {
    return gZubLogHookSet.load() || prio >= zub_host_log_floor();
}
#endif

// In-process sink for tests: receives every line, with one trailing line
// feed of the message already dropped.  Pass null to remove it.  Lines reach
// the hook one at a time, and once this returns the hook it replaced is
// neither running nor called again; a hook must not log.
using ZubLogHook = void (*)(int prio, const char* tag, const char* msg, void* ctx);
void zub_log_set_hook(ZubLogHook hook, void* ctx);

// Each source file defines LOG_TAG before it includes this header.  On a
// host a line that no sink takes is dropped before its arguments are
// evaluated or the call to zub_log is made; a device hands every line on.
#if ZUB_DEVICE_PLATFORM
#define ZUB_LOG_LINE(prio, ...) zub_log(prio, LOG_TAG, __VA_ARGS__)
#else
#define ZUB_LOG_LINE(prio, ...) \
    (zub_log_taken(prio) ? zub_log(prio, LOG_TAG, __VA_ARGS__) : static_cast<void>(0))
#endif
#define ZLOGV(...) ZUB_LOG_LINE(ZUB_LOG_VERBOSE, __VA_ARGS__)
#define ZLOGD(...) ZUB_LOG_LINE(ZUB_LOG_DEBUG, __VA_ARGS__)
#define ZLOGI(...) ZUB_LOG_LINE(ZUB_LOG_INFO, __VA_ARGS__)
#define ZLOGW(...) ZUB_LOG_LINE(ZUB_LOG_WARN, __VA_ARGS__)
#define ZLOGE(...) ZUB_LOG_LINE(ZUB_LOG_ERROR, __VA_ARGS__)
