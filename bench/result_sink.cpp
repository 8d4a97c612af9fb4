#include "result_sink.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bench_util.h"
#include "zub_file_agent.h"

namespace bench {

namespace {

std::mutex gMutex;
std::condition_variable gCv;
uint64_t gCount = 0;
SinkResult gLast;

}  // namespace

void* ResultSink::callback(void* result) {
    SinkResult got;
    got.at_ns = now_ns();
    const auto* r = static_cast<const FileAgent_Result*>(result);
    got.code = r->resultCode;
    got.size = r->data != nullptr ? r->dataSize : r->fileSize;
    std::lock_guard<std::mutex> lock(gMutex);
    gLast = got;
    gCount++;
    gCv.notify_all();
    return nullptr;
}

bool ResultSink::wait(uint64_t n, SinkResult* out) {
    std::unique_lock<std::mutex> lock(gMutex);
    if (!gCv.wait_for(lock, std::chrono::seconds(30), [n] { return gCount >= n; })) return false;
    *out = gLast;
    return true;
}

uint64_t ResultSink::count() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCount;
}

}  // namespace bench
