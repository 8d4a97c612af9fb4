// System property stand-in.  On a host build properties come from
// <root>/system/build.prop, then <root>/vendor/build.prop (a later file and
// a later line win).  Each lookup looks at both files anew (a stat each)
// and reads a file again when it changed; a file rewritten just before a
// lookup is seen at once.
#pragma once

#include <cstddef>

namespace zub {

constexpr size_t kZubPropValueMax = 92;

// Copies the value of key (or default_value when unset) into value, which
// holds kZubPropValueMax bytes; returns the length copied.
int zub_property_get(const char* key, char* value, const char* default_value);

// True for 1 y yes on true, false for 0 n no off false, otherwise the default.
bool zub_property_get_bool(const char* key, bool default_value);

}  // namespace zub
