// Request files as they reach a client dropbox, and its clean-up.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "core/request_text.h"
#include "dropbox/dir_entries.h"
#include "dropbox/dropbox_paths.h"
#include "dropbox/request_files.h"
#include "support/dropbox_fixture.h"
#include "support/fault_fs.h"

using namespace zub;
using namespace zub::dropbox;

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
    // The names in the staging directory: a drop leaves none of its own.
    std::set<std::string> staged() const { return entries(dev_.host(kStaging)); }

    static std::set<std::string> entries(const std::string& host_dir) {
        std::set<std::string> names;
        if (DIR* dir = opendir(host_dir.c_str())) {
            while (struct dirent* entry = readdir(dir))
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    names.insert(entry->d_name);
            closedir(dir);
        }
        return names;
    }

    static constexpr char kStaging[] = "/data/misc/zub/file_agent";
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
    EXPECT_TRUE(staged().empty());
    // The staging file has a name of its own for each drop: the request's
    // name and a suffix.
    int dropped = log_.find("V/zub_file_agent: dropped /data/misc/zub/file_agent/51-1.1-abc.req.");
    ASSERT_GE(dropped, 0);
    EXPECT_NE(log_.lines()[dropped].find(" into dropbox /data/misc/zub/down/51/51-1.1-abc.req\n"),
              std::string::npos);

    ASSERT_EQ(drop_request_file(RequestKind::Cancel, req, kFn, false), FA_OK);
    contents = dev_.read_file(in_dropbox("51-1.1-abc.cancel"));
    EXPECT_EQ(contents.size(), 50u);
    EXPECT_EQ(contents,
              std::string("clientID=51\nversion=1.1\nkey=abc\ntransactionID=7\n@") + '\0');
    EXPECT_TRUE(
        log_.contains("V/zub_file_agent: end storing file "
                      "/data/misc/zub/file_agent/51-1.1-abc.cancel."));
    EXPECT_TRUE(log_.contains("-request:clientID=51\nversion=1.1"));
    EXPECT_TRUE(staged().empty());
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
    EXPECT_TRUE(staged().empty()) << "the file that could not be moved is removed";

    ASSERT_EQ(rmdir(dev_.host("/data/misc/zub/file_agent").c_str()), 0);
    EXPECT_EQ(drop_request_file(RequestKind::Download, req, kFn, true), FA_FILE_WRITE_ERROR);
    int failed = log_.find(
        "D/zub_file_agent: test_op: failed to open "
        "/data/misc/zub/file_agent/51-1.1-abc.req.");
    ASSERT_GE(failed, 0);
    EXPECT_NE(log_.lines()[failed].find(". id:51 err:No such file or directory"),
              std::string::npos);
}

// Whatever already has a request's name in the staging directory is never
// opened, written through, moved or removed: the drop stages its file under
// a name of its own.  A hard link would carry the text into a file
// elsewhere, a FIFO would hold the drop in its open.
TEST_F(RequestFiles, EntriesPlantedUnderTheRequestNameAreLeftAlone) {
    dev_.mkdirs("/elsewhere");
    const std::string victim = dev_.host("/elsewhere/victim");
    const std::string planted = dev_.host(kStaging) + "/51-1.1-abc.req";
    struct Case {
        const char* what;
        std::function<bool()> plant;
    };
    const Case cases[] = {
        {"hard link to a file elsewhere",
         [&] { return link(victim.c_str(), planted.c_str()) == 0; }},
        {"symbolic link to a file elsewhere",
         [&] { return symlink(victim.c_str(), planted.c_str()) == 0; }},
        {"symbolic link to a device that is always full",
         [&] { return link_to_full_device(planted); }},
        {"FIFO", [&] { return mkfifo(planted.c_str(), 0600) == 0; }},
        {"directory", [&] { return mkdir(planted.c_str(), 0770) == 0; }},
    };
    for (const Case& c : cases) {
        empty_dir(dev_.host(kStaging));
        empty_dir(dev_.host(dropbox()));
        dev_.write_file("/elsewhere/victim", "keep");
        ASSERT_TRUE(c.plant()) << c.what;
        struct stat before;
        ASSERT_EQ(lstat(planted.c_str(), &before), 0) << c.what;

        FileAgent_DownloadParams req = make_request(0, "1.1", "abc");
        std::atomic<bool> done{false};
        FileAgent_ResultCode code = FA_BAD_REQUEST;
        std::thread dropper([&] {
            code = drop_request_file(RequestKind::Download, req, kFn, true);
            done = true;
        });
        bool returned = eventually([&] { return done.load(); }, std::chrono::seconds(5));
        // A drop held in the open of a FIFO is let through by a reader.
        int reader = returned ? -1 : open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        dropper.join();
        if (reader >= 0) close(reader);

        EXPECT_TRUE(returned) << c.what << ": the drop blocked";
        EXPECT_EQ(code, FA_OK) << c.what;
        EXPECT_EQ(dev_.read_file("/elsewhere/victim"), "keep") << c.what;
        struct stat dropped;
        bool regular = lstat(dev_.host(in_dropbox("51-1.1-abc.req")).c_str(), &dropped) == 0 &&
                       S_ISREG(dropped.st_mode) && dropped.st_ino != before.st_ino;
        EXPECT_TRUE(regular) << c.what << ": the dropbox did not get a file of its own";
        if (regular) {
            EXPECT_EQ(dev_.read_file(in_dropbox("51-1.1-abc.req")).substr(0, 12), "clientID=51\n")
                << c.what;
        }
        struct stat after;
        bool kept = lstat(planted.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
                    after.st_mode == before.st_mode;
        EXPECT_TRUE(kept) << c.what << ": the planted entry went or changed";
        EXPECT_EQ(staged(), std::set<std::string>{"51-1.1-abc.req"}) << c.what;
    }
}

// No directory on the way to the staging directory or the dropbox is
// followed when it is a symbolic link: a tree moved out and linked back in
// is neither written nor emptied, and no staging directory is made in it.
TEST_F(RequestFiles, LinkedDirectoriesOnTheWayAreNotFollowed) {
    struct Case {
        const char* dir;
        FileAgent_ResultCode code;
    };
    const Case cases[] = {
        {"/data/misc/zub/down", FA_DOWNLOAD_DISABLED},
        {"/data/misc/zub/down/51", FA_DOWNLOAD_DISABLED},
        {"/data/misc/zub", FA_FILE_WRITE_ERROR},
        {"/data/misc", FA_FILE_WRITE_ERROR},
        {"/data", FA_FILE_WRITE_ERROR},
        {kStaging, FA_FILE_WRITE_ERROR},
    };
    dev_.mkdirs("/outside");
    dev_.write_file(in_dropbox("51-2.1-old-7-200"), "keep");
    const std::string moved = dev_.host("/outside/moved");
    for (const Case& c : cases) {
        const std::string dir = dev_.host(c.dir);
        ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0) << c.dir;
        ASSERT_EQ(symlink(moved.c_str(), dir.c_str()), 0) << c.dir;
        FileAgent_DownloadParams immediate = make_request(0, "1.1", "abc");
        EXPECT_EQ(drop_request_file(RequestKind::Download, immediate, kFn, true), c.code) << c.dir;
        FileAgent_CancelParams cancel = make_request(0, "1.1", "abc");
        EXPECT_EQ(drop_request_file(RequestKind::Cancel, cancel, kFn, false), c.code) << c.dir;
        bool on_the_way_to_the_dropbox = dropbox().rfind(c.dir, 0) == 0;
        if (on_the_way_to_the_dropbox) agent_cleanup_dropbox("/data/misc/zub/down/51", 1);
        ASSERT_EQ(unlink(dir.c_str()), 0) << c.dir;
        ASSERT_EQ(rename(moved.c_str(), dir.c_str()), 0) << c.dir;
        EXPECT_EQ(dev_.read_file(in_dropbox("51-2.1-old-7-200")), "keep") << c.dir;
        EXPECT_EQ(entries(dev_.host(dropbox())), std::set<std::string>{"51-2.1-old-7-200"})
            << c.dir;
        EXPECT_TRUE(staged().empty()) << c.dir;
    }

    // Initialisation makes a missing staging directory, but not through a
    // link.
    const std::string zub = dev_.host("/data/misc/zub");
    ASSERT_EQ(rmdir(dev_.host(kStaging).c_str()), 0);
    ASSERT_EQ(rename(zub.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), zub.c_str()), 0);
    EXPECT_EQ(init(), FA_OK);
    EXPECT_FALSE(dev_.exists("/outside/moved/file_agent"));
    ASSERT_EQ(unlink(zub.c_str()), 0);
    ASSERT_EQ(rename(moved.c_str(), zub.c_str()), 0);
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
// name another file.  Entries are removed through the directory's
// descriptor by their own names, so a cut path never reaches a removal;
// the entry beside it whose path fits shows that the directory was listed
// and cleaned, so the long one was kept for its length.
TEST_F(RequestFiles, CleanupSkipsEntriesWhosePathWouldBeCut) {
    const std::string dir = dropbox() + "/" + std::string(220, 'd');
    const std::string fits = dir + "/short";
    const std::string too_long = dir + "/a-name-too-long-to-fit";
    ASSERT_EQ(fits.size(), 249u);
    ASSERT_EQ(too_long.size(), 266u);
    dev_.mkdirs(dir);
    dev_.write_file(fits, "x");
    dev_.write_file(too_long, "x");
    agent_cleanup_dropbox(dir.c_str(), 1);
    EXPECT_FALSE(dev_.exists(fits)) << "an entry whose path fits is removed";
    EXPECT_TRUE(log_.contains("V/zub_file_agent: remove file from sub dropbox: " + fits));
    EXPECT_TRUE(dev_.exists(too_long)) << "an entry whose path would be cut is kept";
}

// What holds the periodic slot when an immediate download is dropped.
struct Meanwhile {
    const char* name;
    RequestKind kind;
};

class CleanupWhileRecorded : public RequestFiles, public ::testing::WithParamInterface<Meanwhile> {
protected:
    // A cancellation is recorded and dropped at once.  A periodic request is
    // held back while the app is reported stopped; its waiting thread
    // records and drops it once the app runs again.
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

// The clean-up before an immediate download keeps the file of the request
// that the periodic slot holds when the clean-up runs, whenever it was
// recorded: here after the download's own start would have recorded it.
TEST_P(CleanupWhileRecorded, KeepsTheFileOfTheOtherRequest) {
    ASSERT_EQ(init(), FA_OK);
    FileAgent_DownloadParams other = make_request(1, "2.1", "def");
    const char* suffix = GetParam().kind == RequestKind::Cancel ? ".cancel" : ".req";
    const std::string other_file = status_prefix("2.1", "def") + suffix;
    ASSERT_EQ(record_meanwhile(other), FA_OK);
    ASSERT_TRUE(kept(other_file));
    dev_.write_file(in_dropbox("51-2.1-old-7-200"), "x");

    FileAgent_DownloadParams immediate = make_request(0, "1.1", "abc");
    EXPECT_EQ(drop_request_file(RequestKind::Download, immediate, kFn, true), FA_OK);
    EXPECT_TRUE(kept("51-1.1-abc.req"));
    EXPECT_FALSE(kept("51-2.1-old-7-200"));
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

// A directory of many long names takes several reads of the kernel's
// records, and each entry must come once, whole, with its type.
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
    EXPECT_FALSE(listing.failed());
    // The listing moved the descriptor's offset on: a listing from there
    // finds nothing, one after a rewind finds every entry again; the
    // descriptor stays open for the caller throughout.
    EXPECT_FALSE(DirEntries(fd.get()).next(&entry));
    ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
    size_t again = 0;
    for (DirEntries second(fd.get()); second.next(&entry);) again++;
    EXPECT_EQ(again, expected.size());
    EXPECT_GE(fcntl(fd.get(), F_GETFD), 0);
    // A descriptor that is not a directory lists nothing.
    UniqueFd file(open((dir + "/0-" + std::string(100, 'n')).c_str(), O_RDONLY | O_CLOEXEC));
    DirEntries none(file.get());
    EXPECT_FALSE(none.next(&entry));
    EXPECT_TRUE(none.failed());
}
