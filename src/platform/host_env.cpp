#include "platform/host_env.h"

#include <unistd.h>

#include <cstring>

#include "platform/log.h"
#include "platform/target.h"

// A device has none of these settings; the device side built on a host
// still takes the sleep scale from them.
#if ZUB_DEVICE_PLATFORM && !defined(ZUB_DEVICE_PLATFORM_ON_HOST)
#define ZUB_READS_ENVIRONMENT 0
#else
#define ZUB_READS_ENVIRONMENT 1
#endif

namespace {

#if ZUB_READS_ENVIRONMENT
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

// The last reading of this thread with the environment's entries it came
// from.  setenv, unsetenv and putenv each replace, add or remove an entry
// pointer (or the whole array), so while every pointer is the one seen the
// settings are the ones read; their values are the entries' own text, so a
// value changed in place is seen too.  Environments of more entries than
// kMaxSeen are read in full at every use.
constexpr size_t kMaxSeen = 128;

struct Seen {
    char** array;  // environ when read; null: nothing kept
    size_t count;
    char* entries[kMaxSeen + 1];
    ZubHostEnv env;
};

// True while environ holds exactly the entries seen.  seen.entries[0 ..
// count - 1] are non-null and entries[count] is null: the walk only goes
// past an entry equal to a seen one, never past the end of environ's array.
bool unchanged(const Seen& seen, char** array) {
    if (seen.array == nullptr || array != seen.array) return false;
    char* const* entries = seen.entries;
    size_t i = 0;
    for (; i + 4 <= seen.count; i += 4) {
        if (array[i] != entries[i] || array[i + 1] != entries[i + 1] ||
            array[i + 2] != entries[i + 2] || array[i + 3] != entries[i + 3])
            return false;
    }
    for (; i <= seen.count; i++)
        if (array[i] != entries[i]) return false;
    return true;
}

// One pass over the environment for every setting; as getenv does, the
// first definition of a name counts.  Keeps the entries for the next use.
ZubHostEnv read_env(Seen* seen, char** array) {
    ZubHostEnv env;
    size_t count = 0;
    for (; array != nullptr && array[count] != nullptr; count++) {
        if (count < kMaxSeen) seen->entries[count] = array[count];
        take_setting(array[count], &env);
    }
    seen->array = array != nullptr && count <= kMaxSeen ? array : nullptr;
    seen->count = count;
    if (seen->array != nullptr) seen->entries[count] = nullptr;
    seen->env = env;
    return env;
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

// The level is parsed at each reading: a value changed in place counts.
void current_env(Seen* seen, ZubHostEnv* env) {
    char** array = environ;
    *env = unchanged(*seen, array) ? seen->env : read_env(seen, array);
    env->stderr_level = stderr_level(env->log_level);
}

// Zero-filled for every thread without a constructor to run.
struct PerThread {
    ZubHostEnv env;  // the outermost scope's reading
    Seen seen;
};

thread_local PerThread tState{};
#endif

}  // namespace

__thread ZubHostScopeState tZubHostScope;

#if !ZUB_READS_ENVIRONMENT
ZubHostEnv zub_host_env() {
    return {};
}

int zub_host_log_floor_now() {
    return ZUB_LOG_WARN;
}

void HostEnvScope::pin_reading() {}
#else
ZubHostEnv zub_host_env() {
    PerThread& state = tState;
    if (tZubHostScope.depth > 0) return state.env;
    ZubHostEnv env;
    current_env(&state.seen, &env);
    return env;
}

int zub_host_log_floor_now() {
    ZubHostEnv env;
    current_env(&tState.seen, &env);
    return log_floor(env);
}

void HostEnvScope::pin_reading() {
    PerThread& state = tState;
    current_env(&state.seen, &state.env);
    tZubHostScope.logFloor = log_floor(state.env);
}
#endif
