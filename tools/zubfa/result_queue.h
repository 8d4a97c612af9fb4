// The results the library hands to zubfa's callback, copied on the library's
// thread and taken in order by the command's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "zub_file_agent.h"

namespace zubfa {

struct ResultEvent {
    uint32_t code = 0;
    std::string key;
    uint32_t transactionID = 0;
    std::string filePath;
    uint64_t fileSize = 0;
    bool inMemory = false;
    uint64_t dataSize = 0;
    std::string dataDigest;  // MD5 hex of the bytes in memory ("" without them)
    bool hasHttpRes = false;
    std::string httpRes;
    double elapsed = 0;  // seconds since the queue was made
};

class ResultQueue {
public:
    ResultQueue();
    ~ResultQueue();

    // The callback to register with the library; it only copies and wakes.
    static void* callback(void* result);
    // False after the time-out.
    bool wait(ResultEvent* out, std::chrono::milliseconds timeout);
    double elapsed() const;

private:
    void push(const FileAgent_Result& result);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ResultEvent> events_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace zubfa
