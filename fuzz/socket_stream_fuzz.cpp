// The two sides of a socket agent's connection, driven by one input: the
// byte stream the ZUB app sends (records, bodies, statuses, names), written
// into a real socket pair that the library's own receive thread reads, and
// the client's calls between those bytes (downloads, cancellations, uploads
// from memory and from files, events posted, the end asked for, status
// checks), which the library's worker sends on the same connection while
// the app's end reads when the input says so.  Checks against a small model
// of both sides: every report the stream calls for reaches the callback
// once, with its code, key, response text and body bytes (in memory or in
// the file written); every call answers what the agent's state calls for;
// what the app reads is exactly the requests queued, record by record and
// byte by byte (the prefix of them that went out, once the agent ends); an
// agent that ends does so with one final report of the right code (none
// for EVENT_FINISH); no file is written outside the download directory;
// the record handed to the callback is always well formed.
//
// Input: a first byte of flags (bit 0 bodies into a file, bit 1 the app
// ends the connection after the input), then operations, each an opcode
// byte and its arguments (see Op).  Requests are queued one after the
// other while the worker sends; a step that depends on where the worker
// stands (the app's bytes, a read of the app, an end asked for, a request
// that will end the agent when reached) first waits until the library has
// settled: the worker waits for its next event with every event handled,
// or its send waits for the app to take bytes (the socket is full, and the
// app's end reads only when told to), or the agent is ending.  The app's
// bytes are then read and reported before the next step.  So the app's
// answers come at a known point of a send: before it, during it (an upload
// waiting for the app to read) or after it, and so does an end that the
// client or the app asks for.
//
// Starting an agent and its threads costs far more than reading a stream,
// so one agent serves input after input for as long as it lives, and the
// threads of an agent that ended run the next agent's worker and receive
// thread (reused_threads.h): the library's own thread entries, on threads
// kept from agent to agent.  Calls of the library are wrapped at link time
// to see it settle: its receive (the receive thread asks for more while it
// has received every byte written to it), the worker's take from its queue
// (it has handled every event posted) and the wait of a send for the app to
// take bytes, which also returns at once once the agent ends, as a wait
// woken by the end would.  The library's sleeps take no time (a request
// held back while the one before has no answer only loops), and an input
// makes at most kMaxRequests requests: each costs the worker's work for it
// under the sanitizers.  An input that leaves the agent alive leaves it
// idle, with every request read by the app and the stream at a record's
// end (without bit 1, bytes of the app past the last whole record are left
// out).  The agent for the next input is then started on a thread of the
// target's own while the fuzzer works between the two inputs.  (Started
// within the input instead, its allocations would outlive the input and set
// off libFuzzer's second run and leak check of it.)
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/agent_lock.h"
#include "fuzz_input.h"
#include "fuzz_root.h"
#include "reused_threads.h"
#include "socket/socket_agent.h"
#include "socket/socket_request_copy.h"
#include "support/device_root.h"
#include "util/event_queue.h"

using namespace zub;
using namespace zub::socket;

namespace {

constexpr size_t kRecord = sizeof(FileAgent_ControlMsg);
constexpr char kDownloadDir[] = "/dl";
constexpr char kUploadDir[] = "/data/up";
// The library's allocations above this size fail (malloc is wrapped at
// link time, below): a body the peer announces larger cannot be had in
// memory.  Inputs are far shorter, so every body an input can hold is
// allocated; a larger one is only ever cut, and allocating it costs the
// sanitizer milliseconds.
constexpr int64_t kLargestAllocation = 64 << 10;
// The library's end of the connection takes this many bytes (the kernel
// doubles it) before a send waits for the app: an upload of a few
// kilobytes, or a few requests, fill it.
constexpr int kLibrarySendBuffer = 4096;
// Operations an input runs at most: far fewer events than the queue's
// limit are ever queued.
constexpr int kMaxOps = 64;
// Calls that queue an event an input makes at most: the worker's work for
// each (a request held back while the one before has no answer, the
// settings read, the send) is what an input costs.
constexpr int kMaxRequests = 16;
constexpr int32_t kMetaHeaderBytes = 61;
// How long the app waits for the receive thread to take its bytes before it
// reads for a send that waits (see InputRun::peer).
constexpr std::chrono::milliseconds kReceivePatience(2000);

struct Report {
    FileAgent_ResultCode code = FA_OK;
    std::string key;
    bool hasHttp = false;
    std::string http;
    bool body = false;  // a result with data: its bytes are compared
    std::string data;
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

// What the library must make of the app's stream, fed as it is written,
// from an agent whose result record holds FA_OK: the reports of whole
// records, the code the result record holds, and the record that ends the
// agent.  A type the library does not know is reported with the code the
// record holds.
class PeerModel {
public:
    explicit PeerModel(bool file_mode) : fileMode_(file_mode) {}

    // Feeds bytes; false once a record ended the agent (the code it ends
    // with is current()).  Bytes after that record are never read.
    bool feed(const std::string& bytes, std::vector<Report>* reports) {
        pending_ += bytes;
        fed_ += bytes.size();
        for (;;) {
            if (inBody_) {
                size_t take = std::min(bodyLeft_, pending_.size() - at_);
                body_.data.append(pending_, at_, take);
                at_ += take;
                bodyLeft_ -= take;
                if (bodyLeft_ > 0) break;
                inBody_ = false;
                reports->push_back(body_);
                whole_record();
                continue;
            }
            if (pending_.size() - at_ < kRecord) break;
            FileAgent_ControlMsg msg;
            memcpy(&msg, pending_.data() + at_, kRecord);
            at_ += kRecord;
            if (!record(msg, reports)) return false;
        }
        pending_.erase(0, at_);
        at_ = 0;
        return true;
    }

    // The code the result record holds: what an end asked for reports.
    FileAgent_ResultCode current() const { return current_; }

    // The app's end of the connection ends here: the code it ends with.
    FileAgent_ResultCode connection_ends() {
        current_ = inBody_ ? FA_TRANSPORT_ERROR : FA_NOT_AVAILABLE;
        return current_;
    }

    // Bytes fed up to the end of the last whole record (and body).
    size_t whole() const { return boundary_; }

private:
    // One record; false when it ends the agent.
    bool record(const FileAgent_ControlMsg& msg, std::vector<Report>* reports) {
        Report r;
        r.key = field_text(msg.fname, sizeof msg.fname);
        r.hasHttp = msg.type >= MSG_ORVA_PERIODIC_DOWNLOAD_RESULT &&
                    msg.type <= MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA;
        if (r.hasHttp) r.http = field_text(msg.httpRes, sizeof msg.httpRes);
        switch (msg.type) {
            case MSG_PERIODIC_DOWNLOAD_RESULT:
            case MSG_IMMEDIATE_DOWNLOAD_RESULT:
            case MSG_ORVA_PERIODIC_DOWNLOAD_RESULT:
            case MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT:
                return body_record(msg, r);
            case MSG_PERIODIC_DOWNLOAD_RESULT_NODATA:
            case MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA:
            case MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA:
            case MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA:
                if (msg.status == 700) return whole_record();
                current_ = status_code(msg.status);
                break;
            case MSG_CANCEL_DOWNLOAD_RESULT:
                current_ = FA_DOWNLOAD_CANCELLED;
                break;
            case MSG_DISABLE_DOWNLOAD_RESULT:
                return end_with(FA_DOWNLOAD_DISABLED);
            case MSG_UPLOAD_RESULT:
                return end_with(msg.status == 202   ? FA_UPLOAD_REQUEST_ACCEPTED
                                : msg.status == 404 ? FA_UPLOAD_OPERATION_DISABLED
                                                    : FA_UPLOAD_ERROR);
            default:
                break;  // reported with the code as it stands
        }
        r.code = current_;
        reports->push_back(r);
        return whole_record();
    }

    bool body_record(const FileAgent_ControlMsg& msg, Report r) {
        current_ = FA_OK;
        bool fits = sizeof kDownloadDir + r.key.size() < sizeof(FileAgent_Result::filePath);
        if (fileMode_ && !(is_component(r.key) && fits)) return end_with(FA_FILE_WRITE_ERROR);
        if (!fileMode_ && msg.len > kLargestAllocation) return end_with(FA_DATA_TOO_LARGE);
        if (msg.len < 1) return end_with(FA_TRANSPORT_ERROR);
        r.body = true;
        body_ = r;
        bodyLeft_ = static_cast<size_t>(msg.len);
        inBody_ = true;
        return true;
    }

    bool whole_record() {
        boundary_ = fed_ - (pending_.size() - at_);
        return true;
    }

    bool end_with(FileAgent_ResultCode code) {
        current_ = code;
        return false;
    }

    bool fileMode_;
    FileAgent_ResultCode current_ = FA_OK;
    std::string pending_;  // fed, not yet taken as records or bodies
    size_t at_ = 0;
    size_t fed_ = 0;
    size_t boundary_ = 0;
    bool inBody_ = false;
    size_t bodyLeft_ = 0;
    Report body_;
};

// A request the library must send on the connection, as the app reads it.
struct Request {
    uint32_t type = 0;
    int32_t clientId = 0;
    std::string fname;  // exact, or its beginning when fnamePrefix
    bool fnamePrefix = false;
    bool checkTid = false;  // cancellations carry the transaction id
    uint32_t tid = 0;
    enum class Payload { TextWithZero, Text, Bytes } payload = Payload::Bytes;
    // Bytes: the payload is head (compared where mask holds 1), then the
    // size bytes at data.
    std::string head;
    std::string mask;
    const char* data = nullptr;
    size_t size = 0;
};

// Reads what the library sends and checks it against the requests queued,
// in their order, as the bytes come: a record as soon as it is whole, a
// payload byte by byte.
class AppReader {
public:
    void expect(Request request) { expected_.push_back(std::move(request)); }

    void take(const char* bytes, size_t n) {
        while (n > 0) {
            FUZZ_CHECK(next_ < expected_.size());  // nothing but the requests queued
            const Request& want = expected_[next_];
            size_t need = kRecord + (rx_.size() >= kRecord ? static_cast<size_t>(len_) : 0);
            size_t take = std::min(n, need - rx_.size());
            size_t from = rx_.size();
            rx_.append(bytes, take);
            bytes += take;
            n -= take;
            if (from < kRecord && rx_.size() == kRecord) check_record(want);
            if (rx_.size() > kRecord) check_payload_bytes(want, std::max(from, kRecord));
            if (rx_.size() >= kRecord && rx_.size() == kRecord + static_cast<size_t>(len_)) {
                check_whole_payload(want);
                rx_.clear();
                next_++;
            }
        }
    }

    // Every request queued was read whole.
    void check_complete() const { FUZZ_CHECK(next_ == expected_.size() && rx_.empty()); }

    // Where the library's sends stand in the requests queued: the first
    // request not wholly sent, and whether some of its bytes went out.
    struct Position {
        size_t request;  // expected_.size() once every request went out
        bool partial;
    };

    // The position once the app has read what it has read and what waits
    // in its socket, seen without taking it (fd is the app's end).
    Position sent_position(int fd) const {
        static char waiting[1 << 18];
        ssize_t n = recv(fd, waiting, sizeof waiting, MSG_PEEK | MSG_DONTWAIT);
        AppReader after = *this;
        if (n > 0) after.take(waiting, static_cast<size_t>(n));
        return {after.next_, !after.rx_.empty()};
    }

    bool is_upload(size_t request) const {
        return request < expected_.size() && expected_[request].type == MSG_UPLOAD_REQUEST;
    }

private:
    void check_record(const Request& want) {
        FileAgent_ControlMsg msg;
        memcpy(&msg, rx_.data(), kRecord);
        FUZZ_CHECK(msg.type == want.type);
        FUZZ_CHECK(msg.clientId == want.clientId);
        std::string fname = field_text(msg.fname, sizeof msg.fname);
        FUZZ_CHECK(want.fnamePrefix ? fname.compare(0, want.fname.size(), want.fname) == 0 &&
                                          fname.size() > want.fname.size()
                                    : fname == want.fname);
        if (want.checkTid) FUZZ_CHECK(msg.transactionID == want.tid);
        if (want.payload == Request::Payload::Bytes)
            FUZZ_CHECK(msg.len == static_cast<int32_t>(want.head.size() + want.size));
        else
            FUZZ_CHECK(msg.len >= 1 && msg.len <= 1024);
        len_ = msg.len;
    }

    void check_payload_bytes(const Request& want, size_t from) {
        if (want.payload != Request::Payload::Bytes) return;
        size_t head = want.head.size();
        for (size_t i = from; i < rx_.size(); i++) {
            size_t at = i - kRecord;
            if (at < head) {
                if (want.mask[at] != 0) FUZZ_CHECK(rx_[i] == want.head[at]);
            } else {
                FUZZ_CHECK(rx_[i] == want.data[at - head]);
            }
        }
    }

    // A request text is one line of text: with its zero byte last for a
    // download, without one for a cancellation.
    void check_whole_payload(const Request& want) {
        std::string text = rx_.substr(kRecord);
        if (want.payload == Request::Payload::TextWithZero) {
            FUZZ_CHECK(text.back() == '\0' && strlen(text.c_str()) == text.size() - 1);
        } else if (want.payload == Request::Payload::Text) {
            FUZZ_CHECK(text.find('\0') == std::string::npos);
        }
    }

    std::vector<Request> expected_;
    size_t next_ = 0;
    std::string rx_;  // the request being read: its record and payload so far
    int32_t len_ = 0;
};

// What the callback saw.
struct Seen {
    Report report;
    bool onWorker = false;
};

std::mutex gMutex;
std::condition_variable gChanged;
std::vector<Seen> gSeen;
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

// How far the worker has come, seen from its takes of its queue, from the
// waits of its sends and from its thread's entry.  Set back when a worker
// starts.
struct WorkerProgress {
    std::atomic<EventQueue*> queue{nullptr};  // the worker's own queue
    std::atomic<uint64_t> taken{0};           // events it took
    // Events it had taken when it last waited for the next one.
    std::atomic<uint64_t> idleAt{UINT64_MAX};
    std::atomic<uint64_t> posted{0};  // events the target's calls queued
    // The app's reads (see drain_app) when a send last found the socket
    // full, while it waits for the app.
    std::atomic<uint64_t> blockedAt{UINT64_MAX};
    std::atomic<uint64_t> drains{0};
    // A send of an agent that was ending already waits for the app.
    std::atomic<bool> waitsWhileEnding{false};
    std::atomic<int> waitsAfterEnd{0};  // waits begun once the agent was ending
    std::atomic<bool> ended{false};     // the worker's entry returned
};
WorkerProgress gWorkerProgress;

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
    AppReader reader;  // what the app read of the agent's requests
};
LiveAgent gAgent;
std::atomic<const AgentContext*> gCtx{nullptr};  // the agent the waits of sends see

// A download or cancellation of the target's table: the opcode's argument
// picks it (the rest of the byte is the transaction id's low bits).
struct TableRequest {
    FileAgent_DownloadParams params;
    FileAgent_ResultCode refused;  // FA_OK: taken by a live agent
    bool refusedAnyway;            // refused before the agent is looked at
};

const TableRequest& table_request(uint8_t arg) {
    static const TableRequest kTable[] = {
        {{51, 0, 7200, 1, 3600, 0, "1.1", "abc", "xyz", 7, nullptr, 0, 0}, FA_OK, false},
        {{51, 0, 0, 0, 0, 0, "2.1", "key21", "ctx", 8, "PIV", 200, 43200}, FA_OK, false},
        {{200, 1, 0, 2, 0, 86400, "13.0", "per", "c", 9, "TIVAR_EPH", 0, 5}, FA_OK, false},
        {{51, 1, 0, 1, 0, 3600, "1.1", "p11", "x", 10, nullptr, 0, 0}, FA_OK, false},
        {{51, -1, 0, 0, 0, 0, "2.2", "neg", "x", 11, "ORVA", 0, 5}, FA_BAD_REQUEST, false},
        {{51, 0, 0, 0, 0, 0, nullptr, "nover", "x", 12, nullptr, 0, 0}, FA_BAD_REQUEST, true},
    };
    return kTable[arg % (sizeof kTable / sizeof kTable[0])];
}

void start_agent() {
    reused_threads::ReuseScope reuse;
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
    int small = kLibrarySendBuffer;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    gStream.written.store(0);
    gStream.received.store(0);
    gStream.idleAt.store(UINT64_MAX);
    gStream.appEnded.store(false);
    gStream.fd.store(sv[0]);
    gCtx.store(ctx);
    // The library's end becomes the agent's connection; teardown closes it.
    atomic_store_field(&ctx->sockFd, sv[0]);
    FUZZ_CHECK(client_check_download_status() == FA_OK);
    // The library keeps one download copy's record for the next copy, and
    // frees it when the agent ends: filled here, it is taken and given back
    // within each input, which then frees what it allocates (else
    // libFuzzer runs it again under its leak check).
    free_download_copy(copy_download_request(table_request(0).params));
    gAgent.ctx = ctx;
    gAgent.appFd = sv[1];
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

// As wait_until, for at most limit.
template <typename Done>
bool wait_until_for(Done done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (int round = 0; round < 20000; round++) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        sched_yield();
    }
    std::unique_lock<std::mutex> lock(gMutex);
    return gChanged.wait_until(lock, deadline, done);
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

bool agent_ending() {
    return gWorkerProgress.ended.load() || agent_is_ending(gAgent.ctx);
}

// The worker waits for its next event, every event queued handled.
bool worker_idle() {
    return gWorkerProgress.idleAt.load() == gWorkerProgress.posted.load();
}

// The worker's send waits for the app, which has read nothing since.
bool worker_blocked() {
    return gWorkerProgress.blockedAt.load() == gWorkerProgress.drains.load();
}

// What the callback saw during this input; each input frees what it took.
std::vector<Seen> take_seen() {
    std::vector<Seen> seen;
    std::lock_guard<std::mutex> lock(gMutex);
    seen.swap(gSeen);
    return seen;
}

// Reads what the library sent, without waiting; true at the end of the
// connection.  Every read counts as one drain: a send that found the
// socket full before it waits no more.
bool drain_app() {
    char buf[16384];
    bool closed = false;
    for (;;) {
        ssize_t n = recv(gAgent.appFd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            gAgent.reader.take(buf, static_cast<size_t>(n));
            continue;
        }
        closed = n == 0;
        break;
    }
    gWorkerProgress.drains.fetch_add(1);
    return closed;
}

// The bytes of every upload, buffer or file: kPatternSize bytes from an
// offset of up to 255, made once.
constexpr size_t kPatternSize = 65535;
const char* pattern(uint8_t offset) {
    static const std::string* bytes = [] {
        auto* out = new std::string(kPatternSize + 256, '\0');
        for (size_t i = 0; i < out->size(); i++) (*out)[i] = static_cast<char>(i * 7 + i / 251);
        return out;
    }();
    return bytes->data() + offset;
}

// The name of a request on the wire: the key itself for "1.1", else its
// digest.
std::string request_name(const FileAgent_DownloadParams& p, const char* suffix) {
    std::string key = p.key;
    if (strncmp(p.clientVersion, "1.1", 3) != 0) {
        char digest[33] = {};
        build_md5_hex(p.key, digest);
        key = digest;
    }
    return std::to_string(p.clientId) + "-" + p.clientVersion + "-" + key + suffix;
}

// The upload files laid out on the device, and one that is missing.
struct UploadFile {
    const char* name;
    size_t size;
    bool exists;
};
constexpr UploadFile kUploadFiles[] = {
    {"empty", 0, true}, {"small", 100, true}, {"big", 40000, true}, {"missing", 0, false}};

std::string upload_path(const UploadFile& file) {
    return std::string(kUploadDir) + "/" + file.name;
}

// An event queued ahead in the worker's queue that ends the agent when the
// worker reaches it, and the end of an agent: its final report, if any.
struct End {
    enum class Kind { Fails, ReportsCurrent, Silent } kind;
    FileAgent_ResultCode code = FA_OK;  // Fails: the step's code
};

// Who asks an agent to end: the client (an end posted) or the app (a
// record that ends the agent, the end of the connection).
enum class EndBy { Client, App };

// What the worker's queue holds for the target: a request the app is to
// read, one that fails at its sender (a request event without its copy, a
// negative length, a missing file), or a completion posted by the client.
enum class Queued { Request, FailingRequest, Completion };

struct QueuedEvent {
    Queued kind;
    End end;  // what it ends the agent with, but for a request
};

enum class Phase {
    Live,    // takes requests
    Ending,  // an end was asked for: requests answer 1
    Gone,    // ended and released
};

enum Op : uint8_t {
    kPeer,        // u16 length, the app's bytes
    kStart,       // u8: a download of the table
    kCancel,      // u8: a cancellation of the table
    kUploadMem,   // u16 length, u8 flags (bit 0 plain, not a debug log;
                  // bit 1 a negative length), u8 pattern and file id
    kUploadFile,  // u8: one of kUploadFiles
    kPost,        // u8: bit 7 vemofagent_finalize(bit 0), else the event
                  // (low 4 bits) posted with file_agent_post_event
    kStatus,      // u8: the download, upload or active status check
    kDrain,       // the app reads what was sent
    kOpCount
};

// One input against the live agent.
class InputRun {
public:
    InputRun(FuzzInput* in, bool end_connection, const std::string& peer_bytes)
        : in_(in), endConnection_(end_connection), peer_(gFileMode) {
        // Without the end of the connection, the app's bytes past the last
        // whole record are left out: the agent lives on into the next
        // input.
        PeerModel scan(gFileMode);
        std::vector<Report> ignored;
        peerBudget_ =
            scan.feed(peer_bytes, &ignored) && !end_connection ? scan.whole() : peer_bytes.size();
    }

    void run() {
        for (int ops = 0; ops < kMaxOps && in_->remaining() > 0; ops++) step();
        finish();
        compare();
    }

private:
    void step() {
        uint8_t op = static_cast<uint8_t>(in_->u8() % kOpCount);
        switch (op) {
            case kPeer:
                return peer(in_->bytes(in_->u16()));
            case kStart:
                return start(in_->u8());
            case kCancel:
                return cancel(in_->u8());
            case kUploadMem: {
                uint16_t len = in_->u16();
                uint8_t flags = in_->u8();
                return upload_mem(len, flags, in_->u8());
            }
            case kUploadFile:
                return upload_file(in_->u8());
            case kPost:
                return post(in_->u8());
            case kStatus:
                return status(in_->u8());
            default:
                return drain();
        }
    }

    // The app's bytes, while the agent lives: read and reported before the
    // next step.
    void peer(std::string bytes) {
        settle();
        if (phase_ != Phase::Live) return;
        if (bytes.size() > peerBudget_) bytes.resize(peerBudget_);
        peerBudget_ -= bytes.size();
        if (bytes.empty()) return;
        send_all(gAgent.appFd, bytes.data(), bytes.size());
        gStream.written.fetch_add(bytes.size());
        // Should the receive thread wait for a send to go out (an answer
        // held until its upload is sent), the app reads once it has waited
        // longer than the receive thread ever takes otherwise.
        if (!wait_reading_when_stuck([] { return read_whole() || agent_ending(); })) {
            fprintf(stderr, "the receive thread neither read the stream nor ended: it hangs\n");
            abort();
        }
        if (!peer_.feed(bytes, &reports_)) {
            end_now(End{End::Kind::ReportsCurrent}, EndBy::App);
            wait_for_end();
            return;
        }
        if (agent_ending()) unexpected_end();
    }

    // The agent ends under a live input: what it reported is printed for
    // the finding.
    [[noreturn]] static void unexpected_end() {
        fprintf(stderr, "the agent ended under a live input; reports seen:\n");
        wait_until_for([] { return gWorkerProgress.ended.load(); }, std::chrono::seconds(5));
        for (const Seen& s : take_seen())
            fprintf(stderr, "  code %d key \"%s\"%s\n", s.report.code, s.report.key.c_str(),
                    s.onWorker ? " (final)" : "");
        abort();
    }

    void start(uint8_t arg) {
        if (++requests_ > kMaxRequests) return;
        const TableRequest& t = table_request(arg);
        FileAgent_DownloadParams p = t.params;
        FileAgent_ResultCode code = zubfagent_start_download_sys_impl(&p);
        if (t.refused != FA_OK) return check_refused(t, code);
        if (!queued(code)) return;
        Request r;
        bool legacy = strncmp(p.clientVersion, "1.1", 3) == 0;
        bool periodic = p.requestType > 0;
        r.type = legacy
                     ? (periodic ? MSG_PERIODIC_DOWNLOAD_REQUEST : MSG_IMMEDIATE_DOWNLOAD_REQUEST)
                     : (periodic ? MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST
                                 : MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST);
        r.clientId = p.clientId;
        r.fname = request_name(p, ".req");
        r.payload = Request::Payload::TextWithZero;
        sent(std::move(r));
    }

    void cancel(uint8_t arg) {
        if (++requests_ > kMaxRequests) return;
        const TableRequest& t = table_request(arg);
        FileAgent_CancelParams p = t.params;
        p.transactionID = arg;
        FileAgent_ResultCode code = zubfagent_cancel_download_sys_impl(&p);
        // A cancellation checks no range: only the missing version is
        // refused.
        if (t.refusedAnyway) return check_refused(t, code);
        if (!queued(code)) return;
        Request r;
        r.type = MSG_CANCEL_DOWNLOAD_REQUEST;
        r.clientId = p.clientId;
        r.fname = request_name(p, ".cancel");
        r.checkTid = true;
        r.tid = p.transactionID;
        r.payload = Request::Payload::Text;
        sent(std::move(r));
    }

    void upload_mem(uint16_t len, uint8_t flags, uint8_t pattern_id) {
        if (++requests_ > kMaxRequests) return;
        bool debug_log = (flags & 1) == 0;
        bool negative = (flags & 2) != 0;
        const char* data = pattern(pattern_id);
        FileAgent_UploadParams p = {};
        p.clientId = 51;
        p.fileId = pattern_id;
        p.dataType = debug_log ? 0 : 1;
        p.metaCode = 3;
        p.sequence_no = pattern_id * 3;
        p.metaAttr1 = 1;
        p.metaAttr2 = 2;
        p.metaType = 4;
        p.data = data;
        p.dataLen = negative ? -1 - len : len;
        if (!queued(zubfagent_upload_request_sys_impl(&p))) return;
        // A length the sender refuses ends the agent with 2 when the worker
        // reaches it.
        if (negative)
            return queued_end(End{End::Kind::Fails, FA_BAD_REQUEST}, Queued::FailingRequest);
        Request r;
        r.type = MSG_UPLOAD_REQUEST;
        r.clientId = p.clientId;
        r.fname = std::to_string(p.fileId) + ".";
        r.fnamePrefix = true;
        if (debug_log) {
            r.head = meta_header(p);
            r.mask = std::string(kMetaHeaderBytes, '\1');
            // The times and the time zone are the device's own.
            for (int at : {17, 18, 19, 20, 21, 22, 23, 24, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40})
                r.mask[at] = '\0';
        }
        r.data = data;
        r.size = len;
        sent(std::move(r));
    }

    // The meta header a debug log goes out behind, but for its times.
    static std::string meta_header(const FileAgent_UploadParams& p) {
        std::string h(kMetaHeaderBytes, '\0');
        auto be32 = [&h](int at, uint32_t v) {
            for (int i = 0; i < 4; i++) h[at + i] = static_cast<char>(v >> (24 - 8 * i));
        };
        be32(0, 8);
        be32(4, kMetaHeaderBytes);
        be32(8, static_cast<uint32_t>(p.clientId));
        h[12] = static_cast<char>(p.metaType);
        be32(13, static_cast<uint32_t>(p.metaCode));
        be32(25, static_cast<uint32_t>(p.dataLen));
        h[29] = static_cast<char>(p.metaAttr2);
        h[30] = static_cast<char>(p.metaAttr1);
        be32(49, static_cast<uint32_t>(p.sequence_no));
        return h;
    }

    void upload_file(uint8_t arg) {
        if (++requests_ > kMaxRequests) return;
        const UploadFile& file = kUploadFiles[arg % (sizeof kUploadFiles / sizeof kUploadFiles[0])];
        std::string path = upload_path(file);
        FileAgent_UploadParams p = {};
        p.clientId = 200;
        p.filePath = path.c_str();
        if (!queued(zubfagent_upload_request_sys_impl(&p))) return;
        // A file that cannot be opened ends the agent with 2 when the
        // worker reaches it.
        if (!file.exists)
            return queued_end(End{End::Kind::Fails, FA_BAD_REQUEST}, Queued::FailingRequest);
        Request r;
        r.type = MSG_UPLOAD_REQUEST;
        r.clientId = p.clientId;
        r.fname = file.name;
        r.data = pattern(static_cast<uint8_t>(file.size));
        r.size = file.size;
        sent(std::move(r));
    }

    void post(uint8_t arg) {
        if (++requests_ > kMaxRequests) return;
        bool finalize = (arg & 0x80) != 0;
        FileAgent_HandleEvent event = finalize ? ((arg & 1) != 0 ? EVENT_ABORT : EVENT_FINISH)
                                               : static_cast<FileAgent_HandleEvent>(arg & 0x0f);
        // An end lands where the worker settled: idle, or in a send that
        // waits for the app.
        if (event == EVENT_ABORT || event == EVENT_FINISH) settle();
        if (finalize) {
            vemofagent_finalize(arg & 1);
        } else {
            int32_t answer = file_agent_post_event(event, nullptr);
            if (phase_ == Phase::Live) FUZZ_CHECK(answer == 0);
            if (phase_ == Phase::Ending) FUZZ_CHECK(answer == 0 || answer == 1);
            if (phase_ == Phase::Gone) FUZZ_CHECK(answer == 1);
        }
        // Behind an end, an event is never reached.
        if (phase_ != Phase::Live) return;
        gWorkerProgress.posted.fetch_add(1);
        switch (event) {
            case EVENT_PERIODIC_DOWNLOAD:
            case EVENT_IMMEDIATE_DOWNLOAD:
            case EVENT_CANCEL_DOWNLOAD:
            case EVENT_UPLOAD:
                // A request event without its copy.
                return queued_end(End{End::Kind::Fails, FA_INTERNAL_ERROR}, Queued::FailingRequest);
            case EVENT_RECV_COMPLETE:
                return queued_end(End{End::Kind::ReportsCurrent}, Queued::Completion);
            case EVENT_ABORT:
                return end_now(End{End::Kind::ReportsCurrent}, EndBy::Client);
            case EVENT_FINISH:
                return end_now(End{End::Kind::Silent}, EndBy::Client);
            default:
                return;  // an event the worker passes over
        }
    }

    void status(uint8_t arg) {
        FileAgent_ResultCode code;
        switch (arg % 3) {
            case 0:
                code = client_check_download_status();
                break;
            case 1:
                code = client_check_upload_status();
                break;
            default:
                FUZZ_CHECK(client_check_active_status() == FA_OK);
                return;
        }
        if (phase_ == Phase::Live) FUZZ_CHECK(code == FA_OK);
        if (phase_ == Phase::Ending)
            FUZZ_CHECK(code == FA_NOT_AVAILABLE || code == FA_INTERNAL_ERROR);
        if (phase_ == Phase::Gone) FUZZ_CHECK(code == FA_INTERNAL_ERROR);
    }

    void drain() {
        settle();
        if (phase_ != Phase::Live) return;
        drain_app();
        settle();
    }

    // Waits up to 20 seconds for done; after the first kReceivePatience the
    // app reads whenever the worker's send waits for it.  The patience is far
    // beyond what the receive thread takes for an input's bytes even on a
    // loaded machine: a read before it would let the worker reach an end
    // queued behind its send while the app's bytes are being read.
    template <typename Done>
    static bool wait_reading_when_stuck(Done done) {
        if (wait_until_for(done, kReceivePatience)) return true;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= give_up) return false;
            if (worker_blocked()) drain_app();
            wait_until_for(done, std::chrono::milliseconds(1));
        }
        return true;
    }

    // A refused table request: 2 from a live agent, 1 without one.
    void check_refused(const TableRequest& t, FileAgent_ResultCode code) const {
        if (t.refusedAnyway || phase_ == Phase::Live)
            FUZZ_CHECK(code == t.refused);
        else if (phase_ == Phase::Ending)
            FUZZ_CHECK(code == t.refused || code == FA_NOT_AVAILABLE);
        else
            FUZZ_CHECK(code == FA_NOT_AVAILABLE);
    }

    // The answer of a request the agent takes when it lives; true when it
    // was queued.
    bool queued(FileAgent_ResultCode code) {
        if (phase_ != Phase::Live) {
            FUZZ_CHECK(code == FA_NOT_AVAILABLE);
            return false;
        }
        FUZZ_CHECK(code == FA_OK);
        gWorkerProgress.posted.fetch_add(1);
        return true;
    }

    // The worker sends it meanwhile: the steps that depend on where it
    // stands wait for it to settle first.
    void sent(Request r) {
        gAgent.reader.expect(std::move(r));
        queue_.push_back({Queued::Request, End{End::Kind::Silent}});
    }

    // An event that ends the agent when the worker reaches it.
    void queued_end(End end, Queued kind) {
        if (!ahead_) ahead_ = end;
        queue_.push_back({kind, end});
        settle();
    }

    // The agent ends now, asked by the client (an end posted) or by the app
    // (a record that ends the agent, the connection's end): the end the
    // worker reaches first decides the final report (end_reached_first).
    void end_now(End end, EndBy by) { ends_with(end_reached_first(end, by)); }

    void ends_with(End e) {
        finalReport_ = e.kind != End::Kind::Silent;
        finalCode_ = e.kind == End::Kind::Fails ? e.code : peer_.current();
        phase_ = Phase::Ending;
    }

    // The end the worker reaches first once the agent is marked as ending:
    // settled, it is idle with every event handled (then the end asked for
    // is reached), or its send of a request waits for the app, which reads
    // nothing meanwhile.  That send gives up: an upload ends the agent with
    // 6 after an end the app caused (no byte moves, and the stall allowed
    // is nothing at this sleep scale), while after the client's it only
    // stops.  A request cut part way (an upload given up at all) leaves
    // nothing more to go out: every request queued behind is released
    // unsent, those that would fail at their sender too, and the first
    // completion queued or the end asked for is reached.  Otherwise each
    // request behind is tried in turn on the full socket: a download or
    // cancellation gives up with nothing sent, an upload as the one under
    // way, a request that fails at its sender ends the agent with its
    // code.
    End end_reached_first(End asked, EndBy by) const {
        AppReader::Position at = gAgent.reader.sent_position(gAgent.appFd);
        bool cut = at.partial;
        size_t requests = 0;  // the requests of queue_ before event
        for (const QueuedEvent& event : queue_) {
            bool is_request = event.kind == Queued::Request;
            size_t index = requests;
            if (is_request) requests++;
            // What lies before the send under way was handled before it.
            if (index < at.request || (!is_request && index == at.request)) continue;
            if (event.kind == Queued::Completion) return event.end;
            bool upload = is_request && gAgent.reader.is_upload(index);
            // The send under way gives up, an upload whatever it sent.
            bool under_way = is_request && index == at.request;
            if (cut && !(under_way && upload)) continue;
            if (event.kind == Queued::FailingRequest) return event.end;
            if (!upload) continue;
            if (by == EndBy::App) return End{End::Kind::Fails, FA_UPLOAD_ERROR};
            cut = true;
        }
        return asked;
    }

    // The worker reached an end queued for it: the first.
    void end_reached() {
        if (!ahead_) unexpected_end();  // the agent ended by itself
        ends_with(*ahead_);
    }

    // Waits until the worker has handled what was queued, or its send
    // waits for the app; an agent that ended meanwhile must have reached
    // an end queued ahead.
    void settle() {
        if (phase_ != Phase::Live) return;
        if (!wait_until([] { return worker_idle() || worker_blocked() || agent_ending(); })) {
            fprintf(stderr, "the worker neither handled its events nor waits for the app\n");
            abort();
        }
        if (!agent_ending()) return;
        end_reached();
        wait_for_end();
    }

    // Waits for the worker's end, then reads the rest of the connection.
    // Meanwhile the app reads only for a send that waits for it: one of an
    // agent that was ending already when it began to wait, or, once the end
    // takes longer than any end that gives its sends up, any send that
    // waits.  (A send that waited when the end came gives up within
    // microseconds; a read meanwhile would let the requests queued behind
    // it go out behind a cut request.)
    void wait_for_end() {
        if (phase_ == Phase::Gone) return;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto patient = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        int rounds = 0;
        while (!gWorkerProgress.ended.load()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= give_up) {
                fprintf(stderr, "no end of the agent: it hangs\n");
                abort();
            }
            if (gWorkerProgress.waitsWhileEnding.load() || (now >= patient && worker_blocked())) {
                drain_app();
                continue;
            }
            // Awake for a while, as wait_until.
            if (++rounds < 20000) {
                sched_yield();
                continue;
            }
            std::unique_lock<std::mutex> lock(gMutex);
            gChanged.wait_for(lock, std::chrono::milliseconds(1), [] {
                return gWorkerProgress.ended.load() || gWorkerProgress.waitsWhileEnding.load();
            });
        }
        {
            // The context is unpublished before the final report is made.
            AgentCtxLock ctx_lock;
            FUZZ_CHECK(gAgentContextPtr == nullptr);
        }
        // The library closed its end: what it sent is read to the end.
        for (int round = 0; !drain_app(); round++) {
            if (round == 20) {
                fprintf(stderr, "the agent ended with its connection open\n");
                abort();
            }
            struct pollfd p = {gAgent.appFd, POLLIN, 0};
            poll(&p, 1, 1000);
        }
        gAgent.reader = AppReader();
        gStream.fd.store(-1);
        close(gAgent.appFd);
        gAgent.ctx = nullptr;
        gAgent.appFd = -1;
        phase_ = Phase::Gone;
    }

    void finish() {
        // The connection's end lands where the worker settled, as any end.
        if (endConnection_) settle();
        if (phase_ == Phase::Live && endConnection_) {
            shutdown(gAgent.appFd, SHUT_WR);
            gStream.appEnded.store(true);
            peer_.connection_ends();
            end_now(End{End::Kind::ReportsCurrent}, EndBy::App);
        }
        // An agent that lives on is left idle, every request read.
        while (phase_ == Phase::Live) {
            drain_app();
            settle();
            if (phase_ == Phase::Live && worker_idle()) {
                drain_app();
                gAgent.reader.check_complete();
                gAgent.reader = AppReader();  // freed within the input
                return;
            }
        }
        wait_for_end();
    }

    // What the callback saw against what the model wants, for a finding.
    void print_reports(const std::vector<Seen>& seen, size_t finals) const {
        fprintf(stderr, "reports wanted: %zu and %zu final (code %d); seen:\n", reports_.size(),
                finals, finalCode_);
        for (const Seen& s : seen)
            fprintf(stderr, "  code %d key \"%s\"%s\n", s.report.code, s.report.key.c_str(),
                    s.onWorker ? " (final)" : "");
    }

    void compare() const {
        std::vector<Seen> seen = take_seen();
        bool ended = phase_ == Phase::Gone;
        size_t finals = ended && finalReport_ ? 1 : 0;
        if (seen.size() != reports_.size() + finals ||
            (finals == 1 && seen.back().report.code != finalCode_))
            print_reports(seen, finals);
        FUZZ_CHECK(seen.size() == reports_.size() + finals);
        for (size_t i = 0; i < reports_.size(); i++) {
            const Report& want = reports_[i];
            const Report& got = seen[i].report;
            FUZZ_CHECK(!seen[i].onWorker);
            FUZZ_CHECK(got.code == want.code);
            FUZZ_CHECK(got.key == want.key);
            FUZZ_CHECK(got.hasHttp == want.hasHttp && got.http == want.http);
            if (want.body) FUZZ_CHECK(got.data == want.data);
        }
        if (finals == 1) {
            FUZZ_CHECK(seen.back().onWorker);
            FUZZ_CHECK(seen.back().report.code == finalCode_);
        }
    }

    FuzzInput* in_;
    bool endConnection_;
    PeerModel peer_;
    size_t peerBudget_ = 0;
    int requests_ = 0;
    Phase phase_ = Phase::Live;
    std::optional<End> ahead_;  // the first end queued for the worker
    bool finalReport_ = false;
    FileAgent_ResultCode finalCode_ = FA_OK;
    // The worker's queue of this input in order: requests (the reader's
    // requests, one for one) and the events that end the agent.
    std::vector<QueuedEvent> queue_;
    std::vector<Report> reports_;
};

// Every byte an input's kPeer operations hold, in order, for the scan of
// its last whole record.
std::string peer_bytes_of(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    in.u8();
    std::string out;
    for (int ops = 0; ops < kMaxOps && in.remaining() > 0; ops++) {
        switch (in.u8() % kOpCount) {
            case kPeer:
                out += in.bytes(in.u16());
                break;
            case kUploadMem:
                in.bytes(4);
                break;
            case kDrain:
                break;
            default:
                in.u8();
                break;
        }
    }
    return out;
}

void* run_worker(void* ctx) {
    void* result = file_agent_thread_handler(ctx);
    gWorkerProgress.ended.store(true);
    notify_changed();
    return result;
}

}  // namespace

extern "C" {

void* __real_malloc(size_t size);
ssize_t __real_recv(int fd, void* buf, size_t len, int flags);
int __real_poll(struct pollfd* fds, nfds_t count, int timeout);
int __real_nanosleep(const struct timespec* request, struct timespec* left);
int32_t __real_vemo_getMessage(EventQueue* queue, uint32_t* event, void** data);

// The agent's threads run on threads kept from agent to agent.  A new
// worker sets back what the target sees of the worker's progress, and its
// entry's return is seen.
int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                          void* arg) {
    if (entry == file_agent_thread_handler && arg != nullptr) {
        gWorkerProgress.queue.store(static_cast<AgentContext*>(arg)->queue);
        gWorkerProgress.taken.store(0);
        gWorkerProgress.idleAt.store(UINT64_MAX);
        gWorkerProgress.posted.store(0);
        gWorkerProgress.blockedAt.store(UINT64_MAX);
        gWorkerProgress.waitsWhileEnding.store(false);
        gWorkerProgress.waitsAfterEnd.store(0);
        gWorkerProgress.ended.store(false);
        entry = run_worker;
    }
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

// The library's sleeps are scaled to nothing in the target (see
// LLVMFuzzerInitialize): a sleep of no time returns at once instead of
// entering the kernel, so that a request held back while the one before
// has no answer costs the loop's rounds only.
int __wrap_nanosleep(const struct timespec* request, struct timespec* left) {
    if (request != nullptr && request->tv_sec == 0 && request->tv_nsec == 0) return 0;
    return __real_nanosleep(request, left);
}

// A receive on the agent's connection that finds every written byte taken
// tells the fuzzer that the stream before it was read; errno stays as the
// receive leaves it.
ssize_t __wrap_recv(int fd, void* buf, size_t len, int flags) {
    if (fd != gStream.fd.load()) return __real_recv(fd, buf, len, flags);
    int saved = errno;
    // Tells the fuzzer once the receive thread has taken every byte sent,
    // then waits awake for a while for the app's next bytes: asleep in
    // every receive, it would cost a wake-up per input.  Bytes are counted
    // once sent, so that the receive that follows finds them there; until
    // the count catches up with what was taken, nothing is told.  An agent
    // that ends is waiting for this thread: it receives at once.
    bool told = false;
    for (int round = 0; round < 20000;) {
        uint64_t received = gStream.received.load();
        uint64_t written = gStream.written.load();
        if (written > received || gStream.appEnded.load() || agent_is_ending(gCtx.load())) break;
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
    errno = saved;
    ssize_t n = __real_recv(fd, buf, len, flags);
    if (n > 0) gStream.received.fetch_add(static_cast<uint64_t>(n));
    return n;
}

// The worker takes its next event: once it waits with every event queued
// handled, the fuzzer goes on.  It waits awake for a while, as the receive
// thread does.
int32_t __wrap_vemo_getMessage(EventQueue* queue, uint32_t* event, void** data) {
    if (queue == nullptr || queue != gWorkerProgress.queue.load())
        return __real_vemo_getMessage(queue, event, data);
    gWorkerProgress.idleAt.store(gWorkerProgress.taken.load());
    notify_changed();
    // Awake for a while: the next event usually comes within microseconds,
    // and a wake-up from sleep costs more than that.
    for (int round = 0; round < 20000 && vemo_queueLength(queue) == 0; round++) sched_yield();
    int32_t got = __real_vemo_getMessage(queue, event, data);
    gWorkerProgress.idleAt.store(UINT64_MAX);
    gWorkerProgress.taken.fetch_add(1);
    return got;
}

// A send on the agent's connection waits for the app to take bytes: the
// fuzzer is told once the socket is full and the app read nothing since.
// The wait ends early once the agent begins to end, as a wait woken by the
// end would, and so does the first wait begun after it; a send that waits
// again on the ending agent waits for the app as long as it asked, and the
// fuzzer reads for it (wait_for_end).
int __wrap_poll(struct pollfd* fds, nfds_t count, int timeout) {
    // The wait may watch more than the connection (something that wakes
    // it, say): every descriptor is polled, and any of them ends it.
    int fd = gStream.fd.load();
    bool on_connection = false;
    for (nfds_t i = 0; i < count; i++)
        on_connection |= fd >= 0 && fds[i].fd == fd && (fds[i].events & POLLOUT) != 0;
    if (!on_connection) return __real_poll(fds, count, timeout);
    const AgentContext* ctx = gCtx.load();
    bool ending_already = agent_is_ending(ctx);
    if (ending_already) {
        // The first such wait began as the end came, between the send's
        // look at the end and its wait: it ends at once, and the send gives
        // up.  Only a send that waits again waits for the app.
        if (gWorkerProgress.waitsAfterEnd.fetch_add(1) == 0) return 0;
        gWorkerProgress.waitsWhileEnding.store(true);
        notify_changed();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    int ready = 0;
    for (int round = 0;; round++) {
        uint64_t drains = gWorkerProgress.drains.load();
        ready = __real_poll(fds, count, round < 2000 ? 0 : 1);
        if (ready != 0) break;
        if (!ending_already && agent_is_ending(ctx)) break;
        if (gWorkerProgress.blockedAt.exchange(drains) != drains) notify_changed();
        if (timeout >= 0 && std::chrono::steady_clock::now() >= deadline) break;
        if (round < 2000) sched_yield();
    }
    gWorkerProgress.blockedAt.store(UINT64_MAX);
    gWorkerProgress.waitsWhileEnding.store(false);
    return ready;
}

}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Nothing of the library needs its sleeps in the target: a request
    // held back while the one before has no answer waits for nothing.
    DeviceRoot::Options options;
    options.sleep_scale = "0";
    static DeviceRoot root(options);
    root.mkdirs(kDownloadDir);
    root.mkdirs(kUploadDir);
    for (const UploadFile& file : kUploadFiles)
        if (file.exists)
            root.write_file(upload_path(file),
                            std::string(pattern(static_cast<uint8_t>(file.size)), file.size));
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
    // The agent asked for at the end of the input before is taken first:
    // until then, it is the starting thread's.
    if (!gNextAgent->take() && gAgent.ctx == nullptr) start_agent();
    // The agent's result record is set back to the code of a new agent,
    // its state to idle, and the download directory it was given is
    // switched meanwhile: the same as an agent initialised with the other
    // one, since only a body reads it.  Every input then gets the answers
    // a new agent would give it.
    atomic_store_field(&gAgent.ctx->resultPtr->resultCode,
                       static_cast<FileAgent_ResultCode>(FA_OK));
    atomic_store_field(&gAgent.ctx->state, static_cast<int32_t>(STATE_IDLE));
    gAgent.ctx->downloadDir = gFileMode ? kDownloadDir : nullptr;
    InputRun(&in, end_connection, peer_bytes_of(data, size)).run();
    // The agent for the next input is started once this one is done with.
    if (gAgent.ctx == nullptr) gNextAgent->ask();
    bool written = false;
    FUZZ_CHECK(gTree->created_outside(gRoot->host(kDownloadDir), &written) == 0);
    if (written) fuzz_root::empty_dir(*gRoot, kDownloadDir);
    return 0;
}
