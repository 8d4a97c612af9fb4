// What the shared files of the platform layer take from the side the build
// chose: src/platform/host/ (the host emulation) or src/platform/device/
// (the device itself).  Each side defines every function here.
#pragma once

namespace zub {

// The host directory that stands in for the device's "/": null or empty on
// a device, whose paths are used as they are.
const char* zub_device_root();

// The factor every sleep of the library is multiplied by: 1 on a device.
double zub_sleep_scale();

// The scale that the text of ZUB_FILE_AGENT_SLEEP_SCALE gives: a number
// from 0 to 1e6; 1 when text is null, empty or anything else.
double zub_parse_sleep_scale(const char* text);

}  // namespace zub
