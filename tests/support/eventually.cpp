/*
 * The condition is tested before the clock, so one that already holds returns without sleeping,
 * and a zero timeout still gets one test.
 */
#include "support/eventually.h"

#include <thread>

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
