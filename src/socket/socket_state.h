// Everything the socket variant keeps beyond its public records: one record
// for the life of the process, whatever agent is published.  The agent
// itself (AgentContext, its queue and its result record) is reached through
// gAgentContextPtr; what follows outlives each agent, or is per agent but
// kept outside AgentContext, whose layout is public.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "socket/download_clock.h"
#include "zub_file_agent.h"

namespace zub::socket {

struct SocketState {
    // The agent's lifetime (socket_agent.cpp).

    // 1 once the published agent has begun to end, 0 again when it is
    // unpublished.  Written under gAgentCtxMutex by whoever marks the end
    // (mark_ending_and_wake is the only writer of 1); read by the agent's
    // own threads without the lock, as one whole value.
    int32_t gAgentEnding = 0;

    // Agents unpublished whose release (the final report included) is not
    // done yet.  Guarded by gAgentCtxMutex; counted by the worker that
    // unpublishes its agent and by vemofagent_finalize for an agent
    // without a worker.  An initialisation waits while it is above 0.
    int32_t gReleasesUnderWay = 0;

    // Broadcast under gAgentCtxMutex whenever an agent's release is done;
    // waited on by initialisation.  Its clock is the monotonic one, so that
    // a time-out is not moved by a change of the wall clock: it is set up
    // once, on first use, through gAgentReleasedOnce.
    pthread_cond_t gAgentReleasedCond;
    pthread_once_t gAgentReleasedOnce = PTHREAD_ONCE_INIT;

    // The waits that an agent's end cuts short (end_waits.cpp).  One agent
    // lives at a time, so its end state is kept once, under gWaitMutex,
    // which is taken after gAgentCtxMutex, never before it.  Each pointer
    // names the agent it is about and is compared, never dereferenced; the
    // worker clears them when its agent begins to connect.

    std::mutex gWaitMutex;
    // Notified, under gWaitMutex, whenever an agent is marked as ending.
    std::condition_variable gEnded;
    // The agent whose client asked the end (EVENT_ABORT, EVENT_FINISH,
    // vemofagent_finalize).
    const AgentContext* gClientEnded = nullptr;
    // The agent one of whose uploads was cut: its upload answer is
    // reported as FA_UPLOAD_ERROR.  Written by the worker's upload sender.
    const AgentContext* gUploadCut = nullptr;
    // The agent whose connection carries a cut message: nothing more goes
    // out on it.  Written by the worker's senders.
    const AgentContext* gStreamCut = nullptr;

    // The connection (connection.cpp).

    // Serialises the start of the receive thread: the status checks may
    // run on client threads while the worker connects.  Held until the new
    // thread's handle is stored in recvThread, which the new thread waits
    // for before it acts.
    pthread_mutex_t gRecvStartMutex = PTHREAD_MUTEX_INITIALIZER;

    // Request copies (socket_request_copy.cpp).

    // The record of one released download copy, kept for the next copy.
    // Copies are made on the client's thread and released on the worker's,
    // so a record freed there never comes back from the allocator's cache
    // of the client's thread; the slot hands it over.  Any thread may put
    // or take at once; the worker empties it when its agent is released.
    std::atomic<FileAgent_DownloadParams*> gSpareRecord{nullptr};

    // Downloads into a directory (receiver.cpp).

    // Numbers the temporary files of this process's downloads; taken by
    // the receive thread, atomically.
    unsigned gTempDownloadSerial = 0;

    // Time stamps, only for the elapsed time in a log line: when the last
    // download request went out (the worker) and when the last result was
    // handed to the callback (the receive thread).  Each is one whole
    // value.
    MonotonicStamp gDownloadStartTime;
    MonotonicStamp gDownloadResultTime;
};

// The socket variant's one state record.  Beside it, per thread, only the
// mark of the agent whose final report a thread delivers (tReportedAgent,
// socket_agent.cpp).
extern SocketState gSocketState;

}  // namespace zub::socket
