// A device sleeps as long as it is asked to.
#include "platform/flavour.h"

double zub_sleep_scale() {
    return 1.0;
}
