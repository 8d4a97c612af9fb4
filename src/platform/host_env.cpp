#include "platform/host_env.h"

#include <unistd.h>

#include <cstring>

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
struct Pinned {
    int depth = 0;
    ZubHostEnv env;
};

thread_local Pinned tPinned;

// Points *field at the value when rest is "<name>=value" and the setting
// has no value yet.
template <size_t N>
void take(const char* rest, const char (&name)[N], const char** field) {
    if (*field == nullptr && strncmp(rest, name, N - 1) == 0) *field = rest + N - 1;
}

// One pass over the environment for every setting; as getenv does, the
// first definition of a name counts.
ZubHostEnv read_env() {
    static const char kPrefix[] = "ZUB_FILE_AGENT_";
    constexpr size_t kPrefixLen = sizeof kPrefix - 1;
    ZubHostEnv env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; entry++) {
        const char* var = *entry;
        if (var[0] != 'Z' || strncmp(var, kPrefix, kPrefixLen) != 0) continue;
        const char* rest = var + kPrefixLen;
        switch (rest[0]) {
            case 'R':
                take(rest, "ROOT=", &env.root);
                break;
            case 'L':
                take(rest, "LOG=", &env.log_file);
                take(rest, "LOG_LEVEL=", &env.log_level);
                break;
            case 'S':
                take(rest, "SLEEP_SCALE=", &env.sleep_scale);
                break;
            default:
                break;
        }
    }
    return env;
}
#endif

}  // namespace

#if !ZUB_READS_ENVIRONMENT
ZubHostEnv zub_host_env() {
    return {};
}

HostEnvScope::HostEnvScope() {}

HostEnvScope::~HostEnvScope() {}
#else
ZubHostEnv zub_host_env() {
    Pinned& pinned = tPinned;
    return pinned.depth > 0 ? pinned.env : read_env();
}

HostEnvScope::HostEnvScope() {
    Pinned& pinned = tPinned;
    if (pinned.depth++ == 0) pinned.env = read_env();
}

HostEnvScope::~HostEnvScope() {
    tPinned.depth--;
}
#endif
