#include "core/agent_lock.h"

pthread_mutex_t gAgentCtxMutex = PTHREAD_MUTEX_INITIALIZER;
