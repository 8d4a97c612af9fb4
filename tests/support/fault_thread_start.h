// A slow or failing thread start, for executables linked with
// -Wl,--wrap=pthread_create (see tests/CMakeLists.txt), as the library's
// calls see it.  While a delay is set, pthread_create returns to its caller
// only a while after the new thread was started, so that the new thread
// runs first: it shows races between a thread's starter and the thread it
// started.
#pragma once

#include <chrono>

void delay_thread_starters(std::chrono::milliseconds delay);

// The next count thread starts fail with EAGAIN, as at the process's limit.
void fail_thread_starts(int count);

// While held, a thread started meanwhile waits before it runs its start
// routine, until the hold is let go: what its starter and others do before
// the thread begins is then done for sure.
void hold_started_threads(bool hold);
