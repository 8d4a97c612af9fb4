// What the worker's senders put on the socket, byte by byte: download and
// cancellation requests, file and memory uploads with the meta header, and
// the answers of the senders and checks when something is missing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/agent_lock.h"
#include "socket/socket_request_copy.h"
#include "support/socket_agent_fixture.h"

using namespace zub;
using namespace zub::socket;

using zub_app::make_result;
using zub_app::parse_request_text;
using zub_app::SocketPeer;
using zub_app::SocketRequest;

namespace {

// Tests the senders in two ways. The SocketSenders tests go the whole way: a request operation
// posts the record, the worker sends it, and peer_, in the app's place, reads it back as a message
// and its payload. The SocketSenderChecks tests call the client_ functions themselves on a
// HeldAgent, whose descriptor, request and state they set by hand. Where a request ends the agent,
// the test waits until its threads are gone before it counts the recorded results. The constant is
// what stands for the key abc in the file names of version 2.1 requests.
constexpr char kAbcDigest[] = "900150983cd24fb0d6963f7d28e17f72";

// Reads n bytes with the highest first, so 01 02 03 04 gives 0x01020304. n may be at most 8;
// beyond that the first bytes would be shifted out.
uint64_t be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

// Widens the seconds before multiplying and cuts off the part below a millisecond. Readings taken
// before and after a call therefore bracket a time that the call cuts off the same way.
uint64_t now_ms(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool all_zero(const void* p, size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++)
        if (bytes[i] != 0) return false;
    return true;
}

// Built from the iterators and not from a C string, so zero bytes stay in the text and can be
// compared.
std::string payload_text(const SocketRequest& req) {
    return std::string(req.payload.begin(), req.payload.end());
}

std::map<std::string, std::string> fields_of(const SocketRequest& req) {
    std::map<std::string, std::string> fields;
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
    // failed parse the caller still gets a map, and a field missing from it reads as an empty
    // string.
    EXPECT_TRUE(parse_request_text(payload_text(req), &fields));
    return fields;
}

// Restores the time zone of the process when a test changed it.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        // Makes the C library take over the changed TZ; the destructor needs the same call after
        // putting the old value back.
        tzset();
    }
    ~TimeZone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells a TZ that was not set from one set to an empty string: the first is removed again, the
    // second restored.
    bool had_;
    std::string old_;
};

}  // namespace

// The helpers assert inside themselves, so a failure there ends only the helper; it is recorded,
// and the calling test runs on.
class SocketSenders : public SocketAgentTest {
protected:
    // Connects with a first immediate legacy request, which the peer reads.
    void connect(const FileAgent_DownloadParams& first, SocketRequest* sent = nullptr) {
        ASSERT_TRUE(start_connected(peer_, first, sent));
    }
    void connect() { connect(legacy_download()); }
    void upload(const FileAgent_UploadParams& up, SocketRequest* sent) {
        // FA_OK says only that the upload was posted. The peer's read is what waits for the worker
        // to send it.
        ASSERT_EQ(zubfagent_upload_request_sys_impl(&up), FA_OK);
        ASSERT_TRUE(peer_.read_request(sent));
    }
    // The app accepts the upload and the worker reports it as the last result.
    void accept_upload() {
        // With no other work left, the result 202 ends the agent. The count is taken only after
        // its threads are gone, so no later callback can change it.
        ASSERT_TRUE(peer_.send_result(make_result(MSG_UPLOAD_RESULT, 202, "up")));
        ASSERT_TRUE(wait_agent_gone(baseline_threads_));
        ASSERT_EQ(ResultRecorder::count(), 1u);
        EXPECT_EQ(ResultRecorder::at(0).code, FA_UPLOAD_REQUEST_ACCEPTED);
    }

    // Made from the root of dev_, a member of the base class, which is therefore built before the
    // peer and destroyed after it.
    SocketPeer peer_{dev_.root()};
};

TEST_F(SocketSenders, LegacyImmediateRequestByteByByte) {
    FileAgent_DownloadParams req = legacy_download("abc", 7);
    // The timers and the connection type are set to zero so that the expected text does not rest
    // on the defaults of legacy_download().
    req.jobMaxWaitTime = 0;
    req.connectionType = 0;
    req.connectionWaitTime = 0;
    req.context = "ctx";
    SocketRequest sent;
    connect(req, &sent);
    const std::string text =
        "clientID=51\nversion=1.1\nkey=abc\nrequestType=0\nrequestTimer=0\nconnType=0\n"
        "connTimer=0\ncontext=ctx\nperiodicInterval=0\ntransactionID=7\n@";
    // Guards the literal above: 132 characters, to which the zero byte adds one for the 133 in
    // len.
    ASSERT_EQ(text.size(), 132u);
    const auto* raw = reinterpret_cast<const uint8_t*>(&sent.msg);
    EXPECT_EQ(raw[0], MSG_IMMEDIATE_DOWNLOAD_REQUEST);
    EXPECT_TRUE(all_zero(raw + 1, 3));
    EXPECT_EQ(sent.msg.clientId, 51);
    EXPECT_EQ(sent.msg.status, 0);
    EXPECT_STREQ(sent.msg.fname, "51-1.1-abc.req");
    // The name field starts at offset 12 and ends before 268, which makes 256 bytes. The name
    // takes 14 of them, and the other 242 must be zero and not leftover memory.
    EXPECT_TRUE(all_zero(raw + 12 + 14, 268 - 12 - 14)) << "zero after the name";
    EXPECT_TRUE(all_zero(raw + 268, 524 - 268)) << "unused bytes and httpRes";
    EXPECT_EQ(sent.msg.len, 133);
    // A download request has its transaction id only in the text, which says 7; a cancellation
    // puts it in the message as well.
    EXPECT_EQ(sent.msg.transactionID, 0u);
    EXPECT_EQ(payload_text(sent), text + '\0');
    EXPECT_TRUE(
        log_.wait_for("V/zub_file_client: sent 133 bytes 51-1.1-abc.req to download:" + text));
}

// requestType carries the interval of 31536000 itself, not the small number that chose the
// periodic event. The file name holds the digest of the key, while the text holds the key as
// given.
TEST_F(SocketSenders, ExtendedPeriodicRequestCarriesItsIntervalAsRequestType) {
    SocketRequest sent;
    connect(periodic(extended_download("abc"), 31536000), &sent);
    EXPECT_EQ(sent.msg.type, MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST);
    EXPECT_EQ(std::string(sent.msg.fname), std::string("51-2.1-") + kAbcDigest + ".req");
    EXPECT_EQ(sent.msg.len, static_cast<int32_t>(sent.payload.size()));
    EXPECT_EQ(sent.payload.back(), '\0');
    auto fields = fields_of(sent);
    EXPECT_EQ(fields["requestType"], "31536000");
    EXPECT_EQ(fields["periodicInterval"], "31536000");
    EXPECT_EQ(fields["key"], "abc");
    EXPECT_EQ(fields["throttleCategory"], "ORVA");
    EXPECT_EQ(fields["throttleLimit"], "10");
    EXPECT_EQ(fields["throttleInterval"], "60");
    EXPECT_EQ(agent_state(), STATE_PERIODIC_SENT);
}

TEST_F(SocketSenders, LegacyPeriodicAndEmptyKeyNames) {
    FileAgent_DownloadParams every_hour = periodic(legacy_download("abc"));
    // This 3 does not go out as it is: the text carries 3600.
    every_hour.requestType = 3;
    SocketRequest sent;
    connect(every_hour, &sent);
    EXPECT_EQ(sent.msg.type, MSG_PERIODIC_DOWNLOAD_REQUEST);
    EXPECT_EQ(fields_of(sent)["requestType"], "3600");

    // An empty key gets no digest, so nothing stands between the last dash and ".req". The request
    // uses the connection that is already up, and its version chooses the ORVA message type.
    FileAgent_DownloadParams empty_key = extended_download("");
    ASSERT_EQ(zubfagent_start_download_sys_impl(&empty_key), FA_OK);
    ASSERT_TRUE(peer_.read_request(&sent));
    EXPECT_EQ(sent.msg.type, MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST);
    EXPECT_STREQ(sent.msg.fname, "51-2.1-.req");
}

TEST_F(SocketSenders, TextOf1023CharactersGoesOutAndOneMoreEndsTheAgentWith2) {
    connect();
    // legacy_download() with an empty context formats to this many characters.
    const size_t base = std::string(
                            "clientID=51\nversion=1.1\nkey=abc\nrequestType=0\n"
                            "requestTimer=7200\nconnType=1\nconnTimer=3600\ncontext=\n"
                            "periodicInterval=0\ntransactionID=7\n@")
                            .size();
    // The text without context has 135 characters, so 888 more make 1023. With the zero byte the
    // payload is 1024 bytes, and the closing '@' is at index 1022.
    std::string fits(1023 - base, 'x');
    FileAgent_DownloadParams req = legacy_download();
    req.context = fits.c_str();
    ASSERT_EQ(zubfagent_start_download_sys_impl(&req), FA_OK);
    SocketRequest sent;
    ASSERT_TRUE(peer_.read_request(&sent));
    EXPECT_EQ(sent.msg.len, 1024);
    EXPECT_EQ(sent.payload.size(), 1024u);
    EXPECT_EQ(sent.payload[1022], '@');

    // 889 characters make the text 1024 long, which with its zero byte would need 1025 bytes.
    std::string too_long(1024 - base, 'x');
    req.context = too_long.c_str();
    ASSERT_EQ(zubfagent_start_download_sys_impl(&req), FA_OK);
    // The operation had already answered FA_OK, so the refusal reaches the client through the
    // callback, as the only result of the three requests.
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    EXPECT_FALSE(peer_.read_request(&sent)) << "nothing more on the socket";
    ASSERT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).code, FA_BAD_REQUEST);
}

TEST_F(SocketSenders, CancellationGoesOutWithoutItsZeroByte) {
    connect();
    FileAgent_CancelParams cancel = legacy_download("abc", 7);
    ASSERT_EQ(zubfagent_cancel_download_sys_impl(&cancel), FA_OK);
    SocketRequest sent;
    ASSERT_TRUE(peer_.read_request(&sent));
    EXPECT_EQ(sent.msg.type, MSG_CANCEL_DOWNLOAD_REQUEST);
    EXPECT_STREQ(sent.msg.fname, "51-1.1-abc.cancel");
    // The text has 49 characters and len counts just those; a download request counts its zero
    // byte too.
    EXPECT_EQ(sent.msg.len, 49);
    EXPECT_EQ(sent.msg.transactionID, 7u);
    EXPECT_EQ(payload_text(sent), "clientID=51\nversion=1.1\nkey=abc\ntransactionID=7\n@");
    EXPECT_TRUE(log_.wait_for("V/zub_file_client: sent 51-1.1-abc.cancel"));
    EXPECT_EQ(agent_state(), STATE_CANCEL_SENT);

    // 0x80000001 is 2147483649; formatted as a signed number it would appear as -2147483647.
    FileAgent_CancelParams top_bit = extended_download("abc", 0x80000001u);
    ASSERT_EQ(zubfagent_cancel_download_sys_impl(&top_bit), FA_OK);
    ASSERT_TRUE(peer_.read_request(&sent));
    EXPECT_EQ(std::string(sent.msg.fname), std::string("51-2.1-") + kAbcDigest + ".cancel");
    EXPECT_EQ(sent.msg.transactionID, 0x80000001u);
    EXPECT_EQ(fields_of(sent)["transactionID"], "2147483649");
    EXPECT_EQ(fields_of(sent)["key"], "abc");
}

TEST(SocketSenderChecks, WithoutContextNothingIsTouched) {
    DeviceRoot dev;
    EXPECT_EQ(client_send_download_request(), FA_INTERNAL_ERROR);
    EXPECT_EQ(client_send_download_cancellation(), FA_INTERNAL_ERROR);
    EXPECT_EQ(client_send_upload_request(), FA_INTERNAL_ERROR);
    EXPECT_EQ(client_send_upload_file_request(), FA_INTERNAL_ERROR);
    EXPECT_EQ(client_send_upload_mem_request(), FA_INTERNAL_ERROR);
    EXPECT_EQ(client_check_download_status(), FA_INTERNAL_ERROR);
    EXPECT_EQ(client_check_upload_status(), FA_INTERNAL_ERROR);
    // Only reports on the state, so it has nothing to fail on without a context.
    EXPECT_EQ(client_check_active_status(), FA_OK);
    HeldAgent agent;  // a context without a request
    EXPECT_EQ(client_send_download_request(), FA_INTERNAL_ERROR);
    EXPECT_EQ(client_send_upload_request(), FA_INTERNAL_ERROR);
}

TEST(SocketSenderChecks, ClosedPeerGives3WithoutASignalAndTheCopyIsGone) {
    DeviceRoot dev;
    LogCapture log;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // With the other end closed, a send fails with a broken pipe. Unless the sender suppresses it,
    // SIGPIPE would end the whole test process before the next check.
    close(fds[1]);
    HeldAgent agent(fds[0]);
    FileAgent_DownloadParams req = legacy_download();
    // Handed over to the context. The sender releases it on failure too and clears requestPtr, so
    // the test must not release it again.
    agent.context()->requestPtr = copy_download_request(req);
    EXPECT_EQ(client_send_download_request(), FA_TRANSPORT_ERROR);
    EXPECT_EQ(agent.context()->requestPtr, nullptr);
    EXPECT_TRUE(
        log.contains("D/zub_file_client: client_send_download_request: failed to send "
                     "ctrl msg to server. id:51 err:Broken pipe"));

    // The cancel operation accepts an empty version, but the sender refuses it. The peer is still
    // closed, so 2 instead of 3 shows that the refusal comes before any send.
    req.clientVersion = "";
    agent.context()->requestPtr = copy_cancel_request(req);
    EXPECT_EQ(client_send_download_cancellation(), FA_BAD_REQUEST);
    EXPECT_EQ(agent.context()->requestPtr, nullptr);
}

// Without a socket both checks answer 1, start no receive thread and post no abort event.
TEST(SocketSenderChecks, StatusChecksOnAnUnconnectedAgentStartNothing) {
    DeviceRoot dev;
    HeldAgent agent;
    EXPECT_EQ(client_check_download_status(), FA_NOT_AVAILABLE);
    EXPECT_EQ(client_check_upload_status(), FA_NOT_AVAILABLE);
    EXPECT_EQ(atomic_load_field(&agent.context()->recvThread), 0u);
    EXPECT_TRUE(agent.drain().empty()) << "the agent is not ended";
    EXPECT_EQ(agent_state(), STATE_IDLE);
}

TEST(SocketSenderChecks, StatusChecksStartOneReceiveThread) {
    DeviceRoot dev;
    LogCapture log;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    HeldAgent agent(fds[0]);
    EXPECT_EQ(client_check_download_status(), FA_OK);
    // Kept for comparison: the second check must find this thread in the context and leave it
    // there.
    pthread_t started = atomic_load_field(&agent.context()->recvThread);
    ASSERT_NE(started, 0u);
    // The connection stays up until both checks are made: a thread that
    // has read its end marks the agent ending, and checks then answer 1.
    EXPECT_EQ(client_check_upload_status(), FA_OK);
    EXPECT_EQ(atomic_load_field(&agent.context()->recvThread), started);
    close(fds[1]);  // the thread reads a lost connection and ends
    ASSERT_EQ(pthread_join(started, nullptr), 0);
    // Each check logs the thread it found on entry: 0 for the first, the started one for the
    // second.
    EXPECT_TRUE(
        log.contains("V/zub_file_client: client_check_download_status() current recv "
                     "thread 0"));
    EXPECT_TRUE(
        log.contains("V/zub_file_client: client_check_upload_status() current recv thread " +
                     std::to_string(static_cast<long>(started))));
    int first = log.find("create client_recv_handler thread id: ");
    EXPECT_GE(first, 0);
    // Searches on from just behind the first hit, so a second thread creation would be found.
    EXPECT_EQ(log.find("create client_recv_handler thread id: ", first + 1), -1);
    auto events = agent.drain();
    // The lost connection leaves a single abort event and the state below; the join above makes
    // sure that both are in place.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, EVENT_ABORT);
    EXPECT_EQ(agent_state(), STATE_CONNECTION_LOST);
    // The thread has been joined here, and joining it a second time would be undefined, so the
    // teardown must not find it.
    agent.context()->recvThread = 0;
}

TEST(SocketSenderChecks, ActiveStatusOnlyLogs) {
    DeviceRoot dev;
    LogCapture log;
    HeldAgent agent;
    agent.context()->recvThread = pthread_self();  // stands for an ended receive thread
    agent.context()->resultPtr->resultCode = FA_DOWNLOAD_DISABLED;
    // A state and a part of the line expected for it; null means that the state logs nothing at
    // all.
    const std::pair<int32_t, const char*> cases[] = {
        {STATE_UPLOAD_DONE, nullptr},
        {STATE_CANCEL_DONE, nullptr},
        {STATE_IMMEDIATE_SENT, "client_check_active_status(): vemo file agent state: 100"},
        {STATE_DOWNLOAD_DISABLED,
         "client_check_active_status(): send result code 7(Download Disabled) to callback, key= "
         "transaction id=0"},
    };
    for (const auto& c : cases) {
        // The two silent states ask for an empty log, so nothing from the setup or an earlier case
        // may remain.
        log.clear();
        atomic_store_field(&agent.context()->state, c.first);
        EXPECT_EQ(client_check_active_status(), FA_OK);
        if (c.second == nullptr)
            EXPECT_TRUE(log.lines().empty()) << c.first;
        else
            EXPECT_TRUE(log.contains(c.second)) << c.first;
    }
    // Cleared before the teardown, which must not take the test's own thread for a receive thread.
    agent.context()->recvThread = 0;
}

TEST_F(SocketSenders, FileUploadSendsTheBaseNameAndExactlyTheFile) {
    dev_.mkdirs("/data/local/tmp");
    // Two blocks of 1024 bytes and a rest of 100. The pattern repeats every 253 bytes, which does
    // not divide 1024, so a block sent twice or in the wrong place would change the content.
    std::string bytes(2 * 1024 + 100, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i % 253);
    dev_.write_file("/data/local/tmp/log.bin", bytes);
    connect();
    FileAgent_UploadParams up = {};
    up.clientId = 51;
    up.filePath = "/data/local/tmp/log.bin";
    SocketRequest sent;
    upload(up, &sent);
    EXPECT_EQ(sent.msg.type, MSG_UPLOAD_REQUEST);
    EXPECT_STREQ(sent.msg.fname, "log.bin");
    EXPECT_EQ(sent.msg.len, 2148);
    EXPECT_EQ(sent.msg.clientId, 51);
    EXPECT_EQ(sent.msg.transactionID, 0u);
    EXPECT_EQ(payload_text(sent), bytes);
    EXPECT_TRUE(log_.wait_for("V/zub_file_client: sent log.bin to upload"));
    // The worker moves the state on once the sender has returned.
    EXPECT_TRUE(eventually([] { return agent_state() == STATE_UPLOAD_SENT; })) << agent_state();
    accept_upload();
}

TEST_F(SocketSenders, EmptyFileWithoutSlashIsSentWhole) {
    // A relative path in the working directory of the test. The process id keeps test runs side by
    // side from using the same file.
    const std::string name = "zfa_upload_" + std::to_string(getpid()) + ".bin";
    {
        FILE* f = fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    connect();
    FileAgent_UploadParams up = {};
    up.clientId = 0;
    up.filePath = name.c_str();
    SocketRequest sent;
    upload(up, &sent);
    // Removed only after the peer has the request, as the worker must still be able to open the
    // file. A failed assertion in upload() does not skip this line.
    unlink(name.c_str());
    EXPECT_EQ(std::string(sent.msg.fname), name);
    // Length 0 is a valid upload: the message goes out with no payload behind it.
    EXPECT_EQ(sent.msg.len, 0);
    EXPECT_TRUE(sent.payload.empty());
    accept_upload();
}

TEST_F(SocketSenders, UnreadableFilesEndTheUploadWith2) {
    const char* sysfs =
        "/sys/kernel/mm/transparent_hugepage/enabled";  // size 4096, shorter content
    dev_.mkdirs("/data");
    // The link leads to a file that reports more bytes than can be read from it, as one that
    // shrank after its size was taken would. False where the file cannot be read or the link
    // cannot be made.
    bool have_short_file =
        access(sysfs, R_OK) == 0 && symlink(sysfs, dev_.host("/data/short").c_str()) == 0;
    struct Case {
        std::string path;
        const char* line;
    };
    // The second path is 6 + 250 = 256 characters long, although its last part alone stays below
    // the usual Linux limit of 255 for a file name.
    std::vector<Case> cases = {
        {"/data/none.bin",
         "client_send_upload_file_request: failed to open /data/none.bin. "
         "id:51 err:No such file or directory"},
        {"/data/" + std::string(250, 'p'), "err:File name too long"},
    };
    if (have_short_file)
        cases.push_back({"/data/short",
                         "client_send_upload_file_request: failed to read "
                         "/data/short id:51"});
    // Each case ends the agent, so each connects anew and starts with no recorded results.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 20));
        ResultRecorder::clear();
        connect();
        FileAgent_UploadParams up = {};
        up.clientId = 51;
        up.filePath = c.path.c_str();
        ASSERT_EQ(zubfagent_upload_request_sys_impl(&up), FA_OK);
        ASSERT_TRUE(wait_agent_gone(baseline_threads_));
        ASSERT_EQ(ResultRecorder::count(), 1u);
        EXPECT_EQ(ResultRecorder::at(0).code, FA_BAD_REQUEST);
        EXPECT_TRUE(log_.contains(c.line));
    }
    // Skips only at the end, so the two cases that need no sysfs file have been checked by then.
    if (!have_short_file) GTEST_SKIP() << "no sysfs file to stand for a file that shrank";
}

// The clocks' readings around the making of a meta header.
struct ClockWindow {
    uint64_t wall_before, wall_after, boot_before, boot_after;
};

// The fields from byte 17 on of a header made with length 100, attributes
// 0xa1 and 0xa2 and sequence number 12 within w: the wall clock, length,
// attributes, boot clock, the eight zero bytes at 41, the sequence number.
void expect_fields_from_17(const uint8_t* h, const ClockWindow& w) {
    EXPECT_GE(be(h + 17, 8), w.wall_before);
    EXPECT_LE(be(h + 17, 8), w.wall_after);
    EXPECT_EQ(be(h + 25, 4), 100u);
    EXPECT_EQ(h[29], 0xa2);
    EXPECT_EQ(h[30], 0xa1);
    EXPECT_GE(be(h + 31, 8), w.boot_before);
    EXPECT_LE(be(h + 31, 8), w.boot_after);
    EXPECT_TRUE(all_zero(h + 41, 8)) << "the zero bytes at 41";
    EXPECT_EQ(be(h + 49, 4), 12u);
}

TEST_F(SocketSenders, DebugLogUploadGoesBehindTheMetaHeader) {
    static const std::string data(100, 'd');
    connect();
    FileAgent_UploadParams up = memory_upload(data.data(), data.size(), 0);
    up.fileId = 7;
    up.metaCode = 0x01020304;
    up.sequence_no = 12;
    up.metaAttr1 = 0xa1;
    up.metaAttr2 = 0xa2;
    up.metaType = 0x3c;
    uint64_t wall_before = now_ms(CLOCK_REALTIME), boot_before = now_ms(CLOCK_BOOTTIME);
    SocketRequest sent;
    upload(up, &sent);
    uint64_t wall_after = now_ms(CLOCK_REALTIME), boot_after = now_ms(CLOCK_BOOTTIME);

    EXPECT_EQ(sent.msg.len, 161);
    ASSERT_EQ(sent.payload.size(), 161u);
    std::string name = sent.msg.fname;
    ASSERT_EQ(name.rfind("7.", 0), 0u) << name;
    uint64_t name_ms = std::stoull(name.substr(2));
    EXPECT_GE(name_ms, wall_before);
    EXPECT_LE(name_ms, wall_after);

    const uint8_t* h = sent.payload.data();
    const uint8_t head[] = {0, 0, 0, 8, 0, 0, 0, 0x3d};
    EXPECT_EQ(memcmp(h, head, sizeof head), 0);
    EXPECT_EQ(be(h + 8, 4), 51u);
    EXPECT_EQ(h[12], 0x3c);
    EXPECT_EQ(be(h + 13, 4), 0x01020304u);
    expect_fields_from_17(h, {wall_before, wall_after, boot_before, boot_after});
    EXPECT_TRUE(all_zero(h + 53, 8));
    EXPECT_EQ(std::string(sent.payload.begin() + 61, sent.payload.end()), data);
    EXPECT_TRUE(
        log_.contains("D/zub_file_client: client_send_upload_mem_request: debug log "
                      "sequence_no: 12"));
    EXPECT_TRUE(log_.contains("D/zub_file_utils: build_meta_header: seqno = 12 "));
    EXPECT_TRUE(log_.wait_for("V/zub_file_client: sent 100 data to upload"));
    accept_upload();
}

// Without the third argument of memory_upload() the data gets no meta header: len is just the 100
// bytes. A negative file id goes into the name with its sign.
TEST_F(SocketSenders, OtherMemoryUploadsGoOutAlone) {
    static const std::string data(100, 'm');
    connect();
    FileAgent_UploadParams up = memory_upload(data.data(), data.size());
    up.fileId = -3;
    SocketRequest sent;
    upload(up, &sent);
    EXPECT_EQ(sent.msg.len, 100);
    EXPECT_EQ(std::string(sent.msg.fname).rfind("-3.", 0), 0u) << sent.msg.fname;
    EXPECT_EQ(payload_text(sent), data);
    EXPECT_FALSE(log_.contains("build_meta_header"));
    accept_upload();
}

TEST_F(SocketSenders, NegativeLengthIsNeverSent) {
    static const char data[] = "secret";
    connect();
    FileAgent_UploadParams up = memory_upload(data, sizeof data);
    // The operation still answers FA_OK; it is the sender that refuses the length. Taken as an
    // unsigned size, -1 would reach far beyond the 7 bytes of the buffer.
    up.dataLen = -1;
    ASSERT_EQ(zubfagent_upload_request_sys_impl(&up), FA_OK);
    ASSERT_TRUE(wait_agent_gone(baseline_threads_));
    SocketRequest sent;
    // Read only once the agent is gone, so this shows that neither a message nor any data was
    // sent.
    EXPECT_FALSE(peer_.read_request(&sent));
    ASSERT_EQ(ResultRecorder::count(), 1u);
    EXPECT_EQ(ResultRecorder::at(0).code, FA_BAD_REQUEST);
}

TEST(SocketMetaHeader, TimeZoneMinutesAndNullHeader) {
    LogCapture log;
    // The sequence number is logged before the header is looked at, so the line appears even
    // though the answer is 1.
    EXPECT_EQ(build_meta_header(nullptr, 51, 1, 0, 0, 0, 0, 99), 1);
    EXPECT_TRUE(log.contains("D/zub_file_utils: build_meta_header: seqno = 99 "));
    // TZ counts the hours to be added to reach UTC, so its sign is the reverse of the header's:
    // -5:30 is 330 minutes east, 0x014a, and 3 is 180 minutes west, which is 0xff4c as a 16-bit
    // two's complement.
    const std::pair<const char*, uint16_t> zones[] = {
        {"<+0530>-5:30", 0x014a}, {"<-03>3", 0xff4c}, {"UTC0", 0}};
    for (const auto& zone : zones) {
        // Lives for one round, so the old zone is back before the next one is set.
        TimeZone tz(zone.first);
        FileAgent_MetaHeader hdr = {};
        ASSERT_EQ(build_meta_header(&hdr, 51, 1, 0, 0, 0, 0, 0), 0);
        EXPECT_EQ(be(hdr.tzMinutes, 2), zone.second) << zone.first;
    }
}

// Every field up to the sequence number is written, the eight zero bytes
// at 41 among them, whatever the header held before: a caller need not
// zero it first.
TEST(SocketMetaHeader, FieldsAreWrittenOverWhatTheHeaderHeld) {
    TimeZone tz("UTC0");
    FileAgent_MetaHeader hdr;
    memset(&hdr, 0xee, sizeof hdr);
    uint64_t wall_before = now_ms(CLOCK_REALTIME), boot_before = now_ms(CLOCK_BOOTTIME);
    ASSERT_EQ(build_meta_header(&hdr, 51, 100, 0xa1, 0xa2, 0x01020304, 0x3c, 12), 0);
    uint64_t wall_after = now_ms(CLOCK_REALTIME), boot_after = now_ms(CLOCK_BOOTTIME);
    const auto* h = reinterpret_cast<const uint8_t*>(&hdr);
    const uint8_t head[] = {0, 0, 0, 8, 0, 0, 0, 0x3d, 0, 0, 0, 51, 0x3c, 1, 2, 3, 4};
    EXPECT_EQ(memcmp(h, head, sizeof head), 0);
    expect_fields_from_17(h, {wall_before, wall_after, boot_before, boot_after});
    EXPECT_EQ(be(h + 39, 2), 0u) << "tzMinutes at UTC";
}

// No zone offset is added to the time: away from UTC, it would put the value outside the two
// readings.
TEST(SocketMetaHeader, LocalTimeMillisecondsAreWallClock) {
    uint64_t before = now_ms(CLOCK_REALTIME);
    uint64_t ms = read_localtime_ms();
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, now_ms(CLOCK_REALTIME));
}
