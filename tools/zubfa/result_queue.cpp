/*
 * Carries results from the library's callback to a waiting thread. The static callback finds the
 * queue through gQueue, push() copies the C struct into a ResultEvent and wakes a waiter, and
 * wait() hands events out first in, first out.
 */
#include "zubfa/result_queue.h"

#include <cstring>

#include "common/md5_hex.h"

namespace zubfa {

namespace {

// The library's callback carries no user pointer: one queue per process.
ResultQueue* gQueue = nullptr;

}  // namespace

ResultQueue::ResultQueue() : start_(std::chrono::steady_clock::now()) {
    gQueue = this;
}

ResultQueue::~ResultQueue() {
    std::lock_guard<std::mutex> lock(mutex_);
    gQueue = nullptr;
}

void* ResultQueue::callback(void* result) {
    if (gQueue != nullptr && result != nullptr)
        gQueue->push(*static_cast<const FileAgent_Result*>(result));
    return nullptr;
}

double ResultQueue::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ResultQueue::push(const FileAgent_Result& r) {
    ResultEvent ev;
    ev.code = r.resultCode;
    ev.key = r.key != nullptr ? r.key : "";
    ev.transactionID = r.transactionID;
    // filePath is a fixed array, so the length is bounded by its size in case no NUL ends it.
    ev.filePath = std::string(r.filePath, strnlen(r.filePath, sizeof r.filePath));
    ev.fileSize = r.fileSize;
    ev.inMemory = r.data != nullptr;
    ev.dataSize = r.dataSize;
    // The bytes are reduced to a digest and not kept. This runs before the lock is taken, so a
    // large body doesn't hold up wait().
    if (ev.inMemory)
        ev.dataDigest =
            zub_tools::md5_hex(std::string(static_cast<const char*>(r.data), r.dataSize));
    ev.hasHttpRes = r.httpRes != nullptr;
    if (ev.hasHttpRes) ev.httpRes = r.httpRes;
    ev.elapsed = elapsed();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(ev);
    ready_.notify_one();
}

bool ResultQueue::wait(ResultEvent* out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a result that came before the wait began, as well as spurious wake-ups.
    if (!ready_.wait_for(lock, timeout, [this] { return !events_.empty(); })) return false;
    *out = events_.front();
    events_.pop_front();
    return true;
}

}  // namespace zubfa
