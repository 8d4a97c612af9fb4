// The reference app's engine end to end on its two sides: a raw client on
// the socket and request files renamed into a real dropbox.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <random>

#include "support/device_root.h"
#include "support/sim_runner.h"
#include "zub_app/download_request.h"
#include "zub_app/dropbox_peer.h"
#include "zub_app/io_util.h"
#include "zub_app/socket_peer.h"

using namespace std::chrono_literals;
using zub_app::DropboxPeer;

namespace {

// Runs the app's engine against a temporary device root and plays the library's part from outside.
// Text builds request texts and their file names; SimTest holds the root, the configuration and
// the engine, which start() creates, so a test changes config first. On the socket, a client sends
// a request and expect_result checks the next record. For the dropbox, drop renames a request in
// and a CloseWatch, made beforehand, records the order in which answer files are written.
// ScriptTest adds scripted answers. Times are scaled by 0.001, so five minutes last 300 ms.
struct Text {
    int32_t client = 51;
    std::string version = "2.1";
    std::string key = "orva.bin";
    int32_t requestType = 0;
    int32_t requestTimer = 0;
    int32_t connTimer = 0;
    int32_t periodicInterval = 0;
    uint32_t tid = 7;
    // Zero sets no limit, so a test can repeat requests freely unless it asks for throttling.
    uint32_t throttleLimit = 0;
    uint32_t throttleInterval = 5;

    std::string download() const {
        std::string t = "clientID=" + std::to_string(client) + "\nversion=" + version +
                        "\nkey=" + key + "\nrequestType=" + std::to_string(requestType) +
                        "\nrequestTimer=" + std::to_string(requestTimer) +
                        "\nconnType=0\nconnTimer=" + std::to_string(connTimer) +
                        "\ncontext=ctx\nperiodicInterval=" + std::to_string(periodicInterval) +
                        "\ntransactionID=" + std::to_string(tid) + "\n";
        // A version 1.1 text has no throttle fields; the parser accepts it without them.
        if (version != "1.1")
            t += "throttleCategory=ORVA\nthrottleLimit=" + std::to_string(throttleLimit) +
                 "\nthrottleInterval=" + std::to_string(throttleInterval) + "\n";
        // The NUL is added as a one-character string, since appending the literal "\0" would
        // append nothing.
        return t + "@" + std::string(1, '\0');
    }
    // Ends at the '@' without a NUL; the dropbox tests that want one in the file append it
    // themselves.
    std::string cancel() const {
        return "clientID=" + std::to_string(client) + "\nversion=" + version + "\nkey=" + key +
               "\ntransactionID=" + std::to_string(tid) + "\n@";
    }
    // Uses the app's own derivation, so the names expected here follow the version's rule:
    // orva.bin becomes 32 characters for 2.1 and stays as it is for 1.1.
    std::string key_name() const { return zub_app::key_name_of(version, key); }
    std::string prefix() const { return std::to_string(client) + "-" + version + "-" + key_name(); }
    std::string req_name(const char* suffix = ".req") const { return prefix() + suffix; }
};

const char kBody[] = "ephemeris bytes";

class SimTest : public ::testing::Test {
protected:
    SimTest() {
        dev.mkdirs("/srv");
        dev.write_file("/srv/orva.bin", kBody);
        config.root = dev.root();
        config.serve_dir = dev.host("/srv");
        config.time_scale = 0.001;
        config.trace = true;
    }
    // A test may call this again after changing config. The ASSERT returns from this helper alone;
    // its message carries the text that stop() returns.
    void start() {
        sim.reset();  // its socket goes before the next one is made
        sim.reset(new SimRunner(config));
        ASSERT_TRUE(sim->started()) << sim->stop();
    }
    // EXPECT is used because a gtest ASSERT can leave only a function that returns void.
    std::unique_ptr<RawAppClient> client() {
        std::unique_ptr<RawAppClient> c(new RawAppClient(dev.root()));
        EXPECT_TRUE(c->connected());
        return c;
    }
    // Reads exactly one record, so consecutive calls also check the order of the answers. Returns
    // the record for further checks.
    FileAgent_ControlMsg expect_result(RawAppClient& c, uint32_t type, int32_t status,
                                       std::string* body = nullptr) {
        // Zeroed so that a failed read leaves defined values for the comparisons and for the
        // caller.
        FileAgent_ControlMsg msg = {};
        EXPECT_TRUE(c.read_result(&msg, body)) << "no result of type " << type;
        EXPECT_EQ(msg.type, type);
        EXPECT_EQ(msg.status, status);
        return msg;
    }

    // Members are destroyed in reverse order, so the engine ends before the configuration and the
    // device root go.
    DeviceRoot dev;
    zub_app::SimConfig config;
    std::unique_ptr<SimRunner> sim;
};

TEST_F(SimTest, ImmediateDownloadsAnswerWithTheirOwnResultTypes) {
    start();
    auto c = client();
    Text extended;
    ASSERT_TRUE(c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, extended.req_name(),
                                extended.download()));
    std::string body;
    auto msg = expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200, &body);
    EXPECT_EQ(body, kBody);
    // The extended request is answered under the 32-character key name and with a status line in
    // httpRes. The legacy one below gets the plain key and an empty httpRes.
    EXPECT_EQ(std::string(msg.fname), extended.key_name());
    EXPECT_EQ(msg.transactionID, 7u);
    EXPECT_EQ(msg.clientId, 51);
    EXPECT_STREQ(msg.httpRes, "HTTP/1.1 200 OK");

    Text legacy;
    legacy.version = "1.1";
    ASSERT_TRUE(
        c->send_request(MSG_IMMEDIATE_DOWNLOAD_REQUEST, 51, legacy.req_name(), legacy.download()));
    msg = expect_result(*c, MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, &body);
    EXPECT_EQ(body, kBody);
    EXPECT_STREQ(msg.fname, "orva.bin");
    EXPECT_STREQ(msg.httpRes, "");
}

TEST_F(SimTest, ProgressStatusesComeBeforeTheResult) {
    // Statuses without a body arrive under the NODATA type, the file under the plain result type.
    // Both travel on one connection, so reading them in turn proves their order.
    config.progress = {700, 703};
    start();
    auto c = client();
    Text t;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 700);
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 703);
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
}

TEST_F(SimTest, KeysAndTextsThatCannotBeServedGetAFailureStatus) {
    start();
    auto c = client();
    // 404 means that the key was acceptable but no file was found, 462 that the request was
    // refused. ../srv/orva.bin leads back to an existing file and still gets 462. The whole test
    // uses one connection, which shows that a failure status does not end it.
    struct Case {
        std::string key;
        int32_t status;
    } cases[] = {{"missing.bin", 404}, {"../srv/orva.bin", 462}, {"/etc/passwd", 462}};
    for (const Case& k : cases) {
        Text t;
        t.key = k.key;
        ASSERT_TRUE(
            c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
        expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, k.status);
    }
    Text t;
    ASSERT_TRUE(c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, "x", "not a text"));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 462);
    // The text itself is well formed, but it names client 51 while the control record says 200.
    ASSERT_TRUE(c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 200, "x", t.download()));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 462);
    // Without a key the cancellation cannot be carried out, and its refusal comes as an immediate
    // NODATA result, not as a cancel result.
    ASSERT_TRUE(c->send_request(MSG_CANCEL_DOWNLOAD_REQUEST, 51, "x", "clientID=51\n@"));
    expect_result(*c, MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 462);
    ASSERT_TRUE(c->send_request(MSG_IMMEDIATE_DOWNLOAD_REQUEST, 51, "x", std::string(2000, 'a')));
    expect_result(*c, MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 462);
}

TEST_F(SimTest, MalformedRecordsDropTheConnectionAndTheAppServesOn) {
    start();
    // Unlike a bad text, a bad record ends the connection. The four cases are a result type sent
    // as a request, the type 17, a negative length and a length of INT32_MAX. With such lengths
    // there is no telling where the next record would begin.
    std::function<void(RawAppClient&)> attacks[] = {
        [](RawAppClient& c) { c.send_request(MSG_UPLOAD_RESULT, 51, "x", ""); },
        [](RawAppClient& c) { c.send_request(17, 51, "x", ""); },
        [](RawAppClient& c) {
            FileAgent_ControlMsg msg = zub_app::make_result(MSG_UPLOAD_REQUEST, 0, "x", -1);
            c.send_raw(std::string(reinterpret_cast<char*>(&msg), sizeof msg));
        },
        [](RawAppClient& c) {
            FileAgent_ControlMsg msg = zub_app::make_result(MSG_UPLOAD_REQUEST, 0, "x", INT32_MAX);
            c.send_raw(std::string(reinterpret_cast<char*>(&msg), sizeof msg));
        },
    };
    for (auto& attack : attacks) {
        auto c = client();
        attack(*c);
        EXPECT_TRUE(c->wait_end());
    }
    {
        auto c = client();  // a record cut short, then the client leaves
        // 100 bytes are less than one record, and the client's destructor at the end of the scope
        // leaves the app with an unfinished read.
        c->send_raw(std::string(100, '\x02'));
    }
    auto c = client();
    Text t;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
    // stop() returns what the engine logged, so the reason for the dropped connections can be
    // searched there.
    EXPECT_NE(sim->stop().find("malformed control message"), std::string::npos);
}

TEST_F(SimTest, PeriodicDownloadDeliversUntilCancelledFromAnyConnection) {
    start();
    auto c = client();
    Text t;
    t.requestType = 300;
    t.periodicInterval = 300;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    // The acceptance, 705, comes once and before the first delivery; the bodies after it are
    // spaced by the interval.
    expect_result(*c, MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA, 705);
    std::string body;
    expect_result(*c, MSG_ORVA_PERIODIC_DOWNLOAD_RESULT, 200, &body);
    EXPECT_EQ(body, kBody);
    expect_result(*c, MSG_ORVA_PERIODIC_DOWNLOAD_RESULT, 200);

    // The cancellation travels on a second connection with its own id 9. The confirmation returns
    // there and carries 9, not the 7 of the request it ends.
    auto other = client();
    t.tid = 9;
    ASSERT_TRUE(
        other->send_request(MSG_CANCEL_DOWNLOAD_REQUEST, 51, t.req_name(".cancel"), t.cancel(), 9));
    auto msg = expect_result(*other, MSG_CANCEL_DOWNLOAD_RESULT, 200);
    EXPECT_EQ(msg.transactionID, 9u);
    EXPECT_EQ(std::string(msg.fname), t.key_name());
    // At most one delivery was already on its way when the cancel came.
    FileAgent_ControlMsg late;
    if (c->read_result(&late, nullptr, 600ms)) {
        EXPECT_EQ(late.type, MSG_ORVA_PERIODIC_DOWNLOAD_RESULT);
    }
    // 600 ms span two scaled intervals of 300 ms, so a periodic request that was still alive would
    // have delivered again.
    EXPECT_FALSE(c->read_result(&late, nullptr, 600ms));
}

TEST_F(SimTest, ThrottleRefusesTheRequestOverTheLimit) {
    start();
    auto c = client();
    Text t;
    t.throttleLimit = 1;
    // Counted in minutes: even scaled by 0.001 the window lasts 43200 x 60 / 1000 = 2592 seconds,
    // so the first admission cannot leave it during the test. The default of 5 would last just 300
    // ms.
    t.throttleInterval = 43200;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    // The refusal shows two numbers: 465 in the status field, 429 in the status line.
    auto msg = expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 465);
    EXPECT_STREQ(msg.httpRes, "HTTP/1.1 429 Too Many Requests");
}

TEST_F(SimTest, OfflineNetworkWaitsThenFailsOrRecovers) {
    config.offline = true;
    config.online_after = 1000;  // one second at this scale
    start();
    auto c = client();
    Text t;
    // Scaled, the waits are 600 ms and 300 ms. Even one after the other they end after 900 ms,
    // inside the second without a network, so the request fails with 699.
    t.requestTimer = 600;  // job wait beyond the connection wait: 702 first
    t.connTimer = 300;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 701);
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 702);
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 699);

    // Waits longer than the network is down end with the download.
    t.requestTimer = 0;
    // 1500 ms outlast the outage, so after the 701 for waiting the next answer is the file.
    t.connTimer = 1500;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 701);
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
}

TEST_F(SimTest, RefusesToStartOnPathsOutsideTheRoot) {
    // Two paths climb out of the root, one of them from a directory inside it, one is not absolute
    // and one is the root itself. The engine is built directly because SimTest's start() expects
    // success.
    for (const char* uploads : {"/../escape", "/data/../../escape", "relative", "/"}) {
        config.uploads = uploads;
        zub_app::SimEngine engine(config, std::cout);
        std::string why;
        EXPECT_FALSE(engine.start(&why)) << uploads;
        EXPECT_NE(why.find("uploads"), std::string::npos);
    }
    // The uploads path is made acceptable again, so that the relative root is the reason left for
    // refusing.
    config.uploads = "/data/up";
    config.root = "relative/root";
    zub_app::SimEngine engine(config, std::cout);
    std::string why;
    EXPECT_FALSE(engine.start(&why));
}

TEST_F(SimTest, UploadsAreStoredOrRefused) {
    start();
    auto c = client();
    ASSERT_TRUE(c->send_request(MSG_UPLOAD_REQUEST, 51, "log.bin", "log bytes"));
    auto msg = expect_result(*c, MSG_UPLOAD_RESULT, 202);
    EXPECT_STREQ(msg.fname, "log.bin");
    EXPECT_EQ(dev.read_file("/data/misc/zub/uploads/log.bin"), "log bytes");
    // Three steps up from /data/misc/zub/uploads lead to /data, hence the check for /data/escape.
    ASSERT_TRUE(c->send_request(MSG_UPLOAD_REQUEST, 51, "../../../escape", "x"));
    expect_result(*c, MSG_UPLOAD_RESULT, 400);
    EXPECT_FALSE(dev.exists("/data/escape"));
    sim->stop();

    // The configuration is handed over when the engine is made, so the change needs a new start.
    config.uploads_enabled = false;
    start();
    auto d = client();
    ASSERT_TRUE(d->send_request(MSG_UPLOAD_REQUEST, 51, "log2.bin", "x"));
    expect_result(*d, MSG_UPLOAD_RESULT, 404);
    EXPECT_FALSE(dev.exists("/data/misc/zub/uploads/log2.bin"));
}

TEST_F(SimTest, FaultsCutTheBodyOrTheRecord) {
    // The expected counts are what the client receives before the connection closes. kBody has 15
    // characters, so a cut in the body leaves the whole record and 15 / 2 = 7 bytes. The other
    // fault leaves half a record and nothing else.
    struct Case {
        zub_app::Fault fault;
        size_t bytes;
    } cases[] = {{zub_app::Fault::CloseMidBody, sizeof(FileAgent_ControlMsg) + strlen(kBody) / 2},
                 {zub_app::Fault::CloseMidRecord, sizeof(FileAgent_ControlMsg) / 2}};
    for (const Case& k : cases) {
        config.fault = k.fault;
        start();
        auto c = client();
        Text t;
        ASSERT_TRUE(
            c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
        // Has room for the record and the whole body, so an answer that was not cut would show as
        // a larger count.
        std::string got(sizeof(FileAgent_ControlMsg) + 100, '\0');
        size_t n = 0;
        auto deadline = zub_app::Clock::now() + 10s;
        // Reads until the app closes the connection, because one read may return only part of what
        // was sent. The deadline ends the wait if the app does not close.
        while (zub_app::wait_readable(c->fd_for_test(), deadline)) {
            ssize_t r = read(c->fd_for_test(), &got[n], got.size() - n);
            if (r <= 0) break;
            n += static_cast<size_t>(r);
        }
        EXPECT_EQ(n, k.bytes);
        sim->stop();
    }
}

// Renames a request file into the client dropbox the way the library does.
void drop(DeviceRoot& dev, int32_t client, const std::string& name, const std::string& text) {
    dev.mkdirs("/data/misc/zub/file_agent");
    dev.write_file("/data/misc/zub/file_agent/" + name, text);
    // A rename shows the request to the app complete and under its final name. It also raises no
    // close-after-write event in the dropbox, so a CloseWatch there sees what the app writes and
    // not the request.
    ASSERT_EQ(
        rename(dev.host("/data/misc/zub/file_agent/" + name).c_str(),
               dev.host("/data/misc/zub/down/" + std::to_string(client) + "/" + name).c_str()),
        0);
}

// The names of the files of a directory that had one of the events of mask
// (by default: written and closed), in order.
class CloseWatch {
public:
    // Events count from this point on, so a watch is made before the action whose files it is to
    // see.
    explicit CloseWatch(const std::string& dir, uint32_t mask = IN_CLOSE_WRITE)
        : fd_(inotify_init1(IN_CLOEXEC)) {
        inotify_add_watch(fd_, dir.c_str(), mask);
    }
    ~CloseWatch() { close(fd_); }
    // Waits until times names seen contain text; gives every name so far.
    bool wait_for(const std::string& text, int times = 1) {
        auto deadline = zub_app::Clock::now() + 10s;
        // The count is tested first, so names read by an earlier call satisfy the wait at once.
        // Names add up over calls: asking for 2 after one was seen waits for one more.
        while (count(text) < times && zub_app::wait_readable(fd_, deadline)) {
            // The kernel writes inotify_event records into the buffer, which therefore needs their
            // alignment.
            alignas(struct inotify_event) char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            // One read may return several records of different sizes. Each is the fixed header
            // plus len bytes of name, padding included, so the step is both together. A failed
            // read gives -1 and skips the loop.
            for (ssize_t at = 0; at < n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(buf + at);
                // Events of the directory itself have no name. Both lines share the condition, so
                // names[i] and masks[i] belong to the same event.
                if (ev->len > 0) names.push_back(ev->name);
                if (ev->len > 0) masks.push_back(ev->mask);
                at += sizeof(struct inotify_event) + ev->len;
            }
        }
        return count(text) >= times;
    }
    // Matches parts of names: a key name is found in the downloaded file's own name and also in
    // its status file's name.
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& name : names) n += name.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::string> names;
    std::vector<uint32_t> masks;  // the event of each name

private:
    int fd_;
};

TEST_F(SimTest, DropboxDownloadWritesTheFileBeforeItsStatus) {
    start();
    DropboxPeer box(dev.root(), 51, false);
    CloseWatch closes(box.dir());
    Text t;
    drop(dev, 51, t.req_name(), t.download());
    std::string status = DropboxPeer::final_status_name(t.prefix(), 7, 200);
    ASSERT_TRUE(closes.wait_for(status));
    // Comparing the whole list proves the order and that no third file was written. Whoever waits
    // for the status can then read a finished download.
    EXPECT_EQ(closes.names, (std::vector<std::string>{t.key_name(), status}));
    EXPECT_EQ(dev.read_file("/data/misc/zub/down/51/" + t.key_name()), kBody);
    EXPECT_EQ(dev.read_file("/data/misc/zub/down/51/" + status), "HTTP/1.1 200 OK");
    EXPECT_FALSE(box.exists(t.req_name()));
}

TEST_F(SimTest, DropboxPeriodicDownloadAndCancellation) {
    start();
    DropboxPeer box(dev.root(), 200, false);
    CloseWatch closes(box.dir());
    Text t;
    t.client = 200;
    t.requestType = 1;
    t.periodicInterval = 300;
    drop(dev, 200, t.req_name(), t.download());
    // In the dropbox the acceptance is a file of its own, whose name contains the word accepted
    // before the id and the 705.
    ASSERT_TRUE(closes.wait_for(DropboxPeer::progress_status_name(t.prefix(), "accepted", 7, 705)));
    std::string status = DropboxPeer::final_status_name(t.prefix(), 7, 200);
    ASSERT_TRUE(closes.wait_for(status));
    // The confirmation is named after the cancellation's id, 8, not after the 7 of the periodic
    // request.
    t.tid = 8;
    drop(dev, 200, t.req_name(".cancel"), t.cancel() + std::string(1, '\0'));
    ASSERT_TRUE(closes.wait_for(DropboxPeer::cancel_status_name(t.prefix(), 8, 200)));
}

TEST_F(SimTest, DropboxRefusesMalformedRequestsAndNeverFollowsLinks) {
    start();
    DropboxPeer box(dev.root(), 51, false);
    CloseWatch closes(box.dir());
    dev.write_file("/outside.req", "clientID=51\n@");
    // The link is in place before the requests below, so by the time they are answered the app has
    // had its chance to take it. At the end the link and the file behind it must both be
    // unchanged.
    symlink(dev.host("/outside.req").c_str(), (box.dir() + "/51-2.1-link.req").c_str());
    drop(dev, 51, "51-2.1-bad.req", "garbage");
    // The text gives neither a version nor a key or an id, so the name has 0, invalid and 0 in
    // their places. The client number is still 51, that of the dropbox.
    ASSERT_TRUE(closes.wait_for("51-0-invalid-0-462"));
    Text legacy;
    legacy.version = "1.1";
    legacy.key = "a-b";  // a key name with '-' cannot name the downloaded file
    drop(dev, 51, "51-1.1-a-b.req", legacy.download());
    // The '-' of the key is replaced by '_' here, since '-' separates the parts of a status name.
    ASSERT_TRUE(closes.wait_for("51-1.1-a_b-7-462"));
    Text other;
    other.client = 200;  // a request for another client in this dropbox
    drop(dev, 51, other.req_name(), other.download());
    // The refusal is written into the dropbox of client 51, where the request lay, but its name
    // carries the client 200 of the text.
    ASSERT_TRUE(closes.wait_for(other.prefix() + "-7-462"));
    EXPECT_TRUE(box.exists("51-2.1-link.req"));
    EXPECT_EQ(dev.read_file("/outside.req"), "clientID=51\n@");
}

}  // namespace

namespace {

// Random bytes, and records of every type with random lengths and texts,
// on the socket and as request files: the app answers or drops each one
// and goes on serving.
TEST_F(SimTest, RandomInputNeverStopsTheApp) {
    start();
    // The fixed seed gives the same sequence of numbers on each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // Lengths run from 0 to max - 1, so empty input occurs as well.
    auto random_bytes = [&](size_t max) {
        std::string bytes(rng() % max, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        return bytes;
    };
    for (int i = 0; i < 60; i++) {
        auto c = client();
        if (i % 3 == 0) {
            c->send_raw(random_bytes(3000));
        } else {
            Text t;
            // Odd rounds send the beginning of a proper text, which gets further into the parser
            // than the random bytes of the even rounds.
            std::string payload = i % 2 ? t.download().substr(0, rng() % 200) : random_bytes(300);
            c->send_request(rng() % 20, static_cast<int32_t>(rng() % 300), random_bytes(300),
                            payload, rng());
        }
        FileAgent_ControlMsg msg;
        // The short time-out keeps the 60 rounds quick, since many of them get no answer.
        c->read_result(&msg, nullptr, 50ms);  // an answer or nothing: both fine
        std::string name = std::to_string(i) + (i % 2 ? ".req" : ".cancel");
        // Rounds divisible by four are even, so their file is a .cancel, and it gets the beginning
        // of a proper cancel text. The others get random bytes.
        drop(dev, 51, name, i % 4 ? random_bytes(1500) : Text().cancel().substr(0, rng() % 60));
    }
    auto c = client();
    Text t;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
    DropboxPeer box(dev.root(), 51, false);
    CloseWatch closes(box.dir());
    // The cut texts above carry id 7 at most, so a status with id 99 can belong to this request
    // alone.
    t.tid = 99;
    drop(dev, 51, t.req_name(), t.download());
    EXPECT_TRUE(closes.wait_for(DropboxPeer::final_status_name(t.prefix(), 99, 200)));
}

}  // namespace

namespace {

class ScriptTest : public SimTest {
protected:
    // Has to be called before start(), which hands the configuration with the script's path to the
    // engine.
    void script(const std::string& text) {
        dev.write_file("/answers.script", text);
        config.script = dev.host("/answers.script");
    }
    // Sends an immediate extended request for key on c.
    void request(RawAppClient& c, const std::string& key, uint32_t tid = 7) {
        Text t;
        t.key = key;
        t.tid = tid;
        ASSERT_TRUE(
            c.send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    }
    void cancel(RawAppClient& c, const std::string& key) {
        Text t;
        t.key = key;
        ASSERT_TRUE(c.send_request(MSG_CANCEL_DOWNLOAD_REQUEST, 51, t.req_name(".cancel"),
                                   t.cancel(), t.tid));
    }
};

TEST_F(ScriptTest, SocketPlaysEveryScriptedAnswerInOrder) {
    script(R"(key s.bin
  progress 703
  after 0.5 status 470 tid 42
key b.bin
  body status 404 size 5 name x.bin
key orva.bin
  body
key d.bin
  disable
key c.bin
  cancel 500
key z.bin
  close
upload up.bin
  status 500
)");
    start();
    auto c = client();
    request(*c, "s.bin");
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 703);
    auto msg = expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 470);
    // The script's tid replaces the request's 7. An answer without that option carries the
    // request's own id.
    EXPECT_EQ(msg.transactionID, 42u);

    request(*c, "b.bin");
    std::string body;
    // The type follows from the presence of a body, not from the status: a 404 with a body is
    // still the plain result type.
    msg = expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 404, &body);
    EXPECT_EQ(body, zub_app::generated_body(5));
    EXPECT_STREQ(msg.fname, "x.bin");
    request(*c, "orva.bin");
    // The script gives this body no size, so the bytes are those of the served file. A sized body
    // is generated.
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200, &body);
    EXPECT_EQ(body, kBody);

    request(*c, "d.bin");
    expect_result(*c, MSG_DISABLE_DOWNLOAD_RESULT, 0);
    cancel(*c, "c.bin");
    expect_result(*c, MSG_CANCEL_DOWNLOAD_RESULT, 500);
    ASSERT_TRUE(c->send_request(MSG_UPLOAD_REQUEST, 51, "up.bin", "bytes"));
    expect_result(*c, MSG_UPLOAD_RESULT, 500);
    // A scripted status replaces the storing of the upload; it is not just a different answer to
    // it.
    EXPECT_FALSE(dev.exists("/data/misc/zub/uploads/up.bin"));

    // Keys the script does not name are served by the app's own policy.
    request(*c, "missing.bin");
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 404);
    // Comes last because the scripted close ends the connection that the other steps share.
    request(*c, "z.bin");
    EXPECT_TRUE(c->wait_end());
}

TEST_F(ScriptTest, ALoopRepeatsUntilTheCancellationWhichCanGoUnconfirmed) {
    script(R"(key p.bin
  progress 705
  loop
  after 10 body size 3
  status 704
  cancel none
)");
    start();
    auto c = client();
    Text t;
    t.key = "p.bin";
    t.requestType = 300;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    expect_result(*c, MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA, 705);
    // Two rounds show that the loop returns to the delayed body and not to the 705 before it. The
    // delay of 10 seconds lasts 10 ms here.
    for (int round = 0; round < 2; round++) {
        expect_result(*c, MSG_ORVA_PERIODIC_DOWNLOAD_RESULT, 200);
        expect_result(*c, MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA, 704);
    }
    cancel(*c, "p.bin");
    // No confirmation: the next answer on the connection is that of a later
    // request, and the loop has ended (at most one round was on its way).
    request(*c, "orva.bin", 8);
    FileAgent_ControlMsg msg;
    // Skips loop records that were already on their way. The immediate result type cannot come
    // from p.bin, whose answers have the periodic types, so it marks the later request.
    do {
        ASSERT_TRUE(c->read_result(&msg));
        EXPECT_NE(msg.type, MSG_CANCEL_DOWNLOAD_RESULT);
    } while (msg.type != MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT);
    EXPECT_EQ(msg.transactionID, 8u);
}

TEST_F(ScriptTest, DropboxFilesEveryScriptedAnswer) {
    script(R"(key s.bin
  progress 703
  after 0.5 status 471
key f.bin
  body size 4 status-first
key n.bin
  status 200
key c.bin
  cancel none
)");
    start();
    DropboxPeer box(dev.root(), 51, false);
    CloseWatch closes(box.dir());
    Text s;
    s.key = "s.bin";
    drop(dev, 51, s.req_name(), s.download());
    ASSERT_TRUE(closes.wait_for(s.prefix() + "-7-471"));
    // Without a word of its own such as accepted, the 703 is filed under progress. The last status
    // has no word in its name.
    EXPECT_EQ(closes.names, (std::vector<std::string>{
                                DropboxPeer::progress_status_name(s.prefix(), "progress", 7, 703),
                                DropboxPeer::final_status_name(s.prefix(), 7, 471)}));

    closes.names.clear();
    Text f;
    f.key = "f.bin";
    drop(dev, 51, f.req_name(), f.download());
    std::string status = DropboxPeer::final_status_name(f.prefix(), 7, 200);
    ASSERT_TRUE(closes.wait_for(f.key_name(), 2));  // the status name holds it too
    // The status-first option turns the usual order round: the status is closed before the file it
    // speaks of.
    EXPECT_EQ(closes.names, (std::vector<std::string>{status, f.key_name()}));
    EXPECT_EQ(dev.read_file("/data/misc/zub/down/51/" + f.key_name()),
              zub_app::generated_body(4));

    // count() covers every name kept, so the list is emptied between the keys to compare one
    // request at a time.
    closes.names.clear();
    Text n;
    n.key = "n.bin";
    drop(dev, 51, n.req_name(), n.download());
    ASSERT_TRUE(closes.wait_for(n.prefix() + "-7-200"));
    // A scripted 200 without a body writes the status and no file.
    EXPECT_FALSE(box.exists(n.key_name()));

    // An unconfirmed cancellation writes nothing before the app takes the
    // next request file.
    CloseWatch taken(box.dir(), IN_DELETE);
    Text c;
    c.key = "c.bin";
    drop(dev, 51, c.req_name(".cancel"), c.cancel() + std::string(1, '\0'));
    ASSERT_TRUE(taken.wait_for(c.req_name(".cancel")));
    // Drops names that were already read. A status written for c.bin would still wait in the
    // watch's queue and spoil the comparison below.
    closes.names.clear();
    s.tid = 9;
    drop(dev, 51, s.req_name(".cancel"), s.cancel() + std::string(1, '\0'));
    ASSERT_TRUE(closes.wait_for("-cancel-200"));
    EXPECT_EQ(closes.names,
              std::vector<std::string>{DropboxPeer::cancel_status_name(s.prefix(), 9, 200)});
}

// Each fault of the app's side, on the answer it spoils.
TEST_F(SimTest, SocketFaultsSpoilTheirAnswer) {
    Text t;
    struct Case {
        zub_app::Fault fault;
        std::function<void(RawAppClient&)> check;
    } cases[] = {
        {zub_app::Fault::WrongTid,
         [&](RawAppClient& c) {
             auto msg = expect_result(c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
             // The request carried 7; the fault answers with the next number.
             EXPECT_EQ(msg.transactionID, 8u);
         }},
        {zub_app::Fault::ClearKey,
         [&](RawAppClient& c) {
             auto msg = expect_result(c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
             // The plain key appears where an extended request normally gets its 32-character
             // name.
             EXPECT_STREQ(msg.fname, "orva.bin");
         }},
        {zub_app::Fault::No705,
         [&](RawAppClient& c) {
             Text p;
             p.requestType = 300;
             p.tid = 9;
             c.send_request(MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST, 51, p.req_name(), p.download());
             // The immediate request sent before the check is answered first. The next record is
             // already the periodic body, where 705 would otherwise stand.
             expect_result(c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
             expect_result(c, MSG_ORVA_PERIODIC_DOWNLOAD_RESULT, 200);
         }},
        {zub_app::Fault::NoCancelConfirm,
         [&](RawAppClient& c) {
             // The cancellation lies between two immediate requests. Two bodies in a row therefore
             // mean that no confirmation was sent in between.
             c.send_request(MSG_CANCEL_DOWNLOAD_REQUEST, 51, t.req_name(".cancel"), t.cancel(), 7);
             c.send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download());
             expect_result(c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
             expect_result(c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
         }},
    };
    for (const Case& k : cases) {
        // The fault is part of the configuration, so each case runs its own engine, and stop()
        // ends it before the next.
        config.fault = k.fault;
        start();
        auto c = client();
        ASSERT_TRUE(
            c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
        k.check(*c);
        sim->stop();
    }
}

TEST_F(SimTest, DropboxFaultsSpoilTheirFiles) {
    Text t;
    std::string status = DropboxPeer::final_status_name(t.prefix(), 7, 200);
    // The name the status gets when the key is not turned into its 32-character form.
    std::string clear_status = DropboxPeer::final_status_name("51-2.1-orva.bin", 7, 200);
    struct Case {
        zub_app::Fault fault;
        // For StatusFirst the key name must be seen twice, because the status closed before the
        // file contains it too. Waiting for one match would stop before the file is written.
        std::string last;  // the name of the last file, seen that many times
        int times;
        std::vector<std::string> closes;
    } cases[] = {
        {zub_app::Fault::StatusFirst, t.key_name(), 2, {status, t.key_name()}},
        {zub_app::Fault::WrongTid,
         "-8-200",
         1,
         {t.key_name(), DropboxPeer::final_status_name(t.prefix(), 8, 200)}},
        {zub_app::Fault::ClearKey, clear_status, 1, {"orva.bin", clear_status}},
    };
    for (const Case& k : cases) {
        config.fault = k.fault;
        start();
        DropboxPeer box(dev.root(), 51, false);
        CloseWatch closes(box.dir());
        drop(dev, 51, t.req_name(), t.download());
        ASSERT_TRUE(closes.wait_for(k.last, k.times));
        EXPECT_EQ(closes.names, k.closes);
        std::string file = k.fault == zub_app::Fault::ClearKey ? "orva.bin" : t.key_name();
        EXPECT_EQ(dev.read_file("/data/misc/zub/down/51/" + file), kBody);
        sim->stop();
        // The cases share one device root, so the answer files of this case are removed before the
        // next engine starts.
        for (const std::string& name : box.list()) box.take(name);
    }
}

TEST_F(SimTest, PartialFileFaultClosesTheDownloadedFileBeforeItIsComplete) {
    config.fault = zub_app::Fault::PartialFile;
    start();
    DropboxPeer box(dev.root(), 51, false);
    // Watches writes as well as closes: the fault shows in how the two alternate on the downloaded
    // file.
    CloseWatch events(box.dir(), IN_CLOSE_WRITE | IN_MODIFY);
    Text t;
    drop(dev, 51, t.req_name(), t.download());
    // The status file itself raises a modify and a close event, hence 2. It is written after the
    // download, so by then the events of that file have been read.
    ASSERT_TRUE(events.wait_for(DropboxPeer::final_status_name(t.prefix(), 7, 200), 2));
    std::vector<uint32_t> of_file;
    for (size_t i = 0; i < events.names.size(); i++) {
        // Events the watcher had not read yet are merged with their like.
        bool repeated = !of_file.empty() && of_file.back() == events.masks[i];
        if (events.names[i] == t.key_name() && !repeated) of_file.push_back(events.masks[i]);
    }
    // Written, closed too early, written again and closed for good. Without the fault the list
    // would end after the first pair.
    EXPECT_EQ(of_file, (std::vector<uint32_t>{IN_MODIFY, IN_CLOSE_WRITE, IN_MODIFY, IN_CLOSE_WRITE}));
    EXPECT_EQ(dev.read_file("/data/misc/zub/down/51/" + t.key_name()), kBody);
}

TEST_F(SimTest, APeriodicRequestWhoseAttemptFailsIsTriedAgain) {
    start();
    auto c = client();
    Text t;
    t.key = "late.bin";
    t.requestType = 300;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    expect_result(*c, MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA, 705);
    expect_result(*c, MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA, 404);
    // The file appears only after the first attempt has failed, so a later attempt of the same
    // request has to find it.
    dev.write_file("/srv/late.bin", kBody);
    // Attempts go on each interval until one finds the file; 705 only once.
    FileAgent_ControlMsg msg;
    std::string body;
    do {
        ASSERT_TRUE(c->read_result(&msg, &body));
        // A second 705 would mean that the request was accepted anew instead of being tried again.
        ASSERT_NE(msg.status, 705);
    } while (msg.type != MSG_ORVA_PERIODIC_DOWNLOAD_RESULT);
    EXPECT_EQ(body, kBody);
}

TEST_F(SimTest, DropboxImmediateRequestLeavesThePeriodicOneOfItsKey) {
    start();
    DropboxPeer box(dev.root(), 51, false);
    CloseWatch closes(box.dir());
    Text periodic;
    periodic.requestType = 300;
    drop(dev, 51, periodic.req_name(), periodic.download());
    std::string periodic_status = DropboxPeer::final_status_name(periodic.prefix(), 7, 200);
    ASSERT_TRUE(closes.wait_for(periodic_status));
    // Same client and key as the periodic request, but type 0 and its own id, so the two status
    // names differ in the id alone.
    Text immediate;
    immediate.tid = 8;
    box.take(periodic_status);
    drop(dev, 51, immediate.req_name(), immediate.download());
    ASSERT_TRUE(closes.wait_for(DropboxPeer::final_status_name(immediate.prefix(), 8, 200)));
    // The delivery seen before the immediate request counts as the first. A second one shows that
    // the periodic request is still running.
    ASSERT_TRUE(closes.wait_for(periodic_status, 2));
}

TEST_F(SimTest, AClientThatStopsReadingHoldsUpNoOtherClient) {
    // 8 << 20 is 8388608 bytes. Three such answers are far more than a socket buffer normally
    // holds, so the app cannot finish sending while the client does not read.
    std::string big(8 << 20, 'b');
    dev.write_file("/srv/big.bin", big);
    start();
    auto stalled = client();
    Text t;
    t.key = "big.bin";
    for (uint32_t tid = 1; tid <= 3; tid++) {
        t.tid = tid;
        ASSERT_TRUE(stalled->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(),
                                          t.download()));
    }
    auto other = client();
    Text small;
    small.tid = 9;
    ASSERT_TRUE(other->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, small.req_name(),
                                    small.download()));
    // The stalled client has read nothing yet, so this answer has to overtake 24 MiB that are
    // still queued.
    auto msg = expect_result(*other, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
    EXPECT_EQ(msg.transactionID, 9u);
    DropboxPeer box(dev.root(), 51, false);
    CloseWatch closes(box.dir());
    drop(dev, 51, small.req_name(), small.download());
    EXPECT_TRUE(closes.wait_for(DropboxPeer::final_status_name(small.prefix(), 9, 200)));

    // Everything queued for the stalled client reaches it intact, in order.
    for (uint32_t tid = 1; tid <= 3; tid++) {
        std::string body;
        msg = expect_result(*stalled, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200, &body);
        EXPECT_EQ(msg.transactionID, tid);
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 8 MiB strings on a
        // failure.
        EXPECT_TRUE(body == big);
    }
}

TEST_F(SimTest, ClearForgetsWhatAGoneDropboxClientLeft) {
    start();
    DropboxPeer box(dev.root(), 51, false);
    CloseWatch closes(box.dir());
    Text gone;
    // A periodic request stays pending after its first delivery, so there is something left for
    // clear() to forget.
    gone.requestType = 300;
    drop(dev, 51, gone.req_name(), gone.download());
    std::string status = DropboxPeer::final_status_name(gone.prefix(), 7, 200);
    ASSERT_TRUE(closes.wait_for(status));
    // A second watch for deletions, made before clear() so that none is missed.
    CloseWatch removed(box.dir(), IN_DELETE);
    sim->clear();
    // The 705, the downloaded file and the status: each name holds the key name.
    ASSERT_TRUE(removed.wait_for(gone.key_name(), 3));
    EXPECT_TRUE(box.list().empty());

    // Another periodic request of the same interval, made later, delivers
    // twice: any delivery of the forgotten one would have come first.
    closes.names.clear();
    DropboxPeer other(dev.root(), 200, false);
    CloseWatch other_closes(other.dir());
    Text next = gone;
    next.client = 200;
    drop(dev, 200, next.req_name(), next.download());
    std::string next_status = DropboxPeer::final_status_name(next.prefix(), 7, 200);
    ASSERT_TRUE(other_closes.wait_for(next_status));
    // The first status is taken away so that the next delivery writes it afresh; the watch still
    // counts both.
    other.take(next_status);
    ASSERT_TRUE(other_closes.wait_for(next_status, 2));
    EXPECT_TRUE(closes.names.empty());
    EXPECT_TRUE(box.list().empty());
    // The one request is the periodic one of client 51, and the three files are those whose
    // deletion was awaited above.
    EXPECT_NE(sim->stop().find("cleared 1 pending dropbox request(s) and 3 answer file(s)"),
              std::string::npos);
}

}  // namespace
