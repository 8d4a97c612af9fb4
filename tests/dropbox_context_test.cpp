// Initialisation of the dropbox variant, the app's running state and the
// release of pending requests.
#include "dropbox/dropbox_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/agent_lock.h"
#include "support/dropbox_fixture.h"
#include "support/socket_agent_fixture.h"

using namespace zub;
using namespace zub::dropbox;

namespace {

// Stands apart from ResultRecorder::callback by its address alone, which lets the first test tell
// which of the two callbacks the context kept.
void* other_callback(void*) {
    return nullptr;
}

// Puts copies of requests straight into the context's slots.
void store(RequestSlot slot, const char* key) {
    FileAgent_DownloadParams req = make_request(slot == RequestSlot::Immediate ? 0 : 1, "2.1", key);
    // Held from before gHalAgentCtxPtr is read until the copy sits in its slot. A context must
    // exist by then, so each test calls init() before its first store().
    AgentCtxLock lock;
    store_request(gHalAgentCtxPtr, slot, copy_download_request(req, false));
}

class DropboxContext : public DropboxTest {};

TEST_F(DropboxContext, InitialisesOnceAndKeepsTheFirstCallback) {
    EXPECT_FALSE(dev_.exists("/data/misc/zub/file_agent"));
    ASSERT_EQ(init(), FA_OK);
    EXPECT_TRUE(dev_.exists("/data/misc/zub/file_agent"));
    EXPECT_TRUE(log_.contains("D/zub_file_agent: create receive path"));
    ASSERT_NE(gHalAgentCtxPtr, nullptr);
    EXPECT_EQ(gHalAgentCtxPtr->active, 1u);
    // No download has been started yet, so the thread handle still has its zero value:
    // initialising alone starts no monitor.
    EXPECT_EQ(gHalAgentCtxPtr->monitorThread, pthread_t{});

    FileAgent_InitParams second = {};
    second.callback = &other_callback;
    EXPECT_EQ(zubfagent_initialize_hal_impl(&second), FA_OK);
    EXPECT_TRUE(log_.contains("D/zub_file_agent: ZUB file agent already initialized0"));
    EXPECT_EQ(gHalAgentCtxPtr->callback, &ResultRecorder::callback);

    // The arguments are checked before the existing context counts: a null callback gets
    // FA_BAD_REQUEST here, not the FA_OK of a repeated initialisation.
    second.callback = nullptr;
    EXPECT_EQ(zubfagent_initialize_hal_impl(&second), FA_BAD_REQUEST);
    EXPECT_EQ(zubfagent_initialize_hal_impl(nullptr), FA_BAD_REQUEST);
}

TEST_F(DropboxContext, RefusesBadArguments) {
    EXPECT_EQ(zubfagent_initialize_hal_impl(nullptr), FA_BAD_REQUEST);
    FileAgent_InitParams no_callback = {};
    EXPECT_EQ(zubfagent_initialize_hal_impl(&no_callback), FA_BAD_REQUEST);
    // A refused call must leave no context behind.
    EXPECT_EQ(gHalAgentCtxPtr, nullptr);
}

// A change of the app's state ends the immediate request with a report of
// its own; a report that changes nothing keeps it.
TEST_F(DropboxContext, EveryStatusChangeEndsTheImmediateRequestOnly) {
    ASSERT_EQ(init(), FA_OK);
    size_t reports = 0;
    for (bool running : {false, true}) {
        store(RequestSlot::Immediate, "imm");
        store(RequestSlot::Periodic, "per");
        set_zub_status(running);
        EXPECT_EQ(get_zub_status(), running);
        ContextView view = view_context();
        EXPECT_FALSE(view.hasImmediate) << running;
        EXPECT_TRUE(view.hasPeriodic) << running;
        EXPECT_EQ(view.periodicKey, "per");
        ASSERT_TRUE(results_.wait_count(++reports));
        EXPECT_EQ(results_.at(reports - 1).code, FA_DOWNLOAD_DISABLED);
        EXPECT_EQ(results_.at(reports - 1).key, "imm");
    }
    store(RequestSlot::Immediate, "imm");
    set_zub_status(true);
    EXPECT_TRUE(view_context().hasImmediate);
    EXPECT_EQ(results_.count(), reports);
    EXPECT_TRUE(log_.contains("V/zub_file_agent: set_zub_status() 0"));
    EXPECT_TRUE(log_.contains("V/zub_file_agent: set_zub_status() 1"));
}

TEST_F(DropboxContext, StatusWithoutContextOnlyChangesTheFlag) {
    // init() is left out on purpose, so the status change has no slot to clear and must cope with
    // a null context.
    set_zub_status(false);
    EXPECT_FALSE(get_zub_status());
    set_zub_status(true);
    EXPECT_TRUE(get_zub_status());
    EXPECT_EQ(gHalAgentCtxPtr, nullptr);
}

TEST_F(DropboxContext, FreeImmediateRequest) {
    // Three calls with nothing to free come first: no context, a context with empty slots, and one
    // holding just a periodic request, which must survive.
    agent_free_irequest(nullptr);
    ASSERT_EQ(init(), FA_OK);
    agent_free_irequest(gHalAgentCtxPtr);
    store(RequestSlot::Periodic, "per");
    agent_free_irequest(gHalAgentCtxPtr);
    EXPECT_TRUE(view_context().hasPeriodic);
    store(RequestSlot::Immediate, "imm");
    agent_free_irequest(gHalAgentCtxPtr);
    EXPECT_FALSE(view_context().hasImmediate);
    EXPECT_TRUE(view_context().hasPeriodic);
}

// A context pointer kept past the release of its context is refused: the
// freed memory is not looked into.  When the allocator hands the block out
// again, what lies there is left alone; otherwise a sanitizer build shows
// the use after free.
TEST_F(DropboxContext, FreeImmediateRequestOfAReleasedContext) {
    ASSERT_EQ(init(), FA_OK);
    HalAgentCtx* released = gHalAgentCtxPtr;
    // A monitor that finds no request releases the context at once.
    std::thread monitor(agent_monitor_thread_handler, released);
    monitor.join();
    ASSERT_FALSE(view_context().exists);

    void* reused = malloc(sizeof(HalAgentCtx));
    ASSERT_NE(reused, nullptr);
    memset(reused, 0, sizeof(HalAgentCtx));
    FileAgent_DownloadParams req = make_request(0, "2.1", "stranger");
    FileAgent_DownloadParams* record = copy_download_request(req, false);
    static_cast<HalAgentCtx*>(reused)->iRequestPtr = record;
    agent_free_irequest(released);
    if (reused == released) {
        EXPECT_EQ(static_cast<HalAgentCtx*>(reused)->iRequestPtr, record);
        EXPECT_STREQ(record->key, "stranger");
    }
    free_download_request(record);
    free(reused);
}

// The release frees the record and every string copied with it: a copy
// of about 200 bytes released 100 times leaves the heap as it was.  (The
// log lines of each round are dropped, so that only the copies count.)
TEST_F(DropboxContext, ReleaseOfARequestCopy) {
    log_.clear();
    release_download_req_mem(nullptr);
    EXPECT_TRUE(log_.lines().empty());
    FileAgent_DownloadParams req = make_request();
    req.context = "a context of some length, copied with the record";
    release_download_req_mem(copy_download_request(req, true));
    EXPECT_TRUE(log_.contains(
        "V/zub_file_agent: release_download_req_mem() download parameters memory released"));
    long growth = heap_growth(100, [&] {
        release_download_req_mem(copy_download_request(req, true));
        log_.clear();
    });
    EXPECT_LT(growth, 1024) << "a released copy left memory behind";
}

TEST_F(DropboxContext, RequestCopiesOwnTheirStrings) {
    FileAgent_DownloadParams req = make_request();
    // An absent string must stay null in the copy, as duplicating a null pointer with strdup would
    // be undefined.
    req.throttleCategory = nullptr;
    FileAgent_DownloadParams* with = copy_download_request(req, true);
    FileAgent_DownloadParams* without = copy_download_request(req, false);
    ASSERT_NE(with, nullptr);
    ASSERT_NE(without, nullptr);
    // Compares addresses, while the next check compares text: equal text at another address shows
    // that the string was duplicated.
    EXPECT_NE(with->key, req.key);
    EXPECT_STREQ(with->key, "abc");
    EXPECT_STREQ(with->context, "xyz");
    EXPECT_EQ(with->throttleCategory, nullptr);
    // Passing false leaves out the context string only; plain values such as the transaction ID 7
    // are still copied.
    EXPECT_EQ(without->context, nullptr);
    EXPECT_EQ(without->transactionID, 7u);
    free_download_request(with);
    free_download_request(without);
}

TEST_F(DropboxContext, UploadIsAlwaysRefused) {
    dev_.set_app_installed(false);
    EXPECT_EQ(zubfagent_upload_request_hal_impl(nullptr), FA_BAD_REQUEST);
    EXPECT_TRUE(log_.contains(
        "V/zub_file_agent: API zubfagent_upload_request_hal_impl() not supported upload"));
}

}  // namespace
