// The host emulation's settings, from the environment.  Each is read anew at
// each use, so that a test may change them between cases.  On a device
// (src/platform/device/) every setting is unset.
#pragma once

namespace zub {

struct ZubHostEnv {
    const char* root = nullptr;         // ZUB_FILE_AGENT_ROOT
    const char* log_file = nullptr;     // ZUB_FILE_AGENT_LOG
    const char* log_level = nullptr;    // ZUB_FILE_AGENT_LOG_LEVEL
    const char* sleep_scale = nullptr;  // ZUB_FILE_AGENT_SLEEP_SCALE
    // Lowest priority written to standard error: the ZubLogPriority of the
    // letter in log_level (V D I W E F), W when unset or anything else.
    int stderr_level = 5;
};

// The settings as getenv would give them now.
ZubHostEnv zub_host_env();

// The lowest priority that the log file or standard error take with the
// settings read now: 0 with a log file named, else stderr_level.  Defined
// by the host side only; the device's log takes no such settings.
int zub_host_log_floor_now();

}  // namespace zub
