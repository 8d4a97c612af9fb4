// System properties on a host: the emulated device's build.prop files.
#include "platform/properties.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_path.h"

namespace zub {

namespace {

// Lines are read as through a buffer of this size: a longer line comes in
// pieces of kLineMax - 1 bytes.
constexpr size_t kLineMax = 1024;

// What tells one state of a file from another: a rewritten file differs in
// one of these, or its reading was racy (below).
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};
};

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_identity(const FileIdentity& a, const FileIdentity& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime);
}

int64_t ns_of(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A file's time stamps may be coarser than its changes: a file read in the
// same clock tick as it was written could be rewritten with the same size
// and stamps.  Such a reading is used once and the file read again at the
// next lookup.  A stamp of whole seconds may come from a file system that
// keeps no more.
bool racy(const FileIdentity& id, int64_t read_at_ns) {
    constexpr int64_t kTickNs = 20LL * 1000 * 1000;
    constexpr int64_t kCoarseTickNs = 2000LL * 1000 * 1000;
    int64_t stamp = std::max(ns_of(id.mtime), ns_of(id.ctime));
    int64_t tick = id.mtime.tv_nsec == 0 ? kCoarseTickNs : kTickNs;
    return stamp > read_at_ns - tick;
}

struct Setting {
    std::string key;
    std::string value;
};

// One build.prop file as last read, kept while the file is unchanged.
struct PropFile {
    explicit PropFile(const char* path) : device_path(path) {}

    const char* device_path;
    bool trusted = false;  // settings hold the file of identity
    FileIdentity identity;
    std::vector<Setting> settings;  // in the order of the file
};

std::mutex gPropMutex;
PropFile gPropFiles[] = {PropFile("/system/build.prop"), PropFile("/vendor/build.prop")};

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

// Adds the setting of one line (cut at its first CR, LF or zero byte)
// unless it is blank, a comment or has no '='.
void add_setting(const char* line, size_t len, std::vector<Setting>* settings) {
    const char* begin = line;
    const char* end = begin;
    while (end < line + len && *end != '\r' && *end != '\n' && *end != '\0') ++end;
    trim(&begin, &end);
    if (begin == end || *begin == '#') return;
    const char* equals = static_cast<const char*>(memchr(begin, '=', end - begin));
    if (equals == nullptr) return;
    const char* key_end = equals;
    const char* value_begin = equals + 1;
    trim(&begin, &key_end);
    trim(&value_begin, &end);
    settings->push_back({std::string(begin, key_end), std::string(value_begin, end)});
}

std::vector<Setting> parse_settings(const std::string& text) {
    std::vector<Setting> settings;
    for (size_t at = 0; at < text.size();) {
        size_t len = 0;
        while (at + len < text.size() && len < kLineMax - 1) {
            if (text[at + len++] == '\n') break;
        }
        add_setting(text.data() + at, len, &settings);
        at += len;
    }
    return settings;
}

bool identify(const char* device_path, FileIdentity* id) {
    struct stat st;
    if (zub_stat(device_path, &st) != 0) return false;
    *id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

bool read_text(const char* device_path, std::string* text) {
    FILE* stream = zub_fopen(device_path, "r");
    if (stream == nullptr) return false;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, stream)) > 0) text->append(chunk, n);
    fclose(stream);
    return true;
}

// Brings the kept settings up to date; false when the file cannot be read.
bool refresh(PropFile& file) {
    FileIdentity now;
    if (!identify(file.device_path, &now)) {
        file.trusted = false;
        return false;
    }
    if (file.trusted && same_identity(now, file.identity)) return true;
    struct timespec read_at;
    clock_gettime(CLOCK_REALTIME, &read_at);
    std::string text;
    if (!read_text(file.device_path, &text)) {
        file.trusted = false;
        return false;
    }
    file.settings = parse_settings(text);
    // The identity was taken before the text: a change while reading shows
    // as a new identity at the next lookup.
    file.identity = now;
    file.trusted = !racy(now, ns_of(read_at));
    return true;
}

// Leaves found/value as they are when the key is absent, so that a later
// file or line overrides an earlier one.
void look_up(const std::vector<Setting>& settings, const char* key, char* value, bool* found) {
    for (const Setting& setting : settings) {
        if (setting.key != key) continue;
        copy_value(value, setting.value.data(), setting.value.size());
        *found = true;
    }
}

}  // namespace

// The files are looked at (one stat each) at every lookup and read again
// when they changed.
int zub_property_get(const char* key, char* value, const char* default_value) {
    bool found = false;
    if (key != nullptr && key[0] != '\0') {
        std::lock_guard<std::mutex> lock(gPropMutex);
        for (PropFile& file : gPropFiles) {
            if (refresh(file)) look_up(file.settings, key, value, &found);
        }
    }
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
    return default_value;
}

}  // namespace zub
