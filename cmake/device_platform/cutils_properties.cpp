// property_get and property_get_bool for a host build of the device side.
// Debian's host build of libcutils leaves its property functions out (a
// host has no property service), so this small library stands in for
// them, with libcutils's own rules: a value is at most PROPERTY_VALUE_MAX - 1
// bytes, an unset or empty value gives the default, and a boolean is read
// by libbase's ParseBool.  The values come from the device's build.prop
// files at their real paths, which init loads into the property service
// on a device; they are read anew at each lookup so that a test may change
// them.  A device build links the real libcutils and never this file.
#include <android-base/file.h>
#include <android-base/parsebool.h>
#include <android-base/strings.h>
#include <cutils/properties.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The value of key in the build.prop files ("" when unset): a later file
// and a later line win, blanks around key and value do not count.
std::string build_prop_value(const std::string& key) {
    std::string value;
    for (const char* file : {"/system/build.prop", "/vendor/build.prop"}) {
        std::string text;
        if (!android::base::ReadFileToString(file, &text)) continue;
        for (const std::string& raw : android::base::Split(text, "\n")) {
            std::string line = android::base::Trim(raw);
            if (line.empty() || line[0] == '#') continue;
            size_t eq = line.find('=');
            if (eq == std::string::npos || android::base::Trim(line.substr(0, eq)) != key) continue;
            value = android::base::Trim(line.substr(eq + 1));
        }
    }
    return value;
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    std::string found = key != nullptr ? build_prop_value(key) : std::string();
    if (found.empty() && default_value != nullptr) found = default_value;
    size_t len = std::min(found.size(), static_cast<size_t>(PROPERTY_VALUE_MAX - 1));
    memcpy(value, found.data(), len);
    value[len] = '\0';
    return static_cast<int>(len);
}

extern "C" int8_t property_get_bool(const char* key, int8_t default_value) {
    if (key == nullptr) return default_value;
    switch (android::base::ParseBool(build_prop_value(key))) {
        case android::base::ParseBoolResult::kTrue:
            return 1;
        case android::base::ParseBoolResult::kFalse:
            return 0;
        default:
            return default_value;
    }
}
