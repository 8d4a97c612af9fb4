// Bodies that name themselves: a first line with the name they were made
// for, a seed and their length, then bytes drawn from that seed.  Whoever
// receives one can tell, without asking the sender, whether every byte
// arrived and whether it was meant for that name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zub_app {

// A body of at least len bytes (never shorter than its first line).
std::string make_marked_body(const std::string& name, uint64_t seed, size_t len);

// True when data holds exactly one marked body made for name; why says
// what differs otherwise.  An empty name accepts a body made for any name.
bool check_marked_body(const void* data, size_t len, const std::string& name, std::string* why);

}  // namespace zub_app
