#include "support/fault_thread_start.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <thread>

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg);

namespace {

std::atomic<long> gDelayMs{0};
std::atomic<int> gFailing{0};

}  // namespace

void delay_thread_starters(std::chrono::milliseconds delay) {
    gDelayMs.store(delay.count());
}

void fail_thread_starts(int count) {
    gFailing.store(count);
}

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg) {
    int failing = gFailing.load();
    while (failing > 0) {
        if (gFailing.compare_exchange_weak(failing, failing - 1)) return EAGAIN;
    }
    int err = __real_pthread_create(thread, attr, start, arg);
    long delay = gDelayMs.load();
    if (err == 0 && delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return err;
}
