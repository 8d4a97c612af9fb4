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

struct Text {
    int32_t client = 51;
    std::string version = "2.1";
    std::string key = "orva.bin";
    int32_t requestType = 0;
    int32_t requestTimer = 0;
    int32_t connTimer = 0;
    int32_t periodicInterval = 0;
    uint32_t tid = 7;
    uint32_t throttleLimit = 0;
    uint32_t throttleInterval = 5;

    std::string download() const {
        std::string t = "clientID=" + std::to_string(client) + "\nversion=" + version +
                        "\nkey=" + key + "\nrequestType=" + std::to_string(requestType) +
                        "\nrequestTimer=" + std::to_string(requestTimer) +
                        "\nconnType=0\nconnTimer=" + std::to_string(connTimer) +
                        "\ncontext=ctx\nperiodicInterval=" + std::to_string(periodicInterval) +
                        "\ntransactionID=" + std::to_string(tid) + "\n";
        if (version != "1.1")
            t += "throttleCategory=ORVA\nthrottleLimit=" + std::to_string(throttleLimit) +
                 "\nthrottleInterval=" + std::to_string(throttleInterval) + "\n";
        return t + "@" + std::string(1, '\0');
    }
    std::string cancel() const {
        return "clientID=" + std::to_string(client) + "\nversion=" + version + "\nkey=" + key +
               "\ntransactionID=" + std::to_string(tid) + "\n@";
    }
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
    void start() {
        sim.reset();  // its socket goes before the next one is made
        sim.reset(new SimRunner(config));
        ASSERT_TRUE(sim->started()) << sim->stop();
    }
    std::unique_ptr<RawAppClient> client() {
        std::unique_ptr<RawAppClient> c(new RawAppClient(dev.root()));
        EXPECT_TRUE(c->connected());
        return c;
    }
    FileAgent_ControlMsg expect_result(RawAppClient& c, uint32_t type, int32_t status,
                                       std::string* body = nullptr) {
        FileAgent_ControlMsg msg = {};
        EXPECT_TRUE(c.read_result(&msg, body)) << "no result of type " << type;
        EXPECT_EQ(msg.type, type);
        EXPECT_EQ(msg.status, status);
        return msg;
    }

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
    ASSERT_TRUE(c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 200, "x", t.download()));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 462);
    ASSERT_TRUE(c->send_request(MSG_CANCEL_DOWNLOAD_REQUEST, 51, "x", "clientID=51\n@"));
    expect_result(*c, MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 462);
    ASSERT_TRUE(c->send_request(MSG_IMMEDIATE_DOWNLOAD_REQUEST, 51, "x", std::string(2000, 'a')));
    expect_result(*c, MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 462);
}

TEST_F(SimTest, MalformedRecordsDropTheConnectionAndTheAppServesOn) {
    start();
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
        c->send_raw(std::string(100, '\x02'));
    }
    auto c = client();
    Text t;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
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
    expect_result(*c, MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA, 705);
    std::string body;
    expect_result(*c, MSG_ORVA_PERIODIC_DOWNLOAD_RESULT, 200, &body);
    EXPECT_EQ(body, kBody);
    expect_result(*c, MSG_ORVA_PERIODIC_DOWNLOAD_RESULT, 200);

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
    EXPECT_FALSE(c->read_result(&late, nullptr, 600ms));
}

TEST_F(SimTest, ThrottleRefusesTheRequestOverTheLimit) {
    start();
    auto c = client();
    Text t;
    t.throttleLimit = 1;
    t.throttleInterval = 43200;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    auto msg = expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 465);
    EXPECT_STREQ(msg.httpRes, "HTTP/1.1 429 Too Many Requests");
}

TEST_F(SimTest, OfflineNetworkWaitsThenFailsOrRecovers) {
    config.offline = true;
    config.online_after = 1000;  // one second at this scale
    start();
    auto c = client();
    Text t;
    t.requestTimer = 600;  // job wait beyond the connection wait: 702 first
    t.connTimer = 300;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 701);
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 702);
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 699);

    // Waits longer than the network is down end with the download.
    t.requestTimer = 0;
    t.connTimer = 1500;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 701);
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
}

TEST_F(SimTest, RefusesToStartOnPathsOutsideTheRoot) {
    for (const char* uploads : {"/../escape", "/data/../../escape", "relative", "/"}) {
        config.uploads = uploads;
        zub_app::SimEngine engine(config, std::cout);
        std::string why;
        EXPECT_FALSE(engine.start(&why)) << uploads;
        EXPECT_NE(why.find("uploads"), std::string::npos);
    }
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
    ASSERT_TRUE(c->send_request(MSG_UPLOAD_REQUEST, 51, "../../../escape", "x"));
    expect_result(*c, MSG_UPLOAD_RESULT, 400);
    EXPECT_FALSE(dev.exists("/data/escape"));
    sim->stop();

    config.uploads_enabled = false;
    start();
    auto d = client();
    ASSERT_TRUE(d->send_request(MSG_UPLOAD_REQUEST, 51, "log2.bin", "x"));
    expect_result(*d, MSG_UPLOAD_RESULT, 404);
    EXPECT_FALSE(dev.exists("/data/misc/zub/uploads/log2.bin"));
}

TEST_F(SimTest, FaultsCutTheBodyOrTheRecord) {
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
        std::string got(sizeof(FileAgent_ControlMsg) + 100, '\0');
        size_t n = 0;
        auto deadline = zub_app::Clock::now() + 10s;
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
    ASSERT_EQ(
        rename(dev.host("/data/misc/zub/file_agent/" + name).c_str(),
               dev.host("/data/misc/zub/down/" + std::to_string(client) + "/" + name).c_str()),
        0);
}

// The names of the files written and closed in a directory, in order.
class CloseWatch {
public:
    explicit CloseWatch(const std::string& dir) : fd_(inotify_init1(IN_CLOEXEC)) {
        inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE);
    }
    ~CloseWatch() { close(fd_); }
    // Waits until a closed file's name contains text; gives every name so far.
    bool wait_for(const std::string& text) {
        auto deadline = zub_app::Clock::now() + 10s;
        while (zub_app::wait_readable(fd_, deadline)) {
            alignas(struct inotify_event) char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(buf + at);
                if (ev->len > 0) names.push_back(ev->name);
                at += sizeof(struct inotify_event) + ev->len;
            }
            for (const std::string& name : names) {
                if (name.find(text) != std::string::npos) return true;
            }
        }
        return false;
    }
    std::vector<std::string> names;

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
    ASSERT_TRUE(closes.wait_for(DropboxPeer::progress_status_name(t.prefix(), "accepted", 7, 705)));
    std::string status = DropboxPeer::final_status_name(t.prefix(), 7, 200);
    ASSERT_TRUE(closes.wait_for(status));
    t.tid = 8;
    drop(dev, 200, t.req_name(".cancel"), t.cancel() + std::string(1, '\0'));
    ASSERT_TRUE(closes.wait_for(DropboxPeer::cancel_status_name(t.prefix(), 8, 200)));
}

TEST_F(SimTest, DropboxRefusesMalformedRequestsAndNeverFollowsLinks) {
    start();
    DropboxPeer box(dev.root(), 51, false);
    CloseWatch closes(box.dir());
    dev.write_file("/outside.req", "clientID=51\n@");
    symlink(dev.host("/outside.req").c_str(), (box.dir() + "/51-2.1-link.req").c_str());
    drop(dev, 51, "51-2.1-bad.req", "garbage");
    ASSERT_TRUE(closes.wait_for("51-0-invalid-0-462"));
    Text legacy;
    legacy.version = "1.1";
    legacy.key = "a-b";  // a key name with '-' cannot name the downloaded file
    drop(dev, 51, "51-1.1-a-b.req", legacy.download());
    ASSERT_TRUE(closes.wait_for("51-1.1-a_b-7-462"));
    Text other;
    other.client = 200;  // a request for another client in this dropbox
    drop(dev, 51, other.req_name(), other.download());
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
    std::mt19937 rng(20240611);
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
            std::string payload = i % 2 ? t.download().substr(0, rng() % 200) : random_bytes(300);
            c->send_request(rng() % 20, static_cast<int32_t>(rng() % 300), random_bytes(300),
                            payload, rng());
        }
        FileAgent_ControlMsg msg;
        c->read_result(&msg, nullptr, 50ms);  // an answer or nothing: both fine
        std::string name = std::to_string(i) + (i % 2 ? ".req" : ".cancel");
        drop(dev, 51, name, i % 4 ? random_bytes(1500) : Text().cancel().substr(0, rng() % 60));
    }
    auto c = client();
    Text t;
    ASSERT_TRUE(
        c->send_request(MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST, 51, t.req_name(), t.download()));
    expect_result(*c, MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT, 200);
    DropboxPeer box(dev.root(), 51, false);
    CloseWatch closes(box.dir());
    t.tid = 99;
    drop(dev, 51, t.req_name(), t.download());
    EXPECT_TRUE(closes.wait_for(DropboxPeer::final_status_name(t.prefix(), 99, 200)));
}

}  // namespace
