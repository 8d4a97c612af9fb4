// The host emulation's settings, from the environment.  Each is read anew at
// each use, so that a test may change them between cases; within a
// HostEnvScope every use on that thread shares one reading, taken when the
// scope began: one pass over the environment instead of one per log line
// and path.  The scopes are short: one entry-point call, one worker event
// (not a connect, whose retries sleep), one received record with its body,
// one monitor cycle; none spans a wait for the next event.  On a device
// (src/platform/device/) every setting is unset and a scope pins nothing.
#pragma once

struct ZubHostEnv {
    const char* root = nullptr;         // ZUB_FILE_AGENT_ROOT
    const char* log_file = nullptr;     // ZUB_FILE_AGENT_LOG
    const char* log_level = nullptr;    // ZUB_FILE_AGENT_LOG_LEVEL
    const char* sleep_scale = nullptr;  // ZUB_FILE_AGENT_SLEEP_SCALE
    // Lowest priority written to standard error: the ZubLogPriority of the
    // letter in log_level (V D I W E F), W when unset or anything else.
    int stderr_level = 5;
};

// The settings as getenv would give them now, or as the innermost scope of
// this thread read them.
ZubHostEnv zub_host_env();

// What a thread's open scopes hold for the log's look at each line.
struct ZubHostScopeState {
    int depth;     // open scopes
    int logFloor;  // zub_host_log_floor() of the outermost scope's reading
};
extern __thread ZubHostScopeState tZubHostScope;

// zub_host_log_floor() outside a scope: a reading of its own.
int zub_host_log_floor_now();

// The lowest priority that the log file or standard error take with the
// settings zub_host_env() gives: 0 with a log file named, else
// stderr_level.  Inside a scope no more than a look at two thread-locals,
// for a line that may be dropped.
inline int zub_host_log_floor() {
    return tZubHostScope.depth > 0 ? tZubHostScope.logFloor : zub_host_log_floor_now();
}

// Pins one reading of the settings for this thread while it lives.  Nests;
// the outermost scope's reading holds.
class HostEnvScope {
public:
    HostEnvScope() {
        if (tZubHostScope.depth++ == 0) pin_reading();
    }
    ~HostEnvScope() { tZubHostScope.depth--; }
    HostEnvScope(const HostEnvScope&) = delete;
    HostEnvScope& operator=(const HostEnvScope&) = delete;

private:
    // Takes the reading of the outermost scope.
    static void pin_reading();
};
