// What the monitor's watch tells it, and what it does when events are lost
// or the dropbox's path names another directory: no request is left
// waiting for an event that never comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "support/dropbox_fixture.h"
#include "support/fault_fs.h"
#include "zub_app/dropbox_peer.h"

namespace {

using zub_app::DropboxPeer;

class Watch : public InitialisedDropboxAppTest {
protected:
    // A progress status of the request of key "per" (transaction id 7).
    std::string progress(int32_t status, const std::string& stage = "wait") const {
        return DropboxPeer::progress_status_name(status_prefix("2.1", "per"), stage, 7, status);
    }
    std::string success(const char* key) const {
        return DropboxPeer::final_status_name(status_prefix("2.1", key), 7, 200);
    }

    // With the monitor at rest and `before` reports made, the result of key
    // "far" begun with 4096 bytes of body on fd is written to its end and
    // closed: only then is it reported, whole.
    void finish_result_and_expect_it_whole(int fd, const std::string& body, size_t before) {
        ASSERT_TRUE(eventually([&] { return monitor_settled(); }));
        EXPECT_EQ(results_.count(), before) << "a result cut at 4096 bytes was reported";
        ASSERT_EQ(write(fd, body.data() + 4096, body.size() - 4096),
                  static_cast<ssize_t>(body.size() - 4096));
        ASSERT_EQ(close(fd), 0);
        RecordedResult r = result(before);
        EXPECT_EQ(r.code, FA_OK);
        EXPECT_EQ(r.key, "far");
        EXPECT_EQ(r.dataSize, body.size());
    }
};

// A link or a directory under the name of the downloaded file is never
// closed after writing: the success status is answered at once, with the
// error of a file that cannot be read.
TEST_F(Watch, LinkOrDirectoryUnderTheDownloadNameIsNotWaitedFor) {
    const struct {
        const char* what;
        bool directory;
    } cases[] = {{"link", false}, {"directory", true}};
    const std::string path = peer_.dir() + "/" + key_name("2.1", "imm");
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (n > 0) {
            ASSERT_EQ(init(), FA_OK);
        }
        start(make_request(0, "2.1", "imm"));
        take_request();
        ASSERT_TRUE(eventually(monitor_waiting));
        if (c.directory) {
            ASSERT_EQ(mkdir(path.c_str(), 0770), 0);
        } else {
            ASSERT_EQ(symlink("elsewhere", path.c_str()), 0);
        }
        ASSERT_TRUE(eventually([&] { return monitor_settled(); }));
        peer_.write_file(success("imm"), "");
        EXPECT_EQ(result(n).code, FA_DOWNLOAD_ERROR);
        ASSERT_TRUE(eventually(
            [&] { return log_.count("agent_monitor_thread_handler() complete") == n + 1; }));
        ASSERT_EQ(c.directory ? rmdir(path.c_str()) : unlink(path.c_str()), 0);
        n++;
    }
    EXPECT_EQ(results_.count(), n);
}

int max_queued_events() {
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    int value = -1;
    limit >> value;
    return value;
}

// Closes the empty file path with nothing written.
void touch(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);
    close(fd);
}

// The downloaded file is begun, then more events come than the queue
// holds while the monitor is in the callback: the close of the downloaded
// file and its success status are lost.  The file is not taken for one
// still being written for good.
TEST_F(Watch, LostEventsLeaveNoFileBeingWritten) {
    const int limit = max_queued_events();
    if (limit <= 0 || limit > (1 << 20)) GTEST_SKIP() << "inotify queue of " << limit;
    const std::string body(8192, 'd');
    const std::string file = peer_.dir() + "/" + key_name("2.1", "per");
    results_.set_action([&](const FileAgent_Result& r) {
        if (r.resultCode != FA_CONNECTION_WAIT) return;
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, body.data(), 4096), 4096);
        // Closes of two files in turn are not merged: each is an event.
        for (int i = 0; i <= limit; i++) touch(peer_.dir() + (i % 2 ? "/junk1" : "/junk2"));
        ASSERT_EQ(write(fd, body.data() + 4096, 4096), 4096);
        ASSERT_EQ(close(fd), 0);
        DropboxPeer(dev_.root(), 51, false).write_file(success("per"), "");
    });
    start(make_request(1, "2.1", "per"));
    take_request();
    peer_.write_file(progress(701), "");
    EXPECT_EQ(result(0).code, FA_CONNECTION_WAIT);
    RecordedResult r = result(1);
    EXPECT_EQ(r.code, FA_OK);
    EXPECT_EQ(r.dataSize, body.size());
}

// The queue overflows while the monitor is in the callback of a report
// after which it waits for the next event (a periodic request's failure),
// and the next status is written once events are being lost: only the
// scan that the lost events call for finds it.  The events before the
// overflow are renames, which call for no scan of their own.
TEST_F(Watch, ScanAfterLostEventsFindsTheStatusWrittenMeanwhile) {
    const int limit = max_queued_events();
    if (limit <= 0 || limit > (1 << 20)) GTEST_SKIP() << "inotify queue of " << limit;
    const std::string junk = peer_.dir() + "/junk";
    touch(junk);
    results_.set_action([&](const FileAgent_Result& r) {
        if (r.resultCode != FA_BAD_REQUEST) return;
        // Each rename is one event of its own (a cookie of its own).
        for (int i = 0; i <= limit; i++) {
            std::string from = junk + (i % 2 ? "2" : ""), to = junk + (i % 2 ? "" : "2");
            ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
        }
        DropboxPeer(dev_.root(), 51, false).write_file(progress(701), "");
    });
    start(make_request(1, "2.1", "per"));
    take_request();
    peer_.write_file(DropboxPeer::final_status_name(status_prefix("2.1", "per"), 7, 462), "");
    EXPECT_EQ(result(0).code, FA_BAD_REQUEST);
    RecordedResult r = result(1);
    EXPECT_EQ(r.code, FA_CONNECTION_WAIT) << "the status written while events were lost";
    EXPECT_EQ(r.transactionID, 7u);
}

// The monitor waits for a request of client 51 when a request of client
// 200 is dropped: the drop adds 200's dropbox to the monitor's watch before
// its request file goes in, so a result the app begins at once in that
// dropbox is being written, not whole, when its success status comes
// before its last bytes.
TEST_F(Watch, ResultBegunInTheSecondClientsDropboxIsNotTakenWhole) {
    DropboxPeer far(dev_.root(), 200);
    start(make_request(1, "2.1", "per"));
    take_request();
    ASSERT_TRUE(eventually(monitor_waiting));
    FileAgent_DownloadParams req = make_request(0, "2.1", "far");
    req.clientId = 200;
    start(req);
    std::string name;
    ASSERT_TRUE(far.wait_request(&name, nullptr, ".req"));
    const std::string body(4495, 'f');
    const std::string file = far.dir() + "/" + key_name("2.1", "far");
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, body.data(), 4096), 4096);
    far.take(name);
    far.write_file(DropboxPeer::final_status_name(status_prefix("2.1", "far", 200), 7, 200), "");
    finish_result_and_expect_it_whole(fd, body, 0);
    if (HasFatalFailure()) return;
    // The request of 51 is answered in its own dropbox as before.
    peer_.write_file(progress(701), "");
    EXPECT_EQ(result(1).code, FA_CONNECTION_WAIT);
    EXPECT_EQ(result(1).key, "per");
}

// As above, with the monitor held in the callback of a periodic failure of
// client 51 (after which it waits for the next event) while client 200's
// request is dropped, its result begun and its success status written: the
// monitor reads the creation of the result in the same read as the drop's
// events, before it has scanned in 200's dropbox at all.  The result is
// still being written, and is delivered whole once it is closed.
TEST_F(Watch, ResultBegunBeforeTheMonitorScansTheSecondDropboxIsNotTakenWhole) {
    DropboxPeer far(dev_.root(), 200);
    const std::string body(4495, 'f');
    const std::string file = far.dir() + "/" + key_name("2.1", "far");
    const std::string status =
        DropboxPeer::final_status_name(status_prefix("2.1", "far", 200), 7, 200);
    // What the callback began, shared with it: the monitor reports again at
    // its end, after the test.
    struct Begun {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        int fd = -1;
    };
    auto begun = std::make_shared<Begun>();
    results_.set_action([begun, far, file, body, status](const FileAgent_Result& r) {
        if (r.resultCode != FA_BAD_REQUEST) return;
        FileAgent_DownloadParams req = make_request(0, "2.1", "far");
        req.clientId = 200;
        int fd = -1;
        std::string name;
        if (zubfagent_start_download_hal_impl(&req) == FA_OK &&
            DropboxPeer(far).wait_request(&name, nullptr, ".req")) {
            fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
            if (fd >= 0 && write(fd, body.data(), 4096) == 4096) {
                DropboxPeer(far).take(name);
                DropboxPeer(far).write_file(status, "");
            }
        }
        std::lock_guard<std::mutex> lock(begun->mutex);
        begun->fd = fd;
        begun->done = true;
        begun->changed.notify_all();
    });
    start(make_request(1, "2.1", "per"));
    take_request();
    // Waiting, the monitor takes the failure from a read of its own: no
    // close taken during its scan sends it into another scan at once.
    ASSERT_TRUE(eventually(monitor_waiting));
    peer_.write_file(DropboxPeer::final_status_name(status_prefix("2.1", "per"), 7, 462), "");
    EXPECT_EQ(result(0).code, FA_BAD_REQUEST);
    int fd;
    {
        std::unique_lock<std::mutex> lock(begun->mutex);
        ASSERT_TRUE(
            begun->changed.wait_for(lock, std::chrono::seconds(10), [&] { return begun->done; }));
        fd = begun->fd;
    }
    ASSERT_GE(fd, 0) << "the request of 200 was not dropped or its result not begun";
    finish_result_and_expect_it_whole(fd, body, 1);
}

// The dropbox's parent is moved away, with the dropbox in it, and the
// dropbox is made again under its path while the monitor is in the
// callback: the new dropbox is watched.
TEST_F(Watch, DropboxMovedAwayWithItsParentIsWatchedAgain) {
    results_.set_action([&](const FileAgent_Result& r) {
        if (r.resultCode != FA_CONNECTION_WAIT) return;
        ASSERT_EQ(rename(dev_.host("/data/misc/zub/down").c_str(),
                         dev_.host("/data/misc/zub/down.old").c_str()),
                  0);
        make_dropbox();
    });
    start(make_request(1, "2.1", "per"));
    take_request();
    peer_.write_file(progress(701), "");
    EXPECT_EQ(result(0).code, FA_CONNECTION_WAIT);
    ASSERT_TRUE(eventually([&] { return monitor_settled(); })) << "the new dropbox is not watched";
    peer_.write_file(progress(702), "");
    RecordedResult r = result(1);
    EXPECT_EQ(r.code, FA_MAX_CONNECTION_WAIT);
    EXPECT_EQ(r.transactionID, 7u);
}

// Far more progress files that the monitor may not remove than it keeps
// track of one by one, all written while the monitor is in a callback:
// they are handled together, reported once, and not again by later scans.
TEST_F(Watch, ManyFilesThatCannotBeRemovedAreReportedOnce) {
    constexpr int kFiles = 100;
    {
        // The monitor inherits the dropped override: it meets the modes.
        WithoutPermissionOverride without;
        start(make_request(1, "2.1", "per"));
    }
    take_request();
    ASSERT_TRUE(eventually(monitor_waiting));
    ASSERT_EQ(chmod(peer_.dir().c_str(), 0555), 0);
    // The first report holds the monitor until the files are written; the
    // state outlives the test, as the monitor reports again at its end.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, written = false;
    };
    auto gate = std::make_shared<Gate>();
    results_.set_action([gate](const FileAgent_Result&) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        if (gate->held) return;
        gate->held = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->written; });
    });
    peer_.write_file(progress(701), "");
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ASSERT_TRUE(
            gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->held; }));
    }
    for (int i = 0; i < kFiles; i++)
        peer_.write_file(progress(701, "wait" + std::to_string(i)), "");
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->written = true;
        gate->changed.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return monitor_settled(); })) << "the monitor keeps scanning";
    EXPECT_EQ(results_.count(), 2u) << "the files are reported more than once";
    size_t attempts = log_.count("failed 2 remove status file");
    EXPECT_GE(attempts, static_cast<size_t>(kFiles + 1));
    for (int i = 0; i < 3; i++) write_and_settle("wake" + std::to_string(i), "");
    EXPECT_EQ(results_.count(), 2u) << "a later scan reported them again";
    EXPECT_EQ(log_.count("failed 2 remove status file"), attempts) << "handled again";
    ASSERT_EQ(chmod(peer_.dir().c_str(), 0770), 0);
}

// A downloaded file that the monitor may not remove is delivered once
// while it stays as it is: a success status written again finds no new
// download, and new bytes written into the file are delivered.
TEST_F(Watch, DownloadedFileThatCannotBeRemovedIsDeliveredOnce) {
    {
        WithoutPermissionOverride without;
        start(make_request(1, "2.1", "per"));
    }
    take_request();
    ASSERT_TRUE(eventually(monitor_waiting));
    ASSERT_EQ(chmod(peer_.dir().c_str(), 0555), 0);
    peer_.write_file(key_name("2.1", "per"), "first bytes");
    peer_.write_file(success("per"), "");
    RecordedResult first = result(0);
    EXPECT_EQ(first.code, FA_OK);
    EXPECT_EQ(first.data, "first bytes");
    ASSERT_TRUE(peer_.exists(key_name("2.1", "per")));
    ASSERT_TRUE(eventually([&] { return monitor_settled(); }));
    write_and_settle(success("per"), "");
    EXPECT_EQ(results_.count(), 1u) << "the file that stays was delivered again";
    peer_.write_file(key_name("2.1", "per"), "second bytes");
    peer_.write_file(success("per"), "");
    RecordedResult second = result(1);
    EXPECT_EQ(second.code, FA_OK);
    EXPECT_EQ(second.data, "second bytes");
    ASSERT_EQ(chmod(peer_.dir().c_str(), 0770), 0);
}

}  // namespace
