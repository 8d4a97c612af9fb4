// The entry-point baseline: the least a request call must do on the client's
// thread.  It checks that the app is installed (one stat), validates the
// record, copies it with its strings, and posts the copy to a worker thread
// through a locked queue with one node per event; the worker takes each copy
// and frees it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "entry_cost.h"
#include "zub_file_agent.h"

namespace bench {

class MinimalAgent : public EntrySubject {
public:
    explicit MinimalAgent(const std::string& apk_path);
    ~MinimalAgent() override;
    MinimalAgent(const MinimalAgent&) = delete;
    MinimalAgent& operator=(const MinimalAgent&) = delete;

    bool ready() const override { return true; }
    uint32_t start(const FileAgent_DownloadParams* params) override;
    uint32_t cancel(const FileAgent_CancelParams* params) override;
    uint32_t upload(const FileAgent_UploadParams* params) override;
    // Waits until the worker has taken every posted copy.
    bool settle() override;

private:
    struct Node {
        Node* next;
        int kind;
        void* copy;
    };

    // The one stat of the app's package that every call makes.
    bool app_present() const;
    uint32_t post(int kind, void* copy);
    void run();

    std::string apk_path_;
    std::mutex mutex_;
    std::condition_variable cv_;
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace bench
