// Android log stand-in: one call that every module logs through.
#pragma once

#include <cstdarg>

namespace zub {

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
// to the file named by ZUB_FILE_AGENT_LOG (every priority) and to the hook
// of platform/log_hook.h.
void zub_log(int prio, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void zub_vlog(int prio, const char* tag, const char* fmt, va_list ap);

// False when a line of this priority would go nowhere: work that only feeds
// such a line (a stat for a verbose line, say) may be skipped.  Read as
// zub_log reads its settings.  On a device every line is handed to the
// Android log, which filters it: always true there.
bool zub_log_taken(int prio);

}  // namespace zub

// Each source file defines LOG_TAG before it includes this header.  A line
// that no sink takes is dropped by zub_log before it is formatted.
#define ZUB_LOG_LINE(prio, ...) ::zub::zub_log(prio, LOG_TAG, __VA_ARGS__)
#define ZLOGV(...) ZUB_LOG_LINE(::zub::ZUB_LOG_VERBOSE, __VA_ARGS__)
#define ZLOGD(...) ZUB_LOG_LINE(::zub::ZUB_LOG_DEBUG, __VA_ARGS__)
#define ZLOGI(...) ZUB_LOG_LINE(::zub::ZUB_LOG_INFO, __VA_ARGS__)
#define ZLOGW(...) ZUB_LOG_LINE(::zub::ZUB_LOG_WARN, __VA_ARGS__)
#define ZLOGE(...) ZUB_LOG_LINE(::zub::ZUB_LOG_ERROR, __VA_ARGS__)
