#include "support/fault_cond.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>

extern "C" int __real_pthread_cond_broadcast(pthread_cond_t* cond);

namespace {

std::atomic<int> gFailing{0};

}  // namespace

void fail_cond_broadcasts(int count) {
    gFailing.store(count);
}

extern "C" int __wrap_pthread_cond_broadcast(pthread_cond_t* cond) {
    int failing = gFailing.load();
    while (failing > 0) {
        if (gFailing.compare_exchange_weak(failing, failing - 1)) return EINVAL;
    }
    return __real_pthread_cond_broadcast(cond);
}
