// Socket agent lifecycle: initialisation, the worker thread and its events,
// the teardown that makes the last report.
#define LOG_TAG "zub_file_agent"

#include "socket/socket_agent.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/agent_lock.h"
#include "platform/log.h"
#include "platform/sleep.h"
#include "socket/socket_request_copy.h"

AgentContext* gAgentContextPtr = nullptr;

namespace {

constexpr const char kWorkerName[] = "file_agent_thread_handler";
constexpr int kBusyWaitRounds = 100;
constexpr uint64_t kBusyWaitMicros = 10000;

// How the worker left its loop: whether to report, and the code to report.
struct WorkerEnd {
    int32_t report;
    FileAgent_ResultCode code;
};

bool is_busy_state(int32_t state) {
    return state == STATE_IMMEDIATE_SENT || state == STATE_PERIODIC_SENT ||
           state == STATE_UPLOAD_SENDING || state == STATE_CANCEL_SENT;
}

// Holds the next request back for about one second at most while the
// previous one has no answer yet.
void wait_while_busy(AgentContext* ctx) {
    for (int round = 0; round < kBusyWaitRounds; round++) {
        if (!is_busy_state(atomic_load_field(&ctx->state))) return;
        zub_usleep(kBusyWaitMicros);
    }
}

void release_queue(AgentContext* ctx) {
    vemo_queueDestroy(ctx->queue, release_param);
    ctx->queue = nullptr;
}

void release_result(AgentContext* ctx) {
    FileAgent_Result* result = ctx->resultPtr;
    if (result == nullptr) return;
    free(result->data);
    free(result->key);
    free(result->httpRes);
    free(result);
    ctx->resultPtr = nullptr;
}

struct SenderStep {
    int32_t state;
    FileAgent_ResultCode (*send)();
    const char* name;
};

// The sender of a request event and the busy state set before it runs.
SenderStep sender_step_for(FileAgent_HandleEvent event) {
    switch (event) {
        case EVENT_PERIODIC_DOWNLOAD:
            return {STATE_PERIODIC_SENT, client_send_download_request,
                    "client_send_download_request"};
        case EVENT_IMMEDIATE_DOWNLOAD:
            return {STATE_IMMEDIATE_SENT, client_send_download_request,
                    "client_send_download_request"};
        case EVENT_CANCEL_DOWNLOAD:
            return {STATE_CANCEL_SENT, client_send_download_cancellation,
                    "client_send_download_cancellation"};
        default:
            return {STATE_UPLOAD_SENDING, client_send_upload_request, "client_send_upload_request"};
    }
}

// Hands a request copy to its sender; the sender releases it.
FileAgent_ResultCode run_sender(AgentContext* ctx, FileAgent_HandleEvent event, void* copy) {
    SenderStep step = sender_step_for(event);
    wait_while_busy(ctx);
    atomic_store_field(&ctx->state, step.state);
    ctx->requestPtr = copy;
    FileAgent_ResultCode code = step.send();
    if (event == EVENT_UPLOAD)
        atomic_store_field(&ctx->state, static_cast<int32_t>(STATE_UPLOAD_SENT));
    if (code != FA_OK)
        ZLOGD("%s(): %s returns %d(%s)", kWorkerName, step.name, code, strResultCode(code));
    return code;
}

FileAgent_ResultCode run_connect() {
    if (!hasVEMO()) {
        ZLOGI("%s ZUB is missing, so skip connect", kWorkerName);
        return FA_OK;
    }
    FileAgent_ResultCode code = client_connect_socket();
    if (code != FA_OK)
        ZLOGD("%s(): client_connect_socket returns %d(%s)", kWorkerName, code, strResultCode(code));
    return code;
}

class Worker {
public:
    Worker(AgentContext* ctx, bool supported) : ctx_(ctx), supported_(supported) {}

    // Takes events until one ends the agent.
    WorkerEnd run() {
        for (;;) {
            void* data = nullptr;
            FileAgent_HandleEvent event = file_agent_get_event(&data);
            if (!supported_ && event != EVENT_CONNECT) {
                // The copy never reaches a sender.
                release_param(event, data);
                return end_now(FA_ZUB_APP_NOT_EXIST);
            }
            if (event != EVENT_CONNECT && !hasVEMO()) {
                ZLOGI("%s ZUB is missing, so reply DISABLED", kWorkerName);
                release_param(event, data);
                return end_now(FA_ZUB_APP_NOT_EXIST);
            }
            if (event == 0 || event > EVENT_FINISH) {
                ZLOGD("%s(): bad event %d", kWorkerName, event);
                continue;
            }
            if (handle(event, data)) return end(event == EVENT_FINISH ? reportOnFinish_ : 1);
        }
    }

private:
    // Returns true when the event ends the loop.
    bool handle(FileAgent_HandleEvent event, void* data) {
        switch (event) {
            case EVENT_CONNECT:
                return report_failure(run_connect());
            case EVENT_RECV_COMPLETE:
                client_check_active_status();
                reportOnFinish_ = 1;
                // Without the queued EVENT_FINISH the loop would wait for
                // good: it ends at once, with the report, instead.
                return file_agent_post_event(EVENT_FINISH, nullptr) != 0;
            case EVENT_ABORT:
            case EVENT_FINISH:
                return true;
            default:
                return report_failure(run_sender(ctx_, event, data));
        }
    }

    // A failed step ends the agent through an EVENT_ABORT of its own; the
    // first failure's abort is the one that ends the loop, so its code is
    // the one reported.  Returns true when not even the abort could be
    // queued: the loop then ends at once.
    bool report_failure(FileAgent_ResultCode code) {
        if (code == FA_OK) return false;
        store_result_code(ctx_, code);
        if (!failed_) {
            failed_ = true;
            failureCode_ = code;
        }
        return file_agent_post_event(EVENT_ABORT, nullptr) != 0;
    }

    WorkerEnd end_now(FileAgent_ResultCode code) {
        store_result_code(ctx_, code);
        failed_ = true;
        failureCode_ = code;
        return end(1);
    }

    // The code of the worker's own failure wins over whatever the receive
    // thread stores once the socket is shut down under it.
    WorkerEnd end(int32_t report) const {
        return {report, failed_ ? failureCode_ : load_result_code(ctx_)};
    }

    AgentContext* ctx_;
    bool supported_;
    int32_t reportOnFinish_ = 0;
    bool failed_ = false;
    FileAgent_ResultCode failureCode_ = FA_OK;
};

// Brings a receive thread that still reads an open connection to its end
// and waits for it.
void finish_receive_thread(AgentContext* ctx) {
    pthread_t recv = atomic_load_field(&ctx->recvThread);
    if (recv == 0) return;
    int fd = atomic_load_field(&ctx->sockFd);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    int err = pthread_join(recv, nullptr);
    if (err != 0) ZLOGV("%s() monitor thread return error %d", kWorkerName, err);
    atomic_store_field(&ctx->recvThread, static_cast<pthread_t>(0));
}

FileAgent_ResultCode start_worker(AgentContext* ctx) {
    pthread_t worker;
    int err = pthread_create(&worker, nullptr, file_agent_thread_handler, nullptr);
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

}  // namespace

void store_result_code(AgentContext* ctx, FileAgent_ResultCode code) {
    if (ctx->resultPtr != nullptr) atomic_store_field(&ctx->resultPtr->resultCode, code);
}

FileAgent_ResultCode load_result_code(const AgentContext* ctx) {
    if (ctx->resultPtr == nullptr) return FA_OK;
    return atomic_load_field(&ctx->resultPtr->resultCode);
}

extern "C" {

FileAgent_ResultCode zubfagent_initialize_sys_impl(const FileAgent_InitParams* params) {
    if (params == nullptr || params->callback == nullptr) return FA_BAD_REQUEST;
    ZLOGV("API %s() called", __func__);
    if (!hasVEMO()) {
        ZLOGI("zubfagent_initialize ZUB is missing, so reply DISABLED");
        return FA_ZUB_APP_NOT_EXIST;
    }
    AgentContext* ctx = atomic_load_field(&gAgentContextPtr);
    if (ctx != nullptr && ctx->workerThread >= 1) {
        ZLOGD("ZUB file agent already initialized\n");
        return FA_OK;
    }
    if (ctx == nullptr) {
        ctx = static_cast<AgentContext*>(calloc(1, sizeof(AgentContext)));
        if (ctx == nullptr) return FA_MEMORY_LACK;
        atomic_store_field(&gAgentContextPtr, ctx);
    } else {
        // A context left by a failed initialisation is reused; what that
        // attempt allocated goes first, queued copies included.
        release_queue(ctx);
        release_result(ctx);
        memset(ctx, 0, sizeof *ctx);
    }
    ctx->resultPtr = static_cast<FileAgent_Result*>(calloc(1, sizeof(FileAgent_Result)));
    if (ctx->resultPtr == nullptr) {
        atomic_store_field(&gAgentContextPtr, static_cast<AgentContext*>(nullptr));
        free(ctx);
        return FA_MEMORY_LACK;
    }
    ctx->queue = vemo_queueInit();
    if (ctx->queue == nullptr) return FA_MEMORY_LACK;
    ctx->downloadDir = params->downloadDir;
    ctx->callback = params->callback;
    atomic_store_field(&ctx->state, static_cast<int32_t>(STATE_IDLE));
    atomic_store_field(&ctx->sockFd, -1);
    return start_worker(ctx);
}

void* file_agent_thread_handler(void*) {
    bool supported = isRunWithVndEhcFwk();
    AgentContext* ctx = GetAgentContext();
    if (ctx == nullptr) {
        ZLOGD("%s not initialized", kWorkerName);
        ctx = GetAgentContext();
        // Without a context there is no queue to wait on and nothing to end.
        if (ctx == nullptr) return nullptr;
    }
    WorkerEnd end = Worker(ctx, supported).run();
    finish_receive_thread(ctx);
    // The report carries the code the agent ended with, not what the
    // receive thread stored for the connection shut down under it.
    store_result_code(ctx, end.code);
    vemofagent_finalize(end.report);
    ZLOGV("%s() complete", kWorkerName);
    return nullptr;
}

void vemofagent_finalize(int32_t report) {
    AgentCtxLock lock;
    AgentContext* ctx = gAgentContextPtr;
    if (ctx == nullptr) return;
    int fd = atomic_load_field(&ctx->sockFd);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    release_queue(ctx);
    if (report != 0 && ctx->resultPtr != nullptr && ctx->callback != nullptr)
        ctx->callback(ctx->resultPtr);
    release_result(ctx);
    free(ctx);
    atomic_store_field(&gAgentContextPtr, static_cast<AgentContext*>(nullptr));
}

int32_t file_agent_post_event(FileAgent_HandleEvent event, void* data) {
    ZLOGV("%s(%d)\n", __func__, event);
    AgentCtxLock lock;
    AgentContext* ctx = gAgentContextPtr;
    return ctx != nullptr ? vemo_postMessage(ctx->queue, event, data) : 1;
}

FileAgent_HandleEvent file_agent_get_event(void** data) {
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

AgentContext* GetAgentContext(void) {
    return atomic_load_field(&gAgentContextPtr);
}

}  // extern "C"
