// The worker's event queue: order, blocking, destruction and null queues.
#include "util/event_queue.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "zub_file_agent.h"

using namespace zub;

namespace {

// The release callback is a plain function pointer without context, so its calls are recorded in
// static storage. It outlives a test, hence the clear before each recorded destruction.
struct Released {
    static std::vector<std::pair<uint32_t, void*>> calls;
    static void record(FileAgent_HandleEvent event, void* data) { calls.emplace_back(event, data); }
};
std::vector<std::pair<uint32_t, void*>> Released::calls;

void* tag(uintptr_t n) {
    return reinterpret_cast<void*>(n);
}

// The state letter of a thread of this process ('S': asleep), 0 unknown.
char thread_state(pid_t tid) {
    // The id is still 0 until the consumer thread has stored its own.
    if (tid == 0) return 0;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stat line reads "tid (name) state ...", and the name may itself contain ')' or spaces,
    // so the last ')' is the one that counts. In "12 (a) b) S" it is at index 8 and the state
    // letter at 10. A file that could not be read leaves an empty string and gives 0.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

}  // namespace

// Two rounds of many messages: a queue emptied once takes a second round
// in order too.
TEST(EventQueue, MessagesComeOutInPostedOrder) {
    EventQueue* queue = vemo_queueInit();
    ASSERT_NE(queue, nullptr);
    constexpr uint32_t kPerRound = 40;
    for (uint32_t round = 0; round < 2; round++) {
        // Round 0 posts events 1 to 40 and round 1 posts 101 to 140, so a message left over from
        // the first round could not pass for one of the second.
        for (uint32_t i = 1; i <= kPerRound; i++)
            ASSERT_EQ(vemo_postMessage(queue, round * 100 + i, tag(i * 10)), 0);
        EXPECT_EQ(vemo_queueLength(queue), static_cast<int32_t>(kPerRound));
        for (uint32_t i = 1; i <= kPerRound; i++) {
            uint32_t event = 0;
            void* data = nullptr;
            ASSERT_EQ(vemo_getMessage(queue, &event, &data), 0);
            EXPECT_EQ(event, round * 100 + i);
            EXPECT_EQ(data, tag(i * 10));
        }
        EXPECT_EQ(vemo_queueLength(queue), 0);
    }
    // The queue is empty again: the next post must wake a consumer anew.
    std::thread consumer([&] {
        uint32_t event = 0;
        void* data = nullptr;
        EXPECT_EQ(vemo_getMessage(queue, &event, &data), 0);
        EXPECT_EQ(event, 42u);
    });
    EXPECT_EQ(vemo_postMessage(queue, 42, nullptr), 0);
    consumer.join();
    vemo_queueDestroy(queue, nullptr);
}

// The event carries the poster's index and the data its running number. Messages of different
// posters may interleave freely; next[t] holds the number due from poster t, so one lost, repeated
// or overtaken within a thread shows up.
TEST(EventQueue, ManyPostersKeepEachThreadsOrder) {
    EventQueue* queue = vemo_queueInit();
    constexpr int kThreads = 4, kPerThread = 200;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; t++)
        posters.emplace_back([=] {
            for (int i = 0; i < kPerThread; i++)
                vemo_postMessage(queue, static_cast<uint32_t>(t), tag(static_cast<uintptr_t>(i)));
        });
    std::vector<uintptr_t> next(kThreads, 0);
    // Exactly as many takes as posts, 4 * 200 = 800: one more would block for good.
    for (int n = 0; n < kThreads * kPerThread; n++) {
        uint32_t event = 0;
        void* data = nullptr;
        ASSERT_EQ(vemo_getMessage(queue, &event, &data), 0);
        ASSERT_LT(event, static_cast<uint32_t>(kThreads));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data), next[event]++);
    }
    for (auto& poster : posters) poster.join();
    vemo_queueDestroy(queue, nullptr);
}

// The consumer is seen asleep inside its take before anything is posted:
// a take that did not block would have returned by then.
TEST(EventQueue, ConsumerBlocksUntilAPost) {
    EventQueue* queue = vemo_queueInit();
    std::atomic<pid_t> consumer_tid{0};
    std::atomic<bool> got{false};
    std::thread consumer([&] {
        // The kernel's thread id is needed here, since it names the thread's directory under
        // /proc/self/task.
        consumer_tid = static_cast<pid_t>(syscall(SYS_gettid));
        uint32_t event = 0;
        void* data = nullptr;
        EXPECT_EQ(vemo_getMessage(queue, &event, &data), 0);
        EXPECT_EQ(event, 7u);
        EXPECT_EQ(data, tag(70));
        got = true;
    });
    // Waiting also ends on got, so a take that returns early is reported by the next check instead
    // of running into the time limit. These checks are EXPECT, not ASSERT: leaving the test before
    // the join would destroy a joinable thread, which terminates the process.
    EXPECT_TRUE(eventually([&] { return got || thread_state(consumer_tid) == 'S'; }));
    EXPECT_FALSE(got.load()) << "the take returned with nothing posted";
    EXPECT_EQ(vemo_postMessage(queue, 7, tag(70)), 0);
    consumer.join();
    EXPECT_TRUE(got.load());
    vemo_queueDestroy(queue, nullptr);
}

// A taken message leaves its node to the queue: destroy frees it too.
TEST(EventQueue, DestroyReleasesWhatIsQueuedOldestFirst) {
    Released::calls.clear();
    EventQueue* queue = vemo_queueInit();
    vemo_postMessage(queue, 2, tag(0));
    uint32_t taken = 0;
    // The data pointer may be null when the caller wants only the event. This message, event 2,
    // must not appear among the released ones below.
    ASSERT_EQ(vemo_getMessage(queue, &taken, nullptr), 0);
    vemo_postMessage(queue, 3, tag(1));
    vemo_postMessage(queue, 4, tag(2));
    vemo_postMessage(queue, 5, tag(3));
    vemo_queueDestroy(queue, &Released::record);
    ASSERT_EQ(Released::calls.size(), 3u);
    EXPECT_EQ(Released::calls[0], std::make_pair(3u, tag(1)));
    EXPECT_EQ(Released::calls[1], std::make_pair(4u, tag(2)));
    EXPECT_EQ(Released::calls[2], std::make_pair(5u, tag(3)));

    // Destroying a queue that never held a message must not call the release function at all.
    Released::calls.clear();
    vemo_queueDestroy(vemo_queueInit(), &Released::record);
    EXPECT_TRUE(Released::calls.empty());
}

TEST(EventQueue, NullQueueFailsAtOnce) {
    // Both outputs start with values other than the expected ones, so the checks prove that the
    // failing take resets them to 0 and null.
    uint32_t event = 99;
    void* data = tag(1);
    EXPECT_EQ(vemo_getMessage(nullptr, &event, &data), 1);
    EXPECT_EQ(event, 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(vemo_postMessage(nullptr, 1, tag(1)), 1);
    // Nothing is returned to check here: the call only has to come back without touching the null
    // queue.
    vemo_queueDestroy(nullptr, &Released::record);
}
