// The process-wide lock of both variants (not exported) and small helpers
// for the fields that threads share without it.
#pragma once

#include <pthread.h>

#include <cstdint>

// Guards gAgentContextPtr, gHalAgentCtxPtr and the request and result
// records of both variants.  Taken before an EventQueue's own lock.
extern pthread_mutex_t gAgentCtxMutex;

// Holds gAgentCtxMutex for a scope.
class AgentCtxLock {
public:
    AgentCtxLock() { pthread_mutex_lock(&gAgentCtxMutex); }
    ~AgentCtxLock() { pthread_mutex_unlock(&gAgentCtxMutex); }
    AgentCtxLock(const AgentCtxLock&) = delete;
    AgentCtxLock& operator=(const AgentCtxLock&) = delete;
};

// The socket variant makes its final report with gAgentCtxMutex held, and
// a client cannot always tell that report from an ordinary one.  Every
// public operation of either variant asks this first: on the reporting
// thread it answers at once (FA_NOT_AVAILABLE, or nothing) and changes
// nothing, instead of waiting for the lock that thread already holds.
extern __thread bool tZubMakingFinalReport;
inline bool on_final_report_thread() {
    return tZubMakingFinalReport;
}

// Marks the calling thread as the one making the final report for a
// scope; gAgentCtxMutex is held throughout.
class FinalReportScope {
public:
    FinalReportScope();
    ~FinalReportScope();
    FinalReportScope(const FinalReportScope&) = delete;
    FinalReportScope& operator=(const FinalReportScope&) = delete;
};

// Holds any pthread mutex for a scope.
class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~MutexLock() { pthread_mutex_unlock(mutex_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    pthread_mutex_t* mutex_;
};

// Whole, untorn reads and writes of fields that the public records declare
// as plain integers but that several threads touch without a lock.
template <typename T>
inline T atomic_load_field(const T* field) {
    return __atomic_load_n(field, __ATOMIC_SEQ_CST);
}

template <typename T>
inline void atomic_store_field(T* field, T value) {
    __atomic_store_n(field, value, __ATOMIC_SEQ_CST);
}
