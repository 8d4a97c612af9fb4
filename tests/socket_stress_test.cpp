// Several client threads use the socket variant at once for a few seconds
// while agents end under them: starts, cancellations, uploads, checks,
// aborts and finalisations; callbacks that call back, initialisation from
// the final report; an app that answers, stalls, cancels on its own and
// drops connections.  Nothing may hang, every answer is a documented code,
// and every agent ends with exactly one final report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_lock.h"
#include "support/fault_lock.h"
#include "support/socket_agent_fixture.h"

using namespace zub;

using zub_app::make_result;
using zub_app::SocketPeer;
using zub_app::SocketRequest;

namespace {

constexpr auto kRunTime = std::chrono::seconds(2);
constexpr int kClientThreads = 4;
constexpr size_t kUploadSize = 256 * 1024;  // more than a socket buffer holds

// Codes an operation may answer while agents come and go.
bool is_request_answer(FileAgent_ResultCode code) {
    return code == FA_OK || code == FA_NOT_AVAILABLE || code == FA_MEMORY_LACK;
}

bool is_check_answer(FileAgent_ResultCode code) {
    return code == FA_OK || code == FA_NOT_AVAILABLE || code == FA_INTERNAL_ERROR;
}

// The app's side: one connection at a time, each request answered, left
// unanswered, answered after a stall, or ended by dropping the connection.
class MisbehavingApp {
public:
    explicit MisbehavingApp(const std::string& root) : peer_(root) {}

    bool listening() const { return peer_.listening(); }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        std::mt19937 rng(7);
        while (!stop_) {
            if (!peer_.accept(std::chrono::milliseconds(20))) continue;
            serve(rng);
            peer_.close_connection();
        }
    }

    void serve(std::mt19937& rng) {
        while (!stop_) {
            SocketRequest req;
            // A time-out may cut a request: the connection is dropped then.
            if (!peer_.read_request(&req, std::chrono::milliseconds(500))) return;
            int choice = static_cast<int>(rng() % 20);
            if (choice < 2) return;    // drop
            if (choice < 5) continue;  // never answered
            if (choice < 8) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
            if (choice == 8)
                peer_.send_result(make_result(MSG_CANCEL_DOWNLOAD_RESULT, 0, "unasked"));
            answer(req, rng);
        }
    }

    void answer(const SocketRequest& req, std::mt19937& rng) {
        static const char kBody[] = "assistance data";
        switch (req.msg.type) {
            case MSG_PERIODIC_DOWNLOAD_REQUEST:
                peer_.send_result(make_result(MSG_PERIODIC_DOWNLOAD_RESULT_NODATA, 705, "p"));
                break;
            case MSG_IMMEDIATE_DOWNLOAD_REQUEST:
                if (rng() % 2 == 0) {
                    auto msg = make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "i",
                                           static_cast<int32_t>(sizeof kBody));
                    peer_.send_result(msg, kBody, sizeof kBody);
                } else {
                    peer_.send_result(make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 465, "i"));
                }
                break;
            case MSG_CANCEL_DOWNLOAD_REQUEST:
                peer_.send_result(make_result(MSG_CANCEL_DOWNLOAD_RESULT, 0, "c"));
                break;
            case MSG_UPLOAD_REQUEST:
                peer_.send_result(make_result(MSG_UPLOAD_RESULT, 202, "u"));
                break;
            default:
                break;
        }
    }

    SocketPeer peer_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

class SocketStress : public SocketAgentTest {
protected:
    void TearDown() override {
        ResultRecorder::set_action(nullptr);
        SocketAgentTest::TearDown();
    }

    void note(bool fine, const char* what, FileAgent_ResultCode code) {
        if (fine) return;
        std::lock_guard<std::mutex> lock(mutex_);
        wrong_.push_back(std::string(what) + " answered " + std::to_string(code));
    }

    // What a callback does: the final report finds the agent gone and
    // initialises the next one (until the run winds down); an ordinary
    // report sometimes makes a request of its own.
    void on_result(std::mt19937& rng) {
        FileAgent_DownloadParams req = legacy_download("from-callback");
        if (on_final_report_thread()) {
            finals_++;
            FileAgent_ResultCode start = zubfagent_start_download_sys_impl(&req);
            note(start == FA_NOT_AVAILABLE, "start from the final report", start);
            std::lock_guard<std::mutex> lock(winding_mutex_);
            if (winding_down_) return;
            FileAgent_ResultCode init = init_socket_agent();
            note(init == FA_OK, "initialise from the final report", init);
            return;
        }
        switch (rng() % 4) {
            case 0: {
                FileAgent_ResultCode code = zubfagent_start_download_sys_impl(&req);
                note(is_request_answer(code), "start from a callback", code);
                break;
            }
            case 1: {
                FileAgent_ResultCode code = zubfagent_cancel_download_sys_impl(&req);
                note(is_request_answer(code), "cancel from a callback", code);
                break;
            }
            case 2: {
                FileAgent_ResultCode code = client_check_upload_status();
                note(is_check_answer(code), "check from a callback", code);
                break;
            }
            default:
                break;
        }
    }

    void client(unsigned seed, std::chrono::steady_clock::time_point end) {
        std::mt19937 rng(seed);
        while (std::chrono::steady_clock::now() < end) {
            one_operation(rng);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void one_operation(std::mt19937& rng) {
        FileAgent_DownloadParams req = legacy_download("k");
        FileAgent_UploadParams up = memory_upload(upload_.data(), upload_.size(), 1);
        // Per thousand: most requests go through, a few end the agent.
        int choice = static_cast<int>(rng() % 1000);
        if (choice < 40) {
            FileAgent_ResultCode code = init_socket_agent();
            note(code == FA_OK || code == FA_NOT_AVAILABLE, "initialise", code);
        } else if (choice < 340) {
            FileAgent_ResultCode code = zubfagent_start_download_sys_impl(&req);
            note(is_request_answer(code), "start", code);
        } else if (choice < 440) {
            FileAgent_DownloadParams p = periodic(req);
            FileAgent_ResultCode code = zubfagent_start_download_sys_impl(&p);
            note(is_request_answer(code), "periodic start", code);
        } else if (choice < 590) {
            FileAgent_ResultCode code = zubfagent_cancel_download_sys_impl(&req);
            note(is_request_answer(code), "cancel", code);
        } else if (choice < 620) {
            FileAgent_ResultCode code = zubfagent_upload_request_sys_impl(&up);
            note(is_request_answer(code), "upload", code);
        } else if (choice < 990) {
            FileAgent_ResultCode code = client_check_download_status();
            note(is_check_answer(code), "check", code);
        } else if (choice < 996) {
            file_agent_post_event(EVENT_ABORT, nullptr);
        } else {
            vemofagent_finalize(1);
        }
    }

    const std::vector<uint8_t> upload_ = std::vector<uint8_t>(kUploadSize, 0x42);
    std::atomic<int> finals_{0};
    // Once set, a final report initialises no further agent.
    std::mutex winding_mutex_;
    bool winding_down_ = false;
    std::mutex mutex_;
    std::vector<std::string> wrong_;
};

TEST_F(SocketStress, ClientsCallbacksAndAMisbehavingAppTogether) {
    MisbehavingApp app(dev_.root());
    ASSERT_TRUE(app.listening());
    std::mutex rng_mutex;
    std::mt19937 callback_rng(11);
    ResultRecorder::set_action([&](const FileAgent_Result&) {
        std::unique_lock<std::mutex> lock(rng_mutex);
        std::mt19937 rng(callback_rng());
        lock.unlock();
        on_result(rng);
    });
    app.start();
    auto end = std::chrono::steady_clock::now() + kRunTime;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClientThreads; i++)
        clients.emplace_back([this, i, end] { client(static_cast<unsigned>(100 + i), end); });
    for (auto& t : clients) t.join();

    // The last agent is ended, whatever the app is doing meanwhile; no
    // final report starts another one after it.
    {
        std::lock_guard<std::mutex> lock(winding_mutex_);
        winding_down_ = true;
    }
    if (GetAgentContext() != nullptr) file_agent_post_event(EVENT_ABORT, nullptr);
    EXPECT_TRUE(eventually([] { return GetAgentContext() == nullptr; }, std::chrono::seconds(60)));
    app.stop();
    ASSERT_TRUE(wait_agent_gone(baseline_threads_, std::chrono::seconds(60)));
    ResultRecorder::set_action(nullptr);

    EXPECT_TRUE(wrong_.empty()) << wrong_.size() << " wrong answers, first: " << wrong_[0];
    const int agents = static_cast<int>(log_.count("Initialize ZUB file agent success"));
    EXPECT_GT(agents, 1) << "agents ended and were initialised again";
    EXPECT_EQ(finals_, agents) << "one final report per agent";
    EXPECT_FALSE(agent_lock_held());
}

}  // namespace
