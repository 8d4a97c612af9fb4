#include "socket/end_waits.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/agent_lock.h"
#include "platform/sleep.h"
#include "socket/socket_agent.h"
#include "socket/socket_state.h"

namespace zub::socket {

namespace {

FileAgent_ResultCode upload_code(int32_t status) {
    if (status == 202) return FA_UPLOAD_REQUEST_ACCEPTED;
    if (status == 404) return FA_UPLOAD_OPERATION_DISABLED;
    return FA_UPLOAD_ERROR;
}

}  // namespace

void mark_ending_and_wake(const AgentContext* ctx, EndAskedBy by, void (*mark)()) {
    std::lock_guard<std::mutex> lock(gSocketState.gWaitMutex);
    if (by == EndAskedBy::Client) gSocketState.gClientEnded = ctx;
    mark();
    gSocketState.gEnded.notify_all();
}

void begin_end_waits(const AgentContext* ctx) {
    std::lock_guard<std::mutex> lock(gSocketState.gWaitMutex);
    // Before the agent connects it has no receive thread, and its worker is
    // the caller: an end marked already was asked by the client.
    gSocketState.gClientEnded = agent_is_ending(ctx) ? ctx : nullptr;
    gSocketState.gUploadCut = nullptr;
    gSocketState.gStreamCut = nullptr;
}

bool sleep_unless_ending(const AgentContext* ctx, uint64_t usec) {
    auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(zub_scaled_usec(usec));
    std::unique_lock<std::mutex> lock(gSocketState.gWaitMutex);
    // The end is marked before the waits are woken, and the wake takes
    // gWaitMutex: a mark made after this check wakes the wait below.
    return gSocketState.gEnded.wait_until(lock, until, [ctx] { return agent_is_ending(ctx); });
}

bool client_asked_end(const AgentContext* ctx) {
    std::lock_guard<std::mutex> lock(gSocketState.gWaitMutex);
    return gSocketState.gClientEnded == ctx;
}

FileAgent_ResultCode take_upload_answer(AgentContext* ctx, int32_t status) {
    std::lock_guard<std::mutex> lock(gSocketState.gWaitMutex);
    atomic_store_field(&ctx->state, static_cast<int32_t>(STATE_UPLOAD_DONE));
    FileAgent_ResultCode code = upload_code(status);
    if (gSocketState.gUploadCut == ctx) code = FA_UPLOAD_ERROR;
    store_result_code(ctx, code);
    return code;
}

bool note_upload_cut(AgentContext* ctx) {
    std::lock_guard<std::mutex> lock(gSocketState.gWaitMutex);
    gSocketState.gUploadCut = ctx;
    bool answered = atomic_load_field(&ctx->state) == STATE_UPLOAD_DONE;
    if (answered) store_result_code(ctx, FA_UPLOAD_ERROR);
    return answered;
}

void note_stream_cut(const AgentContext* ctx) {
    std::lock_guard<std::mutex> lock(gSocketState.gWaitMutex);
    gSocketState.gStreamCut = ctx;
}

bool stream_cut(const AgentContext* ctx) {
    std::lock_guard<std::mutex> lock(gSocketState.gWaitMutex);
    return gSocketState.gStreamCut == ctx;
}

}  // namespace zub::socket
