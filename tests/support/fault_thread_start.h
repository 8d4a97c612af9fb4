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

// The next count threads started wait, before they run their start
// routine, until release_held_threads: a thread that begins late, so that
// its starter and others act before it.
void hold_thread_starts(int count);
// Threads held now, waiting to begin.
int held_thread_count();
// Lets every held thread begin; later starts are not held.
void release_held_threads();
