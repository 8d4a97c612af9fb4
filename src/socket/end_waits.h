// The waits of the socket I/O that the end of an agent cuts short.  Their
// state lives here, outside the agent's public context record.
#pragma once

#include <cstdint>

#include "zub_file_agent.h"

// Called each time ctx is marked as ending, with gAgentCtxMutex held:
// wakes every sleep_unless_ending at once.
void wake_ending_waits(const AgentContext* ctx);

// Sleeps usec at the library's sleep scale, or less once ctx is ending.
// Returns true when ctx is ending.
bool sleep_unless_ending(const AgentContext* ctx, uint64_t usec);
