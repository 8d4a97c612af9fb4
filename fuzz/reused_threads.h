// Threads kept from one agent to the next, for a fuzz target that starts
// agent after agent.  Starting and ending a thread costs the sanitizer far
// more than a short input, so the target's link wraps pthread_create,
// pthread_join and pthread_detach (-Wl,--wrap=...), and every wrapper of
// the target forwards to the functions below.
//
// A thread started inside a ReuseScope (or by a kept thread) runs its
// entry on a parked thread of this pool instead of a new one: the same
// entry, on a real thread of its own, with that thread's id.  A join waits
// for the entry to return and gives its value; a detach lets the thread go
// back to the pool once the entry returns.  Kept threads never end: their
// thread-local values stay from one entry to the next, so a fault that only
// a thread's end would show is left to the suites and the soak.  Every
// other thread (libFuzzer's own, the tests' support) is started and joined
// as usual.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                          void* arg);
int __real_pthread_join(pthread_t thread, void** result);
int __real_pthread_detach(pthread_t thread);
}

namespace reused_threads {

enum class SlotState {
    Parked,   // waits for an entry to run
    Running,  // runs one
    Ended,    // its entry returned; a join takes the result
};

struct Slot {
    pthread_t id{};
    SlotState state = SlotState::Parked;
    bool detached = false;
    void* (*entry)(void*) = nullptr;
    void* arg = nullptr;
    void* result = nullptr;
    std::condition_variable wake;
};

struct Pool {
    std::mutex mutex;
    std::condition_variable ended;
    // Slots are never freed: their threads live as long as the process.
    std::vector<std::unique_ptr<Slot>> slots;
};

inline Pool& pool() {
    static Pool* p = new Pool;  // outlives every thread that uses it
    return *p;
}

inline thread_local bool tReuse = false;

// Threads this thread starts meanwhile are kept threads.
class ReuseScope {
public:
    ReuseScope() : saved_(tReuse) { tReuse = true; }
    ~ReuseScope() { tReuse = saved_; }
    ReuseScope(const ReuseScope&) = delete;
    ReuseScope& operator=(const ReuseScope&) = delete;

private:
    bool saved_;
};

// Waits for done, awake for a while before falling asleep on cv: the
// entry a join waits for usually returns within microseconds, and a
// wake-up from sleep across processors costs more than that.  Pool mutex
// held by lock.
template <typename Done>
void wait_awake_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Done done) {
    constexpr int kAwakeRounds = 2000;
    for (int round = 0; round < kAwakeRounds && !done(); round++) {
        lock.unlock();
        sched_yield();
        lock.lock();
    }
    cv.wait(lock, done);
}

inline void* slot_main(void* arg) {
    auto* slot = static_cast<Slot*>(arg);
    tReuse = true;
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        slot->wake.wait(lock, [slot] { return slot->state == SlotState::Running; });
        void* (*entry)(void*) = slot->entry;
        void* entry_arg = slot->arg;
        lock.unlock();
        void* result = entry(entry_arg);
        lock.lock();
        slot->result = result;
        slot->state = slot->detached ? SlotState::Parked : SlotState::Ended;
        p.ended.notify_all();
    }
}

// The slot that runs or ran an entry under id, if any; pool mutex held.
inline Slot* slot_of_locked(Pool& p, pthread_t id) {
    for (auto& slot : p.slots)
        if (slot->state != SlotState::Parked && !slot->detached && pthread_equal(slot->id, id))
            return slot.get();
    return nullptr;
}

// A parked slot, or a new one with its thread; null when none can start.
inline Slot* parked_slot_locked(Pool& p, int* err) {
    for (auto& slot : p.slots)
        if (slot->state == SlotState::Parked) return slot.get();
    auto slot = std::make_unique<Slot>();
    *err = __real_pthread_create(&slot->id, nullptr, slot_main, slot.get());
    if (*err != 0) return nullptr;
    p.slots.push_back(std::move(slot));
    return p.slots.back().get();
}

inline int create(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*), void* arg) {
    if (!tReuse) return __real_pthread_create(thread, attr, entry, arg);
    int detach = PTHREAD_CREATE_JOINABLE;
    if (attr != nullptr) pthread_attr_getdetachstate(attr, &detach);
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    int err = 0;
    Slot* slot = parked_slot_locked(p, &err);
    if (slot == nullptr) return err;
    slot->entry = entry;
    slot->arg = arg;
    slot->result = nullptr;
    slot->detached = detach == PTHREAD_CREATE_DETACHED;
    slot->state = SlotState::Running;
    *thread = slot->id;
    slot->wake.notify_one();
    return 0;
}

inline int join(pthread_t thread, void** result) {
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    Slot* slot = slot_of_locked(p, thread);
    if (slot == nullptr) {
        lock.unlock();
        return __real_pthread_join(thread, result);
    }
    if (pthread_equal(thread, pthread_self())) return EDEADLK;
    wait_awake_for(lock, p.ended, [slot] { return slot->state == SlotState::Ended; });
    if (result != nullptr) *result = slot->result;
    slot->state = SlotState::Parked;
    return 0;
}

inline int detach(pthread_t thread) {
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    Slot* slot = slot_of_locked(p, thread);
    if (slot == nullptr) {
        lock.unlock();
        return __real_pthread_detach(thread);
    }
    if (slot->state == SlotState::Ended)
        slot->state = SlotState::Parked;
    else
        slot->detached = true;
    return 0;
}

}  // namespace reused_threads
