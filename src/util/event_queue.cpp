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
    int32_t count;
    pthread_mutex_t lock;
    pthread_cond_t ready;
};

extern "C" {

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

int32_t vemo_postMessage(EventQueue* queue, uint32_t event, void* data) {
    if (queue == nullptr) return 1;
    auto* node = static_cast<MessageNode*>(malloc(sizeof(MessageNode)));
    if (node == nullptr) return 1;
    node->event = event;
    node->data = data;
    node->next = nullptr;

    int err = pthread_mutex_lock(&queue->lock);
    if (err != 0) {
        free(node);
        ZLOGD("Error post message: %d\n", err);
        return 1;
    }
    if (queue->tail != nullptr)
        queue->tail->next = node;
    else
        queue->head = node;
    queue->tail = node;

    if (queue->count > 0) {
        queue->count++;
    } else {
        queue->count = 1;
        err = pthread_cond_broadcast(&queue->ready);
        if (err != 0) {
            pthread_mutex_unlock(&queue->lock);
            ZLOGD("Error post message: %d\n", err);
            return 1;
        }
    }
    err = pthread_mutex_unlock(&queue->lock);
    if (err != 0) {
        ZLOGD("Error post message: %d\n", err);
        return 1;
    }
    return 0;
}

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
    queue->count--;
    free(node);

    err = pthread_mutex_unlock(&queue->lock);
    if (err != 0) {
        ZLOGD("Error get message: %d\n", err);
        return 1;
    }
    return 0;
}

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
    queue->count = 0;
    pthread_mutex_unlock(&queue->lock);
    pthread_mutex_destroy(&queue->lock);
    pthread_cond_destroy(&queue->ready);
    free(queue);
}

}  // extern "C"

int32_t vemo_queueLength(EventQueue* queue) {
    if (queue == nullptr) return 0;
    pthread_mutex_lock(&queue->lock);
    int32_t count = queue->count;
    pthread_mutex_unlock(&queue->lock);
    return count;
}
