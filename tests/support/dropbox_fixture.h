// Shared pieces of the dropbox tests: an emulated device with a captured
// log, a recorder behind the client's callback, request records, and a
// tear-down that waits until every monitor thread has ended.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/baseline_counts.h"
#include "support/device_root.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/requests.h"
#include "support/result_recorder.h"
#include "zub_app/dropbox_peer.h"
#include "zub_file_agent.h"

// A valid request of client 51: immediate with version "2.1" and key "abc"
// unless changed.
FileAgent_DownloadParams make_request(int32_t requestType = 0, const char* version = "2.1",
                                      const char* key = "abc");

// Key name under which the app answers a request.
std::string key_name(const std::string& version, const std::string& key);

// "51-<version>-<key name>": the start of the app's status file names.
std::string status_prefix(const std::string& version, const std::string& key,
                          int32_t clientId = 51);

// Reads gHalAgentCtxPtr and its slots under the library's lock.
struct ContextView {
    bool exists;
    bool monitorStarted;
    bool hasImmediate;
    bool hasPeriodic;
    int32_t periodicType;
    std::string immediateKey;
    std::string periodicKey;
    uint32_t periodicTransactionID;
};
ContextView view_context();

// True while some thread of this process is asleep in read on an inotify
// descriptor with no event queued on it: the monitor waiting for the next
// file event, every earlier one handled (the fake app never blocks in such
// a read).
bool monitor_waiting();

class DropboxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Initialises the dropbox variant with the recorder's callback.
    FileAgent_ResultCode init();
    // Creates "/data/misc/zub/down/<clientId>".
    void make_dropbox(int32_t clientId = 51);
    std::string dropbox(int32_t clientId = 51) const;
    // Writes one file into the dropbox of client 51 in place and waits until
    // the monitor has woken for it, handled it and blocks again.
    void write_and_settle(const std::string& name, const std::string& contents);
    // True once the monitor has taken every event queued for the dropbox of
    // client 51 and blocks waiting for the next: whatever those events made
    // it do is done.
    bool monitor_settled() const;
    // Waits for the log line that a monitor ended.
    bool wait_monitor_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Threads of the process before the test: the tear-down waits until
    // the library's are gone.
    BaselineCounts baseline_;
    DeviceRoot dev_;
    LogCapture log_;
    ResultRecorder& results_ = ResultRecorder::instance();
};

// Tests that play the app in the dropbox of client 51.
class DropboxAppTest : public DropboxTest {
protected:
    // Takes the request file ending in suffix, as the app does, once it is
    // there.
    void take_request(const std::string& suffix = ".req");
    // The result at index once it is reported (a failure and an empty
    // result after the time-out).
    RecordedResult result(size_t index);

    zub_app::DropboxPeer peer_{dev_.root(), 51};
};

// The same with the variant initialised for each test.
class InitialisedDropboxAppTest : public DropboxAppTest {
protected:
    void SetUp() override;
    // Starts req, which must be accepted.
    void start(const FileAgent_DownloadParams& req);
};
