// The socket variant's one agent: its context, the worker thread that runs
// the queued events one at a time, and the teardown.  The exported entry
// points are declared in zub_file_agent.h; this header adds what the socket
// client and the request operations share with the agent.
//
// An agent ends in two steps.  First it is marked as ending, under
// gAgentCtxMutex: the worker decides to end, a client posts EVENT_ABORT or
// EVENT_FINISH or calls vemofagent_finalize, or the receive thread posts
// its last event.  From then on no client reaches it (requests answer 1,
// the checks start nothing), its worker hands no more requests to the
// senders, and sends and connects in progress give up.  Then the worker
// joins the receive thread, unpublishes the agent under the lock
// (gAgentContextPtr is cleared) and, with the record its own and no lock
// held, makes the final report and releases the context (see
// FinalReportScope).  The callback may take the client's own locks and
// call any operation; it finds no agent.
//
// Initialisation while an agent is ending: it waits until that agent is
// released, its final report delivered, and then creates a new agent and
// answers 0.  The wait is bounded (5 seconds): when the ending agent is not
// released by then (its final callback is still running), it answers 1.
// On the ending agent's own receive thread it answers 1 at once, since the
// release waits for that thread.  From within the final callback it waits
// for nothing of the agent being reported and creates the new agent at
// once.  At no time are two agents published.
//
// A failed initialisation (8 or 12) leaves no context: nothing was
// published, and what it had allocated is released.
#pragma once

#include <cstdint>

#include "zub_file_agent.h"

namespace zub::socket {

// At most this many events wait in an agent's queue: a request posted past
// it answers FA_MEMORY_LACK.  The agent's own events (the connection's end,
// a completed upload) are never refused.
constexpr int32_t kMaxQueuedEvents = 1000;

// Stores a code into the agent's result record as one whole 32-bit value:
// the worker and the receive thread both write it.
void store_result_code(AgentContext* ctx, FileAgent_ResultCode code);
FileAgent_ResultCode load_result_code(const AgentContext* ctx);

// True once ctx has begun to end (or is not the published agent).
bool agent_is_ending(const AgentContext* ctx);

// The receive thread's last event (EVENT_ABORT or EVENT_RECV_COMPLETE):
// the agent is marked as ending, and the event goes to ctx's own queue,
// tried again until it is queued, since it is the worker's only news that
// the receive thread ends.
void post_agent_end(AgentContext* ctx, FileAgent_HandleEvent event);

enum class ConnectFirst { No, WhenUnconnected };

// Posts a client's request copy to the published agent in one step under
// gAgentCtxMutex, with EVENT_CONNECT ahead of it when asked and the agent
// has no connection.  FA_OK when queued; otherwise the copy is released and
// the answer is FA_NOT_AVAILABLE (no agent, or the post failed) or
// FA_MEMORY_LACK (kMaxQueuedEvents events wait already).
FileAgent_ResultCode post_request(FileAgent_HandleEvent event, void* copy, ConnectFirst connect);

// The agent whose final report the calling thread is delivering (unpublished,
// and that thread's until the callback returns), else null.  What a callback
// may read of the agent it hears the end of.
const AgentContext* agent_in_final_report();

}  // namespace zub::socket
