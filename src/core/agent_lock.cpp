/*
 * Defines the process-wide mutex and the per-thread flag that FinalReportScope raises and clears.
 */
#include "core/agent_lock.h"

pthread_mutex_t gAgentCtxMutex = PTHREAD_MUTEX_INITIALIZER;

__thread bool tZubMakingFinalReport = false;

FinalReportScope::FinalReportScope() {
    tZubMakingFinalReport = true;
}

FinalReportScope::~FinalReportScope() {
    tZubMakingFinalReport = false;
}
