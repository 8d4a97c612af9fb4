// The reference app's policy pieces: throttle, key confinement, request
// texts, uploads and their meta header, answer scripts, and the policy that
// the simulator and the soak's apps both run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "support/device_root.h"
#include "zub_app/answer_script.h"
#include "zub_app/app_policy.h"
#include "zub_app/content_store.h"
#include "zub_app/download_request.h"
#include "zub_app/throttle.h"
#include "zub_app/upload_store.h"

using namespace std::chrono_literals;
using zub_app::ContentStore;
using zub_app::ThrottleTable;

namespace {

// Checks the app's decision-making pieces inside the test process, by calling them with plain
// values and comparing what comes back. The throttle tests hand in their own time points, the
// store tests work on a temporary DeviceRoot, and the parser and script tests feed literal texts.
// The policy tests share a fixture that joins stub hooks and a Scheduler to an AppPolicy and
// records every answer as text. There a timer runs only when the test calls drain(), so the order
// of start_download(), drain() and cancel() decides which answers are recorded.
TEST(Throttle, CountsPerCategoryWithinTheInterval) {
    ThrottleTable table;
    auto t0 = ThrottleTable::Clock::now();
    // The arguments are category, limit, interval in minutes and the time of the request. With a
    // limit of 2, the admissions at t0 and t0 + 1 min fill the window, so the request at t0 + 2
    // min is refused.
    EXPECT_TRUE(table.admit("ORVA", 2, 5, t0));
    EXPECT_TRUE(table.admit("ORVA", 2, 5, t0 + 1min));
    EXPECT_FALSE(table.admit("ORVA", 2, 5, t0 + 2min));
    // The count is kept per category: ORVA is full at this moment, and PIV is still admitted.
    EXPECT_TRUE(table.admit("PIV", 2, 5, t0 + 2min));
    // Refused requests do not count: the first admission leaves the window
    // at t0 + 5 min and makes room for one.
    EXPECT_TRUE(table.admit("ORVA", 2, 5, t0 + 5min));
    // The window now holds the admissions of t0 + 1 min and t0 + 5 min, so it is full again until
    // the older one leaves at t0 + 6 min.
    EXPECT_FALSE(table.admit("ORVA", 2, 5, t0 + 5min + 1s));
    // A limit of 0 means no limit: 300 requests at one and the same instant all pass.
    for (int i = 0; i < 300; i++) EXPECT_TRUE(table.admit("UMB", 0, 5, t0));
}

TEST(Throttle, TimeScaleShortensTheInterval) {
    ThrottleTable table(0.001);  // five minutes last 300 ms
    auto t0 = ThrottleTable::Clock::now();
    EXPECT_TRUE(table.admit("ORVA", 1, 5, t0));
    // The two probes sit 1 ms on either side of the scaled interval, so a scale that is ignored or
    // applied twice fails one of them.
    EXPECT_FALSE(table.admit("ORVA", 1, 5, t0 + 299ms));
    EXPECT_TRUE(table.admit("ORVA", 1, 5, t0 + 301ms));
}

// Builds a small tree with a served directory, a file outside it, and one symbolic link leading
// each way. The tests look keys up against /srv, so /private/secret is reachable only by leaving
// that directory.
class ContentStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dev.mkdirs("/srv/sub");
        dev.mkdirs("/private");
        dev.write_file("/srv/a.bin", "A");
        dev.write_file("/srv/sub/b.bin", "B");
        dev.write_file("/private/secret", "S");
        // The target is an absolute host path outside /srv. The link's own name looks harmless, so
        // only a check of where it leads can refuse it.
        symlink(dev.host("/private/secret").c_str(), dev.host("/srv/link-out").c_str());
        // This target is relative and resolves against the link's own directory, so it stays
        // inside /srv and must be served.
        symlink("a.bin", dev.host("/srv/link-in").c_str());
    }
    // googletest builds a new fixture object for each test, so each test gets its own device tree.
    DeviceRoot dev;
};

TEST_F(ContentStoreTest, ServesOnlyFilesBelowTheDirectory) {
    // Two kinds of failure are told apart. Missing is a well-formed key without a file behind it,
    // which includes the directory "sub". Refused is a key whose form or link target is not
    // allowed, even where it would end inside, as "sub/../a.bin" does.
    ContentStore store(dev.host("/srv"));
    struct Case {
        const char* key;
        ContentStore::Lookup expected;
        const char* bytes;
    } cases[] = {
        {"a.bin", ContentStore::Lookup::Found, "A"},
        {"sub/b.bin", ContentStore::Lookup::Found, "B"},
        {"link-in", ContentStore::Lookup::Found, "A"},
        {"missing", ContentStore::Lookup::Missing, ""},
        {"sub", ContentStore::Lookup::Missing, ""},
        {"", ContentStore::Lookup::Refused, ""},
        {"../private/secret", ContentStore::Lookup::Refused, ""},
        {"sub/../a.bin", ContentStore::Lookup::Refused, ""},
        {"./a.bin", ContentStore::Lookup::Refused, ""},
        {"sub//b.bin", ContentStore::Lookup::Refused, ""},
        {"sub/", ContentStore::Lookup::Refused, ""},
        {"/etc/passwd", ContentStore::Lookup::Refused, ""},
        {"link-out", ContentStore::Lookup::Refused, ""},
    };
    for (const Case& c : cases) {
        std::string bytes;
        EXPECT_EQ(store.lookup(c.key, &bytes), c.expected) << c.key;
        // The bytes are compared only after Found; for the other results the test makes no demand
        // on the output string.
        if (c.expected == ContentStore::Lookup::Found) {
            EXPECT_EQ(bytes, c.bytes) << c.key;
        }
    }
}

TEST_F(ContentStoreTest, RefusesFilesAboveTheSizeLimit) {
    // With a limit of 0 bytes the one-byte a.bin is already too large. The store reports such a
    // file as Missing, not as Refused.
    ContentStore store(dev.host("/srv"), 0);
    std::string bytes;
    EXPECT_EQ(store.lookup("a.bin", &bytes), ContentStore::Lookup::Missing);
}

// One name=value pair per line, closed by "@". The refusal test below edits this text by searching
// for exact pairs such as "requestTimer=7200", so a changed value here must be changed there too.
const char kExtended[] =
    "clientID=51\nversion=2.1\nkey=orva.bin\nrequestType=1\nrequestTimer=7200\nconnType=1\n"
    "connTimer=3600\ncontext=ctx\nperiodicInterval=300\ntransactionID=4294967295\n"
    "throttleCategory=PIV\nthrottleLimit=3\nthrottleInterval=5\n@";

TEST(RequestTexts, ExtendedRequestGivesEveryField) {
    zub_app::DownloadRequest req;
    std::string why;
    // The text may carry a NUL after the "@". It is appended by hand because building a
    // std::string from the array stops at the first NUL.
    ASSERT_TRUE(zub_app::parse_download_request(std::string(kExtended) + '\0', &req, &why)) << why;
    EXPECT_EQ(req.clientId, 51);
    EXPECT_TRUE(req.periodic());
    EXPECT_EQ(req.interval_seconds(), 300);
    EXPECT_EQ(req.requestTimer, 7200);
    EXPECT_EQ(req.connTimer, 3600);
    // This is the largest unsigned 32-bit value; a parser that went through a signed 32-bit
    // integer would lose it.
    EXPECT_EQ(req.transactionID, 4294967295u);
    EXPECT_TRUE(req.hasThrottle);
    EXPECT_EQ(req.throttleCategory, "PIV");
    EXPECT_EQ(req.throttleLimit, 3u);
    // For this version 2.1 request the key name is a 32-character name derived from the request,
    // while the version 1.1 request in the next test keeps its key as it is.
    EXPECT_EQ(req.key_name().size(), 32u);
    EXPECT_EQ(req.status_prefix(), "51-2.1-" + req.key_name());
}

TEST(RequestTexts, LegacyRequestAndCancellation) {
    zub_app::DownloadRequest req;
    std::string why;
    ASSERT_TRUE(zub_app::parse_download_request(
        "clientID=51\nversion=1.1\nkey=a-b\nrequestType=0\nrequestTimer=0\nconnType=0\n"
        "connTimer=0\ncontext=\nperiodicInterval=0\ntransactionID=7\n@",
        &req, &why))
        << why;
    // A text without any throttle lines is complete; the flag tells the policy that there is
    // nothing to count.
    EXPECT_FALSE(req.hasThrottle);
    EXPECT_EQ(req.key_name(), "a-b");
    EXPECT_FALSE(zub_app::is_dropbox_key_name(req.key_name()));
    // The prefix joins client, version and key name with dashes, so a dash inside the key becomes
    // an underscore: "a-b" gives "51-1.1-a_b". The file name test above it shows that key_name()
    // itself keeps the dash.
    EXPECT_EQ(req.status_prefix(), "51-1.1-a_b");

    zub_app::CancelRequest cancel;
    // A cancellation needs just these four fields. Its prefix is built in the same form as that of
    // a download, so the two can be matched by client, version and key.
    ASSERT_TRUE(zub_app::parse_cancel_request(
        "clientID=51\nversion=1.1\nkey=abc\ntransactionID=7\n@", &cancel, &why));
    EXPECT_EQ(cancel.status_prefix(), "51-1.1-abc");
}

TEST(RequestTexts, MalformedTextsAreRefusedWithAReason) {
    std::string text = kExtended;
    // Replaces the first occurrence of a pair in a copy, so each bad text differs from the good
    // one in a single place. The pair must be present: with no match, find() gives npos and
    // replace() throws std::out_of_range.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // The edits cover a number with trailing letters, one beyond 32 bits, negative values, an
    // empty version, a throttle group lacking one of its lines, a missing key and a missing end
    // mark.
    const std::string bad[] = {
        "",
        "garbage",
        with("clientID=51", "clientID=5x"),
        with("clientID=51", "clientID=99999999999"),
        with("transactionID=4294967295", "transactionID=-1"),
        with("requestTimer=7200", "requestTimer=-5"),
        with("version=2.1", "version="),
        with("throttleLimit=3\n", ""),
        with("key=orva.bin\n", ""),
        with("@", ""),
    };
    for (const std::string& t : bad) {
        // The request and the reason are new for each text, so a reason left by an earlier one
        // cannot satisfy the check.
        zub_app::DownloadRequest req;
        std::string why;
        EXPECT_FALSE(zub_app::parse_download_request(t, &req, &why)) << t;
        EXPECT_FALSE(why.empty()) << t;
    }
    zub_app::CancelRequest cancel;
    std::string why;
    // Here the key and the transactionID are both absent, although the text is properly closed.
    EXPECT_FALSE(zub_app::parse_cancel_request("clientID=51\nversion=1.1\n@", &cancel, &why));
}

// Writes the low n bytes of value, most significant first: 61 in 4 bytes becomes 00 00 00 3d. The
// vector must already reach to at + n, and n must not exceed 8, the width of value.
void put_be(std::vector<uint8_t>& out, size_t at, uint64_t value, size_t n) {
    for (size_t i = 0; i < n; i++) out[at + i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
}

// A debug-log upload as the library sends it: the 61-byte big-endian meta
// header (clientId 51, attr1 1, attr2 2, code 77, type 3, seqno 9), then the
// buffer.
std::vector<uint8_t> debug_log_upload(int32_t dataLen, int32_t announced) {
    // The whole payload is filled with 'L' and then the header part is zeroed, so header bytes not
    // set below are 0 and the data can be recognised by its letter.
    std::vector<uint8_t> payload(zub_app::kMetaHeaderSize + static_cast<size_t>(dataLen), 'L');
    std::fill(payload.begin(), payload.begin() + zub_app::kMetaHeaderSize, 0);
    put_be(payload, 0, 8, 4);
    put_be(payload, 4, 61, 4);
    put_be(payload, 8, 51, 4);
    payload[12] = 3;
    put_be(payload, 13, 77, 4);
    put_be(payload, 17, 1700000000000ull, 8);
    // The announced length is written independently of the bytes that really follow, which lets a
    // test build a header that contradicts its payload.
    put_be(payload, 25, static_cast<uint32_t>(announced), 4);
    // The second attribute lies before the first one: offset 29 is read back as metaAttr2 and
    // offset 30 as metaAttr1.
    payload[29] = 2;
    payload[30] = 1;
    // The cast keeps the two's complement bits, so -180 is stored as ff 4c. A decoder must read it
    // as a signed 16-bit value, or it would get 65356.
    put_be(payload, 39, static_cast<uint16_t>(-180), 2);
    put_be(payload, 49, 9, 4);
    return payload;
}

TEST(Uploads, MetaHeaderIsDecodedWhenItCountsTheBytesBehindIt) {
    zub_app::MetaHeaderInfo info;
    ASSERT_TRUE(zub_app::decode_meta_header(debug_log_upload(100, 100), &info));
    EXPECT_EQ(info.clientId, 51);
    EXPECT_EQ(info.metaAttr1, 1);
    EXPECT_EQ(info.metaAttr2, 2);
    EXPECT_EQ(info.metaCode, 77);
    EXPECT_EQ(info.metaType, 3);
    EXPECT_EQ(info.seqno, 9);
    EXPECT_EQ(info.dataLen, 100);
    EXPECT_EQ(info.wallTimeMs, 1700000000000ull);
    EXPECT_EQ(info.tzMinutes, -180);
    // 100 bytes follow the header, but it announces 99, so the payload does not count as having a
    // meta header.
    EXPECT_FALSE(zub_app::decode_meta_header(debug_log_upload(100, 99), &info));
    // Long enough for a header, yet all its fields are zero, so length alone does not make a
    // header.
    EXPECT_FALSE(zub_app::decode_meta_header(std::vector<uint8_t>(100, 0), &info));
}

TEST(Uploads, StoresBelowItsDirectoryOnly) {
    DeviceRoot dev;
    zub_app::UploadStore store(dev.host("/data/up"), true);
    std::string note;
    // The 61 header bytes are taken off: the stored file holds only the ten data bytes, and the
    // decoded fields go into a second file with the suffix ".meta".
    EXPECT_EQ(store.store("7.123", debug_log_upload(10, 10), &note), 202);
    EXPECT_EQ(dev.read_file("/data/up/7.123"), std::string(10, 'L'));
    EXPECT_NE(dev.read_file("/data/up/7.123.meta").find("seqno=9"), std::string::npos);
    // A payload without a valid header is still accepted; it is stored without a ".meta" file.
    EXPECT_EQ(store.store("log.bin", {'x'}, &note), 202);
    EXPECT_FALSE(dev.exists("/data/up/log.bin.meta"));

    // Names come from the sender, so a name with a separator, a leading dot or no characters is
    // answered 400 before it can lead out of the directory.
    for (const char* name : {"../escape", "..", "", ".hidden", "a/b"})
        EXPECT_EQ(store.store(name, {'x'}, &note), 400) << name;
    EXPECT_FALSE(dev.exists("/data/escape"));

    // The link dangles: /outside does not exist, and a plain creating open would follow the link
    // and make it. The name itself is acceptable, so the answer is 500 and not 400.
    symlink(dev.host("/outside").c_str(), dev.host("/data/up/link").c_str());
    EXPECT_EQ(store.store("link", {'x'}, &note), 500);
    EXPECT_FALSE(dev.exists("/outside"));

    // The second argument switches the store on. A disabled store answers 404 and does not even
    // create its directory.
    zub_app::UploadStore disabled(dev.host("/data/off"), false);
    EXPECT_EQ(disabled.store("log.bin", {'x'}, &note), 404);
    EXPECT_FALSE(dev.exists("/data/off"));
}

TEST(AnswerScript, ReadsEveryAnswerAndOption) {
    const char* text = R"(# answers of two keys and an upload
key a.bin
  after 0.5 progress 701     # spread out
  status 469 tid 9 name other
  body status 404 size 10 status-first partial
  body cut body
  disable
  close
  cancel 500
key b.bin
  progress 705
  loop
  after 1 body
  cancel none
upload log.bin
  status 500
)";
    zub_app::AnswerScript script;
    std::string why;
    // The second argument is the script's name; it is what error texts begin with, as in "s:2:
    // ..." in the refusal test.
    ASSERT_TRUE(script.parse(text, "s", &why)) << why;
    const zub_app::KeyScript* a = script.find("a.bin");
    ASSERT_NE(a, nullptr);
    // Seven lines stand below the key but only six are steps, since "cancel 500" sets a property
    // of the key. The assertion also guards the indexing that follows.
    ASSERT_EQ(a->steps.size(), 6u);
    using Kind = zub_app::Answer::Kind;
    EXPECT_EQ(a->steps[0].after, 0.5);
    EXPECT_EQ(a->steps[0].answer.kind, Kind::Progress);
    EXPECT_EQ(a->steps[0].answer.status, 701);
    const zub_app::Answer& status = a->steps[1].answer;
    EXPECT_EQ(status.kind, Kind::Status);
    EXPECT_EQ(status.status, 469);
    EXPECT_TRUE(status.has_tid && status.tid == 9u);
    EXPECT_TRUE(status.has_name && status.name == "other");
    const zub_app::ScriptStep& body = a->steps[2];
    EXPECT_EQ(body.answer.kind, Kind::Body);
    EXPECT_EQ(body.answer.status, 404);
    EXPECT_TRUE(body.sized_body && body.body_size == 10u);
    EXPECT_TRUE(body.answer.status_first && body.answer.partial);
    // The fourth step names no status, so a body defaults to 200; "cut body" ends it in the middle
    // of its bytes.
    EXPECT_EQ(a->steps[3].answer.status, 200);
    EXPECT_EQ(a->steps[3].answer.cut, zub_app::Answer::Cut::MidBody);
    EXPECT_FALSE(a->steps[3].sized_body);
    EXPECT_EQ(a->steps[4].answer.kind, Kind::Disable);
    EXPECT_EQ(a->steps[5].answer.kind, Kind::Close);
    // SIZE_MAX stands for a key without a loop, as 0 would be a valid index to go back to.
    EXPECT_EQ(a->loop_from, SIZE_MAX);
    EXPECT_TRUE(a->cancel_confirmed);
    EXPECT_EQ(a->cancel_status, 500);

    const zub_app::KeyScript* b = script.find("b.bin");
    ASSERT_NE(b, nullptr);
    // The loop line comes after one step, so playing returns to index 1, the delayed body, and the
    // progress answer at index 0 is given once.
    EXPECT_EQ(b->loop_from, 1u);
    EXPECT_FALSE(b->cancel_confirmed);
    int32_t upload = 0;
    EXPECT_TRUE(script.upload_status("log.bin", &upload));
    EXPECT_EQ(upload, 500);
    // The false return tells the caller that the script says nothing about this upload.
    EXPECT_FALSE(script.upload_status("other.bin", &upload));
    EXPECT_EQ(script.find("c.bin"), nullptr);
    EXPECT_EQ(zub_app::generated_body(50).size(), 50u);
}

// A body above what the app holds in memory is made piece by piece: the
// pieces, each from its offset, are the bytes of the whole body.
TEST(AnswerScript, LargeBodiesAreGeneratedAsTheyAreSent) {
    zub_app::Answer a;
    // The limit itself still fits in memory. The larger size then goes into the same Answer, which
    // shows that the earlier body is cleared and only the size is kept.
    zub_app::set_generated_body(zub_app::kMaxBodyInMemory, &a);
    EXPECT_EQ(a.body.size(), zub_app::kMaxBodyInMemory);
    EXPECT_EQ(a.generated_size, 0u);
    zub_app::set_generated_body(zub_app::kMaxGeneratedBody, &a);
    EXPECT_TRUE(a.body.empty());
    EXPECT_EQ(a.generated_size, zub_app::kMaxGeneratedBody);

    std::string whole = zub_app::generated_body(1000);
    std::string pieces;
    // 37 does not divide 1000: 27 full pieces make 999 bytes and the last piece is a single byte,
    // so offsets and the short end are both tried.
    for (size_t at = 0; at < whole.size(); at += 37)
        pieces += zub_app::generated_bytes(at, std::min<size_t>(37, whole.size() - at));
    EXPECT_EQ(pieces, whole);
}

TEST(AnswerScript, RefusesWhatItCannotPlayNamingTheLine) {
    // The expected text is only the start of the reason. The number after "s:" is the line where
    // the mistake shows, which for an empty loop is the next key line, while a loop without a
    // delay is found only at the end.
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"status 200", "s:1: an answer before any key or upload line"},
        {"key a\n  bogus 1", "s:2: unknown answer bogus"},
        {"key a\n  status x", "s:2: bad status number x"},
        {"key a\n  status", "s:2: missing status number"},
        {"key a\n  after -1 status 1", "s:2: bad seconds -1"},
        {"key a\n  after 1", "s:2: unknown answer"},
        {"key a\n  progress 701 status-first", "s:2: unknown option status-first"},
        {"key a\n  status 1 cut body", "s:2: cannot cut body here"},
        {"key a\n  close tid 1", "s:2: close takes no options"},
        {"key a\n  body size 99999999999", "s:2: bad size"},
        {"key a\n  body size 2147483648", "s:2: bad size"},
        {"key a\n  cancel 200 300", "s:2: cancel takes one status or none"},
        {"key a\nkey a", "s:2: a given twice"},
        {"key a b", "s:1: one name, no spaces"},
        {"key a\n  loop\n  body", "s: at the end: the loop of key a needs a step with a delay"},
        {"key a\n  loop\nkey b", "s:3: the loop of key a has no steps"},
        {"key a\n  loop\n  loop", "s:3: a second loop"},
        {"upload u\n  body", "s:2: an upload takes: status N"},
    };
    for (const Case& c : cases) {
        zub_app::AnswerScript script;
        std::string why;
        EXPECT_FALSE(script.parse(c.text, "s", &why)) << c.text;
        // Only the first strlen(c.why) characters are compared, so a reason may go on with details
        // after the expected words.
        EXPECT_EQ(why.compare(0, strlen(c.why), c.why), 0) << c.text << " gave: " << why;
    }
    zub_app::AnswerScript script;
    std::string why;
    EXPECT_FALSE(script.load("/nonexistent/script", &why));
    EXPECT_NE(why.find("cannot read"), std::string::npos);
}

// The policy with the soak's switches: network up, served bytes "x", no
// pause between deliveries; the answers of each request recorded.
class AppPolicyTest : public ::testing::Test {
protected:
    // Stands in for a requester's connection. Each answer is noted as "kind:status", so "2:200" is
    // a delivery with status 200, and clearing open plays a requester that has gone away.
    struct Recorder : zub_app::ReplyChannel {
        bool alive() const override { return open; }
        void send(const zub_app::Answer& a) override {
            answers.push_back(std::to_string(static_cast<int>(a.kind)) + ":" +
                              std::to_string(a.status));
        }
        bool open = true;
        std::vector<std::string> answers;
    };

    // Builds a policy whose hooks have fixed answers. A period of 0.0 makes the next delivery due
    // at once, and a deliveries value of 0 means no limit, so such a request goes on until it is
    // cancelled or its channel closes.
    std::unique_ptr<zub_app::AppPolicy> make(bool throttle, int deliveries) {
        zub_app::PolicySettings settings;
        settings.throttle = throttle;
        zub_app::PolicyHooks hooks;
        hooks.content = [](const zub_app::DownloadRequest&, std::string* body) {
            *body = "x";
            return ContentStore::Lookup::Found;
        };
        hooks.network_up = [] { return true; };
        hooks.period = [](const zub_app::DownloadRequest&) { return 0.0; };
        hooks.deliveries = [deliveries](const zub_app::DownloadRequest&) { return deliveries; };
        return std::make_unique<zub_app::AppPolicy>(settings, scheduler, hooks, nullptr);
    }

    // Each request carries a throttle of one admission in 60 minutes, whether or not the policy
    // under test applies it.
    static zub_app::DownloadRequest request(const std::string& key, bool periodic) {
        zub_app::DownloadRequest req;
        req.clientId = 51;
        req.version = "2.1";
        req.key = key;
        req.requestType = periodic ? 1 : 0;
        req.hasThrottle = true;
        req.throttleCategory = "ORVA";
        req.throttleLimit = 1;
        req.throttleInterval = 60;
        return req;
    }

    // Runs the timers until none is left, at most rounds times.
    void drain(int rounds = 50) {
        // A request without a delivery limit always sets its next timer, so the scheduler never
        // becomes empty by itself and the round count is what ends the loop.
        for (int i = 0; i < rounds && !scheduler.empty(); i++) scheduler.run_due();
    }

    // As a fixture member it outlives the policies, which are local to the test bodies, and it
    // carries the timers of all policies made in one test.
    zub_app::Scheduler scheduler;
};

// Kind 0 is an in-progress status, 1 a final one, 2 a delivery.
TEST_F(AppPolicyTest, PeriodicRequestGetsItsNumberOfDeliveriesOrGoesOnUntilCancelled) {
    auto limited = make(false, 3);
    auto rec = std::make_shared<Recorder>();
    limited->start_download("box:51", rec, request("k", true));
    drain();
    // The periodic request is first told 705 as progress and then gets exactly three deliveries;
    // the empty scheduler shows that the last one set no further timer.
    EXPECT_EQ(rec->answers, (std::vector<std::string>{"0:705", "2:200", "2:200", "2:200"}));
    EXPECT_TRUE(scheduler.empty());

    auto unlimited = make(false, 0);
    auto kept = std::make_shared<Recorder>();
    unlimited->start_download("box:51", kept, request("k", true));
    drain(20);
    EXPECT_GT(kept->answers.size(), 10u);
    // cancel() goes by the derived key name and not by the raw key "k", and returns how many
    // requests it ended.
    EXPECT_EQ(unlimited->cancel("box:51", request("k", true).key_name()), 1);
    // The count is taken after the cancellation, so a timer that still fired in the next drain()
    // would show as an extra answer.
    size_t delivered = kept->answers.size();
    drain();
    EXPECT_EQ(kept->answers.size(), delivered);
    EXPECT_TRUE(scheduler.empty());
}

TEST_F(AppPolicyTest, CancellationEndsTheKeysRequestsOfItsScopeOnly) {
    auto policy = make(false, 0);
    auto same = std::make_shared<Recorder>();
    auto other_scope = std::make_shared<Recorder>();
    auto other_key = std::make_shared<Recorder>();
    policy->start_download("sock:51", same, request("k", true));
    policy->start_download("box:51", other_scope, request("k", true));
    policy->start_download("sock:51", other_key, request("j", true));
    // Of the three requests only one matches in both scope and key name, hence the 1.
    EXPECT_EQ(policy->cancel("sock:51", request("k", true).key_name()), 1);
    drain(5);
    // The 705 was sent within start_download(), before any timer ran; the cancelled request never
    // gets beyond it.
    EXPECT_EQ(same->answers, std::vector<std::string>{"0:705"});
    EXPECT_GT(other_scope->answers.size(), 1u);
    EXPECT_GT(other_key->answers.size(), 1u);
}

TEST_F(AppPolicyTest, ThrottleIsASwitchOnTheRequestsOwnSettings) {
    // Each pass makes its own policy, so the second pass starts with no admission counted by the
    // first.
    for (bool throttle : {true, false}) {
        auto policy = make(throttle, 1);
        auto first = std::make_shared<Recorder>();
        auto second = std::make_shared<Recorder>();
        policy->start_download("sock:51", first, request("k", false));
        policy->start_download("sock:51", second, request("k", false));
        // There is no drain() here: a request that is not periodic is answered completely within
        // start_download().
        EXPECT_EQ(first->answers, std::vector<std::string>{"2:200"});
        EXPECT_EQ(second->answers, std::vector<std::string>{throttle ? "1:465" : "2:200"});
    }
}

TEST_F(AppPolicyTest, ARequestWhoseChannelIsGoneIsForgotten) {
    auto policy = make(false, 0);
    auto rec = std::make_shared<Recorder>();
    policy->start_download("sock:51", rec, request("k", true));
    // The channel closes after the first answer. The next timer finds it dead and sends nothing,
    // and because this request has no delivery limit, the scheduler can become empty only if the
    // policy drops it.
    rec->open = false;
    drain();
    EXPECT_EQ(rec->answers, std::vector<std::string>{"0:705"});
    EXPECT_TRUE(scheduler.empty());
}

}  // namespace
