// What the library asks of its event queue beyond the exported operations.
#pragma once

#include <cstdint>

#include "zub_file_agent.h"

// The number of events waiting in queue; 0 for a null queue.
int32_t vemo_queueLength(EventQueue* queue);
