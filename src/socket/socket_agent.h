// The socket variant's one agent: its context, the worker thread that runs
// the queued events one at a time, and the teardown.  The exported entry
// points are declared in zub_file_agent.h; this header adds what the socket
// client shares with the agent.
#pragma once

#include "zub_file_agent.h"

// Stores a code into the agent's result record as one whole 32-bit value:
// the worker and the receive thread both write it.
void store_result_code(AgentContext* ctx, FileAgent_ResultCode code);
FileAgent_ResultCode load_result_code(const AgentContext* ctx);
