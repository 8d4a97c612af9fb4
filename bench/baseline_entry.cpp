/*
 * Takes download, cancel and upload requests on the caller's thread and hands a copy of each to
 * one worker through a linked queue. An entry point checks the app's package, then the arguments,
 * and only then allocates, so a refused request costs no allocation. Once post() has linked a
 * node, run() on the worker unlinks it and frees it with its copy. One mutex guards the queue ends
 * and the stop flag; one condition variable serves both the worker and settle().
 */
#include "baseline_entry.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

enum Kind { kDownload, kCancel, kUpload };

constexpr int32_t kShortestWait = 3600;
constexpr int32_t kLongestWait = 31536000;

// Zero passes on its own; any other wait must lie in the range, so 1800 is refused and 3600
// passes.
bool in_wait_range(int32_t seconds) {
    return seconds == 0 || (seconds >= kShortestWait && seconds <= kLongestWait);
}

bool valid_version(const char* version) {
    return strncmp(version, "1.1", 3) == 0 || strncmp(version, "2.1", 3) == 0 ||
           strncmp(version, "2.2", 3) == 0 || strncmp(version, "13.0", 4) == 0;
}

bool valid_category(const char* category) {
    return category != nullptr &&
           (strcmp(category, "ORVA") == 0 || strcmp(category, "PIV") == 0 ||
            strcmp(category, "UMB") == 0 || strcmp(category, "TIVAR_EPH") == 0);
}

bool valid_download(const FileAgent_DownloadParams* p) {
    if (p->requestType < 0 || p->jobMaxWaitTime < 0 || p->connectionWaitTime < 0 ||
        p->periodicInterval < 0)
        return false;
    if ((p->clientId != 51 && p->clientId != 200) || !valid_version(p->clientVersion)) return false;
    if (!in_wait_range(p->jobMaxWaitTime) || !in_wait_range(p->connectionWaitTime)) return false;
    // A periodic request needs an interval within the range, while any other must leave it at 0:
    // requestType 0 with an interval of 3600 is refused.
    bool periodic = p->requestType > 0;
    if (periodic ? p->periodicInterval < kShortestWait || p->periodicInterval > kLongestWait
                 : p->periodicInterval != 0)
        return false;
    // The job must outlast the connection wait: 7200 against 3600 passes, 3600 against 3600 does
    // not. A job wait of 0 skips the test.
    if (p->jobMaxWaitTime != 0 && p->jobMaxWaitTime <= p->connectionWaitTime) return false;
    if (p->connectionType > 2) return false;
    // The throttle fields go unread for this version, so a null category can get through; start()
    // therefore copies it with dup_or_null().
    if (strncmp(p->clientVersion, "1.1", 3) == 0) return true;
    return p->throttleLimit <= 200 && p->throttleInterval >= 5 && p->throttleInterval <= 43200 &&
           valid_category(p->throttleCategory);
}

char* dup_or_null(const char* text) {
    return text != nullptr ? strdup(text) : nullptr;
}

void free_download(FileAgent_DownloadParams* copy) {
    free(const_cast<char*>(copy->clientVersion));
    free(const_cast<char*>(copy->key));
    free(const_cast<char*>(copy->context));
    free(const_cast<char*>(copy->throttleCategory));
    free(copy);
}

}  // namespace

// worker_ is the last member declared, so the mutex, the condition variable and the queue ends
// exist before run() can touch them.
MinimalAgent::MinimalAgent(const std::string& apk_path)
    : apk_path_(apk_path), worker_([this] { run(); }) {}

MinimalAgent::~MinimalAgent() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_one();
    worker_.join();
}

bool MinimalAgent::app_present() const {
    struct stat st;
    return stat(apk_path_.c_str(), &st) == 0;
}

uint32_t MinimalAgent::start(const FileAgent_DownloadParams* params) {
    if (!app_present()) return FA_ZUB_APP_NOT_EXIST;
    // The null tests must come before valid_download(), which reads clientVersion through strncmp.
    if (params == nullptr || params->clientVersion == nullptr || params->key == nullptr ||
        params->context == nullptr || !valid_download(params))
        return FA_BAD_REQUEST;
    auto* copy = static_cast<FileAgent_DownloadParams*>(malloc(sizeof(FileAgent_DownloadParams)));
    if (copy == nullptr) return FA_MEMORY_LACK;
    *copy = *params;
    copy->clientVersion = strdup(params->clientVersion);
    copy->key = strdup(params->key);
    copy->context = strdup(params->context);
    copy->throttleCategory = dup_or_null(params->throttleCategory);
    return post(kDownload, copy);
}

uint32_t MinimalAgent::cancel(const FileAgent_CancelParams* params) {
    if (!app_present()) return FA_ZUB_APP_NOT_EXIST;
    if (params == nullptr || params->clientVersion == nullptr || params->key == nullptr)
        return FA_BAD_REQUEST;
    auto* copy = static_cast<FileAgent_CancelParams*>(calloc(1, sizeof(FileAgent_CancelParams)));
    if (copy == nullptr) return FA_MEMORY_LACK;
    copy->clientId = params->clientId;
    copy->transactionID = params->transactionID;
    copy->clientVersion = strdup(params->clientVersion);
    copy->key = strdup(params->key);
    return post(kCancel, copy);
}

uint32_t MinimalAgent::upload(const FileAgent_UploadParams* params) {
    if (!app_present()) return FA_ZUB_APP_NOT_EXIST;
    if (params == nullptr || params->clientId < 0 ||
        (params->filePath == nullptr && params->data == nullptr))
        return FA_BAD_REQUEST;
    auto* copy = static_cast<FileAgent_UploadParams*>(malloc(sizeof(FileAgent_DownloadParams)));
    if (copy == nullptr) return FA_MEMORY_LACK;
    *copy = *params;
    copy->filePath = dup_or_null(params->filePath);
    return post(kUpload, copy);
}

bool MinimalAgent::settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return head_ == nullptr; });
    return true;
}

uint32_t MinimalAgent::post(int kind, void* copy) {
    auto* node = static_cast<Node*>(malloc(sizeof(Node)));
    if (node == nullptr) return FA_MEMORY_LACK;
    *node = {nullptr, kind, copy};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tail_ != nullptr)
            tail_->next = node;
        else
            head_ = node;
        tail_ = node;
    }
    // The worker and settle() wait on the same condition variable, so waking just one could pick
    // settle() and leave the worker asleep with a node queued.
    cv_.notify_all();
    return FA_OK;
}

void MinimalAgent::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || head_ != nullptr; });
        // An empty queue after the wait means stop_ is set. Nodes still queued at shutdown are
        // therefore worked off before the thread ends.
        if (head_ == nullptr) return;
        Node* node = head_;
        head_ = node->next;
        // Without this, post() would link the next node behind one that is about to be freed.
        if (head_ == nullptr) tail_ = nullptr;
        // Freeing happens without the lock, so a caller in post() does not wait for it.
        lock.unlock();
        if (node->kind == kUpload) {
            auto* upload = static_cast<FileAgent_UploadParams*>(node->copy);
            free(const_cast<char*>(upload->filePath));
            free(upload);
        } else {
            free_download(static_cast<FileAgent_DownloadParams*>(node->copy));
        }
        free(node);
        lock.lock();
        cv_.notify_all();
    }
}

}  // namespace bench
