// A callback for both variants that copies every FileAgent_Result it is
// handed while the record is still valid; tests wait on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zub_file_agent.h"

// A copy of one FileAgent_Result as the callback saw it.
struct RecordedResult {
    uint32_t code = 0;
    std::string filePath;
    uint64_t fileSize = 0;
    bool hasData = false;
    std::string data;
    uint64_t dataSize = 0;
    bool hasKey = false;
    std::string key;
    uint32_t transactionID = 0;
    bool hasHttpRes = false;
    std::string httpRes;
    int32_t state = -1;               // the socket agent's state during the call
    uint32_t waitPreviousJobFin = 0;  // gZubWaitPreviousJobFin during the call
};

// The callback is a plain function, so the recorder is process-wide; every
// member is static and instance() only gives a handle to hold.
class ResultRecorder {
public:
    static ResultRecorder& instance();
    static void* callback(void* result);

    static std::vector<RecordedResult> results();
    static RecordedResult at(size_t index);
    static size_t count();
    // Waits until at least n results arrived; false after the time-out.
    static bool wait_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Runs inside every later callback, after the result was recorded.
    static void set_action(std::function<void(const FileAgent_Result&)> action);
    static void clear();
};
