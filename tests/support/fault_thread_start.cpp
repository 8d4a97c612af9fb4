#include "support/fault_thread_start.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg);

namespace {

std::atomic<long> gDelayMs{0};
std::atomic<int> gFailing{0};

std::mutex gHoldMutex;
std::condition_variable gHoldChanged;
int gToHold = 0;    // thread starts still to be held
int gHeld = 0;      // threads waiting to begin
bool gOpen = true;  // held threads may begin

struct HeldStart {
    void* (*start)(void*);
    void* arg;
};

void* begin_when_released(void* p) {
    HeldStart job = *static_cast<HeldStart*>(p);
    free(p);
    {
        std::unique_lock<std::mutex> lock(gHoldMutex);
        gHeld++;
        gHoldChanged.notify_all();
        gHoldChanged.wait(lock, [] { return gOpen; });
        gHeld--;
    }
    return job.start(job.arg);
}

// Takes one of the starts to be held, if any.
bool take_hold() {
    std::lock_guard<std::mutex> lock(gHoldMutex);
    if (gToHold == 0) return false;
    gToHold--;
    gOpen = false;
    return true;
}

}  // namespace

void hold_thread_starts(int count) {
    std::lock_guard<std::mutex> lock(gHoldMutex);
    gToHold = count;
}

int held_thread_count() {
    std::lock_guard<std::mutex> lock(gHoldMutex);
    return gHeld;
}

void release_held_threads() {
    std::lock_guard<std::mutex> lock(gHoldMutex);
    gToHold = 0;
    gOpen = true;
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
    if (take_hold()) {
        auto* job = static_cast<HeldStart*>(malloc(sizeof(HeldStart)));
        if (job == nullptr) return EAGAIN;
        *job = {start, arg};
        start = begin_when_released;
        arg = job;
    }
    int err = __real_pthread_create(thread, attr, start, arg);
    if (err != 0 && start == begin_when_released) free(arg);
    long delay = gDelayMs.load();
    if (err == 0 && delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return err;
}
