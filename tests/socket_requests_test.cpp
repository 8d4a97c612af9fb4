// The socket variant's request operations: the order of their checks, the
// start's use of the shared rules, the copies they post and the events that
// go with them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/agent_lock.h"
#include "support/socket_agent_fixture.h"

using namespace zub;

namespace {

// Owns the events drained from an agent and releases their parameters when it goes out of scope.
// The event goes along with the pointer because it tells which kind of record the data is.
// Pointers into the events, such as the copies the tests inspect, are valid only while this object
// lives, and it must not be copied, as both copies would release the same records.
struct Posted {
    std::vector<HeldAgent::Event> events;
    ~Posted() {
        for (const auto& e : events) release_param(e.event, e.data);
    }
};

// Static storage matters: a posted upload keeps the client's pointer to the data and makes no copy
// of the bytes.
const char kPayload[] = "payload";

FileAgent_UploadParams payload_upload() {
    // The length is 8, since sizeof counts the terminating zero.
    return memory_upload(kPayload, sizeof kPayload, 0);
}

}  // namespace

// Every entry point answers 19 for an absent app, each with its own line,
// the requests before their record is looked at; no agent is left.
TEST(SocketRequests, AbsentAppAnswers19BeforeAnythingElse) {
    // Sets up a device without the app, the one condition all the calls below have in common.
    DeviceRoot dev(DeviceRoot::Options{false});
    LogCapture log;
    EXPECT_EQ(init_socket_agent(), FA_ZUB_APP_NOT_EXIST);
    EXPECT_EQ(GetAgentContext(), nullptr);
    EXPECT_TRUE(
        log.contains("I/zub_file_agent: zubfagent_initialize ZUB is missing, so reply DISABLED"));
    // A null record would be answered with 2 if the app were present. Getting 19 shows that the
    // check for the app comes first.
    EXPECT_EQ(zubfagent_start_download_sys_impl(nullptr), FA_ZUB_APP_NOT_EXIST);
    EXPECT_EQ(zubfagent_cancel_download_sys_impl(nullptr), FA_ZUB_APP_NOT_EXIST);
    EXPECT_EQ(zubfagent_upload_request_sys_impl(nullptr), FA_ZUB_APP_NOT_EXIST);
    EXPECT_TRUE(log.contains(
        "I/zub_file_agent: zubfagent_start_download ZUB is missing, so reply DISABLED"));
    EXPECT_TRUE(log.contains(
        "I/zub_file_agent: zubfagent_cancel_download_sys_impl ZUB is missing, so reply DISABLED"));
    EXPECT_TRUE(log.contains(
        "I/zub_file_agent: zubfagent_upload_request_sys_impl ZUB is missing, so reply DISABLED"));
}

TEST(SocketRequests, MissingAgentAnswers1) {
    DeviceRoot dev;
    LogCapture log;
    // Both records are valid and the app is present, so the missing agent is the only reason left
    // for the answer 1.
    FileAgent_DownloadParams req = legacy_download();
    FileAgent_UploadParams up = payload_upload();
    EXPECT_EQ(zubfagent_start_download_sys_impl(&req), FA_NOT_AVAILABLE);
    EXPECT_EQ(zubfagent_cancel_download_sys_impl(&req), FA_NOT_AVAILABLE);
    EXPECT_EQ(zubfagent_upload_request_sys_impl(&up), FA_NOT_AVAILABLE);
    EXPECT_TRUE(log.contains("V/zub_file_agent: API zubfagent_start_download_sys_impl() called"));
    EXPECT_TRUE(log.contains("D/zub_file_agent: ZUB file agent not initialized"));
}

TEST(SocketRequests, MissingRecordsAndStringsAnswer2BeforeTheAgentCheck) {
    DeviceRoot dev;
    LogCapture log;
    // Each record below is valid but for one field. No agent exists either, so an answer of 2
    // instead of 1 proves that the record is checked before the agent.
    FileAgent_DownloadParams no_context = legacy_download();
    no_context.context = nullptr;
    FileAgent_CancelParams no_key = legacy_download();
    no_key.key = nullptr;
    FileAgent_UploadParams neither = payload_upload();
    // The payload was the upload's only source, so without it the record names neither data nor a
    // file.
    neither.data = nullptr;
    FileAgent_UploadParams negative = payload_upload();
    negative.clientId = -1;

    EXPECT_EQ(zubfagent_start_download_sys_impl(nullptr), FA_BAD_REQUEST);
    EXPECT_EQ(zubfagent_start_download_sys_impl(&no_context), FA_BAD_REQUEST);
    EXPECT_TRUE(
        log.contains("D/zub_file_agent: zubfagent_start_download_sys_impl(): invalid "
                     "parameter, please check clientVersion/key/context"));
    // Drops the lines the two starts logged, so that the search for "D/" below sees cancel and
    // upload alone.
    log.clear();
    EXPECT_EQ(zubfagent_cancel_download_sys_impl(nullptr), FA_BAD_REQUEST);
    EXPECT_EQ(zubfagent_cancel_download_sys_impl(&no_key), FA_BAD_REQUEST);
    EXPECT_EQ(zubfagent_upload_request_sys_impl(nullptr), FA_BAD_REQUEST);
    EXPECT_EQ(zubfagent_upload_request_sys_impl(&neither), FA_BAD_REQUEST);
    EXPECT_EQ(zubfagent_upload_request_sys_impl(&negative), FA_BAD_REQUEST);
    EXPECT_EQ(log.find("D/"), -1) << "cancel and upload log nothing for a bad record";
}

// The start applies the shared rule set (tests/download_rules_test.cpp) with
// the socket's versions, under its own name, on the build type of the
// moment, before anything is posted.
TEST(SocketRequests, StartAppliesTheRulesBeforePosting) {
    // One row: a change applied to a request that is otherwise valid, the build type it runs
    // under, and the expected log text.
    struct Case {
        const char* name;
        const char* build_type;
        std::function<void(FileAgent_DownloadParams&)> change;
        const char* failure;  // the line after "<operation>(): ", null: accepted
    };
    // The same change is used in two rows, refused on user and accepted on userdebug, so the build
    // type alone makes the difference.
    auto job_wait_300 = [](FileAgent_DownloadParams& r) {
        r.jobMaxWaitTime = 300;
        r.connectionWaitTime = 0;
    };
    const Case cases[] = {
        {"accepted", "user", [](auto&) {}, nullptr},
        {"connection type 3", "user", [](auto& r) { r.connectionType = 3; },
         "invalid parameter:connectionType"},
        {"version 14.0, only through the dropbox", "user",
         [](auto& r) { r.clientVersion = "14.0"; }, "invalid client Version[14.0]"},
        {"job wait 300 on user", "user", job_wait_300, "invalid parameter:jobMaxWaitTime"},
        {"job wait 300 on userdebug", "userdebug", job_wait_300, nullptr},
    };
    DeviceRoot dev;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written for each row before the call, which must read the property afresh: a value
        // remembered from the first row would refuse the last one.
        dev.set_property("system/build.prop", "ro.build.type", c.build_type);
        LogCapture log;
        HeldAgent agent;
        FileAgent_DownloadParams req = legacy_download();
        c.change(req);
        FileAgent_ResultCode code = zubfagent_start_download_sys_impl(&req);
        // The queue is drained whatever the answer was, so that copies posted by mistake are
        // released too. Declared after the agent, the events are also released before it.
        Posted posted{agent.drain()};
        if (c.failure == nullptr) {
            EXPECT_EQ(code, FA_OK);
            // Two events, because this agent has no socket: the connect request and the copy of
            // the download.
            EXPECT_EQ(posted.events.size(), 2u);
            EXPECT_EQ(log.find("D/zub_file_agent"), -1);
        } else {
            EXPECT_EQ(code, FA_BAD_REQUEST);
            EXPECT_TRUE(posted.events.empty());
            EXPECT_TRUE(log.contains(
                std::string("D/zub_file_agent: zubfagent_start_download_sys_impl(): ") +
                c.failure));
        }
    }
}

TEST(SocketRequests, StartPostsConnectThenTheCopyUntilConnected) {
    DeviceRoot dev;
    HeldAgent agent;
    // The strings are std::string objects so that the test can change them in place after the
    // call. A copy that had kept the client's pointers would then read the new text.
    std::string version = "2.2", key = "the-key", context = "ctx", category = "UMB";
    FileAgent_DownloadParams req = extended_download();
    req.clientVersion = version.c_str();
    req.key = key.c_str();
    req.context = context.c_str();
    req.throttleCategory = category.c_str();
    // The request type selects the event: 1 is posted as a periodic download, while the legacy
    // request further down goes out as an immediate one.
    req.requestType = 1;
    req.periodicInterval = 86400;
    req.jobMaxWaitTime = 0;
    req.connectionWaitTime = 0;
    req.throttleLimit = 200;
    req.throttleInterval = 43200;
    // Larger than a signed 32-bit number can hold, so the id has to stay unsigned all the way into
    // the copy.
    req.transactionID = 0x80000001u;
    ASSERT_EQ(zubfagent_start_download_sys_impl(&req), FA_OK);
    // The client may release its strings as soon as the call returns.
    version.assign("9.9");
    key.assign("gone");
    context.assign("gone");
    category.assign("gone");

    Posted first{agent.drain()};
    ASSERT_EQ(first.events.size(), 2u);
    // The order is part of the contract: the worker takes events from the front, so the connection
    // has to be asked for before the request that needs it.
    EXPECT_EQ(first.events[0].event, EVENT_CONNECT);
    EXPECT_EQ(first.events[0].data, nullptr);
    EXPECT_EQ(first.events[1].event, EVENT_PERIODIC_DOWNLOAD);
    const auto* copy = static_cast<const FileAgent_DownloadParams*>(first.events[1].data);
    EXPECT_EQ(copy->clientId, 51);
    EXPECT_EQ(copy->requestType, 1);
    EXPECT_EQ(copy->periodicInterval, 86400);
    EXPECT_EQ(copy->connectionType, 1u);
    EXPECT_EQ(copy->transactionID, 0x80000001u);
    EXPECT_STREQ(copy->clientVersion, "2.2");
    EXPECT_STREQ(copy->key, "the-key");
    EXPECT_STREQ(copy->context, "ctx");
    EXPECT_STREQ(copy->throttleCategory, "UMB");
    EXPECT_EQ(copy->throttleLimit, 200u);
    EXPECT_EQ(copy->throttleInterval, 43200u);

    int fds[2];
    // A descriptor in the context is what makes the agent count as connected. The other end can be
    // closed at once, as nothing is sent in this test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    atomic_store_field(&agent.context()->sockFd, fds[0]);  // released by the teardown
    FileAgent_DownloadParams immediate = legacy_download();
    // Fields a 1.1 client does not have are set on purpose. They do not make the start fail, but
    // must be missing from the copy.
    immediate.throttleCategory = "PIV";
    immediate.throttleLimit = 5;
    ASSERT_EQ(zubfagent_start_download_sys_impl(&immediate), FA_OK);
    Posted second{agent.drain()};
    // With a socket present no connect event is posted, only the download itself.
    ASSERT_EQ(second.events.size(), 1u);
    EXPECT_EQ(second.events[0].event, EVENT_IMMEDIATE_DOWNLOAD);
    const auto* legacy = static_cast<const FileAgent_DownloadParams*>(second.events[0].data);
    EXPECT_EQ(legacy->throttleCategory, nullptr) << "version 1.1 keeps no throttle fields";
    EXPECT_EQ(legacy->throttleLimit, 0u);
}

TEST(SocketRequests, CancelCopiesOnlyWhatItSendsAndAcceptsAnyClient) {
    DeviceRoot dev;
    HeldAgent agent;
    // A released copy's record is kept for the next copy: nothing of the
    // start before may show through in the cancellation's.
    {
        // Gives the connection type and throttle interval values other than zero. If the
        // cancellation reused this record without clearing it, 1 and 30 would show up in the
        // checks at the end.
        FileAgent_DownloadParams start = extended_download("s", 9);
        start.connectionType = 1;
        start.throttleInterval = 30;
        ASSERT_EQ(zubfagent_start_download_sys_impl(&start), FA_OK);
        // Leaving the block releases the copy, which has to happen before the cancel for its
        // record to be available again.
        Posted started{agent.drain()};
    }
    // An empty key and version are accepted and copied as empty strings. Only a null pointer
    // counts as missing, and the version rules of a start do not apply to a cancellation.
    FileAgent_CancelParams req = extended_download("", 0xfffffffeu);
    req.clientId = 7;
    req.clientVersion = "";
    ASSERT_EQ(zubfagent_cancel_download_sys_impl(&req), FA_OK);
    Posted posted{agent.drain()};
    // A cancellation asks for a connection in the same way as a start when there is none.
    ASSERT_EQ(posted.events.size(), 2u);
    EXPECT_EQ(posted.events[0].event, EVENT_CONNECT);
    EXPECT_EQ(posted.events[1].event, EVENT_CANCEL_DOWNLOAD);
    const auto* copy = static_cast<const FileAgent_DownloadParams*>(posted.events[1].data);
    EXPECT_EQ(copy->clientId, 7);
    EXPECT_EQ(copy->transactionID, 0xfffffffeu);
    EXPECT_STREQ(copy->clientVersion, "");
    EXPECT_STREQ(copy->key, "");
    // The request did have a context and throttle fields, or at least room for them; a
    // cancellation leaves them out of its copy as null or zero.
    EXPECT_EQ(copy->context, nullptr);
    EXPECT_EQ(copy->throttleCategory, nullptr);
    EXPECT_EQ(copy->jobMaxWaitTime, 0);
    EXPECT_EQ(copy->connectionType, 0u);
    EXPECT_EQ(copy->throttleInterval, 0u);
}

TEST(SocketRequests, CancelWithAControlCharacterAnswers2AndPostsNothing) {
    DeviceRoot dev;
    LogCapture log;
    HeldAgent agent;
    // One field is spoilt in each round while the other stays valid, so the logged field name has
    // to match the one at fault.
    for (const char* field : {"key", "clientVersion"}) {
        FileAgent_CancelParams req = extended_download("k");
        // The newline stands inside the key but at the very end of the version, so both positions
        // are covered. The string must live until the call returns, since the request only points
        // to it.
        std::string bad = std::string(field) == "key" ? "k\nrequestType=0" : "2.1\n";
        (std::string(field) == "key" ? req.key : req.clientVersion) = bad.c_str();
        EXPECT_EQ(zubfagent_cancel_download_sys_impl(&req), FA_BAD_REQUEST) << field;
        EXPECT_TRUE(log.contains(std::string("zubfagent_cancel_download_sys_impl(): invalid "
                                             "parameter:") +
                                 field + " holds a control character"));
    }
    // Drained once after both rounds. An empty queue means that not even a connect event went out
    // ahead of the refusal.
    EXPECT_TRUE(agent.drain().empty());
}

TEST(SocketRequests, UploadNeverAsksForAConnection) {
    DeviceRoot dev;
    // A connected agent: the held agent owns one end and closes it.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    HeldAgent agent(ends[0]);
    std::string path = "/data/local/tmp/log.bin";
    // Zeroing the record leaves data null, so the file path is the upload's only source. Client id
    // 0 is valid; it is the negative ids that are refused.
    FileAgent_UploadParams file_up = {};
    file_up.clientId = 0;
    file_up.filePath = path.c_str();
    FileAgent_UploadParams mem_up = payload_upload();
    mem_up.dataType = 0;
    mem_up.metaCode = -4;
    mem_up.sequence_no = 12;
    mem_up.metaAttr1 = 1;
    mem_up.metaAttr2 = 2;
    mem_up.metaType = 3;
    ASSERT_EQ(zubfagent_upload_request_sys_impl(&file_up), FA_OK);
    ASSERT_EQ(zubfagent_upload_request_sys_impl(&mem_up), FA_OK);
    // Changes the caller's string after the call: the path must have been copied, in contrast to
    // the memory buffer checked below.
    path.assign("changed");

    Posted posted{agent.drain()};
    // Two requests give two events, so no connect event stands among them.
    ASSERT_EQ(posted.events.size(), 2u);
    EXPECT_EQ(posted.events[0].event, EVENT_UPLOAD);
    EXPECT_EQ(posted.events[1].event, EVENT_UPLOAD);
    const auto* file_copy = static_cast<const FileAgent_UploadParams*>(posted.events[0].data);
    EXPECT_STREQ(file_copy->filePath, "/data/local/tmp/log.bin");
    const auto* mem_copy = static_cast<const FileAgent_UploadParams*>(posted.events[1].data);
    // Comparing the pointers shows that the copy refers to the same bytes. The client therefore
    // has to keep its buffer alive after the call has returned.
    EXPECT_EQ(mem_copy->data, mem_up.data) << "the client's buffer is not copied";
    EXPECT_EQ(mem_copy->filePath, nullptr);
    EXPECT_EQ(mem_copy->dataLen, mem_up.dataLen);
    EXPECT_EQ(mem_copy->fileId, 4);
    EXPECT_EQ(mem_copy->metaCode, -4);
    EXPECT_EQ(mem_copy->sequence_no, 12);
    EXPECT_EQ(mem_copy->metaAttr1, 1);
    EXPECT_EQ(mem_copy->metaAttr2, 2);
    EXPECT_EQ(mem_copy->metaType, 3);
    // The agent owns ends[0] alone, so the test closes this end itself.
    close(ends[1]);
}

TEST(SocketRequests, AFailedPostAnswers1) {
    DeviceRoot dev;
    HeldAgent agent;
    // Releases the queue together with any parameters in it. The pointer is then cleared so that
    // the teardown does not meet a destroyed queue.
    vemo_queueDestroy(agent.context()->queue, release_param);
    agent.context()->queue = nullptr;  // a context left by a failed initialisation
    FileAgent_DownloadParams req = legacy_download();
    FileAgent_UploadParams up = payload_upload();
    // The records are valid and a context exists, so the requests get past their earlier checks
    // and fail at the post itself. The answer is the same 1 as for a missing agent.
    EXPECT_EQ(zubfagent_start_download_sys_impl(&req), FA_NOT_AVAILABLE);
    EXPECT_EQ(zubfagent_cancel_download_sys_impl(&req), FA_NOT_AVAILABLE);
    EXPECT_EQ(zubfagent_upload_request_sys_impl(&up), FA_NOT_AVAILABLE);
}
