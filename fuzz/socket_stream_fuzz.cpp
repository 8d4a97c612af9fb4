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
// so one agent serves input after input for as long as it lives, and the
// threads of an agent that ended run the next agent's worker and receive
// thread (reused_threads.h): the library's own thread entries, on threads
// kept from agent to agent.  The library's receive call is wrapped at link
// time: once the receive thread asks for more while it has received every
// byte written to it, the stream before has been read and reported whole,
// with no record of ours added to it.  An input ends the agent when one of
// its records does, or when its first byte asks for the connection to end
// after the stream (then a stream cut inside a record or a body is read as
// it stands).  The agent for the next input is then started on a thread of
// the target's own while the fuzzer works between the two inputs.  (Started
// within the input instead, its allocations would outlive the input and set
// off libFuzzer's second run and leak check of it.)
#include <ftw.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/agent_lock.h"
#include "fuzz_input.h"
#include "fuzz_root.h"
#include "reused_threads.h"
#include "support/device_root.h"

namespace {

constexpr size_t kRecord = sizeof(FileAgent_ControlMsg);
constexpr char kDownloadDir[] = "/dl";
// The library's allocations above this size fail (malloc is wrapped at
// link time, below): a body the peer announces larger cannot be had in
// memory.  Inputs are far shorter, so every body an input can hold is
// allocated; a larger one is only ever cut, and allocating it costs the
// sanitizer milliseconds.
constexpr int64_t kLargestAllocation = 64 << 10;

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

// What the library must make of the stream, record by record, from an
// agent whose result record holds FA_OK: a type the library does not know
// is reported with the code the record holds.
Expected model_stream(const std::string& s, bool file_mode) {
    Expected out;
    FileAgent_ResultCode current = FA_OK;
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
std::atomic<bool> gFinalSeen{false};
pthread_t gWorker;
bool gFileMode = false;
DeviceRoot* gRoot = nullptr;
fuzz_root::TreeWatch* gTree = nullptr;

// How far the receive thread has read the agent's connection, seen from
// its receive calls.
struct StreamProgress {
    std::atomic<int> fd{-1};            // the library's end
    std::atomic<uint64_t> written{0};   // bytes the app's end has sent
    std::atomic<uint64_t> received{0};  // bytes the receive thread has taken
    // What it had taken when it last asked for more with nothing left.
    std::atomic<uint64_t> idleAt{UINT64_MAX};
    std::atomic<bool> appEnded{false};  // the app's end shut down its writing
};
StreamProgress gStream;

// Wakes a waiter of wait_until once the state it waits for was stored.
void notify_changed() {
    { std::lock_guard<std::mutex> lock(gMutex); }
    gChanged.notify_all();
}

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
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gSeen.push_back(seen);
    }
    if (seen.onWorker) {
        gFinalSeen.store(true);
        notify_changed();
    }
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
};
LiveAgent gAgent;

void start_agent() {
    reused_threads::ReuseScope reuse;
    FileAgent_InitParams params = {};
    params.downloadDir = kDownloadDir;
    params.callback = on_result;
    FUZZ_CHECK(zubfagent_initialize_sys_impl(&params) == FA_OK);
    AgentContext* ctx = GetAgentContext();
    gWorker = ctx->workerThread;
    gFinalSeen.store(false);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    gStream.written.store(0);
    gStream.received.store(0);
    gStream.idleAt.store(UINT64_MAX);
    gStream.appEnded.store(false);
    gStream.fd.store(sv[0]);
    // The library's end becomes the agent's connection; teardown closes it.
    atomic_store_field(&ctx->sockFd, sv[0]);
    FUZZ_CHECK(client_check_download_status() == FA_OK);
    gAgent = LiveAgent{ctx, sv[1]};
}

// The answer usually comes at once: the wait yields the processor in a
// loop at first, which costs far less than falling asleep and waking.
template <typename Done>
bool wait_until(Done done) {
    for (int round = 0; round < 20000; round++) {
        if (done()) return true;
        sched_yield();
    }
    std::unique_lock<std::mutex> lock(gMutex);
    return gChanged.wait_for(lock, std::chrono::seconds(20), done);
}

// The agent for the next input, started on a thread of the target's own
// while the fuzzer works between inputs: an input that ended the agent
// asks for it, the next input takes it.  Only the start moves; the agent
// and its threads are those of any start.  (Its allocations fall between
// two inputs, outside libFuzzer's count of an input's allocations.)
class NextAgent {
public:
    void ask() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        asked_ = true;
        wanted_.notify_one();
    }

    // Waits for the agent asked for; false when none was asked for.
    bool take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!asked_) return false;
        }
        if (!wait_until([this] { return ready_.load(); })) {
            fprintf(stderr, "the next agent never started\n");
            abort();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        asked_ = false;
        ready_.store(false);
        return true;
    }

private:
    void run() {
        reused_threads::ReuseScope reuse;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wanted_.wait(lock, [this] { return asked_ && !ready_.load(); });
            }
            start_agent();
            ready_.store(true);
            notify_changed();
        }
    }

    std::mutex mutex_;
    std::condition_variable wanted_;
    bool asked_ = false;
    std::atomic<bool> ready_{false};
    std::thread thread_;  // runs as long as the process
};
NextAgent* gNextAgent = nullptr;

// True once the receive thread asked for more after every byte written.
bool read_whole() {
    return gStream.idleAt.load() == gStream.written.load();
}

// What the callback saw during this input; each input frees what it took.
std::vector<Seen> take_seen() {
    std::vector<Seen> seen;
    std::lock_guard<std::mutex> lock(gMutex);
    seen.swap(gSeen);
    return seen;
}

// The stream goes to the agent whose receive thread waits for bytes.  Its
// result record is set back to the code of a new agent and the download
// directory it was given is switched meanwhile: the same as an agent
// initialised with the other one, since only a body reads it.  Every input
// then gets the reports a new agent would give it.
void send_stream(const std::string& stream, size_t len) {
    atomic_store_field(&gAgent.ctx->resultPtr->resultCode,
                       static_cast<FileAgent_ResultCode>(FA_OK));
    gAgent.ctx->downloadDir = gFileMode ? kDownloadDir : nullptr;
    send_all(gAgent.appFd, stream.data(), len);
    gStream.written.fetch_add(len);
}

// Reads the stream up to its last whole record; the agent lives on.
std::vector<Seen> run_on_live_agent(const std::string& stream, size_t whole) {
    send_stream(stream, whole);
    if (!wait_until([] { return read_whole() || gFinalSeen.load(); })) {
        fprintf(stderr, "the receive thread neither read the stream nor ended: it hangs\n");
        abort();
    }
    FUZZ_CHECK(!gFinalSeen.load());
    return take_seen();
}

// Reads the whole stream, the end of the connection after it if asked
// for; the agent ends with its final report.  On a connection that stays
// open, a receive thread that asks for more after the whole stream keeps
// an agent that should have ended.
std::vector<Seen> run_to_agent_end(const std::string& stream, bool end_connection) {
    send_stream(stream, stream.size());
    if (end_connection) {
        shutdown(gAgent.appFd, SHUT_WR);
        gStream.appEnded.store(true);
    }
    if (!wait_until(
            [end_connection] { return gFinalSeen.load() || (!end_connection && read_whole()); })) {
        fprintf(stderr, "no final report: the agent hangs\n");
        abort();
    }
    FUZZ_CHECK(gFinalSeen.load());
    {
        // The context is unpublished before the final report is made.
        AgentCtxLock ctx_lock;
        FUZZ_CHECK(gAgentContextPtr == nullptr);
    }
    gStream.fd.store(-1);
    close(gAgent.appFd);
    gAgent = LiveAgent();
    gNextAgent->ask();
    return take_seen();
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

// Tells the fuzzer once the receive thread has taken every byte sent, then
// waits awake for a while for the app's next bytes: asleep in every
// receive, it would cost a wake-up per input.  Bytes are counted once sent,
// so that the receive that follows finds them there; until the count
// catches up with what was taken, nothing is told.
void note_read_and_wait_for_app() {
    bool told = false;
    for (int round = 0; round < 20000;) {
        uint64_t received = gStream.received.load();
        uint64_t written = gStream.written.load();
        if (written > received || gStream.appEnded.load()) return;
        if (written == received) {
            if (!told) {
                gStream.idleAt.store(received);
                notify_changed();
                told = true;
            }
            round++;
        }
        sched_yield();
    }
}

}  // namespace

extern "C" {

void* __real_malloc(size_t size);
ssize_t __real_recv(int fd, void* buf, size_t len, int flags);

// The agent's threads run on threads kept from agent to agent.
int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                          void* arg) {
    return reused_threads::create(thread, attr, entry, arg);
}

int __wrap_pthread_join(pthread_t thread, void** result) {
    return reused_threads::join(thread, result);
}

int __wrap_pthread_detach(pthread_t thread) {
    return reused_threads::detach(thread);
}

// A body is allocated as announced up to kLargestAllocation; beyond it the
// allocation fails at once, so that the out-of-memory path is fuzzed too.
void* __wrap_malloc(size_t size) {
    if (size > static_cast<size_t>(kLargestAllocation)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

// A receive on the agent's connection that finds every written byte taken
// tells the fuzzer that the stream before it was read; errno stays as the
// receive leaves it.
ssize_t __wrap_recv(int fd, void* buf, size_t len, int flags) {
    if (fd != gStream.fd.load()) return __real_recv(fd, buf, len, flags);
    int saved = errno;
    note_read_and_wait_for_app();
    errno = saved;
    ssize_t n = __real_recv(fd, buf, len, flags);
    if (n > 0) gStream.received.fetch_add(static_cast<uint64_t>(n));
    return n;
}

}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static DeviceRoot root;
    root.mkdirs(kDownloadDir);
    gRoot = &root;
    static fuzz_root::TreeWatch tree(root);
    gTree = &tree;
    gNextAgent = new NextAgent;  // its thread outlives every input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint8_t flags = in.u8();
    gFileMode = (flags & 1) != 0;
    bool end_connection = (flags & 2) != 0;
    std::string stream = in.rest();
    // The agent asked for at the end of the input before is taken first:
    // until then, it is the starting thread's.
    if (!gNextAgent->take() && gAgent.ctx == nullptr) start_agent();
    Expected expected = model_stream(stream, gFileMode);
    bool ends = expected.agentEnds || end_connection;
    std::vector<Seen> seen =
        ends ? run_to_agent_end(stream, end_connection) : run_on_live_agent(stream, expected.whole);
    compare(expected, seen, ends);
    bool written = false;
    FUZZ_CHECK(gTree->created_outside(gRoot->host(kDownloadDir), &written) == 0);
    if (written) fuzz_root::empty_dir(*gRoot, kDownloadDir);
    return 0;
}
