// One scan of a client dropbox: what the app's files become, which status
// wins, which files go, and under which name the download is looked for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/agent_lock.h"
#include "core/app_status.h"
#include "dropbox/dropbox_context.h"
#include "dropbox/result_delivery.h"
#include "dropbox/status_scan.h"
#include "support/dropbox_fixture.h"
#include "zub_app/dropbox_peer.h"

using namespace zub;
using namespace zub::dropbox;

namespace {

using zub_app::DropboxPeer;

// The fixture drives agent_check_download_result() directly on a context of its own, while
// DropboxPeer writes the files that the client's app would leave. scan() puts the request into its
// slot, takes a snapshot, derives the key name from it and runs one scan. A test then reads three
// things: the returned ScanDecision, the name and path in found_, and the status, transaction and
// response text kept in ctx_. ctx_ lives through all scans of a test, so a status held from one
// scan influences the next until fresh_result() or the test resets it.
class StatusScan : public DropboxTest {
protected:
    void SetUp() override {
        DropboxTest::SetUp();
        fresh_result();
    }

    // Gives the context a zeroed record, so transactionID starts at 0 and httpRes at null, and
    // clears the held status as well. Resetting only one of the two would let a later round see
    // values of an earlier one. On the first call, from SetUp(), resultPtr is still null because
    // ctx_ starts zeroed.
    void fresh_result() {
        free_result_record(ctx_.resultPtr);
        ctx_.resultPtr = static_cast<FileAgent_Result*>(calloc(1, sizeof(FileAgent_Result)));
        ctx_.lastStatus = 0;
    }

    void TearDown() override {
        free_result_record(ctx_.resultPtr);
        {
            // Here, as at every store in these tests, the slots are changed with AgentCtxLock
            // held. The inner scope ends the lock before the base fixture is torn down.
            AgentCtxLock lock;
            discard_request(&ctx_, RequestSlot::Immediate);
            discard_request(&ctx_, RequestSlot::Periodic);
        }
        DropboxTest::TearDown();
    }

    // Scans the dropbox of client 51 for the given pending request.
    ScanDecision scan(const FileAgent_DownloadParams& req,
                      const char* dir = "/data/misc/zub/down/51") {
        {
            AgentCtxLock lock;
            // Type 0 goes to the immediate slot and everything else to the periodic one, so a
            // cancellation (-1) lands where a periodic request (1) would be and replaces it. The
            // slot gets a copy because the caller's request lives on the test's stack; TearDown()
            // discards whatever is still stored.
            store_request(&ctx_,
                          req.requestType == 0 ? RequestSlot::Immediate : RequestSlot::Periodic,
                          copy_download_request(req, false));
        }
        RequestSnapshot snap;
        EXPECT_TRUE(snapshot_current_request(&ctx_, &snap));
        char key[kNameSize];
        snapshot_key_name(snap, key);
        return agent_check_download_result(&ctx_, snap, dir, key, &found_);
    }

    // The prefix is the front part of a status file's name; the DropboxPeer helpers add the
    // transaction and the status to it. It and key_name_of() share the key "abc", so a status file
    // and a download made with the same version belong together.
    std::string prefix(const char* version = "2.1") const { return status_prefix(version, "abc"); }
    std::string key_name_of(const char* version = "2.1") const { return key_name(version, "abc"); }

    HalAgentCtx ctx_ = {};
    ScanFindings found_ = {};
    // The client number must agree with the last part of scan()'s default directory, or the scan
    // would look where the peer does not write.
    DropboxPeer peer_{dev_.root(), 51};
};

TEST_F(StatusScan, RequestFilesAreNeverTouched) {
    FileAgent_DownloadParams req = make_request();
    peer_.write_file(prefix() + ".req", "r");
    peer_.write_file(prefix() + ".cancel", "c");
    EXPECT_EQ(scan(req), ScanDecision::NothingToReport);
    EXPECT_TRUE(peer_.exists(prefix() + ".req"));
    EXPECT_TRUE(peer_.exists(prefix() + ".cancel"));
}

TEST_F(StatusScan, SuccessWithTheDownloadedFile) {
    struct Case {
        const char* version;
        // Says whether the response text is expected in the result: the same status file fills
        // httpRes for version 2.1 and leaves it null for 1.1.
        bool hasHttpRes;
    } cases[] = {{"2.1", true}, {"1.1", false}};
    for (const Case& c : cases) {
        // Without a new record, the text stored in the 2.1 round could still be there when the 1.1
        // round expects null.
        fresh_result();
        FileAgent_DownloadParams req = make_request(0, c.version);
        peer_.write_file(key_name_of(c.version), "payload");
        const std::string status = DropboxPeer::final_status_name(prefix(c.version), 7, 200);
        peer_.write_file(status, "HTTP/1.1 200 OK");
        ASSERT_EQ(scan(req), ScanDecision::DownloadFound) << c.version;
        EXPECT_EQ(found_.fileName, key_name_of(c.version));
        EXPECT_EQ(std::string(found_.filePath), "/data/misc/zub/down/51/" + key_name_of(c.version));
        EXPECT_EQ(ctx_.lastStatus, 200);
        // The 7 comes from the status file's name, the third argument of final_status_name().
        EXPECT_EQ(ctx_.resultPtr->transactionID, 7u);
        // The scan consumes the status file but leaves the download, which still has to be read
        // for the delivery.
        EXPECT_FALSE(peer_.exists(status));
        EXPECT_TRUE(peer_.exists(key_name_of(c.version))) << "the delivery removes it";
        EXPECT_EQ(ctx_.resultPtr->httpRes != nullptr, c.hasHttpRes) << c.version;
        if (c.hasHttpRes) {
            EXPECT_STREQ(ctx_.resultPtr->httpRes, "HTTPRes:HTTP/1.1 200 OK");
        }
        // Nothing is delivered in this test, so the file is taken away by hand before the next
        // round.
        peer_.take(key_name_of(c.version));
    }
}

TEST_F(StatusScan, SuccessBeforeItsFileIsNotReported) {
    FileAgent_DownloadParams req = make_request();
    const std::string status = DropboxPeer::final_status_name(prefix(), 7, 200);
    peer_.write_file(status, "");
    EXPECT_EQ(scan(req), ScanDecision::SuccessWithoutFile);
    // The 200 is not held: if it were, a later scan could not tell this lone success from a
    // reported one.
    EXPECT_EQ(ctx_.lastStatus, 0);
    EXPECT_FALSE(peer_.exists(status));
    EXPECT_TRUE(
        log_.contains("MAYBE potential issue, success status file detected, but no "
                      "downloaded file"));
    // The file arriving on its own is not a result.
    peer_.write_file(key_name_of(), "late");
    // The status file was removed by the first scan, so nothing is left to announce the download.
    // The file is kept all the same.
    EXPECT_EQ(scan(req), ScanDecision::NothingToReport);
    EXPECT_TRUE(peer_.exists(key_name_of()));
}

TEST_F(StatusScan, StatusFilesSetTheHeldStatus) {
    enum Kind { Final, Progress, Cancel };
    struct Case {
        int32_t held;
        Kind kind;
        int32_t status;
        int32_t expected;
    } cases[] = {
        {0, Final, 465, 465},      {0, Final, 704, 704},      {0, Progress, 701, 701},
        {0, Progress, 700, 700},   {199, Final, 404, 404},    {404, Final, 462, 404},
        {701, Final, 404, 404},    {700, Final, 462, 462},    {150, Progress, 702, 702},
        {701, Progress, 702, 701}, {404, Progress, 701, 404}, {404, Cancel, 469, 469},
        {0, Cancel, 200, 200},
    };
    FileAgent_DownloadParams req = make_request(1);
    peer_.write_file(key_name_of(), "download");  // for the cancel 200 case
    for (const Case& c : cases) {
        std::string name = c.kind == Final ? DropboxPeer::final_status_name(prefix(), 7, c.status)
                           : c.kind == Progress
                               ? DropboxPeer::progress_status_name(prefix(), "wait", 7, c.status)
                               : DropboxPeer::cancel_status_name(prefix(), 7, c.status);
        ctx_.lastStatus = c.held;
        ctx_.resultPtr->transactionID = 0;
        peer_.write_file(name, "");
        // Only a pending cancellation takes a cancel status.
        FileAgent_DownloadParams pending = req;
        if (c.kind == Cancel) pending.requestType = -1;
        ScanDecision decision = scan(pending);
        EXPECT_EQ(ctx_.lastStatus, c.expected) << name << " held " << c.held;
        EXPECT_EQ(ctx_.resultPtr->transactionID, 7u) << name;
        EXPECT_FALSE(peer_.exists(name)) << name;
        // A cancel status is handled without counting as a handled file; a
        // confirmed cancellation is not taken for a download, even with the
        // downloaded file there.
        ScanDecision wanted = c.kind == Cancel ? (c.expected == 200 ? ScanDecision::CancelConfirmed
                                                                    : ScanDecision::NothingToReport)
                              : c.expected == 200 ? ScanDecision::DownloadFound
                                                  : ScanDecision::FilesHandled;
        EXPECT_EQ(decision, wanted) << name << " held " << c.held;
    }
}

TEST_F(StatusScan, SuccessWinsOverProgressInEitherOrder) {
    FileAgent_DownloadParams req = make_request();
    peer_.write_file(key_name_of(), "x");
    // Both status files are there before the single scan, so the 200 must stand whichever of them
    // the directory yields first.
    peer_.write_file(DropboxPeer::progress_status_name(prefix(), "wait", 7, 701), "");
    peer_.write_file(DropboxPeer::final_status_name(prefix(), 7, 200), "");
    EXPECT_EQ(scan(req), ScanDecision::DownloadFound);
    EXPECT_EQ(ctx_.lastStatus, 200);
}

// "HTTPRes:" and the text make at most 255 characters: the text is cut
// exactly there, whatever the file holds beyond.
TEST_F(StatusScan, ResponseTextAtItsLimit) {
    // 255 less the 8 characters of "HTTPRes:" leaves 247. The lengths tried are thus 246 and 247,
    // which fit whole, and 248, 255 and 256, which are cut to 247.
    const size_t room = 255 - strlen("HTTPRes:");
    for (size_t len : {room - 1, room, room + 1, size_t{255}, size_t{256}}) {
        fresh_result();
        std::string text(len, 'r');
        // A first character unlike the rest makes a text that lost its beginning differ from the
        // expected one.
        text[0] = 'H';
        // A failure needs no downloaded file, and its response text is kept just as that of a
        // success.
        peer_.write_file(DropboxPeer::final_status_name(prefix(), 7, 404), text);
        scan(make_request());
        ASSERT_NE(ctx_.resultPtr->httpRes, nullptr) << len;
        // substr() stops at the end of a shorter text, so one expression covers both sides of the
        // limit: 246 characters stay 246, and 248 become 247.
        EXPECT_EQ(std::string(ctx_.resultPtr->httpRes), "HTTPRes:" + text.substr(0, room)) << len;
    }
}

// A success and a failure for the same request met in one scan: the success
// wins whichever the directory lists first.  The order is hashed by name,
// so several pairs of names are tried.
TEST_F(StatusScan, SuccessWinsOverAFailureInOneScanWhateverTheOrder) {
    for (uint32_t tid = 1; tid <= 12; tid++) {
        // Also puts the held status back to 0; otherwise the 200 of the round before would satisfy
        // the check below by itself.
        fresh_result();
        FileAgent_DownloadParams req = make_request(0);
        req.transactionID = tid;
        peer_.write_file(key_name_of(), "x");
        // The failures run from 401 to 412, so both names of the pair change with each round.
        peer_.write_file(DropboxPeer::final_status_name(prefix(), tid, 400 + tid), "");
        peer_.write_file(DropboxPeer::final_status_name(prefix(), tid, 200), "");
        EXPECT_EQ(scan(req), ScanDecision::DownloadFound) << tid;
        EXPECT_EQ(ctx_.lastStatus, 200) << tid;
        peer_.take(key_name_of());
    }
}

// Progress statuses count for an immediate request as for a periodic one.
TEST_F(StatusScan, ProgressOfAnImmediateRequest) {
    for (int32_t status : {701, 702, 703}) {
        fresh_result();
        std::string name = DropboxPeer::progress_status_name(prefix(), "wait", 7, status);
        peer_.write_file(name, "");
        EXPECT_EQ(scan(make_request(0)), ScanDecision::FilesHandled) << status;
        EXPECT_EQ(ctx_.lastStatus, status);
        EXPECT_EQ(ctx_.resultPtr->transactionID, 7u);
        EXPECT_FALSE(peer_.exists(name));
    }
}

TEST_F(StatusScan, CancelStatusOfAPendingCancellation) {
    FileAgent_DownloadParams cancel = make_request();
    cancel.requestType = -1;
    const std::string failed = DropboxPeer::cancel_status_name(prefix(), 7, 462);
    peer_.write_file(failed, "");
    EXPECT_EQ(scan(cancel), ScanDecision::NothingToReport);
    EXPECT_EQ(ctx_.lastStatus, 462);
    EXPECT_FALSE(peer_.exists(failed));

    // The confirmation of another cancellation of the name is not this one's.
    ctx_.lastStatus = 0;
    const std::string another = DropboxPeer::cancel_status_name(prefix(), 8, 200);
    peer_.write_file(another, "");
    EXPECT_EQ(scan(cancel), ScanDecision::NothingToReport);
    EXPECT_EQ(ctx_.lastStatus, 0);
    EXPECT_FALSE(peer_.exists(another));

    const std::string confirmed = DropboxPeer::cancel_status_name(prefix(), 7, 200);
    peer_.write_file(confirmed, "");
    EXPECT_EQ(scan(cancel), ScanDecision::CancelConfirmed);
    EXPECT_EQ(ctx_.resultPtr->transactionID, 7u);
    EXPECT_FALSE(peer_.exists(confirmed));
    EXPECT_TRUE(log_.contains("agent_check_download_result() found cancel status code 200"));
}

// A cycle that took its snapshot before a cancellation replaced the
// periodic request must not consume the cancellation's confirmation for the
// periodic request: it scans again instead and then confirms it.
TEST_F(StatusScan, CancelStatusAfterAStaleSnapshotIsLeftForTheCancellation) {
    {
        AgentCtxLock lock;
        store_request(&ctx_, RequestSlot::Periodic, copy_download_request(make_request(1), false));
    }
    RequestSnapshot stale;
    ASSERT_TRUE(snapshot_current_request(&ctx_, &stale));
    FileAgent_DownloadParams cancel = make_request();
    cancel.requestType = -1;
    {
        AgentCtxLock lock;
        store_request(&ctx_, RequestSlot::Periodic, copy_download_request(cancel, false));
    }

    const std::string confirmed = DropboxPeer::cancel_status_name(prefix(), 7, 200);
    peer_.write_file(confirmed, "");
    char key[kNameSize];
    snapshot_key_name(stale, key);
    EXPECT_EQ(agent_check_download_result(&ctx_, stale, "/data/misc/zub/down/51", key, &found_),
              ScanDecision::Rescan);
    EXPECT_TRUE(peer_.exists(confirmed));
    EXPECT_EQ(ctx_.lastStatus, 0);
    EXPECT_EQ(scan(cancel), ScanDecision::CancelConfirmed);
    EXPECT_FALSE(peer_.exists(confirmed));
}

// Files that answer no pending request are removed but never reported: a
// stray name with '-', and answers under another key, version or client,
// whose downloaded file is not taken for this request's.
TEST_F(StatusScan, FilesThatAnswerNoPendingRequest) {
    FileAgent_DownloadParams req = make_request();
    // A name without '-' is not treated as an answer and stays, whereas "a-b" below is removed.
    peer_.write_file("zzz", "");
    EXPECT_EQ(scan(req), ScanDecision::NothingToReport);
    EXPECT_TRUE(peer_.exists("zzz"));

    // The parts are client, version, key, transaction and status: "51-2.1-other-7-200" is a
    // success for the key "other". The last three names each differ from the request in a single
    // part.
    const char* const strays[] = {"a-b", "51-2.1-other-7-200", "51-1.1-abc-7-200",
                                  "52-2.1-abc-7-200"};
    // Gives the first full stray its download, so a success status and a file are both present and
    // still must not be reported.
    peer_.write_file("other", "theirs");
    for (const char* stray : strays) {
        peer_.write_file(stray, "");
        EXPECT_EQ(scan(req), ScanDecision::NothingToReport) << stray;
        EXPECT_EQ(ctx_.lastStatus, 0) << stray;
        EXPECT_FALSE(peer_.exists(stray)) << stray;
    }
    EXPECT_TRUE(peer_.exists("zzz"));
    EXPECT_TRUE(peer_.exists("other"));
}

// With a periodic and an immediate request pending, each answer goes to the
// request whose name it carries; the other request's answers stay for it.
TEST_F(StatusScan, AnswersOfTheOtherPendingRequestAreLeftForIt) {
    {
        FileAgent_DownloadParams per = make_request(1, "2.1", "per");
        per.transactionID = 3;
        AgentCtxLock lock;
        store_request(&ctx_, RequestSlot::Periodic, copy_download_request(per, false));
    }
    const std::string per_status =
        DropboxPeer::final_status_name(status_prefix("2.1", "per"), 3, 200);
    peer_.write_file(key_name("2.1", "per"), "periodic bytes");
    peer_.write_file(per_status, "");

    {
        AgentCtxLock lock;
        store_request(&ctx_, RequestSlot::Immediate, copy_download_request(make_request(), false));
    }
    PendingRequests pending;
    ASSERT_TRUE(snapshot_pending_requests(&ctx_, &pending));
    ASSERT_TRUE(pending.hasOther);
    char key[kNameSize];
    snapshot_key_name(pending.current, key);
    ScanOptions options;
    options.other = &pending.other;
    auto scan_both = [&] {
        return agent_check_download_result(&ctx_, pending.current, "/data/misc/zub/down/51", key,
                                           &found_, options);
    };
    EXPECT_EQ(scan_both(), ScanDecision::NothingToReport);
    EXPECT_TRUE(peer_.exists(per_status));
    EXPECT_EQ(ctx_.resultPtr->transactionID, 0u);

    peer_.write_file(key_name_of(), "immediate bytes");
    peer_.write_file(DropboxPeer::final_status_name(prefix(), 7, 200), "");
    EXPECT_EQ(scan_both(), ScanDecision::DownloadFound);
    EXPECT_EQ(found_.fileName, key_name_of());
    EXPECT_EQ(ctx_.resultPtr->transactionID, 7u);
    EXPECT_TRUE(peer_.exists(per_status));
}

// A name that merely begins with the key name marks the download as found,
// but the file named exactly by the key name is the one delivered.
TEST_F(StatusScan, PrefixMatchFindsTheExactName) {
    FileAgent_DownloadParams req = make_request();
    peer_.write_file(key_name_of() + "XYZ", "x");
    peer_.write_file(DropboxPeer::final_status_name(prefix(), 7, 200), "");
    ASSERT_EQ(scan(req), ScanDecision::DownloadFound);
    // The reported name is built from the request's key and not copied from the directory, where
    // just the longer name exists.
    EXPECT_EQ(found_.fileName, key_name_of());
}

TEST_F(StatusScan, OutcomesWithoutAScan) {
    FileAgent_DownloadParams req = make_request();
    // The 404 is a client number whose directory does not exist, not a status.
    EXPECT_EQ(scan(req, "/data/misc/zub/down/404"), ScanDecision::DropboxUnreadable);

    // Has a version but no key. The directory passed is the one used by the other tests, so the
    // decision comes from the request and not from an unreadable dropbox.
    RequestSnapshot keyless = {};
    keyless.hasVersion = true;
    EXPECT_EQ(agent_check_download_result(&ctx_, keyless, "/data/misc/zub/down/51", "", &found_),
              ScanDecision::NoUsableRequest);
}

TEST_F(StatusScan, EntriesWhosePathWouldBeCutAreLeftAlone) {
    FileAgent_DownloadParams req = make_request();
    // The directory and its slash take 23 characters and the name 7 + 230 + 6 = 243, so the path
    // has 266. A cut path would name some other file. The name itself stays below Linux's limit of
    // 255 bytes, so the file can be created. A short name with a foreign key would be removed, so
    // it is the length that keeps this one.
    const std::string name = "51-2.1-" + std::string(230, 'k') + "-7-404";  // 23 + 243 characters
    peer_.write_file(name, "");
    ASSERT_TRUE(peer_.exists(name));
    EXPECT_EQ(scan(req), ScanDecision::NothingToReport);
    EXPECT_TRUE(peer_.exists(name));
}

// Both apps' numbers map alike but for 471, which only the dropbox app
// sends (a denial); to the socket variant it is an unknown number.
TEST(StatusNames, MappingOfAppStatus) {
    struct Case {
        int32_t status;
        FileAgent_ResultCode dropbox;
        FileAgent_ResultCode socket;
    } cases[] = {
        {462, FA_BAD_REQUEST, FA_BAD_REQUEST},
        {465, FA_THROTTLING_ERROR, FA_THROTTLING_ERROR},
        {469, FA_REQUEST_DENIED, FA_REQUEST_DENIED},
        {470, FA_VEMO_INIT_FAILED, FA_VEMO_INIT_FAILED},
        {471, FA_REQUEST_DENIED, FA_DOWNLOAD_ERROR},
        {699, FA_NETWORK_CONNECTION_FAILED, FA_NETWORK_CONNECTION_FAILED},
        {701, FA_CONNECTION_WAIT, FA_CONNECTION_WAIT},
        {702, FA_MAX_CONNECTION_WAIT, FA_MAX_CONNECTION_WAIT},
        {703, FA_IN_RETRY, FA_IN_RETRY},
        {705, FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED, FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED},
        {0, FA_DOWNLOAD_ERROR, FA_DOWNLOAD_ERROR},
        {463, FA_DOWNLOAD_ERROR, FA_DOWNLOAD_ERROR},
        {464, FA_DOWNLOAD_ERROR, FA_DOWNLOAD_ERROR},
        {466, FA_DOWNLOAD_ERROR, FA_DOWNLOAD_ERROR},
        {467, FA_DOWNLOAD_ERROR, FA_DOWNLOAD_ERROR},
        {468, FA_DOWNLOAD_ERROR, FA_DOWNLOAD_ERROR},
        {704, FA_DOWNLOAD_ERROR, FA_DOWNLOAD_ERROR},
        {-1, FA_DOWNLOAD_ERROR, FA_DOWNLOAD_ERROR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app_status_result(c.status, AppStatusOf::DropboxApp), c.dropbox) << c.status;
        EXPECT_EQ(app_status_result(c.status, AppStatusOf::SocketApp), c.socket) << c.status;
    }
}

}  // namespace
