// Byte transport on the connection to the app: whole sends without the
// broken-pipe signal, receives that survive interrupting signals, and the
// bounded copy of a text field out of a received record.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "zub_file_agent.h"

namespace zub::socket {

constexpr size_t kControlMsgSize = 532;
static_assert(sizeof(FileAgent_ControlMsg) == kControlMsgSize, "control message is 532 bytes");

// Bodies move through one buffer of this size, piece by piece.
constexpr size_t kPieceSize = 1024;

// What a send does while the peer takes nothing.
enum class SendWait {
    Wait,      // waits for the peer
    GiveUp,    // gives up: errno ECANCELED
    TimedOut,  // gives up: errno ETIMEDOUT
};

// Asked while a send waits for the peer to take bytes, with the time in
// microseconds since the send last moved a byte (or began).
struct SendStop {
    SendWait (*check)(const AgentContext* ctx, uint64_t stalled_usec);
    const AgentContext* ctx;
};

// Sends all len bytes with MSG_NOSIGNAL, going on after a partial send or
// an interrupting signal.  While the peer takes nothing the send waits in
// rounds of kSendWaitMillis, asking stop before each round; it gives up as
// soon as stop says so.  Returns len, or -1 with errno set on failure.
constexpr int kSendWaitMillis = 50;
ssize_t send_fully(int fd, const void* buf, size_t len, SendStop stop = {nullptr, nullptr});

// As send_fully, for up to kMaxSendParts buffers sent one after the other
// in as few calls as the socket takes them (a record and its payload reach
// the app together).  Returns how many bytes went out: less than all of
// them only on a failure, with errno set.
constexpr int kMaxSendParts = 2;
size_t send_parts_fully(int fd, const struct iovec* parts, int count, SendStop stop);

// The code of a send_fully that failed with errno err: FA_NOT_AVAILABLE
// when it gave up because stop said so, FA_TRANSPORT_ERROR otherwise.
FileAgent_ResultCode send_failure_code(int err);

// One receive of at most len bytes (no flags), repeated only when a signal
// interrupted it.  Returns what recv returns.
ssize_t recv_some(int fd, void* buf, size_t len);

// A malloc'ed copy of a text field of a received record, read up to its
// first zero byte and never past its size bytes; null when out of memory.
char* copy_field_text(const char* field, size_t size);

}  // namespace zub::socket
