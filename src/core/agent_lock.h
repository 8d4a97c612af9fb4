// The process-wide lock of both variants (not exported) and small helpers
// for the fields that threads share without it.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace zub {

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

// Which agent's final report a thread is delivering.
enum class FinalReportOf : uint8_t { Nothing, SocketAgent, DropboxAgent };

// The final report of an agent is delivered outside the library's locks:
// the agent is first unpublished under gAgentCtxMutex (no other thread
// reaches it from then on, and none of its own threads runs any more),
// then the one thread that owns its record calls the callback inside a
// FinalReportScope, with no lock of the library held.  A callback may
// therefore take locks of its own that other client threads hold around
// library calls, and may call any operation: it finds the agent already
// gone, and an initialisation from it creates a new agent.
//
// The scope only tells operations that the calling thread is delivering a
// final report, for the few rules that depend on it: the socket variant's
// initialisation does not wait there for the release of the agent being
// reported, and file_agent_get_event answers 0 at once; the dropbox entry
// points answer at once while the socket variant's final report runs.
extern __thread FinalReportOf tZubFinalReportOf;

// True while the calling thread delivers a final report of either variant.
inline bool on_final_report_thread() {
    return tZubFinalReportOf != FinalReportOf::Nothing;
}

// The agent whose final report the calling thread delivers, if any.
inline FinalReportOf final_report_on_thread() {
    return tZubFinalReportOf;
}

// Marks the calling thread as delivering agent's final report for a scope
// (see the rule above: gAgentCtxMutex is not held).  Scopes nest: a report
// delivered from within another's callback restores the outer one's mark.
class FinalReportScope {
public:
    explicit FinalReportScope(FinalReportOf agent);
    ~FinalReportScope();
    FinalReportScope(const FinalReportScope&) = delete;
    FinalReportScope& operator=(const FinalReportScope&) = delete;

private:
    FinalReportOf outer_;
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

}  // namespace zub
