// The byte stream the ZUB app sends on the socket (records, bodies,
// statuses, names), written into a real socket pair that the library's own
// receive thread reads, behind a real agent and worker.  Checks against a
// small model of the protocol: every report the stream calls for reaches the
// callback once, with its code, key, response text and body bytes (in
// memory or in the file written); the agent then ends with exactly one final
// report of the right code; no file is written outside the download
// directory; the record handed to the callback is always well formed.
#include <ftw.h>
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
    FileAgent_ResultCode finalCode = FA_NOT_AVAILABLE;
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

// What the library must make of the stream, record by record.
Expected model_stream(const std::string& s, bool file_mode) {
    Expected out;
    FileAgent_ResultCode current = FA_OK;
    size_t at = 0;
    for (;;) {
        if (s.size() - at < kRecord) return out;  // the connection ends: 1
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
                if (msg.len < 1 || s.size() - at < static_cast<size_t>(msg.len)) {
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
pthread_t gWorker;
bool gFileMode = false;
DeviceRoot* gRoot = nullptr;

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
    gSeen.push_back(seen);
    if (seen.onWorker) gFinalSeen = true;
    gChanged.notify_all();
    return nullptr;
}

void send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
}

// Runs one agent over the stream; returns what the callback saw.
std::vector<Seen> run_agent(const std::string& stream) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gSeen.clear();
        gFinalSeen = false;
    }
    FileAgent_InitParams params = {};
    params.downloadDir = gFileMode ? kDownloadDir : nullptr;
    params.callback = on_result;
    FUZZ_CHECK(zubfagent_initialize_sys_impl(&params) == FA_OK);
    AgentContext* ctx = GetAgentContext();
    gWorker = ctx->workerThread;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    send_all(sv[1], stream);
    shutdown(sv[1], SHUT_WR);
    // The library's end becomes the agent's connection; teardown closes it.
    atomic_store_field(&ctx->sockFd, sv[0]);
    FUZZ_CHECK(client_check_download_status() == FA_OK);

    std::unique_lock<std::mutex> lock(gMutex);
    if (!gChanged.wait_for(lock, std::chrono::seconds(20), [] { return gFinalSeen; })) {
        fprintf(stderr, "no final report: the agent hangs\n");
        abort();
    }
    lock.unlock();
    {
        // The final report runs under this lock; the context is gone after it.
        AgentCtxLock ctx_lock;
        FUZZ_CHECK(gAgentContextPtr == nullptr);
    }
    close(sv[1]);
    lock.lock();
    return gSeen;
}

void compare(const Expected& expected, const std::vector<Seen>& seen) {
    FUZZ_CHECK(!seen.empty() && seen.back().onWorker);
    FUZZ_CHECK(seen.size() == expected.reports.size() + 1);
    for (size_t i = 0; i < expected.reports.size(); i++) {
        const Report& want = expected.reports[i];
        const Report& got = seen[i].report;
        FUZZ_CHECK(!seen[i].onWorker);
        FUZZ_CHECK(got.code == want.code);
        FUZZ_CHECK(got.key == want.key);
        FUZZ_CHECK(got.hasHttp == want.hasHttp && got.http == want.http);
        if (want.body) FUZZ_CHECK(got.data == want.data);
    }
    FUZZ_CHECK(seen.back().report.code == expected.finalCode);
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    gFileMode = (in.u8() & 1) != 0;
    std::string stream = in.rest();
    std::vector<Seen> seen = run_agent(stream);
    compare(model_stream(stream, gFileMode), seen);
    FUZZ_CHECK(fuzz_root::files_outside(*gRoot, kDownloadDir) == 0);
    fuzz_root::empty_dir(*gRoot, kDownloadDir);
    return 0;
}
