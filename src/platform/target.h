// Which side of the platform layer a build gets.  An Android build talks to
// the device itself: the Android log, system properties and paths as they
// are.  Every other build gets the host emulation (device root, build.prop
// files, log file and hook), and so does an Android test build that defines
// ZUB_EMULATED_DEVICE: its tests run below a temporary root and must not
// touch the real app package, socket or dropbox.
//
// ZUB_DEVICE_PLATFORM_ON_HOST builds the device side on a host, against the
// host builds of Android's log and property libraries; its tests run on the
// real device paths inside a private mount namespace
// (scripts/check-device-platform.sh).
#pragma once

#if (defined(__ANDROID__) && !defined(ZUB_EMULATED_DEVICE)) || defined(ZUB_DEVICE_PLATFORM_ON_HOST)
#define ZUB_DEVICE_PLATFORM 1
#else
#define ZUB_DEVICE_PLATFORM 0
#endif
