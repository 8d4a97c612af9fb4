// The sleep scale of the device side built on a host: its tests, on the
// real device paths, still turn the 1-second connect retry into
// milliseconds with ZUB_FILE_AGENT_SLEEP_SCALE.  It stands in for
// src/platform/device/sleep_scale.cpp (scale 1), which a device builds.
#include <cstdlib>

#include "platform/flavour.h"

namespace zub {

double zub_sleep_scale() {
    return zub_parse_sleep_scale(getenv("ZUB_FILE_AGENT_SLEEP_SCALE"));
}

}  // namespace zub
