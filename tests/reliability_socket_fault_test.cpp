// Faults of the peer and of the file system under the socket variant: the
// app closes the connection at every byte offset of a result record and of
// a body, or in the middle of an upload; a downloaded file cannot be
// written for lack of space.  Each must end the agent with exactly one
// final report of the right code, made by the worker, nothing left locked,
// and the agent must start again afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fault_fs.h"
#include "support/fault_lock.h"
#include "support/socket_agent_fixture.h"
#include "zub_app/io_util.h"

namespace {

constexpr char kDownloadDir[] = "/data/dl";
constexpr size_t kRecord = sizeof(FileAgent_ControlMsg);
// Longer than two 1024-byte pieces, so that cuts fall on both sides of a
// piece boundary.
constexpr int32_t kBodySize = 2100;

std::string body_bytes(size_t n) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; i++) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

class SocketFaults : public SocketAgentTest {
protected:
    void SetUp() override {
        SocketAgentTest::SetUp();
        ASSERT_TRUE(peer_.listening());
        dev_.mkdirs(kDownloadDir);
    }

    // A new agent with an immediate download whose request the app has read.
    void start_download(const char* download_dir) {
        ResultRecorder::clear();
        reports_.clear();
        ASSERT_TRUE(start_connected(peer_, legacy_download(), nullptr, download_dir));
    }

    // The agent ended with one report only: the worker's final report.
    void expect_one_final_report(FileAgent_ResultCode code, const std::string& where) {
        ASSERT_TRUE(ResultRecorder::wait_count(1, std::chrono::seconds(20))) << where;
        ASSERT_TRUE(wait_agent_gone(baseline_threads_)) << where << ": the agent did not end";
        ASSERT_EQ(ResultRecorder::count(), 1u) << where;
        EXPECT_EQ(ResultRecorder::at(0).code, code) << where;
        EXPECT_EQ(reports_.finals(1), std::vector<bool>{true}) << where << ": not the final report";
        EXPECT_FALSE(agent_lock_held()) << where;
    }

    // A whole download comes through on a new agent, and the app's close
    // ends it with 1.
    void expect_agent_starts_again() {
        start_download(nullptr);
        std::string body = body_bytes(10);
        auto msg = zub_app::make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "abc",
                                        static_cast<int32_t>(body.size()), 7);
        ASSERT_TRUE(peer_.send_result(msg, body.data(), body.size()));
        ASSERT_TRUE(ResultRecorder::wait_count(1));
        EXPECT_EQ(ResultRecorder::at(0).code, FA_OK);
        EXPECT_EQ(ResultRecorder::at(0).data, body);
        peer_.close_connection();
        ASSERT_TRUE(ResultRecorder::wait_count(2));
        ASSERT_TRUE(wait_agent_gone(baseline_threads_));
        EXPECT_EQ(ResultRecorder::at(1).code, FA_NOT_AVAILABLE);
    }

    // Sends the first cut bytes of a body result (record, then body) and
    // closes the connection.
    void send_cut_result(size_t cut) {
        auto msg = zub_app::make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "abc", kBodySize, 7);
        std::string stream(reinterpret_cast<const char*>(&msg), kRecord);
        stream += body_bytes(kBodySize);
        ASSERT_TRUE(peer_.send_raw(stream.data(), cut));
        peer_.close_connection();
    }

    zub_app::SocketPeer peer_{dev_.root()};
    CallbackReportProbe reports_;
};

TEST_F(SocketFaults, PeerClosesAtEveryOffsetOfARecord) {
    for (size_t cut = 0; cut < kRecord && !HasFailure(); cut++) {
        start_download(nullptr);
        send_cut_result(cut);
        expect_one_final_report(FA_NOT_AVAILABLE, "record cut at " + std::to_string(cut));
    }
    expect_agent_starts_again();
}

// A body cut anywhere is a failed receive, in memory as in a file: nothing
// of it is reported before the final report.
class SocketBodyFaults : public SocketFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(SocketBodyFaults, PeerClosesAtEveryOffsetOfABody) {
    const char* dir = GetParam() ? kDownloadDir : nullptr;
    for (size_t cut = 0; cut < static_cast<size_t>(kBodySize) && !HasFailure(); cut++) {
        start_download(dir);
        send_cut_result(kRecord + cut);
        expect_one_final_report(FA_TRANSPORT_ERROR, "body cut at " + std::to_string(cut));
    }
    expect_agent_starts_again();
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndInFile, SocketBodyFaults, ::testing::Bool());

// The app goes away while a large upload is still being sent: the failed
// send ends the agent with 3, although the receive thread sees the end of
// the connection at the same time.
TEST_F(SocketFaults, PeerClosesDuringAnUpload) {
    std::vector<uint8_t> buffer(8 << 20, 0x5a);
    for (size_t taken : {size_t{0}, kRecord - 1, kRecord + 100}) {
        start_download(nullptr);
        FileAgent_UploadParams up = memory_upload(buffer.data(), buffer.size(), 1);
        ASSERT_EQ(zubfagent_upload_request_sys_impl(&up), FA_OK);
        std::vector<uint8_t> head(taken);
        auto guard = zub_app::Clock::now() + std::chrono::seconds(20);
        ASSERT_TRUE(zub_app::read_exact(peer_.connection_fd(), head.data(), taken, guard));
        peer_.close_connection();
        expect_one_final_report(FA_TRANSPORT_ERROR, "upload cut after " + std::to_string(taken));
    }
    expect_agent_starts_again();
}

// A body that cannot be written past the file size limit, into a
// directory that is not one, or onto a result name taken by a directory,
// fails the transfer with 5.
TEST_F(SocketFaults, DownloadedFileCannotBeWritten) {
    std::string dir = dev_.host(kDownloadDir);
    struct Case {
        const char* what;
        std::function<bool()> fault;
        rlim_t size_limit;
    };
    const Case cases[] = {
        {"result name taken by a directory",
         [&] { return mkdir((dir + "/abc").c_str(), 0755) == 0; }, RLIM_INFINITY},
        {"download dir is a file", [&] { return replace_dir_with_file(dir); }, RLIM_INFINITY},
        {"file size limit", [] { return true; }, 1000},
    };
    std::string body = body_bytes(3000);
    auto msg = zub_app::make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "abc", 3000, 7);
    for (const Case& c : cases) {
        ASSERT_TRUE(restore_dir(dir));
        ASSERT_TRUE(c.fault()) << c.what;
        {
            FileSizeLimit limit(c.size_limit);
            start_download(kDownloadDir);
            // The agent may end, and close the connection, before the whole
            // body is sent.
            peer_.send_result(msg, body.data(), body.size());
            expect_one_final_report(FA_FILE_WRITE_ERROR, c.what);
        }
        peer_.close_connection();
    }
    expect_agent_starts_again();
}

}  // namespace
