/*
 * Defines the shared lock and the per-thread final-report mark, which each scope saves on entry
 * and restores on exit.
 */
#include "core/agent_lock.h"

namespace zub {

pthread_mutex_t gAgentCtxMutex = PTHREAD_MUTEX_INITIALIZER;

__thread FinalReportOf tZubFinalReportOf = FinalReportOf::Nothing;

FinalReportScope::FinalReportScope(FinalReportOf agent) : outer_(tZubFinalReportOf) {
    tZubFinalReportOf = agent;
}

FinalReportScope::~FinalReportScope() {
    tZubFinalReportOf = outer_;
}

}  // namespace zub
