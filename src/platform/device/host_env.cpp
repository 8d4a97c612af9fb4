// A device has none of the host emulation's settings: every one is unset.
#include "platform/host_env.h"

namespace zub {

ZubHostEnv zub_host_env() {
    return {};
}

}  // namespace zub
