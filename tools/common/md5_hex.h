// MD5 digests for the tools, from the system's crypto library: the reference
// app and zubfa must not compute a key's name with the library's own code,
// or a fault there would be mirrored on both sides of the contract.
#pragma once

#include <string>

namespace zub_tools {

// The 32 lowercase hex digits of MD5(text).
std::string md5_hex(const std::string& text);

}  // namespace zub_tools
