#include "result_sink.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bench_util.h"
#include "zub_file_agent.h"

namespace bench {

namespace {

std::mutex gMutex;
std::condition_variable gCv;
// Every result in the order of the callbacks: a later one (the report of a
// connection the app closed, say) must not hide the one a caller waits for.
std::vector<SinkResult> gResults;

}  // namespace

void* ResultSink::callback(void* result) {
    SinkResult got;
    got.at_ns = now_ns();
    const auto* r = static_cast<const FileAgent_Result*>(result);
    got.code = r->resultCode;
    got.size = r->data != nullptr ? r->dataSize : r->fileSize;
    std::lock_guard<std::mutex> lock(gMutex);
    gResults.push_back(got);
    gCv.notify_all();
    return nullptr;
}

bool ResultSink::wait(uint64_t n, SinkResult* out) {
    std::unique_lock<std::mutex> lock(gMutex);
    if (n == 0 ||
        !gCv.wait_for(lock, std::chrono::seconds(30), [n] { return gResults.size() >= n; }))
        return false;
    *out = gResults[n - 1];
    return true;
}

}  // namespace bench
