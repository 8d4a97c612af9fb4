// What the library asks of its event queue beyond the exported operations.
#pragma once

#include <cstdint>

#include "zub_file_agent.h"

namespace zub {

// The number of events waiting in queue; 0 for a null queue.  Read without
// the queue's lock: posts and takes on other threads may change it at once,
// so a bound checked against it is a limit of about that many.
int32_t vemo_queueLength(EventQueue* queue);

// The event and data of the oldest message in queue, left queued; false
// when the queue is empty or null.  Only the queue's one taker may use the
// data: no other thread takes the message meanwhile.
bool vemo_queuePeek(EventQueue* queue, uint32_t* event, void** data);

}  // namespace zub
