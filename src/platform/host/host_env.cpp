#include "platform/host_env.h"

#include <unistd.h>

#include <cstring>

#include "platform/log.h"

namespace zub {

namespace {

// Points *field at the value when rest is "<name>=value" and the setting
// has no value yet.
template <size_t N>
void take(const char* rest, const char (&name)[N], const char** field) {
    if (*field == nullptr && strncmp(rest, name, N - 1) == 0) *field = rest + N - 1;
}

// Takes var when it is one of the settings.
void take_setting(const char* var, ZubHostEnv* env) {
    static const char kPrefix[] = "ZUB_FILE_AGENT_";
    constexpr size_t kPrefixLen = sizeof kPrefix - 1;
    if (var[0] != 'Z' || strncmp(var, kPrefix, kPrefixLen) != 0) return;
    const char* rest = var + kPrefixLen;
    switch (rest[0]) {
        case 'R':
            take(rest, "ROOT=", &env->root);
            break;
        case 'L':
            take(rest, "LOG=", &env->log_file);
            take(rest, "LOG_LEVEL=", &env->log_level);
            break;
        case 'S':
            take(rest, "SLEEP_SCALE=", &env->sleep_scale);
            break;
        default:
            break;
    }
}

int stderr_level(const char* level) {
    if (level == nullptr || level[0] == '\0' || level[1] != '\0') return ZUB_LOG_WARN;
    switch (level[0]) {
        case 'V':
            return ZUB_LOG_VERBOSE;
        case 'D':
            return ZUB_LOG_DEBUG;
        case 'I':
            return ZUB_LOG_INFO;
        case 'E':
            return ZUB_LOG_ERROR;
        case 'F':
            return ZUB_LOG_FATAL;
        default:
            return ZUB_LOG_WARN;
    }
}

int log_floor(const ZubHostEnv& env) {
    return env.log_file != nullptr && env.log_file[0] != '\0' ? 0 : env.stderr_level;
}

// One pass over the environment for every setting; as getenv does, the
// first definition of a name counts.
ZubHostEnv read_env() {
    ZubHostEnv env;
    for (char** var = environ; var != nullptr && *var != nullptr; var++) take_setting(*var, &env);
    env.stderr_level = stderr_level(env.log_level);
    return env;
}

}  // namespace

ZubHostEnv zub_host_env() {
    return read_env();
}

int zub_host_log_floor_now() {
    return log_floor(read_env());
}

}  // namespace zub
