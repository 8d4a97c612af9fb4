// Presence check, variant property, supported clients.
#define LOG_TAG "zub_file_agent"

#include "core/common.h"

#include <cstring>

#include "platform/device_path.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "zub_file_agent.h"

namespace zub {

// An unset property reads as "unknown" and so gets the longer bound, 3600.
int32_t shortest_wait_seconds() {
    char build_type[kZubPropValueMax];
    zub_property_get(kBuildTypeProperty, build_type, "unknown");
    return strcmp(build_type, "userdebug") == 0 ? 300 : 3600;
}

// Only the first three characters count, so "1.10" is legacy too; null is not.
bool is_legacy_version(const char* clientVersion) {
    return clientVersion != nullptr && strncmp(clientVersion, "1.1", 3) == 0;
}

}  // namespace zub

extern "C" {

// True when the app is installed: its package
// /system/system_ext/app/ZUB/ZUB.apk exists (below the device root on a
// host).  One stat at each call, nothing kept.  Any thread.
bool hasVEMO(void) {
    struct stat st;
    return zub::zub_stat(zub::kZubAppPackage, &st) == 0;
}

// The system property ro.vendor.dwo.va_aosp.support as a boolean, false
// when it is unset or not a boolean; logged at info level.  Read anew at
// each call.  Any thread.
bool isRunWithVndEhcFwk(void) {
    bool value = zub::zub_property_get_bool(zub::kVendorSupportProperty, false);
    ZLOGI("%s: %d", "isRunWithVndEhcFwk", value ? 1 : 0);
    return value;
}

// True for the two client ids the library serves, 51 and 200.  Any
// thread.
bool vemofagent_is_cid_supported(int32_t clientId) {
    return clientId == 51 || clientId == 200;
}

}  // extern "C"
