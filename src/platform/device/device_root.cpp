// A device's paths are its own: no directory stands in for "/".
#include "platform/flavour.h"

namespace zub {

const char* zub_device_root() {
    return nullptr;
}

}  // namespace zub
