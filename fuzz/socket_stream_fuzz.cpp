// The byte stream the ZUB app sends on the socket (records, bodies,
// statuses, names), written into a real socket pair that the library's own
// receive thread reads, behind a real agent and worker.  Checks against a
// small model of the protocol: every report the stream calls for reaches the
// callback once, with its code, key, response text and body bytes (in
// memory or in the file written); an agent that ends does so with exactly
// one final report of the right code; no file is written outside the
// download directory; the record handed to the callback is always well
// formed.
//
// Starting an agent and its threads costs far more than reading a stream,
// so one agent serves input after input for as long as it lives: an input
// that does not end it is followed by a marker record whose report shows
// that the receive thread has read everything before it.  An input ends the
// agent when one of its records does, or when its first byte asks for the
// connection to end after the stream (then a stream cut inside a record or
// a body is read as it stands); the next input starts a new agent.
#include <ftw.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/agent_lock.h"
#include "fuzz_input.h"
#include "fuzz_root.h"
#include "support/device_root.h"

namespace {

constexpr size_t kRecord = sizeof(FileAgent_ControlMsg);
constexpr char kDownloadDir[] = "/dl";
// The record that follows an input on a connection that lives on.
constexpr char kMarkerName[] = "stream-marker";
constexpr FileAgent_ResultCode kMarkerCode = FA_DOWNLOAD_CANCELLED;
// Allocations above this size fail (see __asan_default_options): a body the
// peer announces larger cannot be had in memory.
constexpr int64_t kLargestAllocation = 64 << 20;

struct Report {
    FileAgent_ResultCode code = FA_OK;
    std::string key;
    bool hasHttp = false;
    std::string http;
    bool body = false;  // a result with data: its bytes are compared
    std::string data;
};

struct Expected {
    std::vector<Report> reports;
    // A record ended the agent, whatever follows it.
    bool agentEnds = false;
    // The agent's last report: for a stream that runs out, what the end of
    // the connection right after it gives.
    FileAgent_ResultCode finalCode = FA_NOT_AVAILABLE;
    // Bytes up to the end of the last whole record (and body) read.
    size_t whole = 0;
};

std::string field_text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

bool is_component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The socket variant's codes of the statuses of results without data;
// every other status is a download error.
FileAgent_ResultCode status_code(int32_t status) {
    static const std::pair<int32_t, FileAgent_ResultCode> kCodes[] = {
        {699, FA_NETWORK_CONNECTION_FAILED},
        {701, FA_CONNECTION_WAIT},
        {702, FA_MAX_CONNECTION_WAIT},
        {703, FA_IN_RETRY},
        {705, FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED},
        {462, FA_BAD_REQUEST},
        {465, FA_THROTTLING_ERROR},
        {469, FA_REQUEST_DENIED},
        {470, FA_VEMO_INIT_FAILED}};
    for (const auto& [known, code] : kCodes)
        if (status == known) return code;
    return FA_DOWNLOAD_ERROR;
}

// What the library must make of the stream, record by record.  current is
// the code the agent's result record holds before the stream: what a type
// the library does not know is reported with.
Expected model_stream(const std::string& s, bool file_mode, FileAgent_ResultCode current) {
    Expected out;
    size_t at = 0;
    for (;;) {
        out.whole = at;
        out.agentEnds = true;
        if (s.size() - at < kRecord) {
            out.agentEnds = false;  // the connection ends: 1
            return out;
        }
        FileAgent_ControlMsg msg;
        memcpy(&msg, s.data() + at, kRecord);
        at += kRecord;
        Report r;
        r.key = field_text(msg.fname, sizeof msg.fname);
        r.hasHttp = msg.type >= MSG_ORVA_PERIODIC_DOWNLOAD_RESULT &&
                    msg.type <= MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA;
        if (r.hasHttp) r.http = field_text(msg.httpRes, sizeof msg.httpRes);
        switch (msg.type) {
            case MSG_PERIODIC_DOWNLOAD_RESULT:
            case MSG_IMMEDIATE_DOWNLOAD_RESULT:
            case MSG_ORVA_PERIODIC_DOWNLOAD_RESULT:
            case MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT: {
                current = FA_OK;
                bool fits = sizeof kDownloadDir + r.key.size() < sizeof(FileAgent_Result::filePath);
                if (file_mode && !(is_component(r.key) && fits)) {
                    out.finalCode = FA_FILE_WRITE_ERROR;
                    return out;
                }
                if (!file_mode && msg.len > kLargestAllocation) {
                    out.finalCode = FA_DATA_TOO_LARGE;
                    return out;
                }
                if (msg.len < 1) {
                    out.finalCode = FA_TRANSPORT_ERROR;
                    return out;
                }
                if (s.size() - at < static_cast<size_t>(msg.len)) {
                    out.agentEnds = false;
                    out.finalCode = FA_TRANSPORT_ERROR;
                    return out;
                }
                r.body = true;
                r.data = s.substr(at, static_cast<size_t>(msg.len));
                at += static_cast<size_t>(msg.len);
                break;
            }
            case MSG_PERIODIC_DOWNLOAD_RESULT_NODATA:
            case MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA:
            case MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA:
            case MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA:
                if (msg.status == 700) continue;
                current = status_code(msg.status);
                break;
            case MSG_CANCEL_DOWNLOAD_RESULT:
                current = FA_DOWNLOAD_CANCELLED;
                break;
            case MSG_DISABLE_DOWNLOAD_RESULT:
                out.finalCode = FA_DOWNLOAD_DISABLED;
                return out;
            case MSG_UPLOAD_RESULT:
                out.finalCode = msg.status == 202   ? FA_UPLOAD_REQUEST_ACCEPTED
                                : msg.status == 404 ? FA_UPLOAD_OPERATION_DISABLED
                                                    : FA_UPLOAD_ERROR;
                return out;
            default:
                break;  // reported with the code as it stands
        }
        r.code = current;
        out.reports.push_back(r);
    }
}

// What the callback saw.
struct Seen {
    Report report;
    bool onWorker = false;
};

std::mutex gMutex;
std::condition_variable gChanged;
std::vector<Seen> gSeen;
bool gFinalSeen = false;
bool gMarkerSeen = false;
// The marker of each input has an id of its own, so that no record of a
// stream passes for it.
uint32_t gMarkerId = 0;
pthread_t gWorker;
bool gFileMode = false;
DeviceRoot* gRoot = nullptr;
fuzz_root::TreeWatch* gTree = nullptr;

void* on_result(void* arg) {
    auto* r = static_cast<FileAgent_Result*>(arg);
    FUZZ_CHECK(memchr(r->filePath, '\0', sizeof r->filePath) != nullptr);
    Seen seen;
    seen.report.code = r->resultCode;
    if (r->key != nullptr) seen.report.key = r->key;
    seen.report.hasHttp = r->httpRes != nullptr;
    if (r->httpRes != nullptr) seen.report.http = r->httpRes;
    FUZZ_CHECK((r->data != nullptr) == (r->dataSize > 0));
    if (r->data != nullptr) {
        FUZZ_CHECK(!gFileMode && r->filePath[0] == '\0');
        seen.report.data.assign(static_cast<const char*>(r->data), r->dataSize);
    } else if (gFileMode && r->filePath[0] != '\0') {
        seen.report.data = gRoot->read_file(r->filePath);
    }
    seen.onWorker = pthread_equal(pthread_self(), gWorker) != 0;
    std::lock_guard<std::mutex> lock(gMutex);
    if (seen.onWorker) gFinalSeen = true;
    if (!seen.onWorker && seen.report.key == kMarkerName && r->transactionID == gMarkerId) {
        FUZZ_CHECK(seen.report.code == kMarkerCode);
        gMarkerSeen = true;
    } else {
        gSeen.push_back(seen);
    }
    gChanged.notify_all();
    return nullptr;
}

void send_all(int fd, const char* bytes, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, bytes + done, len - done, MSG_NOSIGNAL);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
}

// The agent that serves inputs, and the app's end of its connection.
struct LiveAgent {
    AgentContext* ctx = nullptr;
    int appFd = -1;
    bool fresh = false;  // no input read yet: its result record holds 0
};
LiveAgent gAgent;

void start_agent() {
    FileAgent_InitParams params = {};
    params.downloadDir = kDownloadDir;
    params.callback = on_result;
    FUZZ_CHECK(zubfagent_initialize_sys_impl(&params) == FA_OK);
    AgentContext* ctx = GetAgentContext();
    gWorker = ctx->workerThread;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // The library's end becomes the agent's connection; teardown closes it.
    atomic_store_field(&ctx->sockFd, sv[0]);
    FUZZ_CHECK(client_check_download_status() == FA_OK);
    gAgent = LiveAgent{ctx, sv[1], true};
}

// The answer usually comes at once: the wait yields the processor in a
// loop at first, which costs far less than falling asleep and waking.
bool wait_for(bool* flag) {
    for (int round = 0; round < 20000; round++) {
        {
            std::lock_guard<std::mutex> lock(gMutex);
            if (*flag) return true;
        }
        sched_yield();
    }
    std::unique_lock<std::mutex> lock(gMutex);
    return gChanged.wait_for(lock, std::chrono::seconds(20), [flag] { return *flag; });
}

// The stream goes to the agent whose receive thread waits for bytes.  The
// download directory it was given is switched while it waits: the same as
// an agent initialised with the other one, since only a body reads it.
void send_stream(const std::string& stream, size_t len) {
    gAgent.ctx->downloadDir = gFileMode ? kDownloadDir : nullptr;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gSeen.clear();
        gMarkerSeen = false;
        gFinalSeen = false;
    }
    send_all(gAgent.appFd, stream.data(), len);
}

// Reads the stream up to its last whole record; the agent lives on.
std::vector<Seen> run_on_live_agent(const std::string& stream, size_t whole) {
    send_stream(stream, whole);
    FileAgent_ControlMsg marker = {};
    marker.type = MSG_CANCEL_DOWNLOAD_RESULT;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        marker.transactionID = ++gMarkerId;
    }
    snprintf(marker.fname, sizeof marker.fname, "%s", kMarkerName);
    send_all(gAgent.appFd, reinterpret_cast<const char*>(&marker), sizeof marker);
    if (!wait_for(&gMarkerSeen)) {
        fprintf(stderr, "no report of the marker: the receive thread hangs\n");
        abort();
    }
    gAgent.fresh = false;
    std::lock_guard<std::mutex> lock(gMutex);
    FUZZ_CHECK(!gFinalSeen);
    return gSeen;
}

// Reads the whole stream, the end of the connection after it if asked
// for; the agent ends with its final report.
std::vector<Seen> run_to_agent_end(const std::string& stream, bool end_connection) {
    send_stream(stream, stream.size());
    if (end_connection) shutdown(gAgent.appFd, SHUT_WR);
    if (!wait_for(&gFinalSeen)) {
        fprintf(stderr, "no final report: the agent hangs\n");
        abort();
    }
    {
        // The final report runs under this lock; the context is gone after it.
        AgentCtxLock ctx_lock;
        FUZZ_CHECK(gAgentContextPtr == nullptr);
    }
    close(gAgent.appFd);
    gAgent = LiveAgent();
    std::lock_guard<std::mutex> lock(gMutex);
    return gSeen;
}

void compare(const Expected& expected, const std::vector<Seen>& seen, bool ended) {
    FUZZ_CHECK(seen.size() == expected.reports.size() + (ended ? 1 : 0));
    if (ended) FUZZ_CHECK(seen.back().onWorker);
    for (size_t i = 0; i < expected.reports.size(); i++) {
        const Report& want = expected.reports[i];
        const Report& got = seen[i].report;
        FUZZ_CHECK(!seen[i].onWorker);
        FUZZ_CHECK(got.code == want.code);
        FUZZ_CHECK(got.key == want.key);
        FUZZ_CHECK(got.hasHttp == want.hasHttp && got.http == want.http);
        if (want.body) FUZZ_CHECK(got.data == want.data);
    }
    if (ended) FUZZ_CHECK(seen.back().report.code == expected.finalCode);
}

}  // namespace

// A body of up to 2 GiB is allocated as announced; beyond kLargestAllocation
// the allocation fails at once, so that the fuzzer stays fast and the
// out-of-memory path is fuzzed too.
extern "C" const char* __asan_default_options() {
    return "max_allocation_size_mb=64:allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static DeviceRoot root;
    root.mkdirs(kDownloadDir);
    gRoot = &root;
    static fuzz_root::TreeWatch tree(root);
    gTree = &tree;
    // The agent's threads are started and ended again and again: small
    // stacks keep the sanitizer's work at each start and end small.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint8_t flags = in.u8();
    gFileMode = (flags & 1) != 0;
    bool end_connection = (flags & 2) != 0;
    std::string stream = in.rest();
    if (gAgent.ctx == nullptr) start_agent();
    Expected expected = model_stream(stream, gFileMode, gAgent.fresh ? FA_OK : kMarkerCode);
    bool ends = expected.agentEnds || end_connection;
    std::vector<Seen> seen =
        ends ? run_to_agent_end(stream, end_connection) : run_on_live_agent(stream, expected.whole);
    compare(expected, seen, ends);
    bool written = false;
    FUZZ_CHECK(gTree->created_outside(gRoot->host(kDownloadDir), &written) == 0);
    if (written) fuzz_root::empty_dir(*gRoot, kDownloadDir);
    return 0;
}
