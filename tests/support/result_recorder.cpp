#include "support/result_recorder.h"

#include <condition_variable>
#include <mutex>

#include "core/agent_lock.h"
#include "socket/socket_agent.h"

using namespace zub;
using namespace zub::socket;

namespace {

std::mutex gMutex;
std::condition_variable gChanged;
std::vector<RecordedResult> gResults;
std::function<void(const FileAgent_Result&)> gAction;

std::string or_empty(const char* text) {
    return text != nullptr ? text : "";
}

// The published agent's state, or in a final report that of the agent
// being reported (unpublished by then).
int32_t socket_agent_state() {
    const AgentContext* ctx = agent_in_final_report();
    if (ctx == nullptr) ctx = atomic_load_field(&gAgentContextPtr);
    return ctx != nullptr ? atomic_load_field(&ctx->state) : -1;
}

}  // namespace

ResultRecorder& ResultRecorder::instance() {
    static ResultRecorder recorder;
    return recorder;
}

void* ResultRecorder::callback(void* arg) {
    const auto* result = static_cast<const FileAgent_Result*>(arg);
    RecordedResult rec;
    rec.code = atomic_load_field(&result->resultCode);
    rec.filePath = result->filePath;
    rec.fileSize = result->fileSize;
    rec.hasData = result->data != nullptr;
    // Copied by length, since the bytes may contain zeros.
    if (rec.hasData) rec.data.assign(static_cast<const char*>(result->data), result->dataSize);
    rec.dataSize = result->dataSize;
    rec.hasKey = result->key != nullptr;
    // Null and "" both become an empty string here; hasKey keeps them apart, as hasHttpRes does
    // for httpRes.
    rec.key = or_empty(result->key);
    rec.transactionID = result->transactionID;
    rec.hasHttpRes = result->httpRes != nullptr;
    rec.httpRes = or_empty(result->httpRes);
    rec.state = socket_agent_state();
    rec.waitPreviousJobFin = atomic_load_field(&gZubWaitPreviousJobFin);
    std::function<void(const FileAgent_Result&)> action;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gResults.push_back(std::move(rec));
        // Copied out and run after the mutex is released, so that an action may call the recorder
        // itself without blocking on it. The result is counted by then, so wait_count can return
        // before the action has finished.
        action = gAction;
        gChanged.notify_all();
    }
    if (action) action(*result);
    return nullptr;
}

std::vector<RecordedResult> ResultRecorder::results() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gResults;
}

RecordedResult ResultRecorder::at(size_t index) {
    std::lock_guard<std::mutex> lock(gMutex);
    // An index past the end gives a default record, with code 0 and state -1, so wait for the
    // count before reading.
    return index < gResults.size() ? gResults[index] : RecordedResult();
}

size_t ResultRecorder::count() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gResults.size();
}

bool ResultRecorder::wait_count(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(gMutex);
    // n is the total since the last clear, not the number of new results: with two recorded,
    // waiting for 3 waits for one more.
    return gChanged.wait_for(lock, timeout, [n] { return gResults.size() >= n; });
}

void ResultRecorder::set_action(std::function<void(const FileAgent_Result&)> action) {
    std::lock_guard<std::mutex> lock(gMutex);
    gAction = std::move(action);
}

void ResultRecorder::clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    gResults.clear();
}
