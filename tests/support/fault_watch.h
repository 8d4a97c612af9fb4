// Makes inotify_add_watch fail, as it does once the per-user limit of
// watches is reached.  Only in tests linked with --wrap=inotify_add_watch.
#pragma once

// While set, every inotify_add_watch fails with ENOSPC.
void fail_inotify_watches(bool fail);
