#include "support/fault_thread_start.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg);

namespace {

std::atomic<long> gDelayMs{0};
std::atomic<int> gFailing{0};

std::mutex gHoldMutex;
std::condition_variable gHoldChanged;
bool gHolding = false;

// A held thread's start routine, run once the hold is let go.
struct HeldStart {
    void* (*start)(void*);
    void* arg;
};

void* start_when_let_go(void* arg) {
    HeldStart held = *static_cast<HeldStart*>(arg);
    delete static_cast<HeldStart*>(arg);
    {
        std::unique_lock<std::mutex> lock(gHoldMutex);
        gHoldChanged.wait(lock, [] { return !gHolding; });
    }
    return held.start(held.arg);
}

bool holding() {
    std::lock_guard<std::mutex> lock(gHoldMutex);
    return gHolding;
}

}  // namespace

void hold_started_threads(bool hold) {
    std::lock_guard<std::mutex> lock(gHoldMutex);
    gHolding = hold;
    gHoldChanged.notify_all();
}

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
    int err;
    if (holding()) {
        auto* held = new HeldStart{start, arg};
        err = __real_pthread_create(thread, attr, start_when_let_go, held);
        if (err != 0) delete held;
    } else {
        err = __real_pthread_create(thread, attr, start, arg);
    }
    long delay = gDelayMs.load();
    if (err == 0 && delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return err;
}
