#include "socket/end_waits.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/sleep.h"
#include "socket/socket_agent.h"

namespace {

// gWaitMutex is taken after gAgentCtxMutex, never before it.
std::mutex gWaitMutex;
std::condition_variable gEnded;

}  // namespace

void wake_ending_waits(const AgentContext*) {
    std::lock_guard<std::mutex> lock(gWaitMutex);
    gEnded.notify_all();
}

bool sleep_unless_ending(const AgentContext* ctx, uint64_t usec) {
    auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(zub_scaled_usec(usec));
    std::unique_lock<std::mutex> lock(gWaitMutex);
    // The end is marked before the waits are woken, and the wake takes
    // gWaitMutex: a mark made after this check wakes the wait below.
    return gEnded.wait_until(lock, until, [ctx] { return agent_is_ending(ctx); });
}
