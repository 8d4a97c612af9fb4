// A failing wake-up, for executables linked with
// -Wl,--wrap=pthread_cond_broadcast (see tests/CMakeLists.txt), as the
// library's calls see it.
#pragma once

// The next count broadcasts fail with EINVAL and wake nobody.
void fail_cond_broadcasts(int count);
