// The host emulation's device root and sleep scale, from its settings
// (read as platform/host_env.h says).
#include "platform/flavour.h"

#include "platform/host_env.h"

namespace zub {

const char* zub_device_root() {
    return zub_host_env().root;
}

double zub_sleep_scale() {
    return zub_parse_sleep_scale(zub_host_env().sleep_scale);
}

}  // namespace zub
