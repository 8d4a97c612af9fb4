// Every answer of the app reaches the request it answers: the normal client
// pattern of a periodic request with an occasional immediate one, the
// cancellation of the pending immediate request, concurrent starts, an
// immediate and a periodic request of one key, links
// in the dropbox tree, files the monitor cannot remove or list, a dropbox
// that the app recreates, and status files read only once written whole.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/dropbox_fixture.h"
#include "support/fault_fs.h"
#include "zub_app/dropbox_peer.h"

namespace {

using zub_app::DropboxPeer;

// What the staging directory holds: every drop leaves nothing there.
std::vector<std::string> staged_files(const DeviceRoot& dev) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(dev.host("/data/misc/zub/file_agent").c_str())) {
        while (struct dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

class Answers : public InitialisedDropboxAppTest {
protected:
    void cancel(const char* key) {
        FileAgent_CancelParams params = make_request(0, "2.1", key);
        ASSERT_EQ(zubfagent_cancel_download_hal_impl(&params), FA_OK);
    }

    void cancel(const char* key, uint32_t tid) {
        FileAgent_CancelParams params = make_request(0, "2.1", key);
        params.transactionID = tid;
        ASSERT_EQ(zubfagent_cancel_download_hal_impl(&params), FA_OK);
    }

    std::string final_status(const char* key, uint32_t tid, int32_t status) const {
        return DropboxPeer::final_status_name(status_prefix("2.1", key), tid, status);
    }

    std::string cancel_status(const char* key, uint32_t tid, int32_t status) const {
        return DropboxPeer::cancel_status_name(status_prefix("2.1", key), tid, status);
    }

    // Waits until the monitor has released the context, and initialises
    // the variant again.
    void next_run() {
        ASSERT_TRUE(eventually([] { return !view_context().exists; }));
        ASSERT_EQ(init(), FA_OK);
        results_.clear();
    }
};

void expect_result(const RecordedResult& r, FileAgent_ResultCode code, const char* key,
                   uint32_t tid, const char* data = "") {
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.key, key);
    EXPECT_EQ(r.transactionID, tid);
    EXPECT_EQ(r.data, data);
}

// A periodic request's answers while an immediate request is pending are
// the periodic request's, whether or not the two share the key: each is
// reported at once and on its own, with the periodic request's key, id and
// bytes; the immediate request stays pending for its own answer.
TEST_F(Answers, PeriodicAnswersWhileAnImmediateRequestIsPending) {
    for (const char* immediate_key : {"imm", "per"}) {
        SCOPED_TRACE(immediate_key);
        FileAgent_DownloadParams per = make_request(1, "2.1", "per");
        per.transactionID = 3;
        start(per);
        take_request(".req");
        start(make_request(0, "2.1", immediate_key));
        take_request(".req");
        ASSERT_TRUE(eventually(monitor_waiting));

        const char* const bodies[] = {"periodic 1", "periodic 2"};
        for (size_t i = 0; i < 2; i++) {
            // The file is handled before its status is written: a scan still
            // running when the status is written may take its events and
            // scan again at once, without the wake-up that write_and_settle
            // waits for.
            write_and_settle(key_name("2.1", "per"), bodies[i]);
            peer_.write_file(final_status("per", 3, 200), "");
            expect_result(result(i), FA_OK, "per", 3, bodies[i]);
            ASSERT_TRUE(eventually(monitor_waiting));
            EXPECT_EQ(view_context().immediateKey, immediate_key);
        }
        EXPECT_EQ(results_.count(), 2u);

        peer_.write_file(key_name("2.1", immediate_key), "immediate bytes");
        peer_.write_file(final_status(immediate_key, 7, 200), "");
        expect_result(result(2), FA_OK, immediate_key, 7, "immediate bytes");
        ASSERT_TRUE(eventually([] { return !view_context().hasImmediate; }));
        EXPECT_TRUE(view_context().hasPeriodic);
        EXPECT_EQ(results_.count(), 3u);
        results_.clear();
    }
}

// An immediate request started while a periodic one is pending does not
// remove the periodic request's answers from the dropbox.
TEST_F(Answers, ImmediateStartKeepsThePeriodicAnswers) {
    start(make_request(1, "2.1", "per"));
    take_request(".req");
    ASSERT_TRUE(eventually(monitor_waiting));
    cancel("per");
    const std::string cancel_file = status_prefix("2.1", "per") + ".cancel";
    ASSERT_TRUE(peer_.exists(cancel_file));
    start(make_request(0, "2.1", "imm"));
    EXPECT_TRUE(peer_.exists(cancel_file)) << "the pending cancellation's file stays";
}

// A cancellation ends the immediate request of its name that was pending
// when it was made: the app's confirmation reports both cancelled, each
// with its own id, and the next start is accepted.  An immediate request
// of the name started after the cancellation (of the periodic request) is
// not the one cancelled: it waits for its own answer.
TEST_F(Answers, CancellationEndsTheImmediateRequestMadeBeforeItOnly) {
    enum class Order { ImmediateFirst, CancellationFirst };
    for (Order order : {Order::ImmediateFirst, Order::CancellationFirst}) {
        SCOPED_TRACE(order == Order::ImmediateFirst ? "immediate first" : "cancellation first");
        if (order == Order::ImmediateFirst) {
            start(make_request(0, "2.1", "key"));
            take_request(".req");
            cancel("key", 8);
            take_request(".cancel");
        } else {
            FileAgent_DownloadParams per = make_request(1, "2.1", "key");
            per.transactionID = 3;
            start(per);
            take_request(".req");
            cancel("key", 8);
            take_request(".cancel");
            start(make_request(0, "2.1", "key"));
            take_request(".req");
        }
        ASSERT_TRUE(eventually(monitor_waiting));
        peer_.write_file(cancel_status("key", 8, 200), "");
        if (order == Order::ImmediateFirst) {
            expect_result(result(0), FA_DOWNLOAD_CANCELLED, "key", 7);
            expect_result(result(1), FA_DOWNLOAD_CANCELLED, "key", 8);
            next_run();
            FileAgent_DownloadParams next = make_request(0, "2.1", "next");
            EXPECT_EQ(zubfagent_start_download_hal_impl(&next), FA_OK);
            take_request(".req");
            peer_.write_file(key_name("2.1", "next"), "next bytes");
            peer_.write_file(final_status("next", 7, 200), "");
            expect_result(result(0), FA_OK, "next", 7, "next bytes");
        } else {
            expect_result(result(0), FA_DOWNLOAD_CANCELLED, "key", 8);
            ASSERT_TRUE(eventually([] { return !view_context().hasPeriodic; }));
            ASSERT_TRUE(eventually(monitor_waiting));
            EXPECT_TRUE(view_context().hasImmediate);
            peer_.write_file(key_name("2.1", "key"), "immediate bytes");
            peer_.write_file(final_status("key", 7, 200), "");
            expect_result(result(1), FA_OK, "key", 7, "immediate bytes");
        }
        next_run();
    }
}

// The app's confirmation of a cancellation that ended, written again while
// the next cancellation of the name is pending, confirms nothing: the next
// one waits for its own.
TEST_F(Answers, RepeatedConfirmationOfAnEndedCancellationConfirmsNothing) {
    cancel("key", 5);
    take_request(".cancel");
    peer_.write_file(cancel_status("key", 5, 200), "");
    expect_result(result(0), FA_DOWNLOAD_CANCELLED, "key", 5);
    next_run();

    cancel("key", 6);
    take_request(".cancel");
    ASSERT_TRUE(eventually(monitor_waiting));
    write_and_settle(cancel_status("key", 5, 200), "");
    EXPECT_EQ(results_.count(), 0u);
    EXPECT_FALSE(peer_.exists(cancel_status("key", 5, 200)));
    EXPECT_EQ(view_context().periodicType, -1);
    peer_.write_file(cancel_status("key", 6, 200), "");
    expect_result(result(0), FA_DOWNLOAD_CANCELLED, "key", 6);
    EXPECT_EQ(results_.count(), 1u);
}

// Two pending requests of the same name and the same id cannot be told
// apart by their answers: an answer goes to the one recorded first, and
// the other stays pending.
TEST_F(Answers, SameNameAndIdAnswerTheRequestRecordedFirst) {
    enum class First { Immediate, Periodic };
    for (First first : {First::Immediate, First::Periodic}) {
        SCOPED_TRACE(first == First::Immediate ? "immediate, then its cancellation"
                                               : "periodic, then an immediate request");
        if (first == First::Immediate) {
            start(make_request(0, "2.1", "key"));
            take_request(".req");
            cancel("key", 7);
            take_request(".cancel");
        } else {
            start(make_request(1, "2.1", "key"));
            take_request(".req");
            start(make_request(0, "2.1", "key"));
            take_request(".req");
        }
        ASSERT_TRUE(eventually(monitor_waiting));
        write_and_settle(key_name("2.1", "key"), "bytes");
        peer_.write_file(final_status("key", 7, 200), "");
        expect_result(result(0), FA_OK, "key", 7, "bytes");
        ASSERT_TRUE(eventually(monitor_waiting));
        ContextView view = view_context();
        if (first == First::Immediate) {
            EXPECT_FALSE(view.hasImmediate);
            EXPECT_EQ(view.periodicType, -1) << "the cancellation stays pending";
            peer_.write_file(cancel_status("key", 7, 200), "");
            expect_result(result(1), FA_DOWNLOAD_CANCELLED, "key", 7);
        } else {
            EXPECT_TRUE(view.hasImmediate) << "the immediate request stays pending";
            EXPECT_TRUE(log_.contains("V/zub_file_agent: periodic complete"));
            // The periodic request is cancelled; the immediate one, recorded
            // before the cancellation, ends with it.
            cancel("key", 8);
            take_request(".cancel");
            peer_.write_file(cancel_status("key", 8, 200), "");
            expect_result(result(1), FA_DOWNLOAD_CANCELLED, "key", 7);
            expect_result(result(2), FA_DOWNLOAD_CANCELLED, "key", 8);
        }
        next_run();
    }
}

// An answer of the app for a request that ended, met while the next
// request of the same name is pending and its file is already there: a
// success status written again after the request was reported, or the late
// answer of a request dropped by a report of the app's state.  It answers
// nobody; the next request gets its own answer under its own id.
TEST_F(Answers, AnswerOfAnEndedRequestDoesNotAnswerTheNext) {
    enum class End { Reported, DroppedByStateReport };
    for (End end : {End::Reported, End::DroppedByStateReport}) {
        const uint32_t first_id = end == End::Reported ? 21 : 31;
        FileAgent_DownloadParams first = make_request(0, "2.1", "imm");
        first.transactionID = first_id;
        start(first);
        take_request(".req");
        if (end == End::Reported) {
            peer_.write_file(key_name("2.1", "imm"), "first bytes");
            peer_.write_file(final_status("imm", first_id, 200), "");
            EXPECT_EQ(result(0).transactionID, first_id);
            ASSERT_TRUE(eventually([] { return !view_context().exists; }));
            ASSERT_EQ(init(), FA_OK);
        } else {
            set_zub_status(false);
            set_zub_status(true);
            // The drop is the request's final report; it ends the run.
            EXPECT_EQ(result(0).code, FA_DOWNLOAD_DISABLED);
            EXPECT_EQ(result(0).transactionID, first_id);
            ASSERT_TRUE(eventually([] { return !view_context().exists; }));
            ASSERT_EQ(init(), FA_OK);
        }
        size_t reports = results_.count();

        FileAgent_DownloadParams next = first;
        next.transactionID = first_id + 1;
        start(next);
        take_request(".req");
        ASSERT_TRUE(eventually(monitor_waiting));
        write_and_settle(key_name("2.1", "imm"), "next bytes");
        write_and_settle(final_status("imm", first_id, 200), "");
        EXPECT_EQ(results_.count(), reports) << "taken for the next request's answer";
        EXPECT_FALSE(peer_.exists(final_status("imm", first_id, 200)));
        peer_.write_file(final_status("imm", next.transactionID, 200), "");
        RecordedResult r = result(reports);
        EXPECT_EQ(r.code, FA_OK);
        EXPECT_EQ(r.transactionID, next.transactionID);
        EXPECT_EQ(r.data, "next bytes");
        ASSERT_TRUE(eventually([] { return !view_context().exists; }));
        ASSERT_EQ(init(), FA_OK);
        results_.clear();
    }
}

// Two immediate starts at once: exactly one is accepted, and its request
// file is the one in the dropbox.
TEST_F(Answers, TwoImmediateStartsAtOnceAcceptOne) {
    for (int round = 0; round < 20; round++) {
        if (round > 0) {
            ASSERT_EQ(init(), FA_OK);
        }
        results_.clear();
        const char* const keys[] = {"one", "two"};
        FileAgent_ResultCode codes[2];
        std::atomic<int> ready{0};
        std::vector<std::thread> starters;
        for (int i = 0; i < 2; i++) {
            starters.emplace_back([&, i] {
                FileAgent_DownloadParams req = make_request(0, "2.1", keys[i]);
                ready++;
                while (ready < 2) {
                }
                codes[i] = zubfagent_start_download_hal_impl(&req);
            });
        }
        for (auto& t : starters) t.join();
        ASSERT_EQ(codes[0] + codes[1], FA_REQUEST_DENIED) << "round " << round;
        const char* accepted = codes[0] == FA_OK ? keys[0] : keys[1];
        EXPECT_EQ(view_context().immediateKey, accepted);
        std::string name;
        ASSERT_TRUE(peer_.wait_request(&name, nullptr, ".req"));
        EXPECT_EQ(name, status_prefix("2.1", accepted) + ".req");
        peer_.take(name);
        peer_.write_file(key_name("2.1", accepted), accepted);
        peer_.write_file(final_status(accepted, 7, 200), "");
        EXPECT_EQ(result(0).data, accepted);
        ASSERT_TRUE(eventually([] { return !view_context().exists; }));
    }
}

// A periodic start that fails (its client has no dropbox) beside one that
// succeeds, from two threads at once: the failed one displaced nothing and
// answers 7, and the accepted one is the recorded, monitored request of
// the slot, whatever the order the two met the slot in.
TEST_F(Answers, FailedStartBesideAnAcceptedOneDisplacesNothing) {
    for (uint32_t round = 0; round < 100; round++) {
        SCOPED_TRACE(round);
        FileAgent_ResultCode codes[2];
        std::atomic<int> ready{0};
        std::vector<std::thread> starters;
        for (int i = 0; i < 2; i++) {
            starters.emplace_back([&, i] {
                FileAgent_DownloadParams req = make_request(1, "2.1", i == 0 ? "kept" : "lost");
                req.transactionID = 1000 + 2 * round + i;
                if (i == 1) req.clientId = 200;  // no dropbox of client 200
                ready++;
                while (ready < 2) {
                }
                codes[i] = zubfagent_start_download_hal_impl(&req);
            });
        }
        for (auto& t : starters) t.join();
        ASSERT_EQ(codes[1], FA_DOWNLOAD_DISABLED);
        ASSERT_EQ(codes[0], FA_OK);
        ContextView view = view_context();
        ASSERT_EQ(view.periodicKey, "kept");
        ASSERT_EQ(view.periodicTransactionID, 1000 + 2 * round);
        ASSERT_TRUE(view.monitorStarted) << "the accepted request has no monitor";
    }
    EXPECT_EQ(results_.count(), 0u);
}

// An immediate and a periodic request of one key share their request
// file's name.  While the periodic request's file waits for the app, an
// immediate start of that key is refused with 15 (through the callback when
// it was held back) and the file stays the periodic request's; once the app
// has taken it, the immediate start goes ahead.
TEST_F(Answers, ImmediateStartWaitsUntilThePeriodicFileOfItsKeyIsTaken) {
    FileAgent_DownloadParams per = make_request(1, "2.1", "key");
    per.transactionID = 3;
    start(per);
    const std::string name = status_prefix("2.1", "key") + ".req";
    ASSERT_TRUE(peer_.exists(name));
    FileAgent_DownloadParams imm = make_request(0, "2.1", "key");
    imm.transactionID = 8;
    EXPECT_EQ(zubfagent_start_download_hal_impl(&imm), FA_REQUEST_DENIED);

    set_zub_status(false);
    ASSERT_EQ(zubfagent_start_download_hal_impl(&imm), FA_OK);
    set_zub_status(true);
    RecordedResult held_back = result(0);
    EXPECT_EQ(held_back.code, FA_REQUEST_DENIED);
    EXPECT_EQ(held_back.key, "key");
    EXPECT_EQ(held_back.transactionID, 8u);

    std::string got, contents;
    ASSERT_TRUE(peer_.wait_request(&got, &contents, ".req"));
    EXPECT_EQ(got, name);
    EXPECT_NE(contents.find("\ntransactionID=3\n"), std::string::npos) << contents;
    ContextView view = view_context();
    EXPECT_FALSE(view.hasImmediate);
    EXPECT_EQ(view.periodicTransactionID, 3u);
    EXPECT_TRUE(staged_files(dev_).empty());

    peer_.take(name);
    start(imm);
    ASSERT_TRUE(peer_.wait_request(&got, &contents, ".req"));
    EXPECT_NE(contents.find("\ntransactionID=8\n"), std::string::npos) << contents;
    EXPECT_TRUE(view_context().hasImmediate);
    EXPECT_EQ(results_.count(), 1u);
}

// Two periodic starts of one name at once are both accepted, and the
// request file in the dropbox is always the one of the request recorded:
// each drop stages a file of its own, and an older file is never moved
// over a newer one.
TEST_F(Answers, TwoStartsOfOneNameAtOnceLeaveTheRecordedRequestsFile) {
    for (uint32_t round = 0; round < 200; round++) {
        FileAgent_ResultCode codes[2] = {FA_BAD_REQUEST, FA_BAD_REQUEST};
        std::atomic<int> ready{0};
        std::vector<std::thread> starters;
        for (uint32_t i = 0; i < 2; i++) {
            starters.emplace_back([&, i] {
                FileAgent_DownloadParams req = make_request(1, "2.1", "per");
                req.transactionID = 2 * round + i + 1;
                ready++;
                while (ready < 2) {
                }
                codes[i] = zubfagent_start_download_hal_impl(&req);
            });
        }
        for (auto& t : starters) t.join();
        ASSERT_EQ(codes[0], FA_OK) << "round " << round;
        ASSERT_EQ(codes[1], FA_OK) << "round " << round;
        std::string got, contents;
        ASSERT_TRUE(peer_.wait_request(&got, &contents, ".req"));
        const std::string recorded =
            "\ntransactionID=" + std::to_string(view_context().periodicTransactionID) + "\n";
        ASSERT_NE(contents.find(recorded), std::string::npos) << "round " << round << contents;
        ASSERT_TRUE(staged_files(dev_).empty()) << "round " << round;
    }
    EXPECT_EQ(results_.count(), 0u);
}

// A dropbox or a staging directory that is a symbolic link is never
// followed: the request is refused and the link's target is left as it was.
// (Entries planted under a request's staging name: dropbox_request_files.)
TEST_F(Answers, LinksInTheDropboxTreeAreNotFollowed) {
    dev_.mkdirs("/elsewhere");
    dev_.write_file("/elsewhere/victim-7-200", "keep");
    const std::string box = peer_.dir();
    ASSERT_EQ(rmdir(box.c_str()), 0);
    ASSERT_EQ(symlink(dev_.host("/elsewhere").c_str(), box.c_str()), 0);
    FileAgent_DownloadParams req = make_request(0, "2.1", "imm");
    EXPECT_EQ(zubfagent_start_download_hal_impl(&req), FA_DOWNLOAD_DISABLED);
    agent_cleanup_dropbox("/data/misc/zub/down/51", 1);
    EXPECT_EQ(dev_.read_file("/elsewhere/victim-7-200"), "keep");
    ASSERT_EQ(unlink(box.c_str()), 0);
    ASSERT_EQ(mkdir(box.c_str(), 0770), 0);

    const std::string staging = dev_.host("/data/misc/zub/file_agent");
    ASSERT_EQ(rename(staging.c_str(), (staging + ".real").c_str()), 0);
    ASSERT_EQ(symlink(dev_.host("/elsewhere").c_str(), staging.c_str()), 0);
    EXPECT_EQ(zubfagent_start_download_hal_impl(&req), FA_FILE_WRITE_ERROR);
    EXPECT_FALSE(dev_.exists("/elsewhere/" + status_prefix("2.1", "imm") + ".req"));
    EXPECT_TRUE(peer_.list().empty());
    EXPECT_FALSE(view_context().hasImmediate);
    ASSERT_EQ(unlink(staging.c_str()), 0);
    ASSERT_EQ(rename((staging + ".real").c_str(), staging.c_str()), 0);
}

// A dropbox that the monitor may not list is reported once, not in a loop;
// a status file that it may not remove is reported once, and a held 700
// that it may not remove does not make it spin.
TEST_F(Answers, NoStormOverFilesTheMonitorCannotListOrRemove) {
    {
        // The monitor inherits the dropped override: it meets the modes.
        WithoutPermissionOverride without;
        start(make_request(1, "2.1", "per"));
    }
    take_request(".req");
    ASSERT_TRUE(eventually(monitor_waiting));
    ASSERT_EQ(chmod(peer_.dir().c_str(), 0555), 0);
    const std::string prefix = status_prefix("2.1", "per");
    write_and_settle(DropboxPeer::progress_status_name(prefix, "wait", 7, 701), "");
    EXPECT_EQ(results_.count(), 1u);
    EXPECT_EQ(result(0).code, FA_CONNECTION_WAIT);
    write_and_settle("stray", "");
    EXPECT_EQ(results_.count(), 1u) << "the file left behind is not reported again";
    EXPECT_EQ(log_.count("failed 2 remove status file"), 1u);

    ASSERT_EQ(chmod(peer_.dir().c_str(), 0300), 0);
    write_and_settle("wake", "");
    EXPECT_EQ(results_.count(), 2u);
    EXPECT_EQ(result(1).code, FA_DOWNLOAD_ERROR);
    write_and_settle("wake again", "");
    EXPECT_EQ(results_.count(), 3u) << "one report for each event, not a loop";

    ASSERT_EQ(chmod(peer_.dir().c_str(), 0555), 0);
    write_and_settle(DropboxPeer::progress_status_name(prefix, "wait", 7, 700), "");
    write_and_settle("stray again", "");
    EXPECT_EQ(results_.count(), 3u) << "700 is reported to nobody";
    EXPECT_EQ(log_.count("failed 2 remove status file"), 2u);
    ASSERT_EQ(chmod(peer_.dir().c_str(), 0770), 0);
}

// A dropbox that the app replaces by a new directory is watched again.
TEST_F(Answers, RecreatedDropboxIsWatchedAgain) {
    start(make_request(1, "2.1", "per"));
    take_request(".req");
    ASSERT_TRUE(eventually(monitor_waiting));
    const std::string fresh = dev_.host("/data/misc/zub/down/51.new");
    ASSERT_EQ(mkdir(fresh.c_str(), 0770), 0);
    ASSERT_EQ(renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, peer_.dir().c_str(), RENAME_EXCHANGE),
              0);
    ASSERT_TRUE(eventually(monitor_waiting));
    peer_.write_file(DropboxPeer::progress_status_name(status_prefix("2.1", "per"), "wait", 7, 701),
                     "");
    EXPECT_EQ(result(0).code, FA_CONNECTION_WAIT);
}

// A status file that the app has created but not yet written is left until
// its writer closed it: the response text is read whole.
TEST_F(Answers, StatusFileIsReadOnceItIsWhole) {
    start(make_request(0, "2.1", "imm"));
    take_request(".req");
    ASSERT_TRUE(eventually(monitor_waiting));
    const std::string status = peer_.dir() + "/" + final_status("imm", 7, 200);
    int fd = open(status.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);
    write_and_settle(key_name("2.1", "imm"), "bytes");
    EXPECT_EQ(results_.count(), 0u);
    EXPECT_TRUE(peer_.exists(final_status("imm", 7, 200)));
    const std::string text = "HTTP/1.1 200 OK";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(close(fd), 0);
    RecordedResult r = result(0);
    EXPECT_EQ(r.code, FA_OK);
    EXPECT_EQ(r.data, "bytes");
    EXPECT_EQ(r.httpRes, "HTTPRes:" + text);
}

// The same when the monitor scans again at once, before it has read the
// creation: the app creates the status file while the monitor reports a
// progress status, which is followed by a scan without a wait.
TEST_F(Answers, StatusFileCreatedDuringAReportIsReadOnceItIsWhole) {
    start(make_request(0, "2.1", "imm"));
    take_request(".req");
    ASSERT_TRUE(eventually(monitor_waiting));
    const std::string status = peer_.dir() + "/" + final_status("imm", 7, 200);
    // The action also runs for the last report, which may come after this
    // body has returned: it holds nothing of the body's frame.
    auto fd = std::make_shared<std::atomic<int>>(-1);
    results_.set_action([this, fd, status](const FileAgent_Result&) {
        if (fd->load() >= 0) return;
        peer_.write_file(key_name("2.1", "imm"), "bytes");
        fd->store(open(status.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
    });
    peer_.write_file(DropboxPeer::progress_status_name(status_prefix("2.1", "imm"), "wait", 7, 701),
                     "");
    EXPECT_EQ(result(0).code, FA_CONNECTION_WAIT);
    // The action runs after the result was recorded.
    ASSERT_TRUE(eventually([&] { return fd->load() >= 0; }));
    // The scan after the report has run once the monitor waits again.
    ASSERT_TRUE(eventually([&] { return monitor_waiting() || results_.count() > 1; }));
    ASSERT_EQ(results_.count(), 1u) << "the status file was read before it was written";
    EXPECT_TRUE(peer_.exists(final_status("imm", 7, 200)));
    const std::string text = "HTTP/1.1 200 OK";
    ASSERT_EQ(write(fd->load(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(close(fd->load()), 0);
    RecordedResult r = result(1);
    EXPECT_EQ(r.code, FA_OK);
    EXPECT_EQ(r.data, "bytes");
    EXPECT_EQ(r.httpRes, "HTTPRes:" + text);
}

// What the app could not answer is refused at the start.
TEST_F(Answers, RequestsThatCannotBeAnsweredAreRefused) {
    const std::string long_key(200, 'k');
    struct Case {
        const char* what;
        const char* version;
        const char* key;
    } cases[] = {
        {"line feed in the key", "2.1", "abc\nrequestType=1"},
        {"'/' in a 1.1 key", "1.1", "a/b"},
        {"'-' in a 1.1 key", "1.1", "a-b"},
        {"'/' in the version", "2.1/x", "abc"},
        {"answer names too long", "1.1", long_key.c_str()},
    };
    for (const Case& c : cases) {
        FileAgent_DownloadParams req = make_request(0, c.version, c.key);
        EXPECT_EQ(zubfagent_start_download_hal_impl(&req), FA_BAD_REQUEST) << c.what;
        FileAgent_CancelParams cancel = req;
        EXPECT_EQ(zubfagent_cancel_download_hal_impl(&cancel), FA_BAD_REQUEST) << c.what;
    }
    EXPECT_TRUE(peer_.list().empty());
    EXPECT_FALSE(view_context().monitorStarted);
}

}  // namespace
