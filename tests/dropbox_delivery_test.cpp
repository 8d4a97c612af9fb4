// Result delivery: reading the downloaded file, the reports and the
// elapsed time of their log line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dropbox/dropbox_context.h"
#include "dropbox/dropbox_paths.h"
#include "dropbox/result_delivery.h"
#include "support/dropbox_fixture.h"
#include "zub_app/dropbox_peer.h"

using namespace zub;
using namespace zub::dropbox;

namespace {

// The last component has to match the 51 given to peer_ below, or the peer would write to a
// different directory from the one being read.
constexpr char kDropbox[] = "/data/misc/zub/down/51";

// Calls the delivery functions directly on a context owned by the fixture, with no monitor thread.
// The callback runs within the call, so tests can check results_ at once without waiting.
class Delivery : public DropboxTest {
protected:
    void SetUp() override {
        DropboxTest::SetUp();
        ctx_.callback = &ResultRecorder::callback;
        // Zeroed memory gives data a null start, which the refused reads below rely on when they
        // expect it to be null still.
        ctx_.resultPtr = static_cast<FileAgent_Result*>(calloc(1, sizeof(FileAgent_Result)));
        FileAgent_DownloadParams req = make_request();
        ctx_.iRequestPtr = copy_download_request(req, false);
        // Has to follow the copy above, since the snapshot is taken from the request pending in
        // ctx_. It keeps its own values: a test may free the request later and still pass snap_.
        snapshot_current_request(&ctx_, &snap_);
    }

    void TearDown() override {
        // Frees whatever ctx_ still points to. A test that frees one of these itself must set the
        // pointer to null, or it would be freed twice here.
        free_result_record(ctx_.resultPtr);
        free_download_request(ctx_.iRequestPtr);
        DropboxTest::TearDown();
    }

    // Builds what a scan would report without looking at the disk, so a test can also name a file
    // that does not exist.
    ScanFindings findings(const std::string& name) const {
        ScanFindings found = {};
        snprintf(found.fileName, sizeof found.fileName, "%s", name.c_str());
        snprintf(found.filePath, sizeof found.filePath, "%s/%s", kDropbox, name.c_str());
        return found;
    }

    // Reads name by the dropbox's path, or through a descriptor of the
    // dropbox opened as the monitor opens it for a cycle.
    bool read_file(const std::string& name, bool by_descriptor) {
        // With -1 the read goes by path. A real descriptor stays open until this function returns,
        // thus for the whole read.
        UniqueFd dirfd(by_descriptor ? open_dropbox_dir(kDropbox) : -1);
        if (by_descriptor && !dirfd.valid()) return false;
        return agent_read_file(&ctx_, snap_, kDropbox, findings(name), dirfd.get());
    }

    HalAgentCtx ctx_ = {};
    RequestSnapshot snap_ = {};
    zub_app::DropboxPeer peer_{dev_.root(), 51};
};

TEST_F(Delivery, ReadsTheWholeFileAndRemovesIt) {
    for (bool by_descriptor : {false, true}) {
        // The explicit length 10 (4 + 1 + 5) keeps the zero byte and what follows it; without it
        // the string would end after "body". The second case is an empty file.
        for (const std::string& contents : {std::string("body\0bytes", 10), std::string()}) {
            // Written anew in each round because a successful read removes the file.
            peer_.write_file("file", contents);
            ASSERT_TRUE(read_file("file", by_descriptor));
            // Holds for the empty file too: non-null data with size 0 tells an empty download from
            // a failed read.
            ASSERT_NE(ctx_.resultPtr->data, nullptr);
            EXPECT_EQ(ctx_.resultPtr->dataSize, contents.size());
            EXPECT_EQ(
                std::string(static_cast<char*>(ctx_.resultPtr->data), ctx_.resultPtr->dataSize),
                contents);
            EXPECT_FALSE(peer_.exists("file")) << by_descriptor;
        }
    }
    EXPECT_TRUE(
        log_.contains("V/zub_file_agent: agent_read_file: successfully sent "
                      "/data/misc/zub/down/51/file. size:10"));
}

// Only a regular file in the dropbox itself is read: no link is followed
// and "." or ".." never lead to another directory.
TEST_F(Delivery, ReadsOnlyRegularFilesOfTheDropbox) {
    dev_.write_file("/data/misc/zub/secret", "secret");
    ASSERT_EQ(symlink(dev_.host("/data/misc/zub/secret").c_str(), (peer_.dir() + "/link").c_str()),
              0);
    // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so the
    // read has to refuse it without hanging.
    ASSERT_EQ(mkfifo((peer_.dir() + "/fifo").c_str(), 0600), 0);
    dev_.mkdirs("/data/misc/zub/down/51/dir");
    for (bool by_descriptor : {false, true}) {
        for (const char* name : {"link", "fifo", "dir", ".", "..", "missing", "dir/../link"}) {
            EXPECT_FALSE(read_file(name, by_descriptor)) << name << " " << by_descriptor;
            EXPECT_EQ(ctx_.resultPtr->data, nullptr) << name;
        }
    }
    // A refused entry is left in place; removal belongs to a successful read.
    EXPECT_TRUE(dev_.exists("/data/misc/zub/down/51/link"));
    EXPECT_TRUE(log_.contains(
        "D/zub_file_agent: agent_read_file: failed to open /data/misc/zub/down/51/missing. id:51 "
        "err:No such file or directory"));
}

TEST_F(Delivery, SuccessReport) {
    peer_.write_file(key_name("2.1", "abc"), "data");
    ctx_.resultPtr->transactionID = 7;
    // A non-zero start value, so that the 0 expected after the delivery shows that the status was
    // reset.
    ctx_.lastStatus = 200;
    // Sets the start of the elapsed time just before the delivery, which is why the log line below
    // ends in "spend 0(s)".
    note_request_time();
    ScanFindings found = findings(key_name("2.1", "abc"));
    EXPECT_EQ(deliver_success(&ctx_, snap_, kDropbox, "kn", found), FA_OK);
    ASSERT_EQ(results_.count(), 1u);
    RecordedResult r = results_.results()[0];
    EXPECT_EQ(r.code, FA_OK);
    EXPECT_EQ(r.data, "data");
    EXPECT_EQ(r.key, "abc");
    EXPECT_EQ(r.transactionID, 7u);
    EXPECT_EQ(r.filePath, "");
    EXPECT_EQ(ctx_.lastStatus, 0);
    EXPECT_TRUE(
        log_.contains("V/zub_file_agent: agent_monitor_thread_handler() checking result: "
                      "found result kn /data/misc/zub/down/51/"));
    EXPECT_TRUE(
        log_.contains("client_recv_handler(): send result code 0(OK) to callback, key=abc "
                      "transaction id=7, spend 0(s)"));
}

TEST_F(Delivery, FailedReadIsReportedAsDownloadErrorWithoutData) {
    // Ownership passes to the result record. The failed read must not hand this stale buffer to
    // the callback, hence no data and size 0 below.
    ctx_.resultPtr->data = malloc(4);  // left from an earlier scan
    ctx_.resultPtr->dataSize = 4;
    EXPECT_EQ(deliver_success(&ctx_, snap_, kDropbox, "kn", findings("missing")),
              FA_DOWNLOAD_ERROR);
    ASSERT_EQ(results_.count(), 1u);
    RecordedResult r = results_.results()[0];
    EXPECT_EQ(r.code, FA_DOWNLOAD_ERROR);
    EXPECT_FALSE(r.hasData);
    EXPECT_EQ(r.dataSize, 0u);
    EXPECT_EQ(r.key, "abc");
}

TEST_F(Delivery, SuccessWithNothingPendingIsADownloadError) {
    peer_.write_file("file", "data");
    // Only the context loses its request; snap_ still describes it. Delivery must therefore look
    // at the context itself, and it reports the error without reading or removing the file.
    free_download_request(ctx_.iRequestPtr);
    ctx_.iRequestPtr = nullptr;
    EXPECT_EQ(deliver_success(&ctx_, snap_, kDropbox, "kn", findings("file")), FA_DOWNLOAD_ERROR);
    ASSERT_EQ(results_.count(), 1u);
    EXPECT_EQ(results_.results()[0].code, FA_DOWNLOAD_ERROR);
    EXPECT_TRUE(peer_.exists("file"));
}

TEST_F(Delivery, CancellationReportMarksTheEndBeforeTheCallback) {
    deliver_cancellation(&ctx_, snap_);
    ASSERT_EQ(results_.count(), 1u);
    EXPECT_EQ(results_.results()[0].code, FA_DOWNLOAD_CANCELLED);
    // The recorder stores the flag as seen during the callback, so 1 proves that it was set before
    // the call.
    EXPECT_EQ(results_.results()[0].waitPreviousJobFin, 1u);
    int line = log_.find("send result code 14(Download Cancelled) to callback, key=abc");
    // Stops the test when the line was not found, as a negative index must not reach lines()
    // below.
    ASSERT_GE(line, 0);
    EXPECT_EQ(log_.lines()[line].find("spend"), std::string::npos);
    // The flag is global and outlives the fixture's context, so it is put back for the tests that
    // follow.
    set_wait_previous_job_fin(0);
}

TEST_F(Delivery, StartupFailureReport) {
    // Leaves no result record, so the report has to take its transaction ID and key from elsewhere
    // than resultPtr.
    free_result_record(ctx_.resultPtr);
    ctx_.resultPtr = nullptr;
    EXPECT_TRUE(deliver_startup_failure(&ctx_, snap_));
    ASSERT_EQ(results_.count(), 1u);
    RecordedResult r = results_.results()[0];
    EXPECT_EQ(r.code, FA_DOWNLOAD_ERROR);
    EXPECT_EQ(r.transactionID, 7u);
    EXPECT_EQ(r.key, "abc");
    EXPECT_EQ(r.waitPreviousJobFin, 1u);
    EXPECT_TRUE(log_.contains(
        "V/zub_file_agent: agent_monitor_thread_handler() callback0: type:0 transaction id: 7"));
    set_wait_previous_job_fin(0);
}

TEST(ElapsedTime, SecondsAndMilliseconds) {
    // In the borrowing case 12.1 s minus 10.9 s gives 2 s and -800000000 ns, which becomes 1 s and
    // 200000000 ns, or 200 ms. In the next one 999994 ns is short of a millisecond and is cut to
    // 0.
    struct Case {
        timespec from, to;
        unsigned long sec;
        long msec;
    } cases[] = {
        {{10, 0}, {12, 500000000}, 2, 500},
        {{10, 900000000}, {12, 100000000}, 1, 200},  // borrows a second
        {{10, 5}, {10, 999999}, 0, 0},
        {{3, 0}, {3, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        // No case expects 99, so an output that is left unwritten fails the check.
        unsigned long sec = 99;
        long msec = 99;
        elapsed_between(c.from, c.to, &sec, &msec);
        EXPECT_EQ(sec, c.sec);
        EXPECT_EQ(msec, c.msec);
    }
}

}  // namespace
