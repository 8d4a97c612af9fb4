// A slow thread start, for executables linked with -Wl,--wrap=pthread_create
// (see tests/CMakeLists.txt): while set, pthread_create returns to its
// caller only a while after the new thread was started, so that the new
// thread runs first.  It shows races between a thread's starter and the
// thread it started.
#pragma once

#include <chrono>

void delay_thread_starters(std::chrono::milliseconds delay);

// While set, pthread_create fails with EAGAIN, as it does at the limit of
// threads.
void fail_thread_starts(bool fail);
