// Temporary download files left by processes that ended: a client killed in
// the middle of a download leaves its file, and the next agent that
// connects with that directory removes it.  Everything else stays.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/socket_agent_fixture.h"

extern char** environ;

using zub_app::make_result;
using zub_app::SocketPeer;
using zub_app::SocketRequest;

namespace {

constexpr const char kDir[] = "/data/dl";

std::string build_dir() {
    char exe[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
    path = path.substr(0, path.rfind('/'));  // build/tests
    return path.substr(0, path.rfind('/'));  // build
}

std::set<std::string> names_in(const DeviceRoot& dev, const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dev.host(dir).c_str());
    if (d == nullptr) return names;
    while (struct dirent* entry = readdir(d))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.insert(entry->d_name);
    closedir(d);
    return names;
}

std::string temp_name(pid_t pid, unsigned n) {
    return ".zub_download." + std::to_string(pid) + "." + std::to_string(n) + ".tmp";
}

// The id of a process that has ended and been waited for.
pid_t ended_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

}  // namespace

class SocketTempDownloads : public SocketAgentTest {
protected:
    // Connects an agent of this process with downloadDir kDir: its first
    // connect is where the directory is swept.
    void connect_agent() { ASSERT_TRUE(start_connected(peer_, legacy_download(), nullptr, kDir)); }

    SocketPeer peer_{dev_.root()};
};

// Three clients (zubfa, a real process each) are killed while the body of
// their download comes in: each leaves its temporary file, and the agent
// that connects next with that directory removes it.
TEST_F(SocketTempDownloads, FilesOfKilledClientsAreRemovedByTheNextAgent) {
    const std::string zubfa = build_dir() + "/zubfa";
    if (access(zubfa.c_str(), X_OK) != 0) GTEST_SKIP() << "zubfa is not built";
    dev_.mkdirs(kDir);
    const std::string body(1 << 20, 'b');
    for (int kill_no = 0; kill_no < 3; kill_no++) {
        SCOPED_TRACE(kill_no);
        std::string out = kDir;
        char timeout[] = "--timeout";
        char seconds[] = "30";
        char download[] = "download";
        char key[] = "orva.bin";
        char out_flag[] = "--out";
        char* argv[] = {const_cast<char*>(zubfa.c_str()),
                        download,
                        key,
                        out_flag,
                        &out[0],
                        timeout,
                        seconds,
                        nullptr};
        pid_t client = 0;
        ASSERT_EQ(posix_spawn(&client, zubfa.c_str(), nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(peer_.accept());
        SocketRequest req;
        ASSERT_TRUE(peer_.read_request(&req));
        auto msg = make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "orva.bin",
                               static_cast<int32_t>(body.size()), req.msg.transactionID);
        ASSERT_TRUE(peer_.send_result(msg, body.data(), body.size() / 2));
        const std::string temp_prefix = ".zub_download." + std::to_string(client) + ".";
        EXPECT_TRUE(eventually([&] {
            for (const std::string& name : names_in(dev_, kDir))
                if (name.compare(0, temp_prefix.size(), temp_prefix) == 0) return true;
            return false;
        })) << "no temporary file of the client";
        kill(client, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(client, &status, 0), client);
        peer_.close_connection();
    }
    // Each client's connect removed what the client before it left.
    EXPECT_EQ(names_in(dev_, kDir).size(), 1u);

    connect_agent();
    EXPECT_TRUE(names_in(dev_, kDir).empty());
}

// Only regular files named as this library names them, of processes that
// no longer run, are removed.
TEST_F(SocketTempDownloads, OnlyFilesOfEndedProcessesAreRemoved) {
    dev_.mkdirs(kDir);
    pid_t ended = ended_pid();
    const std::string dir = std::string(kDir) + "/";
    const std::vector<std::string> removed = {temp_name(ended, 0), temp_name(ended, 4294967295u)};
    const std::vector<std::string> kept = {
        temp_name(getpid(), 3),   // this process: a download of its own
        temp_name(getppid(), 1),  // a process that still runs
        "result.bin",
        "zub_download." + std::to_string(ended) + ".1.tmp",
        ".zub_download." + std::to_string(ended) + ".1.tmp.part",
        ".zub_download.0" + std::to_string(ended) + ".1.tmp",
        ".zub_download." + std::to_string(ended) + ".x.tmp",
        ".zub_download." + std::to_string(ended) + ".tmp",
        ".zub_download.99999999999.1.tmp",
    };
    for (const std::string& name : removed) dev_.write_file(dir + name, "cut");
    for (const std::string& name : kept) dev_.write_file(dir + name, "keep");
    const std::string dir_of_that_name = temp_name(ended, 7);
    dev_.mkdirs(dir + dir_of_that_name);

    connect_agent();
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert(dir_of_that_name);
    EXPECT_EQ(names_in(dev_, kDir), expected);
    for (const std::string& name : kept) EXPECT_EQ(dev_.read_file(dir + name), "keep") << name;
}
