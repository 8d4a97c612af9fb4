// Shared facts of both variants: where the app and the tree live, the
// build-type time bounds.
#pragma once

#include <cstdint>

namespace zub {

constexpr const char kZubAppPackage[] = "/system/system_ext/app/ZUB/ZUB.apk";
constexpr const char kVendorSupportProperty[] = "ro.vendor.dwo.va_aosp.support";
constexpr const char kBuildTypeProperty[] = "ro.build.type";

constexpr int32_t kLongestWaitSeconds = 31536000;

// Shortest non-zero waiting time: 300 seconds on a "userdebug" build,
// 3600 on every other (read anew from "ro.build.type").
int32_t shortest_wait_seconds();

// True when clientVersion begins with "1.1": the legacy request format.
bool is_legacy_version(const char* clientVersion);

}  // namespace zub
