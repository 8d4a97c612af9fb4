// Which side of the platform layer a build gets.  An Android build talks to
// the device itself: the Android log, system properties and paths as they
// are.  Every other build gets the host emulation (device root, build.prop
// files, log file and hook), and so does an Android test build that defines
// ZUB_EMULATED_DEVICE: its tests run below a temporary root and must not
// touch the real app package, socket or dropbox.
#pragma once

#if defined(__ANDROID__) && !defined(ZUB_EMULATED_DEVICE)
#define ZUB_DEVICE_PLATFORM 1
#else
#define ZUB_DEVICE_PLATFORM 0
#endif
