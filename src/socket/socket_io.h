// Byte transport on the connection to the app: whole sends without the
// broken-pipe signal, receives that survive interrupting signals, and the
// bounded copy of a text field out of a received record.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "zub_file_agent.h"

constexpr size_t kControlMsgSize = 532;
static_assert(sizeof(FileAgent_ControlMsg) == kControlMsgSize, "control message is 532 bytes");

// Bodies move through one buffer of this size, piece by piece.
constexpr size_t kPieceSize = 1024;

// Asked while a send waits for the peer to take bytes: true gives up.
struct SendStop {
    bool (*stop)(const AgentContext* ctx);
    const AgentContext* ctx;
};

// Sends all len bytes with MSG_NOSIGNAL, going on after a partial send or
// an interrupting signal.  While the peer takes nothing the send waits in
// rounds of kSendWaitMillis; it gives up (errno ECANCELED) as soon as it
// would wait while stop says so.  Returns len, or -1 with errno set on failure.
constexpr int kSendWaitMillis = 50;
ssize_t send_fully(int fd, const void* buf, size_t len, SendStop stop = {nullptr, nullptr});

// The code of a send_fully that failed with errno err: FA_NOT_AVAILABLE
// when it gave up because stop said so, FA_TRANSPORT_ERROR otherwise.
FileAgent_ResultCode send_failure_code(int err);

// One receive of at most len bytes (no flags), repeated only when a signal
// interrupted it.  Returns what recv returns.
ssize_t recv_some(int fd, void* buf, size_t len);

// A malloc'ed copy of a text field of a received record, read up to its
// first zero byte and never past its size bytes; null when out of memory.
char* copy_field_text(const char* field, size_t size);
