// Every allocation of a public path failed in turn: each run must end with
// the documented answer, leak nothing and not hang.
#include <gtest/gtest.h>

#include "support/alloc_fail.h"
#include "zub_file_agent.h"

namespace {

// What a queue path ended with.
enum QueueOutcome {
    kQueueDone = 0,        // every step succeeded
    kQueueNotCreated = 1,  // vemo_queueInit answered null
    kPostRefused = 2,      // a post answered 1 and left the queue as it was
    kQueueCorrupt = -1,    // a message was lost, duplicated or out of order
};

int gReleased = 0;
void count_release(FileAgent_HandleEvent, void*) {
    gReleased++;
}

void* tag(uintptr_t n) {
    return reinterpret_cast<void*>(n);
}

}  // namespace

TEST(AllocFailure, QueueInitAnswersNullAndLeaksNothing) {
    auto runs = alloc_fail::fail_each_allocation("vemo_queueInit", []() -> int {
        EventQueue* queue = vemo_queueInit();
        if (queue == nullptr) return kQueueNotCreated;
        vemo_queueDestroy(queue, nullptr);
        return kQueueDone;
    });
    alloc_fail::expect_clean_runs("vemo_queueInit", runs, {kQueueNotCreated}, kQueueDone);
    EXPECT_EQ(runs.size(), 2u);
}

// Posts three messages, takes the accepted ones back and destroys the queue
// with one more in it: a refused post must leave the queue intact.
TEST(AllocFailure, RefusedPostLeavesTheQueueAsItWas) {
    auto runs = alloc_fail::fail_each_allocation("vemo_postMessage", []() -> int {
        EventQueue* queue = vemo_queueInit();
        if (queue == nullptr) return kQueueNotCreated;
        int outcome = kQueueDone;
        std::vector<uintptr_t> accepted;
        for (uintptr_t i = 1; i <= 3; i++) {
            if (vemo_postMessage(queue, static_cast<uint32_t>(i), tag(i)) == 0)
                accepted.push_back(i);
            else
                outcome = kPostRefused;
        }
        for (uintptr_t expected : accepted) {
            uint32_t event = 0;
            void* data = nullptr;
            if (vemo_getMessage(queue, &event, &data) != 0 || event != expected ||
                data != tag(expected))
                outcome = kQueueCorrupt;
        }
        gReleased = 0;
        bool last_posted = vemo_postMessage(queue, 9, tag(9)) == 0;
        if (!last_posted && outcome == kQueueDone) outcome = kPostRefused;
        vemo_queueDestroy(queue, &count_release);
        if (gReleased != (last_posted ? 1 : 0)) outcome = kQueueCorrupt;
        return outcome;
    });
    alloc_fail::expect_clean_runs("vemo_postMessage", runs, {kQueueNotCreated, kPostRefused},
                                  kQueueDone);
    // The queue and the node of each of the four posts.
    EXPECT_EQ(runs.size(), 6u);
}
