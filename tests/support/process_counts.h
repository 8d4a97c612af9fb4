// What this process holds, as /proc shows it: for tests that nothing is
// left behind.
#pragma once

#include <cstddef>

size_t open_fd_count();
size_t thread_count();
