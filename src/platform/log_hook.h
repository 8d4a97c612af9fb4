// The log's in-process sink, for tests and tools that watch the library's
// lines; the library's own code never sets one.
#pragma once

namespace zub {

// Receives every line, with one trailing line feed of the message already
// dropped.  Lines reach the hook one at a time, and once zub_log_set_hook
// returns the hook it replaced is neither running nor called again; a hook
// must not log.  On a device the lines go to the Android log only and a
// hook is never called.
using ZubLogHook = void (*)(int prio, const char* tag, const char* msg, void* ctx);

// Sets the hook (null removes it).
void zub_log_set_hook(ZubLogHook hook, void* ctx);

}  // namespace zub
