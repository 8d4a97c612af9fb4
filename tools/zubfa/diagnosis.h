// What zubfa can tell of a failure from the emulated device itself, where
// the library's own line does not name the cause: the build's bounds of a
// refused field, the support property, the app's socket.  zubfa reads the
// device's files itself; it shares no code with the library.
#pragma once

#include <string>

namespace zubfa {

// "ro.build.type" as the host emulation reads it (<root>/system/build.prop,
// then <root>/vendor/build.prop, a later line winning); "" when unset.
std::string device_build_type();

// The rule of the field that a refusal line of the library names, with the
// bounds of this build ("jobMaxWaitTime must be 0, or 300 to 31536000 on this
// userdebug build"); "" when the line names no field zubfa knows.
std::string field_rule(const std::string& refusal, bool periodic);

// Why a socket request got no connection: the socket's path, whether anything
// is there, and whether the time-out ended zubfa before the library's 100
// connect attempts did.  timeout in seconds.
std::string connect_diagnosis(double timeout);

// True when the support property is set to a false value or not set.
bool support_property_off();

}  // namespace zubfa
