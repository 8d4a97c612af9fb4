// A device sleeps as long as it is asked to.
#include "platform/flavour.h"

namespace zub {

double zub_sleep_scale() {
    return 1.0;
}

}  // namespace zub
