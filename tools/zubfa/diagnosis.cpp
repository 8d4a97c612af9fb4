/*
 * Explains failures from the device's files and the environment, without asking the library.
 * Property lookups go through property(), which rereads both build.prop files under the device
 * root on every call, so a changed file or root shows at once. The build type found there picks
 * the lower bound that field_rule() quotes, while connect_diagnosis() looks at the socket's path
 * and compares the time-out with the time the connect attempts need.
 */
#include "zubfa/diagnosis.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zubfa {

namespace {

constexpr const char kSocketPath[] = "/dev/socket/zub_app/vemo_file_s";
constexpr int kConnectAttempts = 100;
constexpr long kLongestWait = 31536000;

// Unset and empty both give "", which leaves the absolute paths appended to it pointing at the
// real file system.
std::string device_root() {
    const char* root = getenv("ZUB_FILE_AGENT_ROOT");
    return root != nullptr ? root : "";
}

// The value of key in the build.prop files, the last line of the last file
// winning; "" when unset.
std::string property(const std::string& key) {
    // Kept across both files: "user" in the first and "userdebug" in the second gives "userdebug".
    // A file that cannot be opened yields no lines and changes nothing.
    std::string value;
    for (const char* file : {"/system/build.prop", "/vendor/build.prop"}) {
        std::ifstream in(device_root() + file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            size_t eq = line.find('=');
            // The text before the first '=' must be exactly the key, with no blanks trimmed; later
            // '=' signs belong to the value, and a bare "key=" resets it to "".
            if (eq != std::string::npos && line.compare(0, eq, key) == 0 && eq == key.size())
                value = line.substr(eq + 1);
        }
    }
    return value;
}

std::string build_words() {
    std::string type = device_build_type();
    return "on this " + (type.empty() ? std::string("unnamed (ro.build.type unset)") : type) +
           " build";
}

// Only the exact type "userdebug" gets the short bound; an unset type is treated like any other
// build, with 3600.
long shortest_wait() {
    return device_build_type() == "userdebug" ? 300 : 3600;
}

// Matches the field as a prefix of what follows the colon, so "jobMaxWaitTime" also matches a line
// that names "jobMaxWaitTime/connectionWaitTime".
bool names(const std::string& line, const char* field) {
    return line.find(std::string("invalid parameter:") + field) != std::string::npos;
}

}  // namespace

std::string device_build_type() {
    return property("ro.build.type");
}

bool support_property_off() {
    std::string value = property("ro.vendor.dwo.va_aosp.support");
    // The comparison is exact and case-sensitive, so "True" or "1 " counts as off.
    for (const char* on : {"1", "y", "yes", "on", "true"})
        if (value == on) return false;
    return true;
}

std::string field_rule(const std::string& refusal, bool periodic) {
    std::ostringstream bounds;
    bounds << shortest_wait() << " to " << kLongestWait << " " << build_words();
    // The pair must be tested before jobMaxWaitTime alone, whose test would match this line too
    // and give the wrong rule.
    if (names(refusal, "jobMaxWaitTime/connectionWaitTime"))
        return "jobMaxWaitTime must be 0 or above connectionWaitTime";
    if (names(refusal, "jobMaxWaitTime")) return "jobMaxWaitTime must be 0, or " + bounds.str();
    if (names(refusal, "connectionWaitTime"))
        return "connectionWaitTime must be 0, or " + bounds.str();
    if (names(refusal, "periodicInterval"))
        return periodic ? "periodicInterval must be " + bounds.str()
                        : "periodicInterval must be 0 for an immediate download";
    if (names(refusal, "throttle limit")) return "throttleLimit must be 0 to 200";
    if (names(refusal, "throttle interval")) return "throttleInterval must be 5 to 43200 minutes";
    if (names(refusal, "throttle category"))
        return "throttleCategory must be one of ORVA, PIV, UMB, TIVAR_EPH";
    if (names(refusal, "connectionType")) return "connectionType must be 0, 1 or 2";
    return "";
}

std::string connect_diagnosis(double timeout) {
    std::string root = device_root();
    std::string host = root + kSocketPath;
    std::string text = std::string("no app answered on the socket ") + kSocketPath;
    if (!root.empty()) text += " (" + host + ")";
    struct stat st;
    // lstat does not follow a link, so a symbolic link at this path is reported as not being a
    // socket, whatever it points to.
    if (lstat(host.c_str(), &st) != 0)
        text += ": nothing is there";
    else if (!S_ISSOCK(st.st_mode))
        text += ": it is not a socket";
    const char* scale_text = getenv("ZUB_FILE_AGENT_SLEEP_SCALE");
    double scale = scale_text != nullptr ? atof(scale_text) : 1.0;
    // Written as a negation so that NaN is caught along with zero, negative numbers and text that
    // atof turns into 0.
    if (!(scale > 0)) scale = 1.0;
    double attempts = kConnectAttempts * scale;
    // At scale 0.1 the attempts take about 10 s: a time-out of 5 adds the hint, one of 10 or more
    // does not.
    if (timeout < attempts) {
        char line[200];
        snprintf(line, sizeof line,
                 "; --timeout %g s ended zubfa before the library's %d connect attempts, 1 s "
                 "apart at sleep scale %g (about %g s)",
                 timeout, kConnectAttempts, scale, attempts);
        text += line;
    }
    return text;
}

}  // namespace zubfa
