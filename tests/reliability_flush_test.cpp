// A downloaded file replaces the previous copy only once its bytes are on
// the device: the flush of the temporary file comes before the rename onto
// the result name, and a flush that fails keeps the previous copy.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/socket_agent_fixture.h"

extern "C" {
// With the linker's --wrap option, calls to fdatasync and rename land in the __wrap_ functions
// below, and the __real_ names reach the library's own versions.
int __real_fdatasync(int fd);
int __real_rename(const char* from, const char* to);
}

namespace {

// Guards both gCalls and gFailFlush, since the wrappers can run on a different thread from the
// test body.
std::mutex gCallsMutex;
std::vector<std::string> gCalls;  // "flush <path>" and "rename <from> <to>"
bool gFailFlush = false;

// Resolves a descriptor to its path through /proc, so it must run while fd is still open. readlink
// adds no terminator, hence the returned length is used; a failure gives an empty string.
std::string fd_path(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX] = {};
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(gCallsMutex);
    return gCalls;
}

}  // namespace

extern "C" {

int __wrap_fdatasync(int fd) {
    {
        // The lock covers only the record and the decision to fail; it is released before the real
        // call so that a slow flush does not hold up other threads.
        std::lock_guard<std::mutex> lock(gCallsMutex);
        gCalls.push_back("flush " + fd_path(fd));
        if (gFailFlush) {
            errno = EIO;
            return -1;
        }
    }
    return __real_fdatasync(fd);
}

int __wrap_rename(const char* from, const char* to) {
    {
        std::lock_guard<std::mutex> lock(gCallsMutex);
        gCalls.push_back(std::string("rename ") + from + " " + to);
    }
    return __real_rename(from, to);
}

}  // extern "C"

class FlushBeforeRename : public SocketAgentTest {
protected:
    void SetUp() override {
        SocketAgentTest::SetUp();
        // The globals outlive a test, so the failure switch and the log are reset here, after the
        // base set-up, which drops any calls made during it.
        std::lock_guard<std::mutex> lock(gCallsMutex);
        gCalls.clear();
        gFailFlush = false;
    }

    // Connects with downloadDir /data/dl, which holds a previous copy of
    // abc.bin, and sends a new body for it.
    void download_new_copy() {
        dev_.mkdirs("/data/dl");
        dev_.write_file("/data/dl/abc.bin", "previous copy");
        ASSERT_TRUE(start_connected(peer_, legacy_download(), nullptr, "/data/dl"));
        auto msg = zub_app::make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "abc.bin",
                                        static_cast<int32_t>(body_.size()), 3);
        ASSERT_TRUE(peer_.send_result(msg, body_.data(), body_.size()));
    }

    const std::string body_ = std::string(200000, 'n');
    zub_app::SocketPeer peer_{dev_.root()};
};

TEST_F(FlushBeforeRename, TheTemporaryFileIsFlushedThenRenamed) {
    download_new_copy();
    ASSERT_TRUE(ResultRecorder::wait_count(1));
    EXPECT_EQ(ResultRecorder::at(0).code, FA_OK);
    EXPECT_EQ(dev_.read_file("/data/dl/abc.bin"), body_);

    const std::string result = dev_.host("/data/dl/abc.bin");
    int flush = -1, rename = -1;
    std::string temp;
    // A flush entry is "flush " plus a path, so substr(6) leaves the path alone. Only a rename
    // from that exact path, seen after its flush, is counted: flush at 0 and rename at 1 pass.
    std::vector<std::string> seen = calls();
    for (size_t i = 0; i < seen.size(); i++) {
        const std::string& call = seen[i];
        if (call.compare(0, 6, "flush ") == 0 &&
            call.find("/.zub_download.") != std::string::npos) {
            flush = static_cast<int>(i);
            temp = call.substr(6);
        }
        if (!temp.empty() && call == "rename " + temp + " " + result) rename = static_cast<int>(i);
    }
    ASSERT_GE(flush, 0) << "the temporary file was never flushed";
    // A rename that was missing or came too early leaves rename at -1, which fails here too.
    EXPECT_GT(rename, flush) << "the rename onto the result name must follow the flush";
}

TEST_F(FlushBeforeRename, AFailedFlushKeepsThePreviousCopy) {
    {
        std::lock_guard<std::mutex> lock(gCallsMutex);
        gFailFlush = true;
    }
    download_new_copy();
    // Once the agent's threads have ended, no later report, rename or clean-up can change what is
    // checked below.
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    ASSERT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).code, FA_FILE_WRITE_ERROR);
    EXPECT_EQ(dev_.read_file("/data/dl/abc.bin"), "previous copy");
    for (const std::string& call : calls())
        EXPECT_EQ(call.find("rename "), std::string::npos) << call;
    // The failed download must also leave no temporary file beside the kept copy.
    DIR* dir = opendir(dev_.host("/data/dl").c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent* entry = readdir(dir))
        EXPECT_EQ(strstr(entry->d_name, ".zub_download."), nullptr) << "left: " << entry->d_name;
    closedir(dir);
}
