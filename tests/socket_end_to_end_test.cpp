// The socket variant from the client's calls to its callbacks against the
// fake app, and many agents in one process without a leak of memory,
// descriptors or threads.
#include <gtest/gtest.h>

#include <string>

#include "support/socket_agent_fixture.h"

using zub_app::make_result;
using zub_app::parse_request_text;
using zub_app::SocketPeer;
using zub_app::SocketRequest;

class SocketEndToEnd : public SocketAgentTest {
protected:
    // Built from the base fixture's device root, which exists by then because base members are
    // constructed first; it is also destroyed before that root.
    SocketPeer peer_{dev_.root()};
};

// The order matters: the download and the cancellation leave the agent running, but the upload
// result ends it, so the upload has to come last.
TEST_F(SocketEndToEnd, FileDownloadCancelAndUploadOnOneConnection) {
    dev_.mkdirs("/data/dl");
    SocketRequest sent;
    ASSERT_TRUE(start_connected(peer_, legacy_download("abc", 21), &sent, "/data/dl"));
    EXPECT_EQ(sent.msg.type, MSG_IMMEDIATE_DOWNLOAD_REQUEST);
    const std::string body(5000, 'b');
    auto result = make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "abc", 5000, 21);
    ASSERT_TRUE(peer_.send_result(result, body.data(), body.size()));
    // The callback is the signal that the file is complete, so the directory is read after this
    // wait.
    ASSERT_TRUE(ResultRecorder::wait_count(1));
    EXPECT_EQ(ResultRecorder::at(0).code, FA_OK);
    EXPECT_EQ(ResultRecorder::at(0).filePath, "/data/dl/abc");
    EXPECT_EQ(ResultRecorder::at(0).transactionID, 21u);
    EXPECT_EQ(dev_.read_file("/data/dl/abc"), body);

    // Key and transaction id repeat those of the download, so the request names the same transfer.
    FileAgent_CancelParams cancel = legacy_download("abc", 21);
    ASSERT_EQ(zubfagent_cancel_download_sys_impl(&cancel), FA_OK);
    ASSERT_TRUE(peer_.read_request(&sent));
    EXPECT_EQ(sent.msg.type, MSG_CANCEL_DOWNLOAD_REQUEST);
    ASSERT_TRUE(peer_.send_result(make_result(MSG_CANCEL_DOWNLOAD_RESULT, 0, "abc", 0, 21)));
    ASSERT_TRUE(ResultRecorder::wait_count(2));
    EXPECT_EQ(ResultRecorder::at(1).code, FA_DOWNLOAD_CANCELLED);

    static const char kLog[] = "log bytes";
    // sizeof counts the terminator, so 10 bytes are uploaded and the length checked below is 61 +
    // 10 = 71.
    FileAgent_UploadParams up = memory_upload(kLog, sizeof kLog, 0);
    ASSERT_EQ(zubfagent_upload_request_sys_impl(&up), FA_OK);
    ASSERT_TRUE(peer_.read_request(&sent));
    EXPECT_EQ(sent.msg.type, MSG_UPLOAD_REQUEST);
    EXPECT_EQ(sent.msg.len, static_cast<int32_t>(61 + sizeof kLog));
    ASSERT_TRUE(peer_.send_result(make_result(MSG_UPLOAD_RESULT, 202, "1.0")));
    // Counting starts after the threads are gone; a second report made while the agent ends would
    // otherwise be missed.
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    ASSERT_EQ(ResultRecorder::count(), 3u) << "the upload result is reported once";
    EXPECT_EQ(ResultRecorder::at(2).code, FA_UPLOAD_REQUEST_ACCEPTED);
    EXPECT_EQ(ResultRecorder::at(2).key, "1.0");
    EXPECT_TRUE(peer_.wait_closed());
    // A request does not bring an agent back: once the old one has ended, the client has to
    // initialise again before it can ask for anything.
    FileAgent_DownloadParams late = legacy_download();
    EXPECT_EQ(zubfagent_start_download_sys_impl(&late), FA_NOT_AVAILABLE);
}

TEST_F(SocketEndToEnd, PeriodicMemoryDownloadReportsPeriodAfterPeriod) {
    SocketRequest sent;
    ASSERT_TRUE(start_connected(peer_, periodic(extended_download("orbits", 8)), &sent));
    EXPECT_EQ(sent.msg.type, MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST);
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(parse_request_text(std::string(sent.payload.begin(), sent.payload.end()), &fields));
    EXPECT_EQ(fields["key"], "orbits");
    // The app answers under the file name from the request record, not under the key orbits, so
    // this name is what the callbacks below carry as their key.
    const std::string name = sent.msg.fname;

    for (int period = 0; period < 3; period++) {
        std::string body = "period " + std::to_string(period);
        auto msg = make_result(MSG_ORVA_PERIODIC_DOWNLOAD_RESULT, 200, name,
                               static_cast<int32_t>(body.size()), 8, "200 OK");
        ASSERT_TRUE(peer_.send_result(msg, body.data(), body.size()));
        // Waiting for each period before sending the next keeps index and period equal: period 0
        // waits for one result and reads entry 0.
        ASSERT_TRUE(ResultRecorder::wait_count(period + 1));
        RecordedResult r = ResultRecorder::at(period);
        EXPECT_EQ(r.code, FA_OK);
        EXPECT_EQ(r.data, body);
        EXPECT_EQ(r.key, name);
        EXPECT_EQ(r.httpRes, "200 OK");
        EXPECT_EQ(r.state, STATE_PERIODIC_DONE);
    }
    // A periodic download has no last period of its own; the disable result ends the agent and
    // adds the fourth report to the three periods.
    ASSERT_TRUE(peer_.send_result(make_result(MSG_DISABLE_DOWNLOAD_RESULT, 0, name, 0, 8)));
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    ASSERT_EQ(ResultRecorder::count(), 4u);
    EXPECT_EQ(ResultRecorder::at(3).code, FA_DOWNLOAD_DISABLED);
}

// One agent from initialisation to its end: a download delivered in memory
// or into a file, then an upload result that ends it.
void run_one_agent(SocketPeer& peer, DeviceRoot& dev, int cycle, size_t threads) {
    static const char kDir[] = "/data/dl";
    // Odd cycles write a file and every third cycle uses the legacy request, so cycles 0 to 3
    // already cover the four pairings: legacy in memory, extended to a file, extended in memory,
    // legacy to a file.
    const bool to_file = cycle % 2 == 1;
    ResultRecorder::clear();
    const size_t seen = 0;
    SocketRequest sent;
    ASSERT_TRUE(start_connected(peer, cycle % 3 == 0 ? legacy_download() : extended_download(),
                                &sent, to_file ? kDir : nullptr));
    const std::string body(1500, 'x');
    auto msg = make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "cycle.bin", 1500, 1);
    ASSERT_TRUE(peer.send_result(msg, body.data(), body.size()));
    ASSERT_TRUE(ResultRecorder::wait_count(seen + 1));
    // No upload was requested; the upload result alone is enough to end the agent, and its 404
    // becomes the final code.
    ASSERT_TRUE(peer.send_result(make_result(MSG_UPLOAD_RESULT, 404, "u")));
    ASSERT_TRUE(wait_agent_gone(threads));
    ASSERT_EQ(ResultRecorder::count(), seen + 2);
    EXPECT_EQ(ResultRecorder::at(seen + 1).code, FA_UPLOAD_OPERATION_DISABLED);
    if (to_file) {
        EXPECT_EQ(dev.read_file("/data/dl/cycle.bin"), body);
    }
}

TEST(SocketCycles, ManyAgentsLeakNoMemoryDescriptorsOrThreads) {
    keep_heap_in_one_arena();
    DeviceRoot dev;
    dev.mkdirs("/data/dl");
    SocketPeer peer(dev.root());
    // The test's own thread, and an emulator's helper thread where one runs.
    const size_t threads = thread_count();
    // Both baselines are taken after the peer is built, so what it holds open counts before and
    // after alike.
    size_t fds = open_fd_count();
    int cycle = 0;
    long growth = heap_growth(50, [&] {
        run_one_agent(peer, dev, cycle++, threads);
        // The test's end of the connection has to go as well, or it would add to the descriptor
        // count and stand in the way of the next agent's connection.
        peer.close_connection();
    });
    // A failed ASSERT inside run_one_agent returns from that function alone, so the loop goes on;
    // this stops the test before figures from broken cycles are compared.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(thread_count(), threads);
    // A leaked result record, key or request copy per agent would add
    // several kilobytes over 50 agents.
    EXPECT_LT(growth, 1024) << "after " << cycle << " agents";
}
