// Socket agent lifecycle: initialisation, the worker thread and its events,
// the teardown that makes the last report.
#define LOG_TAG "zub_file_agent"

#include "socket/socket_agent.h"

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/agent_lock.h"
#include "core/request_record.h"
#include "platform/log.h"
#include "platform/sleep.h"
#include "socket/connection.h"
#include "socket/end_waits.h"
#include "socket/senders.h"
#include "socket/socket_request_copy.h"
#include "socket/socket_state.h"
#include "util/event_queue.h"

// The published socket agent, or null; exported for binary compatibility.
// Written only under gAgentCtxMutex, and stored atomically so that the
// checks that read it without the lock see a whole pointer.
AgentContext* gAgentContextPtr = nullptr;

namespace zub::socket {

namespace {

// The agent whose final report this thread delivers (the rest of the
// variant's state is in gSocketState).
__thread const AgentContext* tReportedAgent = nullptr;

// How long an initialisation waits for an ending agent to be released.
constexpr int64_t kEndingWaitMillis = 5000;

constexpr const char kWorkerName[] = "file_agent_thread_handler";
constexpr const char kPostName[] = "file_agent_post_event";
constexpr int kBusyWaitRounds = 100;
constexpr uint64_t kBusyWaitMicros = 10000;
constexpr uint64_t kPostRetryMicros = 10000;

// What the worker does after an event.
enum class WorkerNext { NextEvent, EndSilently, EndWithReport };

// How the worker left its loop: whether to report, and the code to report.
struct WorkerEnd {
    int32_t report;
    FileAgent_ResultCode code;
};

bool is_busy_state(int32_t state) {
    return state == STATE_IMMEDIATE_SENT || state == STATE_PERIODIC_SENT ||
           state == STATE_UPLOAD_SENDING || state == STATE_CANCEL_SENT;
}

bool is_request_event(FileAgent_HandleEvent event) {
    return event >= EVENT_CONNECT && event <= EVENT_UPLOAD;
}

void set_ending_flag() {
    atomic_store_field(&gSocketState.gAgentEnding, 1);
}

// Marks the published agent as ending, and wakes the socket waits that
// its end cuts short; gAgentCtxMutex held.  The client's operations call it
// directly, the agent's own threads through mark_ending.
void mark_ending_locked(EndAskedBy by = EndAskedBy::Client) {
    if (gAgentContextPtr == nullptr) return;
    mark_ending_and_wake(gAgentContextPtr, by, set_ending_flag);
}

void mark_ending() {
    AgentCtxLock lock;
    mark_ending_locked(EndAskedBy::Agent);
}

// The published agent when it is live, else null; gAgentCtxMutex held.
AgentContext* live_agent_locked() {
    return atomic_load_field(&gSocketState.gAgentEnding) == 0 ? gAgentContextPtr : nullptr;
}

// Holds the next request back for about one second at most while the
// previous one has no answer yet; an agent that is ending holds nothing.
void wait_while_busy(AgentContext* ctx) {
    for (int round = 0; round < kBusyWaitRounds && !agent_is_ending(ctx); round++) {
        if (!is_busy_state(atomic_load_field(&ctx->state))) return;
        zub_usleep(kBusyWaitMicros);
    }
}

void release_queue(AgentContext* ctx) {
    vemo_queueDestroy(ctx->queue, release_param);
    ctx->queue = nullptr;
}

void release_result(AgentContext* ctx) {
    free_result_record(ctx->resultPtr);
    ctx->resultPtr = nullptr;
}

// gAgentReleasedCond, set up on its monotonic clock at the first use.
pthread_cond_t* agent_released_cond() {
    pthread_once(&gSocketState.gAgentReleasedOnce, [] {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&gSocketState.gAgentReleasedCond, &attr);
        pthread_condattr_destroy(&attr);
    });
    return &gSocketState.gAgentReleasedCond;
}

// Takes ctx away from every other thread: from here on it belongs to the
// caller, who releases it with release_unpublished_agent; gAgentCtxMutex
// held.
void unpublish_agent_locked(AgentContext* ctx) {
    if (gAgentContextPtr == ctx) {
        atomic_store_field(&gAgentContextPtr, static_cast<AgentContext*>(nullptr));
        atomic_store_field(&gSocketState.gAgentEnding, 0);
    }
    gSocketState.gReleasesUnderWay++;
}

// Releases an unpublished agent that no thread of its own uses any more,
// making the final report when asked.  Runs without gAgentCtxMutex (see
// FinalReportScope): the callback may take its client's locks and call any
// operation.  Waiting initialisations go on once this is done.
void release_unpublished_agent(AgentContext* ctx, int32_t report) {
    int fd = atomic_load_field(&ctx->sockFd);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    release_queue(ctx);
    free_spare_copy_record();
    if (report != 0 && ctx->resultPtr != nullptr && ctx->callback != nullptr) {
        FinalReportScope reporting(FinalReportOf::SocketAgent);
        const AgentContext* outer = tReportedAgent;
        tReportedAgent = ctx;
        ctx->callback(ctx->resultPtr);
        tReportedAgent = outer;
    }
    release_result(ctx);
    free(ctx);
    AgentCtxLock lock;
    gSocketState.gReleasesUnderWay--;
    pthread_cond_broadcast(agent_released_cond());
}

struct SenderStep {
    int32_t state;
    FileAgent_ResultCode (*send)(AgentContext*);
    const char* name;
};

// The sender of a request event and the busy state set before it runs.
SenderStep sender_step_for(FileAgent_HandleEvent event) {
    switch (event) {
        case EVENT_PERIODIC_DOWNLOAD:
            return {STATE_PERIODIC_SENT, send_download_request, "client_send_download_request"};
        case EVENT_IMMEDIATE_DOWNLOAD:
            return {STATE_IMMEDIATE_SENT, send_download_request, "client_send_download_request"};
        case EVENT_CANCEL_DOWNLOAD:
            return {STATE_CANCEL_SENT, send_download_cancellation,
                    "client_send_download_cancellation"};
        case EVENT_UPLOAD:
            return {STATE_UPLOAD_SENDING, send_upload_request, "client_send_upload_request"};
        default:
            return {STATE_IDLE, nullptr, ""};
    }
}

// Hands a request copy to its sender; the sender releases it.
FileAgent_ResultCode run_sender(AgentContext* ctx, FileAgent_HandleEvent event, void* copy) {
    SenderStep step = sender_step_for(event);
    // After a cut message the app would take the next one for its rest.
    if (stream_cut(ctx)) {
        ZLOGD("%s(): %s not sent: the connection carries a cut message", kWorkerName, step.name);
        release_param(event, copy);
        return FA_NOT_AVAILABLE;
    }
    wait_while_busy(ctx);
    atomic_store_field(&ctx->state, step.state);
    ctx->requestPtr = copy;
    FileAgent_ResultCode code = step.send(ctx);
    if (event == EVENT_UPLOAD) {
        // The app may have answered before the sender returned: its 302
        // stays.
        int32_t sending = STATE_UPLOAD_SENDING;
        __atomic_compare_exchange_n(&ctx->state, &sending, static_cast<int32_t>(STATE_UPLOAD_SENT),
                                    false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    if (code != FA_OK)
        ZLOGD("%s(): %s returns %d(%s)", kWorkerName, step.name, code, strResultCode(code));
    return code;
}

FileAgent_ResultCode run_connect(AgentContext* ctx) {
    if (!hasVEMO()) {
        ZLOGI("%s ZUB is missing, so skip connect", kWorkerName);
        return FA_OK;
    }
    FileAgent_ResultCode code = connect_socket(ctx);
    if (code != FA_OK) {
        ZLOGD("%s(): client_connect_socket returns %d(%s)", kWorkerName, code, strResultCode(code));
        // A connect given up because the agent ends leaves the report to
        // that end, as any step that gives up does.
        if (!agent_is_ending(ctx)) report_failed_connect(ctx, code);
    }
    return code;
}

// Takes the next event of the agent's own queue, blocking until one comes.
FileAgent_HandleEvent take_event(AgentContext* ctx, void** data) {
    uint32_t event = 0;
    *data = nullptr;
    vemo_getMessage(ctx->queue, &event, data);
    ZLOGV("%s(%d)\n", "file_agent_get_event", event);
    return event;
}

class Worker {
public:
    Worker(AgentContext* ctx, bool supported) : ctx_(ctx), supported_(supported) {}

    // Takes events until one ends the agent, which is marked as ending when
    // this returns.
    WorkerEnd run() {
        for (;;) {
            void* data = nullptr;
            FileAgent_HandleEvent event = take_event(ctx_, &data);
            WorkerNext next = handle(event, data);
            if (next == WorkerNext::NextEvent) continue;
            mark_ending();
            return {next == WorkerNext::EndWithReport ? 1 : 0,
                    failed_ ? failureCode_ : load_result_code(ctx_)};
        }
    }

private:
    WorkerNext handle(FileAgent_HandleEvent event, void* data) {
        if (skipped_while_ending(event)) {
            release_param(event, data);
            return WorkerNext::NextEvent;
        }
        // Without the vendor support nothing connects: the request behind
        // the connect reports 19 whether an app listens or not.
        if (!supported_) {
            release_param(event, data);
            return event == EVENT_CONNECT ? WorkerNext::NextEvent : fail(FA_ZUB_APP_NOT_EXIST);
        }
        if (event != EVENT_CONNECT && !hasVEMO()) {
            ZLOGI("%s ZUB is missing, so reply DISABLED", kWorkerName);
            release_param(event, data);
            return fail(FA_ZUB_APP_NOT_EXIST);
        }
        switch (event) {
            case EVENT_CONNECT:
                return after_step(run_connect(ctx_));
            case EVENT_PERIODIC_DOWNLOAD:
            case EVENT_IMMEDIATE_DOWNLOAD:
            case EVENT_CANCEL_DOWNLOAD:
            case EVENT_UPLOAD:
                return after_step(run_sender(ctx_, event, data));
            case EVENT_RECV_COMPLETE:
                // The receive thread stored the result and ended: the worker
                // reports it.
                check_active_status(ctx_);
                return WorkerNext::EndWithReport;
            case EVENT_ABORT:
                return WorkerNext::EndWithReport;
            case EVENT_FINISH:
                return WorkerNext::EndSilently;
            default:
                ZLOGD("%s(): bad event %d", kWorkerName, event);
                return WorkerNext::NextEvent;
        }
    }

    // While the agent is ending its event is queued behind: a request that
    // could go out on the connection still does (a send that would wait for
    // the app gives up at once), but nothing connects any more.
    bool skipped_while_ending(FileAgent_HandleEvent event) const {
        if (!is_request_event(event) || !agent_is_ending(ctx_)) return false;
        return event == EVENT_CONNECT || atomic_load_field(&ctx_->sockFd) < 0;
    }

    // A failed step ends the agent at once with the step's code: what is
    // still queued is released unsent.  A step that only gave up (1) because
    // the agent is ending leaves the end to the event queued for it.
    WorkerNext after_step(FileAgent_ResultCode code) {
        if (code == FA_OK) return WorkerNext::NextEvent;
        if (code == FA_NOT_AVAILABLE && agent_is_ending(ctx_)) return WorkerNext::NextEvent;
        return fail(code);
    }

    // The code waits for the final report: until the receive thread is
    // joined, the result record may be in a callback's hands.
    WorkerNext fail(FileAgent_ResultCode code) {
        failed_ = true;
        failureCode_ = code;
        return WorkerNext::EndWithReport;
    }

    AgentContext* ctx_;
    bool supported_;
    bool failed_ = false;
    FileAgent_ResultCode failureCode_ = FA_OK;
};

// Brings a receive thread that still reads an open connection to its end
// and waits for it.  The agent is marked as ending, so no client check can
// start another one meanwhile.
void finish_receive_thread(AgentContext* ctx) {
    pthread_t recv = atomic_load_field(&ctx->recvThread);
    if (recv == 0) return;
    int fd = atomic_load_field(&ctx->sockFd);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    int err = pthread_join(recv, nullptr);
    if (err != 0) ZLOGV("%s() monitor thread return error %d", kWorkerName, err);
    atomic_store_field(&ctx->recvThread, static_cast<pthread_t>(0));
}

// Starts the worker on ctx; gAgentCtxMutex held.
FileAgent_ResultCode start_worker(AgentContext* ctx) {
    pthread_t worker;
    int err = pthread_create(&worker, nullptr, file_agent_thread_handler, ctx);
    if (err != 0) {
        ZLOGD("Initialize ZUB file agent failed: create thread err:%s\n", strerror(err));
        return FA_CREATE_THREAD_ERROR;
    }
    // Nobody joins the worker: it releases its own resources when it ends.
    pthread_detach(worker);
    ctx->workerThread = worker;
    ZLOGI("Initialize ZUB file agent success. thread id: %ld\n", static_cast<long>(worker));
    return FA_OK;
}

// A new context with its result record and queue, not yet published; null
// when out of memory, with nothing left allocated.
AgentContext* new_context(const FileAgent_InitParams* params) {
    auto* ctx = static_cast<AgentContext*>(calloc(1, sizeof(AgentContext)));
    if (ctx == nullptr) return nullptr;
    ctx->resultPtr = static_cast<FileAgent_Result*>(calloc(1, sizeof(FileAgent_Result)));
    if (ctx->resultPtr != nullptr) ctx->queue = vemo_queueInit();
    if (ctx->queue == nullptr) {
        release_result(ctx);
        free(ctx);
        return nullptr;
    }
    ctx->downloadDir = params->downloadDir;
    ctx->callback = params->callback;
    ctx->state = STATE_IDLE;
    ctx->sockFd = -1;
    return ctx;
}

// Frees a context that no other thread has seen and that has no thread.
void discard_context(AgentContext* ctx) {
    release_queue(ctx);
    release_result(ctx);
    free(ctx);
}

// True when the calling thread is one of ctx's own (its worker or its
// receive thread), which an ending agent's release waits for.
bool on_agent_thread(const AgentContext* ctx) {
    pthread_t self = pthread_self();
    pthread_t recv = atomic_load_field(&ctx->recvThread);
    return (ctx->workerThread != 0 && pthread_equal(self, ctx->workerThread)) ||
           (recv != 0 && pthread_equal(self, recv));
}

// Whether an ending agent still has to be released before an
// initialisation goes on; gAgentCtxMutex held.  The release of the agent
// whose final report the calling thread delivers is not waited for.
bool ending_agent_in_the_way_locked() {
    int32_t others = gSocketState.gReleasesUnderWay;
    if (final_report_on_thread() == FinalReportOf::SocketAgent) others--;
    return others > 0 ||
           (gAgentContextPtr != nullptr && atomic_load_field(&gSocketState.gAgentEnding) != 0);
}

enum class EndingWait { Clear, StillEnding };

// Waits, for kEndingWaitMillis at most, until no ending agent is in the
// way; gAgentCtxMutex held (and released while waiting).  On one of the
// ending agent's own threads it answers at once: the release waits for
// that thread.
EndingWait wait_for_ending_agent_locked() {
    if (!ending_agent_in_the_way_locked()) return EndingWait::Clear;
    if (gAgentContextPtr != nullptr && on_agent_thread(gAgentContextPtr))
        return EndingWait::StillEnding;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kEndingWaitMillis / 1000;
    deadline.tv_nsec += (kEndingWaitMillis % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    while (ending_agent_in_the_way_locked()) {
        int err = pthread_cond_timedwait(agent_released_cond(), &gAgentCtxMutex, &deadline);
        // Past the deadline (or a wait that cannot be made) it gives up.
        if (err != 0 && ending_agent_in_the_way_locked()) return EndingWait::StillEnding;
    }
    return EndingWait::Clear;
}

int32_t post_locked(AgentContext* ctx, FileAgent_HandleEvent event, void* data) {
    ZLOGV("%s(%d)\n", kPostName, event);
    return vemo_postMessage(ctx->queue, event, data);
}

}  // namespace

void store_result_code(AgentContext* ctx, FileAgent_ResultCode code) {
    if (ctx->resultPtr != nullptr) atomic_store_field(&ctx->resultPtr->resultCode, code);
}

FileAgent_ResultCode load_result_code(const AgentContext* ctx) {
    if (ctx->resultPtr == nullptr) return FA_OK;
    return atomic_load_field(&ctx->resultPtr->resultCode);
}

const AgentContext* agent_in_final_report() {
    return tReportedAgent;
}

bool agent_is_ending(const AgentContext* ctx) {
    return atomic_load_field(&gSocketState.gAgentEnding) != 0 ||
           atomic_load_field(&gAgentContextPtr) != ctx;
}

void post_agent_end(AgentContext* ctx, FileAgent_HandleEvent event) {
    mark_ending();
    // The queue lives until the worker has joined this thread.
    ZLOGV("%s(%d)\n", kPostName, event);
    while (vemo_postMessage(ctx->queue, event, nullptr) != 0) zub_usleep(kPostRetryMicros);
}

FileAgent_ResultCode post_request(FileAgent_HandleEvent event, void* copy, ConnectFirst connect) {
    AgentCtxLock lock;
    AgentContext* ctx = live_agent_locked();
    FileAgent_ResultCode code = FA_OK;
    if (ctx == nullptr) {
        code = FA_NOT_AVAILABLE;
    } else if (vemo_queueLength(ctx->queue) >= kMaxQueuedEvents) {
        ZLOGD("%s(): %d events wait already\n", kPostName, kMaxQueuedEvents);
        code = FA_MEMORY_LACK;
    } else {
        // A connect request that cannot be queued is not reported: the
        // request after it then fails in its sender.
        if (connect == ConnectFirst::WhenUnconnected && atomic_load_field(&ctx->sockFd) < 0)
            post_locked(ctx, EVENT_CONNECT, nullptr);
        if (post_locked(ctx, event, copy) != 0) code = FA_NOT_AVAILABLE;
    }
    if (code != FA_OK) release_param(event, copy);
    return code;
}

}  // namespace zub::socket

// The exported entry points run on the internals above.
using namespace zub;
using namespace zub::socket;

extern "C" {

// Creates the socket agent: its context, result record, queue and worker
// thread, published together under gAgentCtxMutex.  Nothing connects yet:
// the first start or cancel does.
//
// Answers FA_OK with an agent ready, also when one is live already (the
// first record's downloadDir and callback stay); FA_BAD_REQUEST for a null
// params or callback; FA_ZUB_APP_NOT_EXIST when the app is missing;
// FA_MEMORY_LACK or FA_CREATE_THREAD_ERROR, with nothing left behind, when
// memory or the worker cannot be had; FA_NOT_AVAILABLE when an ending agent
// is not released within 5 seconds, and at once on one of that agent's own
// threads.
//
// Any thread, a final callback's included (it creates the next agent at
// once).  Keeps the pointers params->downloadDir and params->callback, not
// copies: the client keeps the directory valid while the agent lives.
FileAgent_ResultCode zubfagent_initialize_sys_impl(const FileAgent_InitParams* params) {
    if (params == nullptr || params->callback == nullptr) return FA_BAD_REQUEST;
    ZLOGV("API %s() called", __func__);
    if (!hasVEMO()) {
        ZLOGI("zubfagent_initialize ZUB is missing, so reply DISABLED");
        return FA_ZUB_APP_NOT_EXIST;
    }
    AgentCtxLock lock;
    // An agent that has begun to end serves nothing more: the new one is
    // created once it is released, its final report delivered.
    if (wait_for_ending_agent_locked() == EndingWait::StillEnding) {
        ZLOGD("ZUB file agent still ending\n");
        return FA_NOT_AVAILABLE;
    }
    if (gAgentContextPtr != nullptr) {
        ZLOGD("ZUB file agent already initialized\n");
        return FA_OK;
    }
    // A failed initialisation leaves nothing behind: the context is
    // published only with its worker running, and both happen before the
    // lock is released.
    AgentContext* ctx = new_context(params);
    if (ctx == nullptr) return FA_MEMORY_LACK;
    atomic_store_field(&gAgentContextPtr, ctx);
    FileAgent_ResultCode code = start_worker(ctx);
    if (code != FA_OK) {
        atomic_store_field(&gAgentContextPtr, static_cast<AgentContext*>(nullptr));
        discard_context(ctx);
    }
    return code;
}

// The worker of the agent arg (null: the published one).  Takes the
// agent's events one at a time and runs each step (connect, send) until an
// event ends the agent; then brings the receive thread to its end, joins
// it, unpublishes the agent and releases it, making the final report when
// the end asks for one (with no library lock held).  Answers null, at once
// when there is no agent.
//
// Runs on the detached thread that initialisation starts for it; a client
// never calls it.  Owns the context from the moment it unpublishes it.
void* file_agent_thread_handler(void* arg) {
    bool supported = isRunWithVndEhcFwk();
    auto* ctx = static_cast<AgentContext*>(arg);
    if (ctx == nullptr) {
        ctx = GetAgentContext();
        if (ctx == nullptr) {
            ZLOGD("%s not initialized", kWorkerName);
            ctx = GetAgentContext();
        }
        // Without a context there is no queue to wait on and nothing to end.
        if (ctx == nullptr) return nullptr;
    }
    WorkerEnd end = Worker(ctx, supported).run();
    finish_receive_thread(ctx);
    // The report carries the code the agent ended with, not what the
    // receive thread stored for the connection shut down under it.
    store_result_code(ctx, end.code);
    {
        AgentCtxLock lock;
        unpublish_agent_locked(ctx);
    }
    release_unpublished_agent(ctx, end.report);
    ZLOGV("%s() complete", kWorkerName);
    return nullptr;
}

// Ends the published agent.  An agent with a worker is asked to end, with
// a final report when report is non-zero (EVENT_ABORT) or without one
// (EVENT_FINISH), and its worker releases it; a context published without
// a worker is unpublished and released here, the report made when asked.
// Does nothing without an agent or when the agent is ending already.
//
// Any thread; a client ends its agent through file_agent_post_event
// instead.
void vemofagent_finalize(int32_t report) {
    AgentContext* unworked = nullptr;
    {
        AgentCtxLock lock;
        AgentContext* ctx = gAgentContextPtr;
        if (ctx == nullptr) return;
        if (ctx->workerThread != 0) {
            if (atomic_load_field(&gSocketState.gAgentEnding) != 0) return;
            // The worker owns the context: it is asked to end, and releases
            // it.
            if (post_locked(ctx, report != 0 ? EVENT_ABORT : EVENT_FINISH, nullptr) == 0)
                mark_ending_locked();
            return;
        }
        // A context published without a worker (initialisation publishes
        // none; a caller may have): nothing else uses it once unpublished.
        unpublish_agent_locked(ctx);
        unworked = ctx;
    }
    release_unpublished_agent(unworked, report);
}

// Posts event with data to the published agent's queue, also while the
// agent is ending (what is posted then is handled or released with it).
// Answers 0 when queued; 1 without an agent or when the queue refuses the
// event, and data stays the caller's then.  EVENT_ABORT and EVENT_FINISH,
// once queued, mark the agent as ending: requests answer 1 from then on,
// and sends and connects in progress give up.
//
// Any thread.  A queued data pointer belongs to the agent, which hands it
// to its sender or to release_param.
int32_t file_agent_post_event(FileAgent_HandleEvent event, void* data) {
    // An ending agent still takes events: its queue lives until it is
    // released, and what is posted there is handled or released.
    AgentCtxLock lock;
    AgentContext* ctx = gAgentContextPtr;
    if (ctx == nullptr) {
        ZLOGV("%s(%d)\n", __func__, event);
        return 1;
    }
    int32_t posted = post_locked(ctx, event, data);
    // An end asked for is an end from here on: sends and connects in
    // progress give up, and nothing more is accepted.
    if (posted == 0 && (event == EVENT_ABORT || event == EVENT_FINISH)) mark_ending_locked();
    return posted;
}

// Takes the next event of the published agent's queue, blocking until one
// comes, and stores its data in *data (data may be null).  Answers the
// event; 0, with *data null, without an agent, and at once on a thread
// that delivers a final report.
//
// Meant for the agent's worker: a caller on another thread competes with
// the worker for the events, and the data taken is the caller's.
FileAgent_HandleEvent file_agent_get_event(void** data) {
    // The thread that delivers a final report is no agent's worker: it
    // takes no other agent's events.
    if (on_final_report_thread()) {
        if (data != nullptr) *data = nullptr;
        return 0;
    }
    EventQueue* queue = nullptr;
    {
        AgentCtxLock lock;
        if (gAgentContextPtr != nullptr) queue = gAgentContextPtr->queue;
    }
    uint32_t event = 0;
    vemo_getMessage(queue, &event, data);
    ZLOGV("%s(%d)\n", __func__, event);
    return event;
}

// Frees the request copy that travels with event: a download or
// cancellation copy with its strings, an upload copy with its filePath
// (never the client's upload buffer).  Null data and the data of any other
// event are ignored.
//
// Any thread; takes ownership of data.
void release_param(FileAgent_HandleEvent event, void* data) {
    if (data == nullptr) return;
    switch (event) {
        case EVENT_PERIODIC_DOWNLOAD:
        case EVENT_IMMEDIATE_DOWNLOAD:
        case EVENT_CANCEL_DOWNLOAD:
            free_download_copy(static_cast<FileAgent_DownloadParams*>(data));
            break;
        case EVENT_UPLOAD:
            free_upload_copy(static_cast<FileAgent_UploadParams*>(data));
            break;
        default:
            break;
    }
}

// The published agent, or null: one atomic read of gAgentContextPtr,
// without a lock.
//
// Any thread.  The context is released once its worker unpublishes it, so
// only the agent's own threads may use what this answers.
AgentContext* GetAgentContext(void) {
    return atomic_load_field(&gAgentContextPtr);
}

}  // extern "C"
