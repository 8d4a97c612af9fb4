// The fake app's low-level peers against a raw client socket and plain file
// operations on a temporary device root.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "support/device_root.h"
#include "zub_app/dropbox_peer.h"
#include "zub_app/socket_peer.h"
#include "zub_app/trace.h"

using namespace std::chrono_literals;
using zub_app::DropboxPeer;
using zub_app::SocketPeer;
using zub_app::SocketRequest;

namespace {

// Exercises the app's peers from the other side, where the library would be: a raw stream client
// talks to SocketPeer, and files written or renamed below a temporary device root feed
// DropboxPeer. SocketPeerTest owns the root, the listening peer and one accepted client, so its
// tests begin with an open connection. Bytes sent by the client come back from read_request as a
// record and its payload, while recv_bytes gathers what the peer sends. The other tests build
// their own root or call the text and name helpers directly.
int connect_client(const DeviceRoot& dev) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = dev.host(zub_app::kSocketDevicePath);
    // The copy stops one byte before the end of sun_path, and addr was zeroed, so the path stays
    // terminated whatever its length.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ASSERT_EQ leaves this helper but not the calling test, which goes on after a short send.
// MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the test
// program.
void send_bytes(int fd, const void* data, size_t len) {
    ASSERT_EQ(send(fd, data, len, MSG_NOSIGNAL), static_cast<ssize_t>(len));
}

// One recv on a stream may return fewer bytes than asked for, hence the loop. On end of stream,
// error or a zero len the result is shorter or empty, so callers compare its size.
std::string recv_bytes(int fd, size_t len) {
    std::string out(len, '\0');
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(fd, &out[got], len - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

class SocketPeerTest : public ::testing::Test {
protected:
    // The peer has to listen before the client connects. The connection then completes in the
    // kernel's backlog, which lets a single thread connect first and accept afterwards.
    void SetUp() override {
        ASSERT_TRUE(peer.listening());
        client = connect_client(dev);
        ASSERT_GE(client, 0);
        ASSERT_TRUE(peer.accept(5s));
    }
    void TearDown() override {
        if (client >= 0) close(client);
    }

    DeviceRoot dev;
    // Declared after dev, so the root exists before the peer binds its socket there and outlives
    // the peer.
    SocketPeer peer{dev.root()};
    // TearDown runs even when SetUp stops early; -1 tells it that there is nothing to close.
    int client = -1;
};

TEST_F(SocketPeerTest, ReadsRecordAndPayloadSentInPieces) {
    const std::string text = "clientID=51\nversion=1.1\nkey=abc\ntransactionID=7\n@";
    FileAgent_ControlMsg msg =
        zub_app::make_result(MSG_CANCEL_DOWNLOAD_REQUEST, 0, "51-1.1-abc.cancel", text.size(), 7);
    std::string wire(reinterpret_cast<const char*>(&msg), sizeof msg);
    wire += text + "NEXT";
    // Both cuts fall inside the control record: 100 + 400 = 500 bytes end before transactionID at
    // offset 528. The last piece brings the rest of the record, the payload and the four bytes of
    // NEXT.
    send_bytes(client, wire.data(), 100);
    send_bytes(client, wire.data() + 100, 400);
    std::this_thread::sleep_for(20ms);
    send_bytes(client, wire.data() + 500, wire.size() - 500);

    SocketRequest req;
    ASSERT_TRUE(peer.read_request(&req, 5s));
    EXPECT_EQ(req.msg.type, MSG_CANCEL_DOWNLOAD_REQUEST);
    EXPECT_STREQ(req.msg.fname, "51-1.1-abc.cancel");
    EXPECT_EQ(req.msg.transactionID, 7u);
    EXPECT_EQ(std::string(req.payload.begin(), req.payload.end()), text);
    // The bytes after the payload are not consumed: they start the next
    // record, which stays incomplete here.
    EXPECT_FALSE(peer.read_request(&req, 50ms));
}

TEST_F(SocketPeerTest, SendsResultWithBodyAndRawBytes) {
    std::string body(3000, 'x');
    FileAgent_ControlMsg msg =
        zub_app::make_result(MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200, "name", body.size(), 9, "ok");
    ASSERT_TRUE(peer.send_result(msg, body.data(), body.size()));
    ASSERT_TRUE(peer.send_raw("abc", 3));

    std::string got = recv_bytes(client, sizeof msg + body.size() + 3);
    ASSERT_EQ(got.size(), sizeof msg + body.size() + 3);
    FileAgent_ControlMsg back;
    memcpy(&back, got.data(), sizeof back);
    EXPECT_EQ(back.type, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT);
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.len, 3000);
    EXPECT_EQ(back.transactionID, 9u);
    EXPECT_STREQ(back.httpRes, "ok");
    EXPECT_EQ(got.substr(sizeof msg, body.size()), body);
    EXPECT_EQ(got.substr(sizeof msg + body.size()), "abc");
}

TEST_F(SocketPeerTest, EndOfStreamAndNegativeLengthEndReading) {
    FileAgent_ControlMsg msg = zub_app::make_result(MSG_UPLOAD_REQUEST, 0, "f", -1);
    send_bytes(client, &msg, sizeof msg);
    SocketRequest req;
    EXPECT_FALSE(peer.read_request(&req, 2s));

    // Only the sending direction is shut, so the peer sees the end of the stream while the
    // descriptor stays open for TearDown.
    shutdown(client, SHUT_WR);
    EXPECT_TRUE(peer.wait_closed(5s));
    EXPECT_FALSE(peer.read_request(&req, 2s));
}

TEST_F(SocketPeerTest, ClosingTheConnectionIsSeenByTheClient) {
    EXPECT_FALSE(peer.wait_closed(50ms));
    peer.close_connection();
    EXPECT_EQ(peer.connection_fd(), -1);
    char c;
    // A result of 0 means an orderly end of stream; an error would give -1.
    EXPECT_EQ(recv(client, &c, 1, 0), 0);
    EXPECT_FALSE(peer.send_raw("x", 1));
}

TEST(SocketPeer, AcceptTimesOutWithoutClientAndRemovesSocketAtEnd) {
    DeviceRoot dev;
    std::string path = dev.host(zub_app::kSocketDevicePath);
    {
        // The inner scope destroys the peer before the last check, which therefore sees what its
        // destructor left behind.
        SocketPeer peer(dev.root());
        ASSERT_TRUE(peer.listening());
        EXPECT_FALSE(peer.accept(50ms));
        EXPECT_EQ(access(path.c_str(), F_OK), 0);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(SocketPeer, MakeResultCutsLongTexts) {
    FileAgent_ControlMsg msg = zub_app::make_result(
        MSG_IMMEDIATE_DOWNLOAD_RESULT, 1, std::string(300, 'n'), 0, 0, std::string(300, 'h'));
    // strnlen is bounded by the field, so a text without a terminator would show as the full field
    // size instead of being read past its end.
    EXPECT_EQ(strnlen(msg.fname, sizeof msg.fname), 255u);
    EXPECT_EQ(strnlen(msg.httpRes, sizeof msg.httpRes), 247u);
    EXPECT_EQ(msg.unused[0], 0);
}

// The trace names each message type by the app's own table, never by the
// library's: numbers the app does not know show as unknown.
TEST(Trace, NamesMessageTypesByTheAppsOwnTable) {
    struct Case {
        uint32_t type;
        const char* named;
    } cases[] = {
        {MSG_PERIODIC_DOWNLOAD_REQUEST, "(Periodic Download Request)"},
        {MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, "(Immediate Download Result(NoData))"},
        {MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, "(ORVA FM4.0 Immediate Download Request)"},
        {MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA, "(ORVA FM4.0 Periodic Download Result(NoData))"},
        {MSG_CANCEL_DOWNLOAD_RESULT, "(Cancel Download Result)"},
        {MSG_DISABLE_DOWNLOAD_RESULT, "(Disable Download Result)"},
        {MSG_UPLOAD_REQUEST, "(Upload Request)"},
        {MSG_UPLOAD_RESULT, "(Upload Result)"},
        {0, "(Unkown msg type)"},
        {17, "(Unkown msg type)"},
        {19, "(Unkown msg type)"},
    };
    for (const Case& c : cases) {
        FileAgent_ControlMsg msg = zub_app::make_result(c.type, 200, "k", 3, 9);
        std::string line = zub_app::describe_message(msg);
        EXPECT_EQ(line.find("type=" + std::to_string(c.type) + " " + c.named + " client=0"), 0u)
            << line;
    }
}

TEST(RequestText, ParsesWellFormedAndRefusesOtherForms) {
    std::map<std::string, std::string> f;
    // The length is explicit to keep the NUL after '@': 12 + 5 + 8 bytes of lines, the '@' and the
    // NUL make 27. In ctx=a=b the first '=' separates, and the value keeps the second.
    ASSERT_TRUE(
        zub_app::parse_request_text(std::string("clientID=51\nkey=\nctx=a=b\n@\0", 27), &f));
    EXPECT_EQ(f.at("clientID"), "51");
    EXPECT_EQ(f.at("key"), "");
    EXPECT_EQ(f.at("ctx"), "a=b");

    const char* bad[] = {
        "",                          // nothing
        "@",                         // no field
        "clientID=51\n",             // no terminator
        "clientID=51@",              // terminator on the line
        "clientID=51\nnoequals\n@",  // line without '='
        "=51\n@",                    // empty name
        "a=1\na=2\n@",               // same name twice
        "a=1\n@\n",                  // bytes after the terminator
    };
    for (const char* text : bad) EXPECT_FALSE(zub_app::parse_request_text(text, &f)) << text;
    // Here the NUL lies inside a value. Without the length 6 the string would end at "a=" and test
    // something else.
    EXPECT_FALSE(zub_app::parse_request_text(std::string("a=\0x\n@", 6), &f));
}

TEST(DropboxPeer, WaitsForRenamedRequestFiles) {
    DeviceRoot dev;
    DropboxPeer box(dev.root(), 51);
    dev.mkdirs("/data/misc/zub/file_agent");
    std::string name, contents;
    EXPECT_FALSE(box.wait_request(&name, &contents, "", 50ms));

    box.write_file("51-1.1-abc-7-200", "status");  // not a request
    std::thread dropper([&] {
        std::this_thread::sleep_for(50ms);
        dev.write_file("/data/misc/zub/file_agent/51-1.1-abc.cancel", std::string("c\0", 2));
        // The rename makes the finished file appear under its request name in one step, so the
        // waiting peer cannot read it half written.
        rename(dev.host("/data/misc/zub/file_agent/51-1.1-abc.cancel").c_str(),
               (box.dir() + "/51-1.1-abc.cancel").c_str());
    });
    EXPECT_FALSE(box.wait_request(&name, &contents, ".req", 300ms));
    ASSERT_TRUE(box.wait_request(&name, &contents, ".cancel", 5s));
    dropper.join();
    EXPECT_EQ(name, "51-1.1-abc.cancel");
    EXPECT_EQ(contents, std::string("c\0", 2));

    box.take(name);
    EXPECT_FALSE(box.exists(name));
    EXPECT_EQ(box.list(), std::vector<std::string>{"51-1.1-abc-7-200"});
}

TEST(DropboxPeer, WritesInPlaceOnlyPlainNames) {
    DeviceRoot dev;
    DropboxPeer box(dev.root(), 200);
    box.write_file("abc", "bytes");
    EXPECT_EQ(dev.read_file("/data/misc/zub/down/200/abc"), "bytes");
    // Below the directory of client 200 this name would lead to /data/misc/zub/down/escape, which
    // is why that path is checked.
    box.write_file("../escape", "x");
    box.write_file("..", "x");
    EXPECT_FALSE(dev.exists("/data/misc/zub/down/escape"));
    EXPECT_EQ(box.list(), std::vector<std::string>{"abc"});
}

TEST(DropboxPeer, StatusNames) {
    EXPECT_EQ(DropboxPeer::final_status_name("51-2.1-k", 7, 200), "51-2.1-k-7-200");
    // The word stands before the transaction id in a progress name, but after it in a cancel name.
    // The largest id, 4294967295, has to be printed unsigned.
    EXPECT_EQ(DropboxPeer::progress_status_name("51-2.1-k", "wait", 7, 701), "51-2.1-k-wait-7-701");
    EXPECT_EQ(DropboxPeer::cancel_status_name("51-2.1-k", 4294967295u, 200),
              "51-2.1-k-4294967295-cancel-200");
}

}  // namespace
