// Request files as they reach a client dropbox, and its clean-up.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "core/request_text.h"
#include "dropbox/dir_entries.h"
#include "dropbox/dropbox_paths.h"
#include "dropbox/request_files.h"
#include "support/dropbox_fixture.h"

namespace {

constexpr char kFn[] = "test_op";

class RequestFiles : public DropboxTest {
protected:
    void SetUp() override {
        DropboxTest::SetUp();
        dev_.mkdirs("/data/misc/zub/file_agent");
        make_dropbox();
    }

    std::string in_dropbox(const std::string& name) const { return dropbox() + "/" + name; }
    bool kept(const std::string& name) const { return dev_.exists(in_dropbox(name)); }
};

TEST_F(RequestFiles, LegacyDownloadAndCancellation) {
    FileAgent_DownloadParams req = make_request(0, "1.1", "abc");
    req.throttleCategory = nullptr;
    ASSERT_EQ(drop_request_file(RequestKind::Download, req, kFn, true), FA_OK);
    const std::string text =
        "clientID=51\nversion=1.1\nkey=abc\nrequestType=0\nrequestTimer=7200\nconnType=1\n"
        "connTimer=3600\ncontext=xyz\nperiodicInterval=0\ntransactionID=7\n@";
    std::string contents = dev_.read_file(in_dropbox("51-1.1-abc.req"));
    EXPECT_EQ(contents.size(), 139u);
    EXPECT_EQ(contents, text + std::string(1, '\0'));
    EXPECT_FALSE(dev_.exists("/data/misc/zub/file_agent/51-1.1-abc.req"));
    EXPECT_TRUE(
        log_.contains("V/zub_file_agent: dropped /data/misc/zub/file_agent/51-1.1-abc.req "
                      "into dropbox /data/misc/zub/down/51/51-1.1-abc.req"));

    ASSERT_EQ(drop_request_file(RequestKind::Cancel, req, kFn, false), FA_OK);
    contents = dev_.read_file(in_dropbox("51-1.1-abc.cancel"));
    EXPECT_EQ(contents.size(), 50u);
    EXPECT_EQ(contents,
              std::string("clientID=51\nversion=1.1\nkey=abc\ntransactionID=7\n@") + '\0');
    EXPECT_TRUE(
        log_.contains("V/zub_file_agent: end storing file "
                      "/data/misc/zub/file_agent/51-1.1-abc.cancel-request:clientID=51"));
    EXPECT_TRUE(kept("51-1.1-abc.req")) << "a cancellation does not empty the dropbox";
}

TEST_F(RequestFiles, ExtendedVersionNamesTheDigest) {
    FileAgent_DownloadParams req = make_request(1, "2.1", "abc");
    ASSERT_EQ(drop_request_file(RequestKind::Download, req, kFn, false), FA_OK);
    std::string name = status_prefix("2.1", "abc") + ".req";
    ASSERT_EQ(name.size(), std::string("51-2.1-.req").size() + 32);
    std::string contents = dev_.read_file(in_dropbox(name));
    EXPECT_NE(contents.find("\nkey=abc\n"), std::string::npos);
    EXPECT_NE(contents.find("\nrequestType=1\n"), std::string::npos);
    EXPECT_NE(contents.find("throttleCategory=ORVA\nthrottleLimit=10\nthrottleInterval=60\n@"),
              std::string::npos);
    ASSERT_GE(contents.size(), 2u);
    EXPECT_EQ(contents.substr(contents.size() - 2), std::string("@") + '\0');

    FileAgent_DownloadParams empty_key = make_request(0, "2.1", "");
    ASSERT_EQ(drop_request_file(RequestKind::Download, empty_key, kFn, true), FA_OK);
    EXPECT_TRUE(kept("51-2.1-.req"));
}

TEST_F(RequestFiles, ImmediateDownloadEmptiesTheDropboxFirst) {
    dev_.write_file(in_dropbox("51-2.1-old-7-200"), "x");
    dev_.write_file(in_dropbox("old.bin"), "x");
    dev_.mkdirs(in_dropbox("sub"));
    FileAgent_DownloadParams periodic = make_request(1);
    ASSERT_EQ(drop_request_file(RequestKind::Download, periodic, kFn, false), FA_OK);
    EXPECT_TRUE(kept("old.bin"));
    FileAgent_DownloadParams immediate = make_request(0, "1.1", "abc");
    ASSERT_EQ(drop_request_file(RequestKind::Download, immediate, kFn, true), FA_OK);
    EXPECT_FALSE(kept("51-2.1-old-7-200"));
    EXPECT_FALSE(kept("old.bin"));
    EXPECT_FALSE(kept(status_prefix("2.1", "abc") + ".req"));
    EXPECT_TRUE(kept("sub"));
    EXPECT_TRUE(kept("51-1.1-abc.req"));
}

TEST_F(RequestFiles, Failures) {
    FileAgent_DownloadParams req = make_request(0, "1.1", "abc");
    FileAgent_DownloadParams other = req;
    other.clientId = 200;
    EXPECT_EQ(drop_request_file(RequestKind::Download, other, kFn, true), FA_DOWNLOAD_DISABLED);
    EXPECT_TRUE(
        log_.contains("D/zub_file_agent: test_op: download dropbox /data/misc/zub/down/200 "
                      "for 200 doesn't exist"));
    EXPECT_TRUE(dev_.exists("/data/misc/zub/file_agent/200-1.1-abc.req"));

    ASSERT_EQ(remove(dev_.host("/data/misc/zub/file_agent/200-1.1-abc.req").c_str()), 0);
    ASSERT_EQ(rmdir(dev_.host("/data/misc/zub/file_agent").c_str()), 0);
    EXPECT_EQ(drop_request_file(RequestKind::Download, req, kFn, true), FA_FILE_WRITE_ERROR);
    EXPECT_TRUE(log_.contains(
        "D/zub_file_agent: test_op: failed to open /data/misc/zub/file_agent/51-1.1-abc.req. id:51 "
        "err:No such file or directory"));
}

// A name, path or text that would be cut is refused before any file is
// written, so a cut name can never replace or remove another file.
TEST_F(RequestFiles, OverlongRequestsAreRefusedUntouched) {
    const std::string key(219, 'k');  // staging path of 256 characters
    const std::string cut = ("/data/misc/zub/file_agent/51-1.1-" + key + ".req").substr(0, 255);
    dev_.write_file(cut, "keep");
    FileAgent_DownloadParams req = make_request(0, "1.1", key.c_str());
    EXPECT_EQ(drop_request_file(RequestKind::Download, req, kFn, true), FA_BAD_REQUEST);
    EXPECT_EQ(dev_.read_file(cut), "keep");
    EXPECT_TRUE(log_.contains("test_op(): invalid parameter:request name or text too long"));

    const std::string long_key(1000, 'k');  // fits a digest name, not the text
    FileAgent_DownloadParams text_req = make_request(0, "2.1", long_key.c_str());
    EXPECT_EQ(drop_request_file(RequestKind::Download, text_req, kFn, false), FA_BAD_REQUEST);
    EXPECT_FALSE(kept(status_prefix("2.1", long_key) + ".req"));

    // The longest status name the app can answer with must fit as well:
    // "/data/misc/zub/down/51/51-1.1-<key>-4294967295-cancel--2147483648".
    const std::string answerable_key(255 - 30 - 30, 'k');
    FileAgent_DownloadParams fits = make_request(0, "1.1", answerable_key.c_str());
    EXPECT_EQ(drop_request_file(RequestKind::Download, fits, kFn, false), FA_OK);
    EXPECT_TRUE(kept("51-1.1-" + answerable_key + ".req"));
    const std::string unanswerable_key = answerable_key + "k";
    FileAgent_DownloadParams too_long = make_request(0, "1.1", unanswerable_key.c_str());
    EXPECT_EQ(drop_request_file(RequestKind::Download, too_long, kFn, false), FA_BAD_REQUEST);
    EXPECT_FALSE(kept("51-1.1-" + unanswerable_key + ".req"));
    EXPECT_TRUE(log_.contains("test_op(): invalid parameter:answer names too long, id:51"));
}

// A request text fits in 1024 bytes with its terminating zero: 1023
// characters go out whole (the file holds the zero too), 1024 are refused.
TEST_F(RequestFiles, RequestTextAtItsLimit) {
    FileAgent_DownloadParams req = make_request(0, "2.1", "abc");
    char text[kRequestTextSize];
    int base = format_request_text(RequestKind::Download, req, text, sizeof text);
    std::string context(strlen(req.context) + 1023 - static_cast<size_t>(base), 'c');
    req.context = context.c_str();
    ASSERT_EQ(format_request_text(RequestKind::Download, req, text, sizeof text), 1023);
    EXPECT_EQ(drop_request_file(RequestKind::Download, req, kFn, false), FA_OK);
    std::string name = status_prefix("2.1", "abc") + ".req";
    EXPECT_EQ(dev_.read_file(in_dropbox(name)), std::string(text) + '\0');
    context.push_back('c');
    req.context = context.c_str();
    dev_.write_file(in_dropbox(name), "older");
    EXPECT_EQ(drop_request_file(RequestKind::Download, req, kFn, false), FA_BAD_REQUEST);
    EXPECT_EQ(dev_.read_file(in_dropbox(name)), "older") << "nothing written";
}

TEST_F(RequestFiles, PartialCleanupKeepsRequestTails) {
    struct Case {
        const char* name;
        bool kept;
    } cases[] = {
        {"51-1.1-data.bin.req", true},
        {"51-1.1-data.bin.cancel", true},
        {"51-2.1-abc.req", false},
        {"51-2.1-abc-7-200", false},
        {"51-1.1-data.bin.reqx", true},
        {"51-1.1-data.bin.txt", false},
        {"plain", false},
    };
    for (const Case& c : cases) dev_.write_file(in_dropbox(c.name), "x");
    dev_.mkdirs(in_dropbox("sub.dir"));
    agent_cleanup_dropbox(dropbox().c_str(), 0);
    for (const Case& c : cases) EXPECT_EQ(kept(c.name), c.kept) << c.name;
    EXPECT_TRUE(kept("sub.dir"));
    EXPECT_TRUE(log_.contains(
        "V/zub_file_agent: agent_cleanup_dropbox:sub dropbox has file: 51-1.1-data.bin.req"));
    EXPECT_TRUE(log_.contains(
        "V/zub_file_agent: remove file from sub dropbox: /data/misc/zub/down/51/plain"));

    agent_cleanup_dropbox(dropbox().c_str(), 1);
    EXPECT_FALSE(kept("51-1.1-data.bin.req"));
    EXPECT_TRUE(kept("sub.dir"));
    agent_cleanup_dropbox("/data/misc/zub/down/none", 1);
    agent_cleanup_dropbox(nullptr, 1);
}

// An entry whose full path would be cut is passed over: the cut path could
// name another file.
TEST_F(RequestFiles, CleanupSkipsEntriesWhosePathWouldBeCut) {
    const std::string dir = dropbox() + "/" + std::string(240, 'd');
    dev_.mkdirs(dir);
    dev_.write_file(dir + "/file", "x");
    const std::string cut = (dir + "/file").substr(0, 255);
    dev_.write_file(cut, "keep");
    agent_cleanup_dropbox(dir.c_str(), 1);
    EXPECT_TRUE(dev_.exists(dir + "/file"));
    EXPECT_EQ(dev_.read_file(cut), "keep");
}

// What reaches the periodic slot while an immediate download waits to be
// dropped.
struct Meanwhile {
    const char* name;
    RequestKind kind;
};

class CleanupWhileRecorded : public RequestFiles, public ::testing::WithParamInterface<Meanwhile> {
protected:
    // A cancellation is recorded and dropped at once.  A periodic request,
    // which a pending immediate one refuses, comes after a report of the app
    // stopped (it drops the immediate request) and waits for the app to run
    // again; its waiting thread then records and drops it.
    FileAgent_ResultCode record_meanwhile(const FileAgent_DownloadParams& other) {
        if (GetParam().kind == RequestKind::Cancel)
            return zubfagent_cancel_download_hal_impl(&other);
        set_zub_status(false);
        FileAgent_ResultCode code = zubfagent_start_download_hal_impl(&other);
        set_zub_status(true);
        // The waiting thread's last line, after the drop.
        EXPECT_TRUE(
            eventually([&] { return log_.count("download parameters memory released") == 1; }));
        return code;
    }
};

// The clean-up before an immediate download keeps the file of a request
// recorded after the download was but before its clean-up.  A FIFO at the
// download's staging path holds its start, recorded, in the open of that
// file until the test opens the FIFO for reading.
TEST_P(CleanupWhileRecorded, KeepsTheFileOfTheOtherRequest) {
    ASSERT_EQ(init(), FA_OK);
    const std::string staging = dev_.host("/data/misc/zub/file_agent/51-1.1-abc.req");
    ASSERT_EQ(mkfifo(staging.c_str(), 0600), 0);
    FileAgent_DownloadParams immediate = make_request(0, "1.1", "abc");
    FileAgent_ResultCode immediate_code = FA_BAD_REQUEST;
    std::thread starter([&] { immediate_code = zubfagent_start_download_hal_impl(&immediate); });

    bool recorded = eventually([] { return view_context().hasImmediate; });
    FileAgent_DownloadParams other = make_request(1, "2.1", "def");
    const char* suffix = GetParam().kind == RequestKind::Cancel ? ".cancel" : ".req";
    const std::string other_file = status_prefix("2.1", "def") + suffix;
    if (recorded) {
        EXPECT_EQ(record_meanwhile(other), FA_OK);
        EXPECT_TRUE(kept(other_file));
    }
    // A reader lets the held open through, and the write fits the FIFO's
    // buffer: the start ends whatever state it is in.
    int reader = open(staging.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    starter.join();
    if (reader >= 0) close(reader);

    ASSERT_TRUE(recorded);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(immediate_code, FA_OK);
    EXPECT_TRUE(kept("51-1.1-abc.req"));
    EXPECT_TRUE(view_context().hasPeriodic);
    EXPECT_TRUE(kept(other_file)) << "the clean-up removed a recorded request's file";
}

INSTANTIATE_TEST_SUITE_P(RequestFiles, CleanupWhileRecorded,
                         ::testing::Values(Meanwhile{"periodic", RequestKind::Download},
                                           Meanwhile{"cancellation", RequestKind::Cancel}),
                         [](const ::testing::TestParamInfo<Meanwhile>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

// The listing reads the kernel's records in buffers of 32 KiB: a directory
// of many long names takes several reads, and each entry must come once,
// whole, with its type.
TEST(DirEntries, EveryEntryOnceWithItsTypeAcrossManyReads) {
    DeviceRoot dev;
    std::string dir = dev.host("/data/misc/zub/down/51");
    dev.mkdirs("/data/misc/zub/down/51/subdir");
    std::set<std::string> expected = {".", "..", "subdir"};
    for (int i = 0; i < 600; i++) {
        std::string name = std::to_string(i) + "-" + std::string(100, 'n');
        std::FILE* file = std::fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        expected.insert(name);
    }
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    DirEntries listing(fd.get());
    DirEntry entry;
    std::set<std::string> seen;
    while (listing.next(&entry)) {
        EXPECT_TRUE(seen.insert(entry.name).second) << entry.name << " came twice";
        std::string name = entry.name;
        bool directory = name == "." || name == ".." || name == "subdir";
        EXPECT_EQ(entry.type, directory ? DT_DIR : DT_REG) << name;
    }
    EXPECT_EQ(seen, expected);
    // A descriptor that is not a directory lists nothing.
    UniqueFd file(open((dir + "/0-" + std::string(100, 'n')).c_str(), O_RDONLY | O_CLOEXEC));
    DirEntries none(file.get());
    EXPECT_FALSE(none.next(&entry));
}
