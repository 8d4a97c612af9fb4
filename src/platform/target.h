// Which side of the platform layer a build gets, for the code that must
// know it without linking it (the tests).  The build chooses the side's
// files: src/platform/device/ for an Android build, which talks to the
// device itself (the Android log, system properties and paths as they
// are), and for the device side built on a host
// (ZUB_DEVICE_PLATFORM_ON_HOST, against the host builds of Android's log
// and property libraries, its tests on the real device paths inside a
// private mount namespace: scripts/check-device-platform.sh);
// src/platform/host/ for every other build and for an Android test build
// that defines ZUB_EMULATED_DEVICE (the host emulation: device root,
// build.prop files, log file and hook), whose tests run below a temporary
// root and must not touch the real app package, socket or dropbox.
#pragma once

#if (defined(__ANDROID__) && !defined(ZUB_EMULATED_DEVICE)) || defined(ZUB_DEVICE_PLATFORM_ON_HOST)
#define ZUB_DEVICE_PLATFORM 1
#else
#define ZUB_DEVICE_PLATFORM 0
#endif
