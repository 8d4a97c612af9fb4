// Concurrent starts and cancellations of both slots while the app answers
// in any order: every delivered body is the one of the request it names,
// every accepted immediate request gets its answer, and the run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/dropbox_fixture.h"
#include "zub_app/dropbox_peer.h"

namespace {

using zub_app::DropboxPeer;

constexpr int kClients = 3;
constexpr int kOpsPerClient = 150;

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() > suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string body_for(const std::string& key_name) {
    return "data:" + key_name;
}

// The app: takes the request files it finds, a batch at a time, and
// answers them in a shuffled order, some only in a later batch.  A download
// request gets its file and status 200, a cancellation its cancel status 200.
class ShufflingApp {
public:
    explicit ShufflingApp(const std::string& root) : peer_(root, 51, false) {
        thread_ = std::thread([this] { run(); });
    }
    ~ShufflingApp() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        std::mt19937 rng(17);
        std::vector<std::string> held;
        while (!stop_) {
            for (const std::string& name : peer_.list()) {
                if (!ends_with(name, ".req") && !ends_with(name, ".cancel")) continue;
                peer_.take(name);
                held.push_back(name);
            }
            std::shuffle(held.begin(), held.end(), rng);
            size_t answer = held.empty() ? 0 : rng() % (held.size() + 1);
            std::vector<std::string> later;
            for (size_t i = 0; i < held.size(); i++)
                if (i >= answer || !answer_one(held[i])) later.push_back(held[i]);
            held.swap(later);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    // False when the answer must wait: the previous download of the same
    // key has not been taken yet, and rewriting it in place would change
    // the bytes under the reader.
    bool answer_one(const std::string& name) {
        bool cancel = ends_with(name, ".cancel");
        std::string prefix = name.substr(0, name.rfind('.'));
        if (cancel) {
            peer_.write_file(DropboxPeer::cancel_status_name(prefix, 7, 200), "");
            return true;
        }
        std::string key_name = prefix.substr(prefix.rfind('-') + 1);
        if (peer_.exists(key_name)) return false;
        peer_.write_file(key_name, body_for(key_name));
        peer_.write_file(DropboxPeer::final_status_name(prefix, 7, 200), "HTTP/1.1 200 OK");
        return true;
    }

    DropboxPeer peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class DropboxStress : public DropboxTest {
protected:
    FileAgent_ResultCode init_and(const std::function<FileAgent_ResultCode()>& op) {
        FileAgent_ResultCode code = op();
        if (code != FA_NOT_AVAILABLE) return code;
        // The monitor released the context when nothing was pending.
        EXPECT_EQ(init(), FA_OK);
        return op();
    }

    void client(int id, std::vector<std::string>* accepted) {
        std::mt19937 rng(id);
        std::string last_immediate = "none";
        for (int n = 0; n < kOpsPerClient; n++) {
            std::string key = "i" + std::to_string(id) + "_" + std::to_string(n);
            switch (rng() % 4) {
                case 0: {
                    FileAgent_DownloadParams req = make_request(0, "2.1", key.c_str());
                    if (init_and([&] { return zubfagent_start_download_hal_impl(&req); }) ==
                        FA_OK) {
                        accepted->push_back(key);
                        last_immediate = key;
                    }
                    break;
                }
                case 1: {
                    FileAgent_DownloadParams req = make_request(1, "2.1", "per");
                    init_and([&] { return zubfagent_start_download_hal_impl(&req); });
                    break;
                }
                default: {
                    const char* target = rng() % 2 == 0 ? "per" : last_immediate.c_str();
                    FileAgent_CancelParams cancel = make_request(0, "2.1", target);
                    init_and([&] { return zubfagent_cancel_download_hal_impl(&cancel); });
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        }
    }
};

TEST_F(DropboxStress, ConcurrentStartsAndCancellationsWithAnswersInAnyOrder) {
    make_dropbox();
    ASSERT_EQ(init(), FA_OK);
    ShufflingApp app(dev_.root());
    std::vector<std::vector<std::string>> accepted(kClients);
    std::vector<std::thread> clients;
    for (int id = 0; id < kClients; id++)
        clients.emplace_back([this, id, &accepted] { client(id, &accepted[id]); });
    for (auto& t : clients) t.join();

    std::set<std::string> immediate;
    for (const auto& keys : accepted) immediate.insert(keys.begin(), keys.end());
    auto answered = [&] {
        std::set<std::string> ended;
        for (const RecordedResult& r : results_.results())
            if (r.code == FA_OK || r.code == FA_DOWNLOAD_CANCELLED) ended.insert(r.key);
        return std::includes(ended.begin(), ended.end(), immediate.begin(), immediate.end());
    };
    EXPECT_TRUE(eventually(answered, std::chrono::seconds(30)))
        << "an accepted immediate request was never answered";

    // The run ends once the periodic request is cancelled (after the
    // cancellation still pending, if any, was confirmed).
    FileAgent_CancelParams cancel = make_request(0, "2.1", "per");
    FileAgent_ResultCode cancelled = FA_REQUEST_DENIED;
    EXPECT_TRUE(eventually([&] {
        cancelled = init_and([&] { return zubfagent_cancel_download_hal_impl(&cancel); });
        return cancelled != FA_REQUEST_DENIED;
    }));
    EXPECT_EQ(cancelled, FA_OK);
    EXPECT_TRUE(eventually([] { return !view_context().exists; }, std::chrono::seconds(30)));

    std::map<std::string, int> successes;
    for (const RecordedResult& r : results_.results()) {
        if (r.code != FA_OK) continue;
        EXPECT_EQ(r.data, body_for(key_name("2.1", r.key)))
            << "the body of another request: " << r.key;
        if (r.key != "per") successes[r.key]++;
    }
    for (const auto& [key, count] : successes) EXPECT_EQ(count, 1) << key;
    EXPECT_FALSE(immediate.empty());
}

}  // namespace
