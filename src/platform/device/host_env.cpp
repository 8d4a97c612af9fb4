// A device has none of the host emulation's settings: every one is unset
// and a scope pins nothing.
#include "platform/host_env.h"

#include "platform/log.h"

__thread ZubHostScopeState tZubHostScope;

ZubHostEnv zub_host_env() {
    return {};
}

int zub_host_log_floor_now() {
    return ZUB_LOG_WARN;
}

void HostEnvScope::pin_reading() {}
