// Idle wake-ups: the context switches, over a window of seconds, of the
// threads a subject started, while it waits with a request pending.  A
// subject that never wakes while nothing happens counts 0.  The counts come
// from /proc/self/task/<tid>/status (voluntary and involuntary switches), so
// a reading never wakes the threads it reads.
#pragma once

#include <functional>
#include <memory>

namespace bench {

// Sets a subject up until it waits with its request pending, in this
// process; what it returns keeps the subject alive (null: it failed).
using IdleSubject = std::function<std::shared_ptr<void>()>;

struct IdleCount {
    double switches;  // NaN when the subject failed or started no thread
    double threads;   // the subject's threads at the start of the window
};

// Context switches of the threads that subject started, in a window of
// seconds after it settled.  Runs in this process.
IdleCount idle_switches(const IdleSubject& subject, int seconds);

// The baselines: a thread blocked in recv on a socket whose peer never
// writes, and the dropbox baseline's watcher blocked in read on its inotify
// descriptor.
std::shared_ptr<void> minimal_socket_idle();
std::shared_ptr<void> minimal_dropbox_idle();

}  // namespace bench
