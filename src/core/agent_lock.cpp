#include "core/agent_lock.h"

pthread_mutex_t gAgentCtxMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

thread_local bool tMakingFinalReport = false;

}  // namespace

bool on_final_report_thread() {
    return tMakingFinalReport;
}

FinalReportScope::FinalReportScope() {
    tMakingFinalReport = true;
}

FinalReportScope::~FinalReportScope() {
    tMakingFinalReport = false;
}
