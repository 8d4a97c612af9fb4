// A post whose wake-up of the taker fails: the message is not queued and
// the post answers 1, so that its caller's release of what it posted and
// its retry are right.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "socket/socket_agent.h"
#include "support/fault_cond.h"
#include "support/socket_agent_fixture.h"
#include "util/event_queue.h"

using namespace zub;
using namespace zub::socket;

namespace {

class Wake : public ::testing::Test {
protected:
    void TearDown() override { fail_cond_broadcasts(0); }

    DeviceRoot dev_;
};

// The failed post leaves the queue as it was; the next post to the empty
// queue wakes a blocked taker, which gets that message only.
TEST_F(Wake, AFailedWakeUpQueuesNothing) {
    EventQueue* queue = vemo_queueInit();
    ASSERT_NE(queue, nullptr);
    fail_cond_broadcasts(1);
    int payload = 0;
    EXPECT_EQ(vemo_postMessage(queue, EVENT_UPLOAD, &payload), 1);
    EXPECT_EQ(vemo_queueLength(queue), 0);
    uint32_t event = 0;
    void* data = nullptr;
    std::thread taker([&] { vemo_getMessage(queue, &event, &data); });
    EXPECT_EQ(vemo_postMessage(queue, EVENT_ABORT, nullptr), 0);
    taker.join();
    EXPECT_EQ(event, static_cast<uint32_t>(EVENT_ABORT));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(vemo_queueLength(queue), 0);
    vemo_queueDestroy(queue, nullptr);
}

// Through the agent: a request whose post fails answers 1 and its copy is
// released without staying queued; the receive thread's last event, tried
// again until queued, is queued once.
TEST_F(Wake, TheAgentsPostsQueueOnceOrNotAtAll) {
    HeldAgent agent;
    FileAgent_DownloadParams req = legacy_download();
    fail_cond_broadcasts(2);  // the connect request and the download behind it
    EXPECT_EQ(zubfagent_start_download_sys_impl(&req), FA_NOT_AVAILABLE);
    EXPECT_TRUE(agent.drain().empty());

    fail_cond_broadcasts(1);
    post_agent_end(agent.context(), EVENT_ABORT);
    std::vector<HeldAgent::Event> events = agent.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, static_cast<uint32_t>(EVENT_ABORT));
}

}  // namespace
