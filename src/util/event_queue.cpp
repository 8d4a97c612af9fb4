// The worker's event queue: a FIFO of (event, pointer) pairs under one lock,
// with a condition variable broadcast when the queue turns non-empty.
#define LOG_TAG "zub_util_queue"

#include "util/event_queue.h"

#include <pthread.h>

#include <cstdlib>

#include "platform/log.h"
#include "zub_file_agent.h"

namespace {

struct MessageNode {
    uint32_t event;
    void* data;
    MessageNode* next;
};

}  // namespace

struct EventQueue {
    MessageNode* head;
    MessageNode* tail;
    int32_t count;  // changed under lock, read without it by vemo_queueLength
    pthread_mutex_t lock;
    pthread_cond_t ready;
};

namespace {

void store_count_locked(EventQueue* queue, int32_t count) {
    __atomic_store_n(&queue->count, count, __ATOMIC_RELAXED);
}

// Unlinks the newest message, which is the only one (the queue was empty
// before its post), and frees its node; queue->lock held.
void take_back_only_locked(EventQueue* queue) {
    MessageNode* node = queue->tail;
    queue->head = nullptr;
    queue->tail = nullptr;
    store_count_locked(queue, 0);
    free(node);
}

enum class Appended { Yes, No };

// Appends a message; queue->lock held.  Without a node, or when a taker
// waiting for the queue to turn non-empty cannot be woken, the queue is
// left as it was: a message stays queued only when its post answers 0.
Appended append_locked(EventQueue* queue, uint32_t event, void* data) {
    auto* node = static_cast<MessageNode*>(malloc(sizeof(MessageNode)));
    if (node == nullptr) return Appended::No;
    node->event = event;
    node->data = data;
    node->next = nullptr;
    if (queue->tail != nullptr)
        queue->tail->next = node;
    else
        queue->head = node;
    queue->tail = node;
    store_count_locked(queue, queue->count + 1);
    if (queue->count > 1) return Appended::Yes;
    int err = pthread_cond_broadcast(&queue->ready);
    if (err == 0) return Appended::Yes;
    ZLOGD("Error post message: %d\n", err);
    take_back_only_locked(queue);
    return Appended::No;
}

}  // namespace

extern "C" {

// A new, empty queue; null when its memory, lock or condition cannot be
// had.  The caller owns it and frees it with vemo_queueDestroy.  Any
// thread.
EventQueue* vemo_queueInit(void) {
    auto* queue = static_cast<EventQueue*>(malloc(sizeof(EventQueue)));
    if (queue == nullptr) return nullptr;
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->count = 0;
    int err = pthread_mutex_init(&queue->lock, nullptr);
    if (err != 0) {
        ZLOGD("Error mutex init: %d\n", err);
        free(queue);
        return nullptr;
    }
    err = pthread_cond_init(&queue->ready, nullptr);
    if (err != 0) {
        ZLOGD("Error cond init: %d\n", err);
        pthread_mutex_destroy(&queue->lock);
        free(queue);
        return nullptr;
    }
    return queue;
}

// Appends (event, data) and wakes the takers when the queue was empty.
// Answers 0 when the message is queued; 1 for a null queue, or when no
// node could be allocated or the lock or the wake-up failed, and then
// nothing is queued and data stays the caller's.
//
// Any thread.  A queued data pointer goes to whoever takes the message, or
// to the release function of vemo_queueDestroy.
int32_t vemo_postMessage(EventQueue* queue, uint32_t event, void* data) {
    if (queue == nullptr) return 1;
    int err = pthread_mutex_lock(&queue->lock);
    if (err != 0) {
        ZLOGD("Error post message: %d\n", err);
        return 1;
    }
    Appended appended = append_locked(queue, event, data);
    // The answer says whether the message is queued, whatever the unlock
    // reports: a caller that is told 1 releases what it posted.
    err = pthread_mutex_unlock(&queue->lock);
    if (err != 0) ZLOGD("Error post message: %d\n", err);
    return appended == Appended::Yes ? 0 : 1;
}

// Takes the oldest message, waiting while the queue is empty, and stores
// its event and data (either pointer may be null).  Answers 0; 1 for a
// null queue (event 0, data null) or when the lock or the wait failed.
//
// Any thread; the data taken is the taker's.
int32_t vemo_getMessage(EventQueue* queue, uint32_t* event, void** data) {
    if (queue == nullptr) {
        if (event != nullptr) *event = 0;
        if (data != nullptr) *data = nullptr;
        return 1;
    }
    int err = pthread_mutex_lock(&queue->lock);
    if (err != 0) {
        ZLOGD("Error get message: %d\n", err);
        return 1;
    }
    while (queue->head == nullptr) {
        err = pthread_cond_wait(&queue->ready, &queue->lock);
        if (err != 0) {
            pthread_mutex_unlock(&queue->lock);
            ZLOGD("Error get message: %d\n", err);
            return 1;
        }
    }
    MessageNode* node = queue->head;
    if (event != nullptr) *event = node->event;
    if (data != nullptr) *data = node->data;
    queue->head = node->next;
    if (queue->head == nullptr) queue->tail = nullptr;
    store_count_locked(queue, queue->count - 1);

    err = pthread_mutex_unlock(&queue->lock);
    free(node);
    if (err != 0) {
        ZLOGD("Error get message: %d\n", err);
        return 1;
    }
    return 0;
}

// Frees the queue with every message still in it, handing each message's
// event and data to release first (when release is not null).  A null
// queue is ignored.
//
// Only once no thread waits on the queue or posts to it any more.
void vemo_queueDestroy(EventQueue* queue, EventQueue_ReleaseFn release) {
    if (queue == nullptr) return;
    pthread_mutex_lock(&queue->lock);
    while (queue->head != nullptr) {
        MessageNode* node = queue->head;
        queue->head = node->next;
        if (release != nullptr) release(node->event, node->data);
        free(node);
    }
    queue->tail = nullptr;
    store_count_locked(queue, 0);
    pthread_mutex_unlock(&queue->lock);
    pthread_mutex_destroy(&queue->lock);
    pthread_cond_destroy(&queue->ready);
    free(queue);
}

}  // extern "C"

namespace zub {

int32_t vemo_queueLength(EventQueue* queue) {
    if (queue == nullptr) return 0;
    return __atomic_load_n(&queue->count, __ATOMIC_RELAXED);
}

bool vemo_queuePeek(EventQueue* queue, uint32_t* event, void** data) {
    if (queue == nullptr || pthread_mutex_lock(&queue->lock) != 0) return false;
    MessageNode* node = queue->head;
    if (node != nullptr) {
        *event = node->event;
        *data = node->data;
    }
    pthread_mutex_unlock(&queue->lock);
    return node != nullptr;
}

}  // namespace zub
