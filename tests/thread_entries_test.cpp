// The exported thread entries called by hand with a null argument: each
// returns at once, touches no context and starts nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/dropbox_fixture.h"
#include "support/process_counts.h"

// Without an agent the worker and the receive thread have nothing to run
// on: the worker says so, the receive thread says nothing.
TEST(ThreadEntries, SocketEntriesWithoutAnAgentReturnAtOnce) {
    DeviceRoot dev;
    LogCapture log;
    ASSERT_EQ(GetAgentContext(), nullptr);
    size_t fds = open_fd_count(), threads = thread_count();
    EXPECT_EQ(file_agent_thread_handler(nullptr), nullptr);
    EXPECT_EQ(log.count("D/zub_file_agent: file_agent_thread_handler not initialized"), 1u);
    log.clear();
    EXPECT_EQ(client_recv_handler(nullptr), nullptr);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(GetAgentContext(), nullptr);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(thread_count(), threads);
}

class ThreadEntriesOfTheDropbox : public DropboxTest {};

// The monitor started without its context releases nothing: the context
// it was not given stays as it was.
TEST_F(ThreadEntriesOfTheDropbox, MonitorWithoutAContextLeavesTheContext) {
    ASSERT_EQ(init(), FA_OK);
    log_.clear();
    EXPECT_EQ(agent_monitor_thread_handler(nullptr), nullptr);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"D/zub_file_agent: bad context"});
    ContextView view = view_context();
    EXPECT_TRUE(view.exists);
    EXPECT_FALSE(view.monitorStarted);
    EXPECT_EQ(gHalAgentCtxPtr->active, 1u);
}

// The deferred start's thread without a request ends at once, also while
// the app is reported stopped (it would otherwise wait for the app).
TEST_F(ThreadEntriesOfTheDropbox, DeferredStartWithoutARequestDoesNotWait) {
    set_zub_status(false);
    log_.clear();
    std::promise<void*> returned;
    std::future<void*> result = returned.get_future();
    std::thread entry([&] { returned.set_value(wait4zub_active_send_request(nullptr)); });
    bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A thread that waits for the app is let go before it is joined.
    if (!ended) set_zub_status(true);
    entry.join();
    EXPECT_TRUE(ended) << "waited for the app";
    EXPECT_EQ(result.get(), nullptr);
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_FALSE(view_context().exists);
}
