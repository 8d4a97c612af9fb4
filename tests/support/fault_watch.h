// Makes inotify_add_watch fail, as it does once the per-user limit of
// watches is reached, or makes the watched directory go just before or
// after its watch is added.  Only in tests linked with
// --wrap=inotify_add_watch.
#pragma once

#include <functional>
#include <string>

// While set, every inotify_add_watch fails with ENOSPC.
void fail_inotify_watches(bool fail);

enum class DirRemoval { BeforeTheWatch, AfterTheWatch };

// The next inotify_add_watch of host_dir removes host_dir (with what it
// holds) at the moment given, once.
void remove_dir_when_watched(const std::string& host_dir, DirRemoval when);

// The next inotify_add_watch of host_dir runs action first, once, on the
// thread that adds the watch: what action does is not seen by the watch.
void run_when_watched(const std::string& host_dir, std::function<void()> action);
