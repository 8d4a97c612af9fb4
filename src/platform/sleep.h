// The library's sleeps.  On a host build each is multiplied by
// ZUB_FILE_AGENT_SLEEP_SCALE (read anew at each call, default 1), so that
// tests can turn the 1-second connect retry into milliseconds.
#pragma once

#include <cstdint>

namespace zub {

void zub_usleep(uint64_t usec);
// usec at the library's sleep scale: how long zub_usleep(usec) sleeps, for
// waits that end early on an event.
uint64_t zub_scaled_usec(uint64_t usec);
void zub_sleep(unsigned sec);

}  // namespace zub
