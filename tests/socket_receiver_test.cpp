// The receive thread against a real peer: record assembly, the state and
// status tables, bodies into files and into memory, and every way the
// connection or a body can fail.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "core/agent_lock.h"
#include "support/socket_agent_fixture.h"

using namespace zub;

using zub_app::make_result;
using zub_app::SocketPeer;

namespace {

// Fills a body with bytes whose value depends on their position. The term i * 7 alone repeats
// after 256 bytes, so i / 251 shifts it: byte 0 is 0, byte 1024 is 4 and byte 65536 is 5. A piece
// that is lost, doubled or swapped at such a border therefore shows up in a comparison.
std::string pattern(size_t len) {
    std::string bytes(len, '\0');
    for (size_t i = 0; i < len; i++) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

// The names in a directory of the device: a download leaves no temporary
// file behind.
std::set<std::string> names_in(const DeviceRoot& dev, const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dev.host(dir).c_str());
    // A directory that cannot be opened gives the same empty set as an empty one, so the tests
    // compare with the exact names they expect.
    if (d == nullptr) return names;
    while (struct dirent* entry = readdir(d))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.insert(entry->d_name);
    closedir(d);
    return names;
}

}  // namespace

// Runs the library's receive thread in the test process against a peer that writes records to it.
// A test connects, sends records, waits on ResultRecorder for the callbacks and then checks code,
// state and names. Results are numbered from 0 in the order of the callbacks.
class SocketReceiver : public SocketAgentTest {
protected:
    // The download directory decides where bodies go: with one they become files in it, and with
    // null they are handed to the callback in memory.
    void connect(const char* downloadDir = nullptr) {
        ASSERT_TRUE(start_connected(peer_, legacy_download(), nullptr, downloadDir));
    }
    // Sends a bare record that announces a size of 0. With a type that promises a body this is the
    // empty-body case, which the receiver treats as a failure.
    bool send(uint32_t type, int32_t status, const std::string& fname, uint32_t txid = 0,
              const std::string& httpRes = "") {
        return peer_.send_result(make_result(type, status, fname, 0, txid, httpRes));
    }
    // The announced size is taken from the body, so record and body agree. Tests of a cut body
    // build the record themselves with a larger size.
    bool send_body(uint32_t type, int32_t status, const std::string& fname, const std::string& body,
                   uint32_t txid = 0, const std::string& httpRes = "") {
        auto msg =
            make_result(type, status, fname, static_cast<int32_t>(body.size()), txid, httpRes);
        return peer_.send_result(msg, body.data(), body.size());
    }
    // The agent ended: exactly one more result, the final one.
    RecordedResult final_result(size_t before) {
        // The agent must be gone before the count is read, because a second final result could
        // still arrive while its threads run. The argument is the number of results already seen,
        // and so also the index of the final one. These are EXPECTs because an ASSERT cannot be
        // used in a function that returns a value.
        EXPECT_TRUE(wait_agent_gone(baseline_threads_));
        EXPECT_EQ(ResultRecorder::count(), before + 1);
        return ResultRecorder::at(before);
    }

    // The base fixture is constructed first, so dev_ exists when its root is passed here. The same
    // peer serves a new connection each time a test calls connect() again.
    SocketPeer peer_{dev_.root()};
};

TEST_F(SocketReceiver, RecordInPiecesIsAssembledAndHandledOnce) {
    connect();
    // The three sends below carry 100, 400 and 32 bytes, 532 together, so the receiver has to keep
    // a partial record across reads.
    auto msg = make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 462, "split", 0, 5);
    const auto* bytes = reinterpret_cast<const char*>(&msg);
    ASSERT_TRUE(peer_.send_raw(bytes, 100));
    ASSERT_TRUE(peer_.send_raw(bytes + 100, 400));
    ASSERT_TRUE(peer_.send_raw(bytes + 500, 32));
    ASSERT_TRUE(ResultRecorder::wait_count(1));
    // A second record proves that the first took exactly its own bytes from the stream: with one
    // byte too many or too few, this one would not come out as "next". It also shows that "split"
    // gave no second result, since "next" is result number 1.
    ASSERT_TRUE(send(MSG_CANCEL_DOWNLOAD_RESULT, 0, "next"));
    ASSERT_TRUE(ResultRecorder::wait_count(2));
    RecordedResult r = ResultRecorder::at(0);
    EXPECT_EQ(r.code, FA_BAD_REQUEST);
    EXPECT_EQ(r.key, "split");
    EXPECT_EQ(r.transactionID, 5u);
    EXPECT_EQ(ResultRecorder::at(1).key, "next");
    int first = log_.find("recv result cmsg fname:split");
    EXPECT_GE(first, 0);
    // Searching again from just behind the first hit shows that the record was logged once, and
    // not once per piece.
    EXPECT_EQ(log_.find("recv result cmsg fname:split", first + 1), -1);
}

TEST_F(SocketReceiver, PeerClosingMidRecordIsALostConnection) {
    connect();
    auto msg = make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 200, "cut");
    // 300 bytes are fewer than one record, so the close comes while the receiver still waits for
    // the rest.
    ASSERT_TRUE(peer_.send_raw(&msg, 300));
    peer_.close_connection();
    RecordedResult r = final_result(0);
    EXPECT_EQ(r.code, FA_NOT_AVAILABLE);
    EXPECT_EQ(r.state, STATE_CONNECTION_LOST);
    EXPECT_EQ(log_.find("fname:cut"), -1) << "a cut record is never processed";
    EXPECT_TRUE(log_.contains("V/zub_file_client: client_recv_handler() complete"));
}

// One row of the table: the record type and status sent, and the result code and agent state they
// must lead to.
struct StatusCase {
    uint32_t type;
    int32_t status;
    FileAgent_ResultCode code;
    int32_t state;
};

TEST_F(SocketReceiver, StatusesWithoutDataMapToCodesAndStates) {
    // Type and status decide the state together. Status 704 gives 101 for an immediate request but
    // 202 for a periodic one, and 705 gives 102 and 201, the other way round. Status 200 in a
    // record without data is no success: it maps to FA_DOWNLOAD_ERROR.
    const StatusCase cases[] = {
        {MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 699, FA_NETWORK_CONNECTION_FAILED, 102},
        {MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 701, FA_CONNECTION_WAIT, 101},
        {MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 702, FA_MAX_CONNECTION_WAIT, 101},
        {MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 703, FA_IN_RETRY, 101},
        {MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 704, FA_DOWNLOAD_ERROR, 101},
        {MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 705, FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED, 102},
        {MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 462, FA_BAD_REQUEST, 102},
        {MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 465, FA_THROTTLING_ERROR, 102},
        {MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 469, FA_REQUEST_DENIED, 102},
        {MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 470, FA_VEMO_INIT_FAILED, 102},
        {MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 471, FA_DOWNLOAD_ERROR, 102},
        {MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 200, FA_DOWNLOAD_ERROR, 102},
        {MSG_PERIODIC_DOWNLOAD_RESULT_NODATA, 704, FA_DOWNLOAD_ERROR, 202},
        {MSG_PERIODIC_DOWNLOAD_RESULT_NODATA, 705, FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED, 201},
        {MSG_PERIODIC_DOWNLOAD_RESULT_NODATA, 701, FA_CONNECTION_WAIT, 201},
        {MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA, 703, FA_IN_RETRY, 201},
        {MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA, 463, FA_DOWNLOAD_ERROR, 202},
    };
    // One agent serves the whole table, so each row also shows that the result before it left the
    // connection usable.
    connect();
    size_t n = 0;
    for (const auto& c : cases) {
        std::string name = "k" + std::to_string(c.status);
        // The row's index goes out as the transaction id, before the wait below raises n. The name
        // is built from the status, which occurs in several rows, so it is the id that ties a
        // result to its row: the first row sends 0, waits for one result and reads result 0.
        ASSERT_TRUE(send(c.type, c.status, name, static_cast<uint32_t>(n)));
        ASSERT_TRUE(ResultRecorder::wait_count(++n));
        RecordedResult r = ResultRecorder::at(n - 1);
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.status));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.key, name);
        EXPECT_EQ(r.transactionID, n - 1);
        EXPECT_TRUE(
            log_.contains("D/zub_file_client: client_recv_handler: failed to process "
                          "request. status code:" +
                          std::to_string(c.status)));
    }
    EXPECT_NE(GetAgentContext(), nullptr) << "download results do not end the agent";
}

TEST_F(SocketReceiver, Status700MovesStateAndNamesButReportsNothing) {
    connect();
    ASSERT_TRUE(send(MSG_PERIODIC_DOWNLOAD_RESULT_NODATA, 700, "quiet", 70));
    // There is no callback to wait for with status 700, so the test polls the state, and reads the
    // names from the context once it has moved.
    ASSERT_TRUE(eventually([] { return agent_state() == STATE_PERIODIC_PROGRESS; }));
    AgentContext* ctx = GetAgentContext();
    EXPECT_STREQ(ctx->resultPtr->key, "quiet");
    EXPECT_EQ(ctx->resultPtr->transactionID, 70u);
    // A record that does report serves as the end mark. Had status 700 called back, "quiet" would
    // be result 0 and "loud" result 1.
    ASSERT_TRUE(send(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 465, "loud"));
    ASSERT_TRUE(ResultRecorder::wait_count(1));
    EXPECT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).key, "loud");
}

TEST_F(SocketReceiver, FileBodyLongerThanOnePieceIsWrittenWholeWhateverItsStatus) {
    dev_.mkdirs("/data/dl");
    connect("/data/dl");
    // 3000 bytes make two pieces of 1024 and a last one of 952, which is why the log is expected
    // to show 1024 and 3000 as received totals.
    std::string body = pattern(2 * 1024 + 952);
    // Status 404 is sent on purpose: for a type that carries a body, the result code follows from
    // how the body was received, so FA_OK is expected here.
    ASSERT_TRUE(send_body(MSG_IMMEDIATE_DOWNLOAD_RESULT, 404, "abc.bin", body, 9));
    ASSERT_TRUE(send(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 462, "after"));
    ASSERT_TRUE(ResultRecorder::wait_count(2));
    RecordedResult r = ResultRecorder::at(0);
    EXPECT_EQ(r.code, FA_OK);
    EXPECT_EQ(r.state, STATE_IMMEDIATE_DONE);
    EXPECT_EQ(r.filePath, "/data/dl/abc.bin");
    EXPECT_EQ(r.fileSize, body.size());
    EXPECT_FALSE(r.hasData);
    EXPECT_EQ(r.key, "abc.bin");
    EXPECT_EQ(dev_.read_file("/data/dl/abc.bin"), body);
    EXPECT_EQ(ResultRecorder::at(1).key, "after") << "the record after the body is intact";
    EXPECT_EQ(ResultRecorder::at(1).filePath, "/data/dl/abc.bin") << "kept by a no-data result";
    EXPECT_TRUE(
        log_.contains("client_recv_handler type: Immediate Download Result  name:abc.bin "
                      "fsize:3000 404"));
    EXPECT_TRUE(log_.contains("client_recv_handler() total fsize: 3000, received 1024"));
    EXPECT_TRUE(log_.contains("client_recv_handler() total fsize: 3000, received 3000"));
    EXPECT_TRUE(
        log_.contains("send result code 0(OK) to callback, key=abc.bin transaction id=9 "
                      "spend "));
}

TEST_F(SocketReceiver, EmptyFileBodyKeepsThePreviousCopyAndReports3) {
    dev_.mkdirs("/data/dl");
    dev_.write_file("/data/dl/empty.bin", "good copy");
    connect("/data/dl");
    // The record announces 0 bytes although its type promises a file. That ends the agent with
    // code 3, and must not replace the existing file by an empty one.
    ASSERT_TRUE(send(MSG_PERIODIC_DOWNLOAD_RESULT, 200, "empty.bin"));
    RecordedResult r = final_result(0);
    EXPECT_EQ(r.code, FA_TRANSPORT_ERROR);
    EXPECT_EQ(r.state, STATE_CONNECTION_LOST);
    EXPECT_EQ(dev_.read_file("/data/dl/empty.bin"), "good copy");
    EXPECT_EQ(names_in(dev_, "/data/dl"), std::set<std::string>{"empty.bin"});
    EXPECT_TRUE(
        log_.contains("D/zub_file_client: client_recv_handler: failed to receive file. id:0"));
}

// Temporary names that are all taken belong to someone else: the download
// fails and removes none of them.
TEST_F(SocketReceiver, TakenTemporaryNamesAreLeftAlone) {
    dev_.mkdirs("/data/dl");
    std::set<std::string> taken;
    // The agent runs in this process, so getpid() gives the number its temporary names contain.
    // The loop takes the numbers 0 to 999.
    for (int n = 0; n < 1000; n++) {
        std::string name =
            ".zub_download." + std::to_string(getpid()) + "." + std::to_string(n) + ".tmp";
        dev_.write_file("/data/dl/" + name, "theirs");
        taken.insert(name);
    }
    connect("/data/dl");
    ASSERT_TRUE(send_body(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "abc", "new bytes"));
    RecordedResult r = final_result(0);
    EXPECT_EQ(r.code, FA_FILE_WRITE_ERROR);
    // Equality covers both directions: no taken name was removed, and neither "abc" nor another
    // temporary file was added.
    EXPECT_EQ(names_in(dev_, "/data/dl"), taken);
}

// A result name that is a link is replaced by the downloaded file: nothing
// is written through it.
TEST_F(SocketReceiver, AResultNameThatIsALinkIsReplacedNotWrittenThrough) {
    dev_.mkdirs("/data/dl");
    dev_.mkdirs("/data/other");
    dev_.write_file("/data/other/target", "keep");
    // The link holds host paths, so that it resolves on the machine running the test and a write
    // through it would really reach the target.
    ASSERT_EQ(symlink(dev_.host("/data/other/target").c_str(), dev_.host("/data/dl/abc").c_str()),
              0);
    connect("/data/dl");
    ASSERT_TRUE(send_body(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "abc", "new bytes"));
    ASSERT_TRUE(ResultRecorder::wait_count(1));
    EXPECT_EQ(ResultRecorder::at(0).code, FA_OK);
    struct stat st;
    // lstat looks at the name itself. With stat, a link still in place would pass as the regular
    // file it points to.
    ASSERT_EQ(lstat(dev_.host("/data/dl/abc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(dev_.read_file("/data/dl/abc"), "new bytes");
    EXPECT_EQ(dev_.read_file("/data/other/target"), "keep");
    EXPECT_EQ(names_in(dev_, "/data/dl"), std::set<std::string>{"abc"});
}

TEST_F(SocketReceiver, NamesThatLeaveTheDirectoryOrDoNotFitAreNeverWritten) {
    // The directory sub exists, so "sub/x" could be created if the receiver tried. Its refusal
    // must come from the name and not from a missing directory.
    dev_.mkdirs("/data/dl/sub");
    // The names cover a step upwards, the two dot entries, a path into a subdirectory, an empty
    // name and one too long. The 247 characters fit the record's 256-byte name field, so the
    // length only becomes a problem once the directory is put in front.
    const std::string names[] = {"../x", ".", "..", "sub/x", "", std::string(247, 'n')};
    for (const auto& name : names) {
        SCOPED_TRACE(name.substr(0, 10));
        // A refused name ends the agent, so each round needs a new connection, and an empty
        // recorder for final_result(0) to count from.
        ResultRecorder::clear();
        connect("/data/dl");
        // One write: the agent may end right after the record, before a
        // separate body send could go out.
        auto msg = make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, name, 4);
        std::string wire(reinterpret_cast<const char*>(&msg), sizeof msg);
        wire += "body";
        ASSERT_TRUE(peer_.send_raw(wire.data(), wire.size()));
        RecordedResult r = final_result(0);
        EXPECT_EQ(r.code, FA_FILE_WRITE_ERROR);
        EXPECT_EQ(r.state, STATE_IMMEDIATE_DONE) << "left as it was";
    }
    EXPECT_FALSE(dev_.exists("/data/x"));
    EXPECT_FALSE(dev_.exists("/data/dl/sub/x"));
    // "/data/dl/" and 247 characters need 256: the cut path names another file.
    EXPECT_FALSE(dev_.exists("/data/dl/" + std::string(246, 'n')));
}

TEST_F(SocketReceiver, UnterminatedNameIsReadWithinItsField) {
    connect();
    auto msg = make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 469, "");
    // The whole name field is filled and has no terminating zero. The field called unused gets
    // another letter, so a read that ran on into it would add 'u' to the key.
    memset(msg.fname, 'f', sizeof msg.fname);
    memset(msg.unused, 'u', sizeof msg.unused);
    ASSERT_TRUE(peer_.send_result(msg));
    ASSERT_TRUE(ResultRecorder::wait_count(1));
    // The full 256 characters must arrive: the receiver may neither cut the last one to make room
    // for a terminator nor read beyond the field.
    EXPECT_EQ(ResultRecorder::at(0).key, std::string(256, 'f'));
}

TEST_F(SocketReceiver, PeerClosingMidFileBodyKeepsThePreviousCopyAndReports3) {
    dev_.mkdirs("/data/dl");
    dev_.write_file("/data/dl/part.bin", "good copy");
    connect("/data/dl");
    std::string body = pattern(1500);
    // The record announces 5000 bytes and 1500 follow. The receiver thus gets part of the body
    // before the stream ends, and must throw away what it has.
    auto msg = make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "part.bin", 5000, 0);
    ASSERT_TRUE(peer_.send_result(msg, body.data(), body.size()));
    peer_.close_connection();
    RecordedResult r = final_result(0);
    EXPECT_EQ(r.code, FA_TRANSPORT_ERROR);
    EXPECT_EQ(r.state, STATE_CONNECTION_LOST);
    EXPECT_EQ(dev_.read_file("/data/dl/part.bin"), "good copy");
    // The exact set of names shows that the unfinished download was also cleaned up, beside
    // leaving the previous copy in place.
    EXPECT_EQ(names_in(dev_, "/data/dl"), std::set<std::string>{"part.bin"});
    EXPECT_TRUE(log_.contains("client_recv_handler: failed to receive file. id:0 err:"));
}

// The receiver writes a file in chunks of many pieces: a body across several
// chunks, sent in uneven pieces, replaces the previous copy whole, and a
// body cut off inside a chunk leaves the previous copy as it was.
TEST_F(SocketReceiver, FileBodyAcrossWriteChunksReplacesThePreviousCopyWholeOrNotAtAll) {
    dev_.mkdirs("/data/dl");
    dev_.write_file("/data/dl/whole.bin", "old");
    dev_.write_file("/data/dl/cut.bin", "good copy");
    connect("/data/dl");
    // 196941 bytes go out as 253 sends of 777 and a last one of 360. Since 777 divides neither
    // 1024 nor 65536, the sends do not line up with the receiver's pieces.
    std::string body = pattern(3 * 65536 + 333);
    auto whole = make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "whole.bin",
                             static_cast<int32_t>(body.size()));
    ASSERT_TRUE(peer_.send_result(whole));
    for (size_t sent = 0; sent < body.size(); sent += 777)
        ASSERT_TRUE(peer_.send_raw(body.data() + sent, std::min<size_t>(777, body.size() - sent)));
    ASSERT_TRUE(ResultRecorder::wait_count(1));
    EXPECT_EQ(ResultRecorder::at(0).code, FA_OK);
    EXPECT_EQ(dev_.read_file("/data/dl/whole.bin"), body);

    // 70000 bytes are 65536 and 4464 more, so the connection ends well after the first 65536 bytes
    // but far short of the 200000 announced.
    std::string part = body.substr(0, 70000);
    auto cut = make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "cut.bin", 200000);
    ASSERT_TRUE(peer_.send_result(cut, part.data(), part.size()));
    peer_.close_connection();
    // The argument is 1 because the result for "whole.bin" is number 0.
    EXPECT_EQ(final_result(1).code, FA_TRANSPORT_ERROR);
    EXPECT_EQ(dev_.read_file("/data/dl/cut.bin"), "good copy");
    EXPECT_EQ(names_in(dev_, "/data/dl"), (std::set<std::string>{"cut.bin", "whole.bin"}));
}

TEST_F(SocketReceiver, MemoryBodyIsHandedOverAndReleasedAfterTheCallback) {
    // No download directory is given, which selects the memory path.
    connect();
    std::string body = pattern(2500);
    ASSERT_TRUE(
        send_body(MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200, "mem", body, 11, "HTTP/1.1 200 OK"));
    // This record without data shows what is left in the result after the callback for "mem". The
    // result keeps some fields from one record to the next, such as the file path, so the data
    // pointer and size have to be reset explicitly.
    ASSERT_TRUE(send(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 465, "legacy"));
    ASSERT_TRUE(ResultRecorder::wait_count(2));
    RecordedResult r = ResultRecorder::at(0);
    EXPECT_EQ(r.code, FA_OK);
    EXPECT_TRUE(r.hasData);
    EXPECT_EQ(r.data, body);
    EXPECT_EQ(r.dataSize, body.size());
    EXPECT_EQ(r.filePath, "");
    EXPECT_EQ(r.httpRes, "HTTP/1.1 200 OK");
    RecordedResult next = ResultRecorder::at(1);
    EXPECT_FALSE(next.hasData) << "released as soon as the callback returned";
    EXPECT_EQ(next.dataSize, 0u);
    EXPECT_FALSE(next.hasHttpRes) << "a legacy result carries no response text";
}

TEST_F(SocketReceiver, MemoryBodyFailures) {
    connect();
    // An announced size of 0 counts as a lost connection in memory mode too, just as it does for
    // files.
    ASSERT_TRUE(send(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "none"));
    RecordedResult empty = final_result(0);
    EXPECT_EQ(empty.code, FA_TRANSPORT_ERROR);
    EXPECT_EQ(empty.state, STATE_CONNECTION_LOST);

    // The first failure ended the agent. Clearing the recorder lets the second case count from 0
    // again on a new connection.
    ResultRecorder::clear();
    connect();
    std::string body = pattern(700);
    // 700 of 2000 bytes arrive. The code equals that of the empty body, but the state differs: it
    // stays where the record had put it, while the empty body moves it to STATE_CONNECTION_LOST.
    auto msg = make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "short", 2000);
    ASSERT_TRUE(peer_.send_result(msg, body.data(), body.size()));
    peer_.close_connection();
    RecordedResult cut = final_result(0);
    EXPECT_EQ(cut.code, FA_TRANSPORT_ERROR);
    EXPECT_EQ(cut.state, STATE_IMMEDIATE_DONE) << "unchanged by a failed memory receive";
    EXPECT_FALSE(cut.hasData);
}

TEST_F(SocketReceiver, UnexpectedTypeReportsThePreviousCodeWithNewNames) {
    connect();
    // Sets a known code and state first, because the next record changes neither of them.
    ASSERT_TRUE(send(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 465, "first", 1));
    // A request type is nothing the app should send as a result. Its status 5 reaches the log
    // only; the callback repeats FA_THROTTLING_ERROR from "first", with the key and transaction id
    // of "odd".
    ASSERT_TRUE(send(MSG_UPLOAD_REQUEST, 5, "odd", 2));
    ASSERT_TRUE(ResultRecorder::wait_count(2));
    RecordedResult r = ResultRecorder::at(1);
    EXPECT_EQ(r.code, FA_THROTTLING_ERROR);
    EXPECT_EQ(r.key, "odd");
    EXPECT_EQ(r.transactionID, 2u);
    EXPECT_EQ(r.state, STATE_IMMEDIATE_DONE);
    EXPECT_TRUE(
        log_.contains("D/zub_file_client: client_recv_handler: unexpected message type "
                      "received: Upload Request . status code:5"));
}

TEST_F(SocketReceiver, CancelResultKeepsTheAgent) {
    connect();
    ASSERT_TRUE(send(MSG_CANCEL_DOWNLOAD_RESULT, 0, "51-1.1-abc.cancel", 7));
    ASSERT_TRUE(ResultRecorder::wait_count(1));
    EXPECT_EQ(ResultRecorder::at(0).code, FA_DOWNLOAD_CANCELLED);
    EXPECT_EQ(ResultRecorder::at(0).state, STATE_CANCEL_DONE);
    // The agent must outlive a cancellation, unlike a disable or an upload result, which end it.
    EXPECT_NE(GetAgentContext(), nullptr);
}

TEST_F(SocketReceiver, DisableResultIsReportedOnceByTheWorker) {
    connect();
    ASSERT_TRUE(send(MSG_DISABLE_DOWNLOAD_RESULT, 0, "off", 4));
    // Two threads know of this result, the one that received it and the worker that shuts the
    // agent down. final_result() demands a single callback, so a report from both would fail here.
    RecordedResult r = final_result(0);
    EXPECT_EQ(r.code, FA_DOWNLOAD_DISABLED);
    EXPECT_EQ(r.state, STATE_DOWNLOAD_DISABLED);
    EXPECT_EQ(r.key, "off");
    EXPECT_TRUE(
        log_.contains("V/zub_file_client: client_check_active_status(): send result code "
                      "7(Download Disabled) to callback, key=off transaction id=4"));
    EXPECT_TRUE(peer_.wait_closed());
}

TEST_F(SocketReceiver, UploadResultsEndTheAgentWithTheirCode) {
    const std::pair<int32_t, FileAgent_ResultCode> cases[] = {{202, FA_UPLOAD_REQUEST_ACCEPTED},
                                                              {404, FA_UPLOAD_OPERATION_DISABLED},
                                                              {500, FA_UPLOAD_ERROR}};
    // Even the accepted upload, status 202, ends the agent, so each case starts from a new
    // connection and a cleared recorder.
    for (const auto& c : cases) {
        ResultRecorder::clear();
        connect();
        ASSERT_TRUE(send(MSG_UPLOAD_RESULT, c.first, "up"));
        RecordedResult r = final_result(0);
        EXPECT_EQ(r.code, c.second) << c.first;
        EXPECT_EQ(r.state, STATE_UPLOAD_DONE);
    }
}

TEST(SocketConnection, ConnectWithoutContextOrWithAReceiveThread) {
    DeviceRoot dev;
    LogCapture log;
    // Checked before HeldAgent creates a context: without one there is nowhere to keep the socket.
    EXPECT_EQ(client_connect_socket(), FA_INTERNAL_ERROR);
    SocketPeer peer(dev.root());
    HeldAgent agent;
    // Any nonzero handle makes the connect believe that a receive thread exists. The test's own
    // handle serves, so the socket is connected but no thread starts reading from it.
    agent.context()->recvThread = pthread_self();  // stands for a running receive thread
    EXPECT_EQ(client_connect_socket(), FA_OK);
    EXPECT_GE(agent_sock_fd(), 0);
    EXPECT_TRUE(peer.accept());
    EXPECT_FALSE(log.contains("create client_recv_handler thread"));
    // Put back to zero before the agent is released, so that nothing takes the test's own thread
    // for a receive thread.
    agent.context()->recvThread = 0;
}
