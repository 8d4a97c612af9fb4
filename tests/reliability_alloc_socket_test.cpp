// Every allocation along the socket variant's public paths failed in turn,
// against a real app peer: initialise, an immediate download whose body is
// delivered in memory, a cancellation, a memory and a file upload.  Each
// run must end with the documented answer (8 from the refused operation, 1
// when an event could not be queued, 3 when the connect event was lost, 11
// when no memory could hold a body) or deliver what it was asked to, end
// the agent with one final report, and leak nothing.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/alloc_fail.h"
#include "support/fault_lock.h"
#include "support/socket_agent_fixture.h"

namespace {

// A path that went the whole way: what it asked for was delivered.
constexpr int kDelivered = 100;
// The path found something no allocation failure may cause.
constexpr int kBroken = -1;

constexpr char kUploadFile[] = "/data/up.bin";

class SocketAllocFailure : public SocketAgentTest {
protected:
    void SetUp() override {
        SocketAgentTest::SetUp();
        ASSERT_TRUE(peer_.listening());
        dev_.write_file(kUploadFile, "file to upload");
    }

    // The agent is gone: its worker has made the final report, released
    // the context and ended, and so has its receive thread.
    bool context_gone() { return wait_agent_gone(run_threads_, std::chrono::seconds(20)); }

    // Initialises.  A failed initialisation leaves no agent: a check starts
    // nothing and a finalisation closes nothing (descriptor 0 stays open).
    FileAgent_ResultCode initialise() {
        ResultRecorder::clear();
        reports_.clear();
        FileAgent_ResultCode code = init_socket_agent();
        if (code == FA_OK) return code;
        bool left_nothing = GetAgentContext() == nullptr;
        client_check_download_status();
        vemofagent_finalize(0);
        if (!left_nothing || fcntl(0, F_GETFD) == -1)
            return static_cast<FileAgent_ResultCode>(kBroken);
        return code;
    }

    // Ends an agent whose request was refused, without a report.  A
    // connection its worker made meanwhile is taken from the app's backlog,
    // so that the next run does not take it for its own.
    bool end_quietly() {
        if (GetAgentContext() != nullptr) {
            while (file_agent_post_event(EVENT_FINISH, nullptr) != 0) {
            }
            if (!context_gone()) return false;
        }
        while (peer_.accept(std::chrono::milliseconds(0))) peer_.close_connection();
        return true;
    }

    // Waits until the worker has either connected (true) or already ended
    // the agent with its report (false).
    bool connected() {
        bool accepted = false;
        eventually([&] {
            accepted = peer_.accept(std::chrono::milliseconds(1));
            return accepted || ResultRecorder::count() > 0;
        });
        return accepted;
    }

    // The code of the agent's one final report, made by the worker, once
    // the agent has gone; kBroken when the reports do not end that way.
    int final_code(size_t reports_before) {
        size_t n = reports_before + 1;
        if (!ResultRecorder::wait_count(n, kGuard) || !context_gone()) return kBroken;
        std::vector<bool> finals = reports_.finals(n);
        if (ResultRecorder::count() != n || finals.empty() || !finals.back() ||
            reports_.any_under_lock())
            return kBroken;
        return static_cast<int>(ResultRecorder::at(reports_before).code);
    }

    // The app reads one request and answers it with a record and an
    // optional body.  The answer may meet a closed connection: an agent
    // that could not keep the body ends before the body is sent.
    bool answer(uint32_t expected_type, const FileAgent_ControlMsg& result,
                const std::string& body = "") {
        zub_app::SocketRequest request;
        if (!peer_.read_request(&request) || request.msg.type != expected_type) return false;
        peer_.send_result(result, body.data(), body.size());
        return true;
    }

    // A report from the receive thread: code, and the bytes in memory.
    bool reported(size_t index, FileAgent_ResultCode code, const std::string& data = "") {
        std::vector<bool> finals = reports_.finals(index + 1);
        if (finals.empty() || finals[index]) return false;
        RecordedResult r = ResultRecorder::at(index);
        return r.code == code && r.data == data;
    }

    // Starts an immediate download and has the app answer it with a body
    // in memory; the agent then either goes on (true) or has ended.
    int download(bool* going_on) {
        *going_on = false;
        FileAgent_DownloadParams req = legacy_download();
        FileAgent_ResultCode code = zubfagent_start_download_sys_impl(&req);
        if (code != FA_OK) return end_quietly() ? static_cast<int>(code) : kBroken;
        if (!connected()) return final_code(0);
        std::string body = "downloaded";
        auto msg = zub_app::make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "abc",
                                        static_cast<int32_t>(body.size()), 7);
        if (!answer(MSG_IMMEDIATE_DOWNLOAD_REQUEST, msg, body)) return kBroken;
        std::vector<bool> finals = reports_.finals(1);
        if (finals.empty()) return kBroken;
        if (finals[0]) return final_code(0);  // the body could not be kept: 11
        if (!reported(0, FA_OK, body)) return kBroken;
        *going_on = true;
        return kDelivered;
    }

    // After the last step of a path the app closes the connection: the
    // agent ends with 1.
    int close_and_end(size_t reports) {
        peer_.close_connection();
        int code = final_code(reports);
        return code == FA_NOT_AVAILABLE ? kDelivered : (code == kBroken ? kBroken : code);
    }

    int upload(FileAgent_UploadParams up) {
        FileAgent_ResultCode code = initialise();
        if (code != FA_OK) return end_quietly() ? static_cast<int>(code) : kBroken;
        bool going_on = false;
        int outcome = download(&going_on);
        if (!going_on) return outcome;
        code = zubfagent_upload_request_sys_impl(&up);
        if (code != FA_OK) {
            int end = close_and_end(1);
            return end == kDelivered ? static_cast<int>(code) : end;
        }
        auto result = zub_app::make_result(MSG_UPLOAD_RESULT, 202, "up", 0, 0);
        if (!answer(MSG_UPLOAD_REQUEST, result)) return kBroken;
        int end = final_code(1);
        return end == FA_UPLOAD_REQUEST_ACCEPTED ? kDelivered : end;
    }

    // Each run ends with the app's side of the connection closed, so that
    // what a run leaves open is the library's.
    std::vector<alloc_fail::Run> fail_each(const std::string& name,
                                           const std::function<int()>& path) {
        return alloc_fail::fail_each_allocation(name, [&] {
            run_threads_ = thread_count();  // the harness's own thread included
            int code = path();
            peer_.close_connection();
            return code;
        });
    }

    static constexpr std::chrono::seconds kGuard{20};
    size_t run_threads_ = 0;  // threads at the start of a run, before the agent's
    zub_app::SocketPeer peer_{dev_.root()};
    CallbackReportProbe reports_;
};

TEST_F(SocketAllocFailure, Initialise) {
    // Descriptor 0 is open, as in any process, and not the library's.
    if (fcntl(0, F_GETFD) == -1) {
        ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
    }
    auto runs = fail_each("zubfagent_initialize_sys_impl", [&]() -> int {
        FileAgent_ResultCode code = initialise();
        if (code == static_cast<FileAgent_ResultCode>(kBroken)) return kBroken;
        if (!end_quietly()) return kBroken;
        return code == FA_OK ? kDelivered : static_cast<int>(code);
    });
    // The failure may also hit the post that ends the agent, which is retried.
    alloc_fail::expect_clean_runs("initialise", runs, {FA_MEMORY_LACK, kDelivered}, kDelivered);
}

TEST_F(SocketAllocFailure, ImmediateDownloadWithBodyInMemory) {
    auto runs = fail_each("zubfagent_start_download_sys_impl", [&]() -> int {
        FileAgent_ResultCode code = initialise();
        if (code != FA_OK) return end_quietly() ? static_cast<int>(code) : kBroken;
        bool going_on = false;
        int outcome = download(&going_on);
        return going_on ? close_and_end(1) : outcome;
    });
    alloc_fail::expect_clean_runs(
        "immediate download, body in memory", runs,
        {FA_MEMORY_LACK, FA_NOT_AVAILABLE, FA_TRANSPORT_ERROR, FA_DATA_TOO_LARGE, kDelivered},
        kDelivered);
}

TEST_F(SocketAllocFailure, Cancel) {
    auto runs = fail_each("zubfagent_cancel_download_sys_impl", [&]() -> int {
        FileAgent_ResultCode code = initialise();
        if (code != FA_OK) return end_quietly() ? static_cast<int>(code) : kBroken;
        FileAgent_CancelParams req = legacy_download();
        code = zubfagent_cancel_download_sys_impl(&req);
        if (code != FA_OK) return end_quietly() ? static_cast<int>(code) : kBroken;
        if (!connected()) return final_code(0);
        auto msg = zub_app::make_result(MSG_CANCEL_DOWNLOAD_RESULT, 200, "abc", 0, 7);
        if (!answer(MSG_CANCEL_DOWNLOAD_REQUEST, msg)) return kBroken;
        if (!reported(0, FA_DOWNLOAD_CANCELLED)) return kBroken;
        return close_and_end(1);
    });
    alloc_fail::expect_clean_runs(
        "cancel", runs, {FA_MEMORY_LACK, FA_NOT_AVAILABLE, FA_TRANSPORT_ERROR, kDelivered},
        kDelivered);
}

TEST_F(SocketAllocFailure, Uploads) {
    std::string buffer(100, 'u');
    FileAgent_UploadParams memory = memory_upload(buffer.data(), buffer.size(), 0);
    FileAgent_UploadParams file = memory;
    file.filePath = kUploadFile;
    const std::set<int> failed = {FA_MEMORY_LACK, FA_NOT_AVAILABLE, FA_TRANSPORT_ERROR,
                                  FA_DATA_TOO_LARGE, kDelivered};
    for (const auto& [what, up] :
         {std::make_pair("memory upload", memory), std::make_pair("file upload", file)}) {
        auto runs = fail_each(what, [&, up = up]() -> int { return upload(up); });
        alloc_fail::expect_clean_runs(what, runs, failed, kDelivered);
    }
}

}  // namespace
