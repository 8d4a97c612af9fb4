// The waits of the socket I/O that the end of an agent cuts short, and what
// the I/O must know about that end: whether the client asked for it, and
// whether an upload of the agent was cut.  The state lives in SocketState
// (socket_state.h), outside the agent's public context record; it is per
// agent and is started anew when the agent connects.
#pragma once

#include <cstdint>

#include "zub_file_agent.h"

namespace zub::socket {

// Who marked an agent as ending: its client (EVENT_ABORT, EVENT_FINISH,
// vemofagent_finalize) or one of its own threads.
enum class EndAskedBy { Client, Agent };

// Marks ctx as ending through mark (which sets the agent's ending flag),
// with gAgentCtxMutex held: a client's end is recorded before the flag is
// set, both under the lock client_asked_end takes, so that a send that
// sees the end also sees who asked for it.  Then every sleep_unless_ending
// wakes at once.
void mark_ending_and_wake(const AgentContext* ctx, EndAskedBy by, void (*mark)());

// Starts ctx's end state when it begins to connect (worker thread): what an
// earlier agent at the same address left is forgotten, and an end its
// client asked for already is kept.
void begin_end_waits(const AgentContext* ctx);

// Sleeps usec at the library's sleep scale, or less once ctx is ending.
// Returns true when ctx is ending.
bool sleep_unless_ending(const AgentContext* ctx, uint64_t usec);

// True once ctx's client asked it to end.
bool client_asked_end(const AgentContext* ctx);

// The app's upload answer with its status, taken by the receive thread:
// sets state 302 and stores the answer's code, FA_UPLOAD_ERROR when an
// upload of ctx was cut.  Returns the code stored.
FileAgent_ResultCode take_upload_answer(AgentContext* ctx, int32_t status);

// Records that an upload of ctx stopped before its last byte, and stores
// FA_UPLOAD_ERROR when the app's answer came already: an upload that was
// cut never reports the app's acceptance.  Returns true when the answer
// had come.
bool note_upload_cut(AgentContext* ctx);

// Records that a message to the app on ctx's connection was cut after some
// of its bytes went out (a send given up or failed part way): the app would
// read what follows as the rest of that message, so nothing more may go out
// on the connection.
void note_stream_cut(const AgentContext* ctx);

// True once a message on ctx's connection was cut.
bool stream_cut(const AgentContext* ctx);

}  // namespace zub::socket
