// System properties on a device: libcutils's, from the property service.
#include "platform/properties.h"

#include <cutils/properties.h>

namespace zub {

// Callers size their buffers with kZubPropValueMax and hand them on.
static_assert(kZubPropValueMax == PROPERTY_VALUE_MAX, "property value size");

int zub_property_get(const char* key, char* value, const char* default_value) {
    return property_get(key, value, default_value);
}

bool zub_property_get_bool(const char* key, bool default_value) {
    return property_get_bool(key, default_value ? 1 : 0) != 0;
}

}  // namespace zub
