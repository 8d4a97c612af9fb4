/*
 * Looks up build properties, from the system property library on a device and from two build.prop
 * files on a host. There, each matching line overwrites the caller's buffer, so the last match
 * wins, and the default is considered only after both scans. The host's bool lookup goes through
 * the string lookup and compares the text it gets with fixed words.
 */
#include "platform/properties.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/target.h"

#if ZUB_DEVICE_PLATFORM
#include <cutils/properties.h>

// Callers size their buffers with kZubPropValueMax and hand them on.
static_assert(kZubPropValueMax == PROPERTY_VALUE_MAX, "property value size");

int zub_property_get(const char* key, char* value, const char* default_value) {
    return property_get(key, value, default_value);
}

bool zub_property_get_bool(const char* key, bool default_value) {
    return property_get_bool(key, default_value ? 1 : 0) != 0;
}
#else
#include "platform/device_path.h"

namespace {

// Cuts text to leave room for the ending zero: a 100-byte value keeps its first 91 bytes.
void copy_value(char* value, const char* text, size_t len) {
    if (len >= kZubPropValueMax) len = kZubPropValueMax - 1;
    memcpy(value, text, len);
    value[len] = '\0';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The text from begin to end without the blanks around it, as the device's
// init reads a build.prop line ("ro.build.type = userdebug").
void trim(const char** begin, const char** end) {
    while (*begin < *end && is_blank(**begin)) ++*begin;
    while (*end > *begin && is_blank((*end)[-1])) --*end;
}

// Scans one build.prop file; leaves found/value as they are when the key is
// absent, so that a later file or line overrides an earlier one.
void scan_prop_file(const char* device_path, const char* key, char* value, bool* found) {
    FILE* file = zub_fopen(device_path, "r");
    if (file == nullptr) return;
    size_t key_len = strlen(key);
    char line[1024];
    while (fgets(line, sizeof line, file) != nullptr) {
        const char* begin = line;
        const char* end = line + strcspn(line, "\r\n");
        trim(&begin, &end);
        if (begin == end || *begin == '#') continue;
        // Only the first equals sign splits the line, so "a=b=c" gives key "a" and value "b=c".
        const char* equals = static_cast<const char*>(memchr(begin, '=', end - begin));
        if (equals == nullptr) continue;
        const char* key_end = equals;
        const char* value_begin = equals + 1;
        trim(&begin, &key_end);
        trim(&value_begin, &end);
        // The lengths must agree first: strncmp alone would let "ro.build" match a line for
        // "ro.build.type".
        if (static_cast<size_t>(key_end - begin) != key_len || strncmp(begin, key, key_len) != 0)
            continue;
        copy_value(value, value_begin, end - value_begin);
        *found = true;
    }
    fclose(file);
}

}  // namespace

int zub_property_get(const char* key, char* value, const char* default_value) {
    bool found = false;
    if (key != nullptr && key[0] != '\0') {
        scan_prop_file("/system/build.prop", key, value, &found);
        scan_prop_file("/vendor/build.prop", key, value, &found);
    }
    // The buffer is looked at only after a match, since the caller may pass it unset. An empty
    // value counts as unset, so an empty later entry hides an earlier one and brings the default.
    if (!found || value[0] == '\0') {
        const char* fallback = default_value != nullptr ? default_value : "";
        copy_value(value, fallback, strlen(fallback));
    }
    return static_cast<int>(strlen(value));
}

bool zub_property_get_bool(const char* key, bool default_value) {
    char value[kZubPropValueMax];
    zub_property_get(key, value, "");
    static const char* const kTrue[] = {"1", "y", "yes", "on", "true"};
    static const char* const kFalse[] = {"0", "n", "no", "off", "false"};
    for (const char* word : kTrue)
        if (strcmp(value, word) == 0) return true;
    for (const char* word : kFalse)
        if (strcmp(value, word) == 0) return false;
    // Reached for an unset key and for unlisted text; the comparison is exact, so "True" ends here
    // too.
    return default_value;
}
#endif
