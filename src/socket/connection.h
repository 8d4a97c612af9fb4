// The connection to the app's socket and the one receive thread per agent.
#pragma once

#include "zub_file_agent.h"

namespace zub::socket {

constexpr const char kZubSocketPath[] = "/dev/socket/zub_app/vemo_file_s";

// Starts client_recv_handler unless the agent already has a receive thread
// (recvThread is the guard).  Returns FA_OK or FA_CREATE_THREAD_ERROR.
FileAgent_ResultCode ensure_receive_thread(AgentContext* ctx);

// The first step of client_recv_handler: returns once the thread that
// started it has stored its handle in recvThread.  Until then the receive
// thread must not act: the agent could end, and be freed, before its
// starter writes the handle, and the worker would not know the thread it
// has to wait for.
void wait_until_receive_thread_published();

// Connects ctx to the app and starts its receive thread (client_connect_socket
// on a given context).  Gives up between two attempts once ctx is ending.
FileAgent_ResultCode connect_socket(AgentContext* ctx);

// After a connect failed with code on the worker: the result record takes
// the code, and the key name (as the app's answers carry it) and the
// transaction id of the request queued behind the connect (a start or a
// cancellation posts the two together), so that the report names the
// request that never reached the app.  The key and id stay as they are
// when no such request waits.
void report_failed_connect(AgentContext* ctx, FileAgent_ResultCode code);

}  // namespace zub::socket
