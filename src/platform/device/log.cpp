// The log on a device: every line goes to the Android log, which filters it.
#include "platform/log.h"

#include <android/log.h>

#include <cerrno>

#include "platform/log_hook.h"

namespace zub {

namespace {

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

}  // namespace

// Keeps errno as the host side does, so that a caller may log between a
// failed call and its look at errno.
void zub_vlog(int prio, const char* tag, const char* fmt, va_list ap) {
    int saved_errno = errno;
    __android_log_vprint(prio, tag, fmt, ap);
    errno = saved_errno;
}

void zub_log(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    zub_vlog(prio, tag, fmt, ap);
    va_end(ap);
}

bool zub_log_taken(int) {
    return true;
}

void zub_log_set_hook(ZubLogHook, void*) {}

}  // namespace zub
