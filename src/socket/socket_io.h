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

// Sends all len bytes with MSG_NOSIGNAL, going on after a partial send or
// an interrupting signal.  Returns len, or -1 with errno set on failure.
ssize_t send_fully(int fd, const void* buf, size_t len);

// One receive of at most len bytes (no flags), repeated only when a signal
// interrupted it.  Returns what recv returns.
ssize_t recv_some(int fd, void* buf, size_t len);

// A malloc'ed copy of a text field of a received record, read up to its
// first zero byte and never past its size bytes; null when out of memory.
char* copy_field_text(const char* field, size_t size);
