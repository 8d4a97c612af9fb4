// The start-request rule set of both variants on arbitrary records and
// build types.  Checks: the answer is 0 or 2; an accepted record keeps
// every documented bound; a refused one breaks at least one and is logged
// under the operation's name; nothing else is logged.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/common.h"
#include "core/download_rules.h"
#include "fuzz_input.h"
#include "platform/log.h"
#include "platform/log_hook.h"

using namespace zub;

namespace {

std::string gRoot;
// "(none)" stands for an absent build.prop, which is the state at startup, so a first input
// without a build type has no file to touch.
std::string gBuildType = "(none)";
const char* gFunction = "";
int gLines = 0;
bool gForeignLine = false;

// Judges lines only by how they begin, so gFunction must be set before the rules run. gForeignLine
// stays true once set, until the next input clears it.
void on_log(int, const char*, const char* msg, void*) {
    gLines++;
    std::string head = std::string(gFunction) + "(): ";
    if (strncmp(msg, head.c_str(), head.size()) != 0) gForeignLine = true;
}

// Works from the inside out because rmdir takes only empty directories. The unlink simply fails
// when the last input left no file.
void remove_root() {
    unlink((gRoot + "/system/build.prop").c_str());
    rmdir((gRoot + "/system").c_str());
    rmdir(gRoot.c_str());
}

// "ro.build.type" for this input; the file is rewritten only on a change.
void use_build_type(const char* type) {
    if (gBuildType == (type != nullptr ? type : "(none)")) return;
    gBuildType = type != nullptr ? type : "(none)";
    std::string path = gRoot + "/system/build.prop";
    // Removing the old file first also covers the null type, where the property has to be missing
    // and not merely empty.
    unlink(path.c_str());
    if (type == nullptr) return;
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) abort();
    fprintf(f, "ro.build.type=%s\n", type);
    fclose(f);
}

// Both ends are inclusive: with a shortest wait of 3600, 3600 passes and 3599 does not.
bool in_bounds(int32_t seconds, int32_t shortest) {
    return seconds >= shortest && seconds <= kLongestWaitSeconds;
}

bool has_prefix(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// No byte below 0x20 and no DEL: a line feed would add a line to the
// request text.
bool printable(const char* text) {
    // Null counts as printable; whether a missing category is acceptable is decided by
    // category_ok.
    if (text == nullptr) return true;
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // taken for control characters.
    for (const char* c = text; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) return false;
    return true;
}

// The documented bounds, written as a list of facts that must all hold.
bool keeps_every_bound(const FileAgent_DownloadParams& r, int32_t shortest, VersionSet versions) {
    // Only the beginning is compared, so "1.10" is legacy as well. Legacy records skip the three
    // throttle facts, but their category must still be printable.
    bool legacy = has_prefix(r.clientVersion, "1.1");
    bool version_ok = legacy || has_prefix(r.clientVersion, "2.1") ||
                      has_prefix(r.clientVersion, "2.2") || has_prefix(r.clientVersion, "13.0") ||
                      (versions == VersionSet::Dropbox && has_prefix(r.clientVersion, "14.0"));
    std::string category = r.throttleCategory != nullptr ? r.throttleCategory : "";
    bool category_ok =
        r.throttleCategory != nullptr &&
        (category == "ORVA" || category == "PIV" || category == "UMB" || category == "TIVAR_EPH");
    bool periodic = r.requestType > 0;
    // The whole array is evaluated before the loop looks at it, so an early false fact does not
    // shield a later one: version, key and context must not be null here. The job wait must be
    // strictly longer than the connection wait, so 3600 with 3600 fails, while a job wait of 0
    // lifts that comparison.
    const bool facts[] = {
        r.requestType >= 0 && r.jobMaxWaitTime >= 0 && r.connectionWaitTime >= 0 &&
            r.periodicInterval >= 0,
        r.clientId == 51 || r.clientId == 200,
        version_ok,
        r.jobMaxWaitTime == 0 || in_bounds(r.jobMaxWaitTime, shortest),
        r.connectionWaitTime == 0 || in_bounds(r.connectionWaitTime, shortest),
        periodic ? in_bounds(r.periodicInterval, shortest) : r.periodicInterval == 0,
        r.jobMaxWaitTime == 0 || r.jobMaxWaitTime > r.connectionWaitTime,
        r.connectionType <= 2,
        legacy || r.throttleLimit <= 200,
        legacy || (r.throttleInterval >= 5 && r.throttleInterval <= 43200),
        legacy || category_ok,
        r.clientId != 200 ||
            (r.clientVersion[0] != '\0' && r.key[0] != '\0' && r.context[0] != '\0'),
        printable(r.clientVersion) && printable(r.key) && printable(r.context) &&
            printable(r.throttleCategory),
    };
    for (bool fact : facts)
        if (!fact) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // mkdtemp replaces the X's in place, which needs a writable array, not a string literal.
    char tmpl[] = "/tmp/zfa-fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    gRoot = tmpl;
    mkdir((gRoot + "/system").c_str(), 0770);
    setenv("ZUB_FILE_AGENT_ROOT", gRoot.c_str(), 1);
    atexit(remove_root);
    zub_log_set_hook(on_log, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // "userdebug2" checks that the type is matched whole: it must get the 3600 second minimum, not
    // the 300 of "userdebug".
    static const char* const kBuildTypes[] = {"user", "userdebug", nullptr, "userdebug2"};
    FuzzInput in(data, size);
    // The low two bits pick the build type and the next one the version set: 5 gives "userdebug"
    // with Dropbox.
    uint8_t choice = in.u8();
    use_build_type(kBuildTypes[choice & 3]);
    VersionSet versions = (choice & 4) != 0 ? VersionSet::Dropbox : VersionSet::Socket;
    gFunction = versions == VersionSet::Dropbox ? "zubfagent_start_download_hal_impl"
                                                : "zubfagent_start_download_sys_impl";

    FileAgent_DownloadParams req = in.download_params();
    // keeps_every_bound reads these three without a null test. throttleCategory stays null so that
    // the rules meet that case too.
    if (req.clientVersion == nullptr) req.clientVersion = "";
    if (req.key == nullptr) req.key = "";
    if (req.context == nullptr) req.context = "";

    gLines = 0;
    gForeignLine = false;
    FileAgent_ResultCode code = check_download_rules(req, gFunction, versions);
    int32_t shortest = gBuildType == "userdebug" ? 300 : 3600;
    FUZZ_CHECK(shortest_wait_seconds() == shortest);
    FUZZ_CHECK(code == FA_OK || code == FA_BAD_REQUEST);
    // Compared in both directions: accepting a record that breaks a bound fails, and so does
    // refusing one that keeps them all.
    FUZZ_CHECK((code == FA_OK) == keeps_every_bound(req, shortest, versions));
    FUZZ_CHECK(code == FA_OK ? gLines == 0 : gLines >= 1);
    FUZZ_CHECK(!gForeignLine);
    return 0;
}
