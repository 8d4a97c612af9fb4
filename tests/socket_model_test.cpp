// The socket agent's lifecycle against a model of what its client may hear.
//
// Random sequences of client calls (initialise, immediate and periodic
// starts, cancellations, memory uploads, status checks, aborts and finishes
// posted with file_agent_post_event, an initialise from the final report,
// calls from two threads at once and under the client's own mutex) and of
// app behaviour (answers to any request read so far, progress, a cut record
// or body, a stall, a close, a refused connect, a full listen queue) run
// against the real library and the scripted app side over a real Unix
// socket.  The model predicts what the client may hear: it is open where
// the design leaves the order open and strict on the invariant:
//   - every call answered 0 gets its report, or its agent's one final
//     report (EVENT_FINISH asks for none);
//   - no agent makes two final reports;
//   - no call takes longer than five of the library's seconds;
//   - no descriptor or thread outlives its agent.
// Every sequence starts from a fresh device root with no agent and ends by
// bringing the agent to its end.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_lock.h"
#include "model/model_shares.h"
#include "platform/log.h"
#include "platform/log_hook.h"
#include "support/baseline_counts.h"
#include "support/device_root.h"
#include "support/eventually.h"
#include "support/fault_thread_start.h"
#include "support/process_counts.h"
#include "support/requests.h"
#include "zub_app/io_util.h"
#include "zub_app/socket_peer.h"
#include "zub_file_agent.h"

using namespace zub;

namespace {

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using zub_app::make_result;
using zub_app::SocketPeer;
using zub_app::SocketRequest;

// ---------------------------------------------------------------------------
// Command families that can be left out of the generated sequences.  A family
// whose fault is not mended yet is listed in kLeftOut, so that the property
// checks everything else; the fault's shrunk sequence is on record where the
// family was left out.  For one run, ZUB_MODEL_LEAVE_OUT leaves out more
// families and ZUB_MODEL_TAKE_IN takes left-out ones back in (names as
// name_of gives them, comma-separated): to look at one fault at a time, or
// to see whether a fix mends it.
enum class Family {
    InitWhileEnding,         // initialise while the previous agent ends
    InitFromFinalReport,     // initialise from the final report's callback
    ClientMutexFinalReport,  // the final report waits for the client's mutex
    UploadAsFirstRequest,    // an upload before any start or cancel
    FullListenQueue,         // the app's listen queue is full
    EarlyUploadAnswer,       // the app answers an upload before its body
};
constexpr std::array<Family, 0> kLeftOut = {};

const char* name_of(Family family) {
    switch (family) {
        case Family::InitWhileEnding:
            return "init_while_ending";
        case Family::InitFromFinalReport:
            return "init_from_final_report";
        case Family::ClientMutexFinalReport:
            return "client_mutex_final_report";
        case Family::UploadAsFirstRequest:
            return "upload_as_first_request";
        case Family::FullListenQueue:
            return "full_listen_queue";
        case Family::EarlyUploadAnswer:
            return "early_upload_answer";
    }
    return "";
}

bool named_in(const char* variable, Family family) {
    const char* names = getenv(variable);
    if (names == nullptr) return false;
    std::string list = std::string(",") + names + ",";
    return list.find(std::string(",") + name_of(family) + ",") != std::string::npos;
}

bool left_out(Family family) {
    if (named_in("ZUB_MODEL_TAKE_IN", family)) return false;
    if (named_in("ZUB_MODEL_LEAVE_OUT", family)) return true;
    for (Family f : kLeftOut)
        if (f == family) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Time.  The library's sleeps run at kSleepScale; its seconds are bounds here.
constexpr double kSleepScale = 0.01;
constexpr char kSleepScaleText[] = "0.01";
constexpr Millis library_seconds(double seconds) {
    return Millis(static_cast<long>(seconds * 1000 * kSleepScale));
}
// No client call may take longer.
constexpr Millis kCallBound = library_seconds(5);
// What the library does on its own threads (a request put on the wire, a
// report after the app's answer, the end after an abort) is waited for this
// long at most: a generous wall-clock bound, so that a loaded machine does
// not fail the property, and a fault still shows within seconds.
constexpr Millis kWorkBound{5000};
// A refused connect gives up after 100 attempts one library second apart.
constexpr Millis kGiveUpBound = library_seconds(100) + kWorkBound;
// The callback takes the client's mutex as a client's callback would; it
// gives up after this long and counts a fault.
constexpr Millis kCallbackMutexBound{1000};
constexpr Millis kCleanupBound{30000};

// ---------------------------------------------------------------------------
// What the client hears: every callback, recorded as it came.
struct Heard {
    bool final = false;  // not on the receive thread: the agent's final report
    uint32_t code = 0;
    uint32_t tid = 0;
    uint64_t dataSize = 0;
    bool bodyIntact = true;
};

char body_byte(uint32_t tid, size_t i) {
    return static_cast<char>('a' + (tid * 7 + i) % 26);
}

std::string body_of(uint32_t tid, size_t len) {
    std::string body(len, '\0');
    for (size_t i = 0; i < len; i++) body[i] = body_byte(tid, i);
    return body;
}

// The client's own mutex, which its threads hold around library calls and
// its callback takes; a lock with a time-out, built on a plain mutex.
class ClientLock {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        free_.wait(guard, [this] { return !held_; });
        held_ = true;
    }
    bool try_lock_for(Millis timeout) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!free_.wait_for(guard, timeout, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void unlock() {
        std::lock_guard<std::mutex> guard(mutex_);
        held_ = false;
        free_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
};

struct Ears {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Heard> heard;
    std::vector<std::string> faults;  // what went wrong inside a callback
    bool callbackWaitsForClient = false;
    int initAnswer = -1;  // the answer of an initialise from the final report
    ClientLock client;    // the client's own state, taken by the callback
    std::atomic<bool> initOnFinal{false};
    std::atomic<bool> initOnOrdinary{false};

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        heard.clear();
        faults.clear();
        callbackWaitsForClient = false;
        initAnswer = -1;
        initOnFinal = false;
        initOnOrdinary = false;
    }
};

Ears gEars;
thread_local int tFinalReports = 0;

void* heard_callback(void* arg);

FileAgent_InitParams init_params() {
    FileAgent_InitParams params = {};
    params.callback = &heard_callback;
    return params;
}

// The receive thread makes the ordinary reports; every other callback is
// the final report of an agent.  While the receive thread runs, its agent
// is published.
bool on_receive_thread() {
    AgentContext* ctx = GetAgentContext();
    return ctx != nullptr &&
           pthread_equal(atomic_load_field(&ctx->recvThread), pthread_self()) != 0;
}

void* heard_callback(void* arg) {
    const auto* result = static_cast<const FileAgent_Result*>(arg);
    Heard h;
    h.final = !on_receive_thread();
    h.code = atomic_load_field(&result->resultCode);
    h.tid = result->transactionID;
    h.dataSize = result->dataSize;
    if (result->data != nullptr)
        h.bodyIntact = body_of(h.tid, result->dataSize) ==
                       std::string(static_cast<const char*>(result->data), result->dataSize);
    std::string fault;
    if (h.final && ++tFinalReports > 1) fault = "a second final report from one worker thread";
    int init = -1;
    if (h.final ? gEars.initOnFinal.exchange(false) : gEars.initOnOrdinary.exchange(false)) {
        FileAgent_InitParams params = init_params();
        init = static_cast<int>(zubfagent_initialize_sys_impl(&params));
    }
    {
        std::lock_guard<std::mutex> lock(gEars.mutex);
        gEars.heard.push_back(h);
        if (init != -1) gEars.initAnswer = init;
        if (!fault.empty()) gEars.faults.push_back(fault);
        gEars.callbackWaitsForClient = true;
        gEars.changed.notify_all();
    }
    // A client's callback updates the client's state under the client's
    // mutex, which client threads also hold around their library calls.
    bool got = gEars.client.try_lock_for(kCallbackMutexBound);
    if (got) gEars.client.unlock();
    {
        std::lock_guard<std::mutex> lock(gEars.mutex);
        gEars.callbackWaitsForClient = false;
        if (!got)
            gEars.faults.push_back(std::string(h.final ? "the final report" : "a report") +
                                   " waited " + std::to_string(kCallbackMutexBound.count()) +
                                   " ms for the client's mutex: the client's call that holds "
                                   "it waits for the library");
        gEars.changed.notify_all();
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The model.
enum class AgentState { None, Live, Ending };
// The live agent's connection: none yet, accepted by the app, or a connect
// that cannot succeed (refused) or cannot proceed (full listen queue).
enum class Link { Unconnected, Connected, Refused, Blocked };
enum class Kind { Immediate, Periodic, Cancel, Upload };

struct Req {
    Kind kind;
    int id;
    size_t size;  // upload bytes
    bool reported;
};

struct Expected {
    uint32_t tid;
    uint32_t code;
    uint64_t dataSize;
};

struct Model {
    AgentState agent = AgentState::None;
    Link link = Link::Unconnected;
    bool listening = true;
    bool queueFull = false;
    bool stalled = false;
    std::vector<Req> read;    // requests of the live agent the app has read
    std::vector<Req> unread;  // accepted while the app does not read
    int nextId = 1;
    uint32_t nextTid = 1000;
    uint32_t lastCode = 0;                   // the result record's code
    std::vector<Expected> ordinary;          // every ordinary report, in order
    std::vector<std::set<uint32_t>> finals;  // codes allowed for each final report
    // A connect that cannot succeed: the live agent's final report (0 or 1)
    // may come at any time; it is counted in finals once the agent ends.
    bool pendingFinal = false;
};

const std::set<uint32_t> kUnreachableFinal = {FA_OK, FA_NOT_AVAILABLE};

// The pending final report of an agent whose connect cannot succeed is due
// now, with one of codes.
void pending_final_due(Model& m, std::set<uint32_t> codes = kUnreachableFinal) {
    if (!m.pendingFinal) return;
    m.pendingFinal = false;
    m.finals.push_back(std::move(codes));
}

bool live_and(const Model& m, Link link) {
    return m.agent == AgentState::Live && m.link == link;
}

bool can_connect(const Model& m) {
    return m.listening && !m.queueFull;
}

// The agent has asked for its end or ends by itself: one final report with
// one of codes comes.
void ends_with_report(Model& m, std::set<uint32_t> codes) {
    m.finals.push_back(std::move(codes));
    m.agent = AgentState::Ending;
}

// What the final report of an end the client asks for may say: the code the
// record holds, or 6 for an upload whose body the end cut.
std::set<uint32_t> codes_at_client_end(const Model& m) {
    std::set<uint32_t> codes = {m.lastCode};
    for (const Req& r : m.unread)
        if (r.kind == Kind::Upload) codes.insert(FA_UPLOAD_ERROR);
    return codes;
}

// An answer that ends the agent while an upload's body still goes out:
// the body that then stalls is cut, and the report says 6.
std::set<uint32_t> with_cut_upload(const Model& m, uint32_t code) {
    std::set<uint32_t> codes = {code};
    for (const Req& r : m.unread)
        if (r.kind == Kind::Upload) codes.insert(FA_UPLOAD_ERROR);
    return codes;
}

void forget_agent(Model& m) {
    m.agent = AgentState::None;
    m.link = Link::Unconnected;
    m.stalled = false;
    m.read.clear();
    m.unread.clear();
    m.lastCode = 0;
}

void new_agent(Model& m) {
    forget_agent(m);
    m.agent = AgentState::Live;
}

// The agent's final report comes, and the agent goes, after the live agent
// ended with codes.
void ends_and_goes(Model& m, std::set<uint32_t> codes) {
    ends_with_report(m, std::move(codes));
    forget_agent(m);
}

// What a request of an unconnected or connected agent does to the model
// once it was answered 0.
void request_accepted(Model& m, Req req) {
    if (m.link == Link::Unconnected) {
        if (!can_connect(m)) {
            // The connect cannot succeed: the agent ends by itself after its
            // retries (1) or when it is asked to (0).
            m.link = m.listening ? Link::Blocked : Link::Refused;
            m.pendingFinal = true;
            return;
        }
        m.link = Link::Connected;
    }
    if (m.link != Link::Connected) return;
    (m.stalled ? m.unread : m.read).push_back(req);
}

std::string show_codes(const std::set<uint32_t>& codes) {
    std::ostringstream os;
    os << "{";
    for (uint32_t c : codes) os << (c == *codes.begin() ? "" : ",") << c;
    os << "}";
    return os.str();
}

// ---------------------------------------------------------------------------
// The system under test: a device root, the app's side of the socket, and
// the client's records that must outlive the agent.
bool gPoisoned = false;

// Every library log line passes the log hook's lock.  Taking that lock once
// an agent's threads are gone orders their last reads of the environment
// (each log line reads its settings) before the next device root sets it.
void ignore_line(int, const char*, const char*, void*) {}

struct LogFence {
    LogFence() { pass(); }
    ~LogFence() { zub_log_set_hook(nullptr, nullptr); }
    void pass() { zub_log_set_hook(&ignore_line, nullptr); }
};

struct Sut {
    LogFence fence;
    DeviceRoot dev{[] {
        DeviceRoot::Options options;
        options.sleep_scale = kSleepScaleText;
        return options;
    }()};
    BaselineCounts base;
    std::unique_ptr<SocketPeer> peer = std::make_unique<SocketPeer>(dev.root());
    std::vector<int> fillers;                  // connections that fill the listen queue
    std::mutex buffersMutex;                   // two client threads may upload at once
    std::deque<std::vector<uint8_t>> buffers;  // upload data, valid until the end
    Model model;                               // the model after the last command run

    Sut() { gEars.reset(); }
    ~Sut();

    size_t own_fds() const {
        size_t n = fillers.size();
        if (peer != nullptr && peer->listening()) n++;
        if (peer != nullptr && peer->connection_fd() >= 0) n++;
        return n;
    }

    std::string socket_path() const { return dev.host(zub_app::kSocketDevicePath); }
};

bool agent_published() {
    return GetAgentContext() != nullptr;
}

// Unblocks whatever waits for the app and ends whatever agent is left,
// after a sequence that failed half-way: the next sequence (a shrink step)
// must start with no agent.
Sut::~Sut() {
    for (int fd : fillers) close(fd);
    fillers.clear();
    peer.reset();
    gEars.initOnFinal = false;
    auto deadline = SteadyClock::now() + kCleanupBound;
    while (agent_published() && SteadyClock::now() < deadline) {
        file_agent_post_event(EVENT_ABORT, nullptr);
        eventually([] { return !agent_published(); }, Millis(200));
        // A context left without a worker is released by the teardown
        // itself: nothing else would ever take its queue.
        AgentContext* ctx = GetAgentContext();
        if (ctx != nullptr && ctx->workerThread == 0) vemofagent_finalize(0);
    }
    if (agent_published() || !base.wait_back(0, 0, kCleanupBound, nullptr)) gPoisoned = true;
    fence.pass();
}

#define MODEL_CHECK(cond, msg)                  \
    do {                                        \
        if (!(cond)) RC_FAIL(std::string(msg)); \
    } while (false)

// A client call, timed.
template <typename Call>
uint32_t timed(const char* what, Call call) {
    auto start = SteadyClock::now();
    uint32_t code = static_cast<uint32_t>(call());
    auto took = std::chrono::duration_cast<Millis>(SteadyClock::now() - start);
    MODEL_CHECK(took <= kCallBound, std::string(what) + " took " + std::to_string(took.count()) +
                                        " ms, more than five library seconds");
    return code;
}

void expect_code(const char* what, uint32_t code, const std::set<uint32_t>& allowed) {
    MODEL_CHECK(allowed.count(code) != 0, std::string(what) + " answered " + std::to_string(code) +
                                              ", the model allows " + show_codes(allowed));
}

std::string key_of(int id) {
    return "k" + std::to_string(id);
}

std::string fname_of(Kind kind, int id) {
    switch (kind) {
        case Kind::Immediate:
        case Kind::Periodic:
            return "51-1.1-" + key_of(id) + ".req";
        case Kind::Cancel:
            return "51-1.1-" + key_of(id) + ".cancel";
        case Kind::Upload:
            return std::to_string(id) + ".";  // and the wall-clock milliseconds
    }
    return "";
}

uint32_t type_of(Kind kind) {
    switch (kind) {
        case Kind::Immediate:
            return MSG_IMMEDIATE_DOWNLOAD_REQUEST;
        case Kind::Periodic:
            return MSG_PERIODIC_DOWNLOAD_REQUEST;
        case Kind::Cancel:
            return MSG_CANCEL_DOWNLOAD_REQUEST;
        case Kind::Upload:
            return MSG_UPLOAD_REQUEST;
    }
    return 0;
}

const char* name_of(Kind kind) {
    switch (kind) {
        case Kind::Immediate:
            return "immediate";
        case Kind::Periodic:
            return "periodic";
        case Kind::Cancel:
            return "cancel";
        case Kind::Upload:
            return "upload";
    }
    return "";
}

bool matches(const SocketRequest& got, const Req& req) {
    if (got.msg.type != type_of(req.kind)) return false;
    std::string fname(got.msg.fname, strnlen(got.msg.fname, sizeof got.msg.fname));
    if (req.kind != Kind::Upload) return fname == fname_of(req.kind, req.id);
    return fname.rfind(fname_of(req.kind, req.id), 0) == 0 && got.payload.size() == req.size;
}

// The client's call for a request kind.
uint32_t call_request(Sut& sut, Kind kind, int id, size_t size) {
    std::string key = key_of(id);
    if (kind == Kind::Upload) {
        const uint8_t* data = nullptr;
        {
            std::lock_guard<std::mutex> lock(sut.buffersMutex);
            sut.buffers.emplace_back(size, static_cast<uint8_t>(id));
            data = sut.buffers.back().data();
        }
        FileAgent_UploadParams up = memory_upload(data, size, 1);
        up.fileId = id;
        return timed("upload", [&] { return zubfagent_upload_request_sys_impl(&up); });
    }
    FileAgent_DownloadParams req = legacy_download(key.c_str(), static_cast<uint32_t>(id));
    if (kind == Kind::Periodic) req = periodic(req);
    if (kind == Kind::Cancel)
        return timed("cancel", [&] { return zubfagent_cancel_download_sys_impl(&req); });
    return timed(name_of(kind), [&] { return zubfagent_start_download_sys_impl(&req); });
}

// The app takes the library's connection.
void app_accepts(Sut& sut) {
    MODEL_CHECK(sut.peer->accept(kWorkBound), "the app got no connection from the library");
}

// The app reads one request for each of reqs, in any order.
void app_reads(Sut& sut, std::vector<Req> reqs) {
    while (!reqs.empty()) {
        SocketRequest got;
        MODEL_CHECK(sut.peer->read_request(&got, kWorkBound),
                    std::string("the app never got the ") + name_of(reqs.front().kind) +
                        " request " + std::to_string(reqs.front().id) + " answered 0");
        auto it = std::find_if(reqs.begin(), reqs.end(),
                               [&got](const Req& r) { return matches(got, r); });
        MODEL_CHECK(it != reqs.end(), std::string("the app read ") + got.msg.fname + " (type " +
                                          std::to_string(got.msg.type) +
                                          "), which no accepted call asked for");
        reqs.erase(it);
    }
}

// A stalled upload is larger than any socket buffer.
constexpr size_t kStalledUploadBytes = 4 << 20;

// Bytes the library sent that the app has not read.
int unread_bytes(Sut& sut) {
    int n = 0;
    if (sut.peer == nullptr || sut.peer->connection_fd() < 0) return 0;
    if (ioctl(sut.peer->connection_fd(), FIONREAD, &n) != 0) return 0;
    return n;
}

std::vector<Heard> heard_now() {
    std::lock_guard<std::mutex> lock(gEars.mutex);
    return gEars.heard;
}

// Waits until the client has heard what the model says it has heard by now,
// and compares: the ordinary reports exactly, in order; each final report
// with one of its codes; nothing more, and no fault inside a callback.
void check_heard(const Model& m, const std::string& when = "") {
    const std::string at = when.empty() ? "" : when + ": ";
    {
        std::unique_lock<std::mutex> lock(gEars.mutex);
        gEars.changed.wait_for(lock, kWorkBound, [&m] {
            size_t ordinary = 0;
            size_t finals = 0;
            for (const Heard& h : gEars.heard) (h.final ? finals : ordinary)++;
            return ordinary >= m.ordinary.size() && finals >= m.finals.size();
        });
        MODEL_CHECK(gEars.faults.empty(), at + gEars.faults.front());
    }
    std::vector<Heard> heard = heard_now();
    size_t ordinary = 0;
    size_t finals = 0;
    for (const Heard& h : heard) {
        if (h.final) {
            if (finals == m.finals.size() && m.pendingFinal) {
                // The connect that cannot succeed gave up: no more finals
                // may follow it while the model keeps it pending.
                MODEL_CHECK(kUnreachableFinal.count(h.code) != 0,
                            at +
                                "the final report of an agent whose connect cannot succeed has "
                                "code " +
                                std::to_string(h.code));
                MODEL_CHECK(&h == &heard.back(), at + "a report after the agent's final report");
                continue;
            }
            MODEL_CHECK(finals < m.finals.size(),
                        at + "a final report (code " + std::to_string(h.code) + ") after " +
                            std::to_string(m.finals.size()) +
                            " expected: two final reports, "
                            "or one after EVENT_FINISH or with the agent still serving");
            MODEL_CHECK(m.finals[finals].count(h.code) != 0,
                        at + "final report " + std::to_string(finals + 1) + " has code " +
                            std::to_string(h.code) + ", the model allows " +
                            show_codes(m.finals[finals]));
            finals++;
            continue;
        }
        MODEL_CHECK(ordinary < m.ordinary.size(),
                    at + "an ordinary report the app never asked for (code " +
                        std::to_string(h.code) + ", transaction " + std::to_string(h.tid) + ")");
        const Expected& e = m.ordinary[ordinary];
        MODEL_CHECK(h.tid == e.tid && h.code == e.code,
                    at + "ordinary report " + std::to_string(ordinary + 1) + " is code " +
                        std::to_string(h.code) + " for answer " + std::to_string(h.tid) +
                        ", the model expects code " + std::to_string(e.code) + " for answer " +
                        std::to_string(e.tid));
        MODEL_CHECK(h.dataSize == e.dataSize && h.bodyIntact,
                    at + "answer " + std::to_string(e.tid) + " delivered " +
                        std::to_string(h.dataSize) + " bytes, not its body of " +
                        std::to_string(e.dataSize));
        ordinary++;
    }
    MODEL_CHECK(ordinary == m.ordinary.size(),
                at + "answer " + std::to_string(m.ordinary[ordinary].tid) + " was never reported");
    MODEL_CHECK(finals == m.finals.size(), at + "final report " + std::to_string(finals + 1) +
                                               " never came: an agent did not end");
}

// The app closes what it held of an agent that has ended.  A connection the
// library made and nobody accepted goes too, unless the app's listen queue
// is to stay full.
void app_drops_connections(Sut& sut, const Model& m) {
    if (sut.peer == nullptr) return;
    sut.peer->close_connection();
    if (m.queueFull) return;
    while (sut.peer->accept(Millis(0))) sut.peer->close_connection();
}

// Every agent of the model has ended: its reports came, it is gone, and so
// are its threads and descriptors.

void check_gone(Sut& sut, const Model& m, const std::string& when, Millis bound = kWorkBound) {
    size_t finals = 0;
    {
        std::unique_lock<std::mutex> lock(gEars.mutex);
        gEars.changed.wait_for(lock, bound, [&m, &finals] {
            finals = 0;
            for (const Heard& h : gEars.heard) finals += h.final ? 1 : 0;
            return finals >= m.finals.size();
        });
    }
    bool gone = eventually([] { return !agent_published(); }, bound);
    MODEL_CHECK(finals >= m.finals.size() && gone,
                when + ": the agent did not end within " + std::to_string(bound.count()) + " ms (" +
                    std::to_string(finals) + " of " + std::to_string(m.finals.size()) +
                    " final reports heard, the agent " + (gone ? "gone" : "still published") + ")");
    // Once the agent's threads are gone, whatever they reported is in.
    app_drops_connections(sut, m);
    std::string left;
    bool back = sut.base.wait_back(0, sut.own_fds(), kWorkBound, &left);
    check_heard(m, when);
    MODEL_CHECK(back, when + ": " + left);
}

// The answer of the initialise a callback made, once it made it.
int init_answer_from_callback() {
    std::unique_lock<std::mutex> lock(gEars.mutex);
    gEars.changed.wait_for(lock, kWorkBound, [] { return gEars.initAnswer != -1; });
    int answer = gEars.initAnswer;
    gEars.initAnswer = -1;
    return answer;
}

// ---------------------------------------------------------------------------
// Commands.
using Command = rc::state::Command<Model, Sut>;

// Runs a command's effect on the SUT against the model it leads to.
template <typename Cmd>
Model next_of(const Cmd& cmd, const Model& m) {
    Model next = m;
    cmd.apply(next);
    return next;
}

struct Initialise : Command {
    explicit Initialise(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(
            !(m.agent == AgentState::Live && (m.link == Link::Refused || m.link == Link::Blocked)));
        RC_PRE(!(m.agent == AgentState::Ending && left_out(Family::InitWhileEnding)));
    }
    void apply(Model& m) const override {
        if (m.agent != AgentState::Live) new_agent(m);
    }
    void run(const Model& m, Sut& sut) const override {
        FileAgent_InitParams params = init_params();
        uint32_t code = timed("initialise", [&] { return zubfagent_initialize_sys_impl(&params); });
        // Every agent is initialised with the same record, so an answer of
        // 0 is the only right one, an ending agent's too: the client asked
        // for its end and initialises the next.
        expect_code(
            m.agent == AgentState::Ending ? "initialise while the agent ends" : "initialise", code,
            {FA_OK});
        Model next = next_of(*this, m);
        if (m.agent == AgentState::Ending) {
            check_heard(next);
            app_drops_connections(sut, next);
        }
        MODEL_CHECK(agent_published(), "initialise answered 0 and no agent is published");
        sut.model = next;
    }
    void show(std::ostream& os) const override { os << "Initialise"; }
};

struct Request : Command {
    Kind kind;
    size_t size = 0;
    explicit Request(const Model& m) {
        kind = *rc::gen::element(Kind::Immediate, Kind::Periodic, Kind::Cancel, Kind::Upload);
        if (kind == Kind::Upload) size = *rc::gen::element<size_t>(100, 512 * 1024);
        checkPreconditions(m);
    }
    // An upload goes out on the connection an earlier request opened: an
    // agent without one refuses it at the call.
    bool unconnected_upload(const Model& m) const {
        return kind == Kind::Upload && m.agent == AgentState::Live && m.link != Link::Connected;
    }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(!(unconnected_upload(m) && live_and(m, Link::Unconnected) &&
                 left_out(Family::UploadAsFirstRequest)));
        // An upload whose body the stalled app does not take ends the agent
        // (StalledUpload); one that fits the socket's buffer waits there.
        RC_PRE(!(kind == Kind::Upload && m.stalled && size > 100));
    }
    void apply(Model& m) const override {
        if (m.agent == AgentState::Live && !unconnected_upload(m))
            request_accepted(m, Req{kind, m.nextId, size, false});
        m.nextId++;
    }
    void run(const Model& m, Sut& sut) const override {
        uint32_t code = call_request(sut, kind, m.nextId, size);
        Model next = next_of(*this, m);
        if (m.agent != AgentState::Live) {
            expect_code(name_of(kind), code, {FA_NOT_AVAILABLE});
        } else if (unconnected_upload(m)) {
            expect_code("an upload on an agent without a connection", code, {FA_NOT_AVAILABLE});
        } else if (m.link == Link::Refused || m.link == Link::Blocked) {
            // The agent may have given up its connect already.
            expect_code(name_of(kind), code, {FA_OK, FA_NOT_AVAILABLE});
        } else {
            expect_code(name_of(kind), code, {FA_OK});
            if (m.link == Link::Unconnected && next.link == Link::Connected)
                MODEL_CHECK(sut.peer->accept(kWorkBound),
                            std::string("the app got no connection for the ") + name_of(kind) +
                                " answered 0 as the agent's first request");
            if (next.link == Link::Connected && !next.stalled)
                app_reads(sut, {Req{kind, m.nextId, size, false}});
            if (m.link == Link::Unconnected && next.link == Link::Blocked) {
                // The worker opens its socket right before it connects: the
                // connect is under way once the descriptor is there.
                size_t own = sut.base.fds() + sut.own_fds();
                eventually([own] { return open_fd_count() > own; }, kWorkBound);
            }
        }
        check_heard(next);
        sut.model = next;
    }
    void show(std::ostream& os) const override {
        os << "Request(" << name_of(kind);
        if (kind == Kind::Upload) os << ", " << size << " bytes";
        os << ")";
    }
};

struct StatusCheck : Command {
    bool upload = *rc::gen::arbitrary<bool>();
    void apply(Model&) const override {}
    void run(const Model& m, Sut&) const override {
        uint32_t code = timed("status check", [this] {
            return upload ? client_check_upload_status() : client_check_download_status();
        });
        if (live_and(m, Link::Connected)) expect_code("status check", code, {FA_OK});
        if (m.agent != AgentState::Live)
            MODEL_CHECK(code != FA_OK, "status check without agent answered 0");
        // Whatever it answers otherwise, the agent stays as it was.
        check_heard(m);
        if (m.agent == AgentState::Live && m.link != Link::Refused)
            MODEL_CHECK(agent_published(), "a status check ended the agent");
    }
    void show(std::ostream& os) const override {
        os << (upload ? "CheckUploadStatus" : "CheckDownloadStatus");
    }
};

// EVENT_ABORT or EVENT_FINISH posted by the client; with wait, the client
// then waits for the agent's end.
struct PostEnd : Command {
    bool abort = *rc::gen::weightedElement<bool>({{3, true}, {1, false}});
    bool wait = *rc::gen::arbitrary<bool>();
    explicit PostEnd(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override {
        // Whether a finish comes before the agent's own end is open.
        RC_PRE(abort || !(m.agent == AgentState::Live &&
                          (m.link == Link::Refused || m.link == Link::Blocked)));
    }
    void apply(Model& m) const override {
        if (m.agent == AgentState::Live) {
            if (m.link == Link::Refused || m.link == Link::Blocked) {
                pending_final_due(m);
                m.agent = AgentState::Ending;
            } else if (abort)
                ends_with_report(m, codes_at_client_end(m));
            else
                m.agent = AgentState::Ending;
        }
        if (wait && m.agent == AgentState::Ending) forget_agent(m);
    }
    void run(const Model& m, Sut& sut) const override {
        const char* what = abort ? "EVENT_ABORT" : "EVENT_FINISH";
        uint32_t code = timed(what, [this] {
            return file_agent_post_event(abort ? EVENT_ABORT : EVENT_FINISH, nullptr);
        });
        if (m.agent == AgentState::None) expect_code(what, code, {1});
        if (live_and(m, Link::Connected) || live_and(m, Link::Unconnected))
            expect_code(what, code, {FA_OK});
        Model next = next_of(*this, m);
        if (wait) check_gone(sut, next, "after the end was asked for");
        sut.model = next;
    }
    void show(std::ostream& os) const override {
        os << (abort ? "Abort" : "Finish") << (wait ? "AndWait" : "");
    }
};

// The client waits for an end the agent has begun.
struct WaitEnd : Command {
    explicit WaitEnd(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(m.agent == AgentState::Ending);
    }
    void apply(Model& m) const override { forget_agent(m); }
    void run(const Model& m, Sut& sut) const override {
        Model next = next_of(*this, m);
        check_gone(sut, next, "after the end was asked for");
        sut.model = next;
    }
    void show(std::ostream& os) const override { os << "WaitEnd"; }
};

// The client waits until a connect that cannot succeed (refused, or to a
// full listen queue) gives up after 100 library seconds: the agent ends by
// itself with 1.
struct WaitConnectGivesUp : Command {
    explicit WaitConnectGivesUp(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(live_and(m, Link::Refused) ||
               (live_and(m, Link::Blocked) && !left_out(Family::FullListenQueue)));
    }
    void apply(Model& m) const override {
        pending_final_due(m, {FA_NOT_AVAILABLE});
        forget_agent(m);
    }
    void run(const Model& m, Sut& sut) const override {
        Model next = next_of(*this, m);
        check_gone(sut, next, "after the refused connect", kGiveUpBound);
        sut.model = next;
    }
    void show(std::ostream& os) const override { os << "WaitConnectGivesUp"; }
};

enum class Op { Immediate, Periodic, Cancel, Upload, Check, Abort };

const char* name_of(Op op) {
    switch (op) {
        case Op::Immediate:
            return "immediate";
        case Op::Periodic:
            return "periodic";
        case Op::Cancel:
            return "cancel";
        case Op::Upload:
            return "upload";
        case Op::Check:
            return "check";
        case Op::Abort:
            return "abort";
    }
    return "";
}

Kind kind_of(Op op) {
    switch (op) {
        case Op::Periodic:
            return Kind::Periodic;
        case Op::Cancel:
            return Kind::Cancel;
        case Op::Upload:
            return Kind::Upload;
        default:
            return Kind::Immediate;
    }
}

bool is_request(Op op) {
    return op != Op::Check && op != Op::Abort;
}

// Two client threads call at the same time; the order of their requests on
// the wire is open.
struct TwoThreads : Command {
    std::array<Op, 2> ops;
    explicit TwoThreads(const Model& m) {
        for (Op& op : ops)
            op = *rc::gen::element(Op::Immediate, Op::Periodic, Op::Cancel, Op::Upload, Op::Check,
                                   Op::Abort);
        checkPreconditions(m);
    }
    bool has_abort() const { return ops[0] == Op::Abort || ops[1] == Op::Abort; }
    void checkPreconditions(const Model& m) const override {
        bool connected = live_and(m, Link::Connected) && !m.stalled;
        bool can = live_and(m, Link::Unconnected) && can_connect(m);
        RC_PRE(connected || can);
        if (!connected)
            for (Op op : ops) RC_PRE(op != Op::Upload);
    }
    void apply(Model& m) const override {
        if (has_abort()) {
            // What got out before the end is open; the end reports the code
            // the record held.
            ends_and_goes(m, {m.lastCode});
            m.nextId += 2;
            return;
        }
        for (Op op : ops) {
            if (is_request(op)) request_accepted(m, Req{kind_of(op), m.nextId, 100, false});
            m.nextId++;
        }
    }
    void run(const Model& m, Sut& sut) const override {
        std::array<uint32_t, 2> codes = {};
        std::atomic<int> ready{0};
        auto call = [&](int i) {
            ready++;
            while (ready.load() < 2) {
            }
            Op op = ops[i];
            if (op == Op::Abort)
                codes[i] = timed("EVENT_ABORT",
                                 [] { return file_agent_post_event(EVENT_ABORT, nullptr); });
            else if (op == Op::Check)
                codes[i] = timed("status check", [] { return client_check_download_status(); });
            else
                codes[i] = call_request(sut, kind_of(op), m.nextId + i, 100);
        };
        std::string failure;
        std::thread other([&] {
            try {
                call(1);
            } catch (const std::exception&) {
                failure = "a call on the second thread took more than five library seconds";
            } catch (...) {
                failure = "a call on the second thread took more than five library seconds";
            }
        });
        call(0);
        other.join();
        MODEL_CHECK(failure.empty(), failure);
        Model next = next_of(*this, m);
        bool aborts = has_abort();
        if (ops[0] == Op::Abort && ops[1] == Op::Abort) {
            MODEL_CHECK(codes[0] == FA_OK || codes[1] == FA_OK, "neither abort answered 0");
        }
        std::vector<Req> sent;
        for (int i = 0; i < 2; i++) {
            if (ops[i] == Op::Abort && !(ops[0] == Op::Abort && ops[1] == Op::Abort))
                expect_code("EVENT_ABORT", codes[i], {FA_OK});
            if (is_request(ops[i])) {
                expect_code(name_of(ops[i]), codes[i],
                            aborts ? std::set<uint32_t>{FA_OK, FA_NOT_AVAILABLE}
                                   : std::set<uint32_t>{FA_OK});
                sent.push_back(Req{kind_of(ops[i]), m.nextId + i, 100, false});
            }
            if (ops[i] == Op::Check && !aborts && live_and(m, Link::Connected))
                expect_code("status check", codes[i], {FA_OK});
        }
        if (aborts) {
            // The app takes whatever got out; the end is what counts.
            if (sut.peer != nullptr && sut.peer->connection_fd() >= 0)
                sut.peer->wait_closed(kWorkBound);
            check_gone(sut, next, "after the abort from one of two threads");
        } else {
            if (live_and(m, Link::Unconnected) && !sent.empty()) app_accepts(sut);
            if (!sent.empty()) app_reads(sut, sent);
            check_heard(next);
        }
        sut.model = next;
    }
    void show(std::ostream& os) const override {
        os << "TwoThreads(" << name_of(ops[0]) << ", " << name_of(ops[1]) << ")";
    }
};

// A client thread holds the client's mutex around its calls: it posts
// EVENT_ABORT, and once the final report waits for that mutex, makes one
// more call before it lets go.
struct AbortUnderClientMutex : Command {
    explicit AbortUnderClientMutex(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(!left_out(Family::ClientMutexFinalReport));
        RC_PRE(live_and(m, Link::Connected) || live_and(m, Link::Unconnected));
    }
    void apply(Model& m) const override { ends_and_goes(m, {m.lastCode}); }
    void run(const Model& m, Sut& sut) const override {
        uint32_t abortCode = 0;
        uint32_t startCode = 0;
        bool reached = false;
        Millis took{0};
        std::thread client([&] {
            std::unique_lock<ClientLock> hold(gEars.client);
            abortCode = static_cast<uint32_t>(file_agent_post_event(EVENT_ABORT, nullptr));
            {
                std::unique_lock<std::mutex> lock(gEars.mutex);
                reached = gEars.changed.wait_for(lock, kWorkBound,
                                                 [] { return gEars.callbackWaitsForClient; });
            }
            FileAgent_DownloadParams req = legacy_download("late", 1);
            auto start = SteadyClock::now();
            startCode = zubfagent_start_download_sys_impl(&req);
            took = std::chrono::duration_cast<Millis>(SteadyClock::now() - start);
        });
        client.join();
        expect_code("EVENT_ABORT", abortCode, {FA_OK});
        MODEL_CHECK(reached, "no final report came after EVENT_ABORT");
        MODEL_CHECK(took <= kCallBound,
                    "a start called while the final report waited for the client's mutex took " +
                        std::to_string(took.count()) +
                        " ms: the final report holds a lock that "
                        "the start needs");
        expect_code("a start during the final report", startCode, {FA_NOT_AVAILABLE});
        Model next = next_of(*this, m);
        check_gone(sut, next, "after the abort under the client's mutex");
        sut.model = next;
    }
    void show(std::ostream& os) const override { os << "AbortUnderClientMutex"; }
};

// EVENT_ABORT, and the final report's callback initialises the next agent.
struct AbortAndInitFromFinalReport : Command {
    explicit AbortAndInitFromFinalReport(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(!left_out(Family::InitFromFinalReport));
        RC_PRE(live_and(m, Link::Connected) || live_and(m, Link::Unconnected));
    }
    void apply(Model& m) const override {
        ends_and_goes(m, {m.lastCode});
        new_agent(m);
    }
    void run(const Model& m, Sut& sut) const override {
        gEars.initOnFinal = true;
        uint32_t code =
            timed("EVENT_ABORT", [] { return file_agent_post_event(EVENT_ABORT, nullptr); });
        expect_code("EVENT_ABORT", code, {FA_OK});
        Model next = next_of(*this, m);
        check_heard(next);
        int init = init_answer_from_callback();
        gEars.initOnFinal = false;
        expect_code("initialise from the final report", static_cast<uint32_t>(init), {FA_OK});
        MODEL_CHECK(agent_published(),
                    "initialise from the final report answered 0 and no agent is published");
        app_drops_connections(sut, next);
        std::string left;
        MODEL_CHECK(sut.base.wait_back(1, sut.own_fds(), kWorkBound, &left),
                    "after the old agent's end, with the new one's worker: " + left);
        sut.model = next;
    }
    void show(std::ostream& os) const override { os << "AbortAndInitFromFinalReport"; }
};

// The worker cannot be started: the initialise answers 12 and leaves no
// agent behind.
struct InitialiseCannotStartWorker : Command {
    explicit InitialiseCannotStartWorker(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override { RC_PRE(m.agent == AgentState::None); }
    void apply(Model&) const override {}
    void run(const Model& m, Sut& sut) const override {
        FileAgent_InitParams params = init_params();
        fail_thread_starts(1);
        uint32_t code = timed("initialise", [&] { return zubfagent_initialize_sys_impl(&params); });
        fail_thread_starts(0);
        expect_code("initialise without a worker", code, {FA_CREATE_THREAD_ERROR});
        MODEL_CHECK(!agent_published(), "a failed initialise left an agent published");
        std::string left;
        MODEL_CHECK(sut.base.wait_back(0, sut.own_fds(), kWorkBound, &left),
                    "after a failed initialise: " + left);
        check_heard(m);
    }
    void show(std::ostream& os) const override { os << "InitialiseCannotStartWorker"; }
};

// The receive thread cannot be started: the first request's connect fails
// with 12 and the agent ends with it.
struct ReceiveThreadCannotStart : Command {
    explicit ReceiveThreadCannotStart(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(live_and(m, Link::Unconnected) && can_connect(m));
    }
    void apply(Model& m) const override {
        m.nextId++;
        ends_and_goes(m, {FA_CREATE_THREAD_ERROR});
    }
    void run(const Model& m, Sut& sut) const override {
        fail_thread_starts(1);
        uint32_t code = call_request(sut, Kind::Immediate, m.nextId, 0);
        Model next = next_of(*this, m);
        expect_code("immediate", code, {FA_OK});
        bool ended = eventually([] { return !agent_published(); }, kWorkBound);
        fail_thread_starts(0);
        MODEL_CHECK(ended, "the agent whose receive thread could not start did not end");
        check_gone(sut, next, "after the receive thread could not start");
        sut.model = next;
    }
    void show(std::ostream& os) const override { os << "ReceiveThreadCannotStart"; }
};

// ---------------------------------------------------------------------------
// The app's side.
enum class Form { NoData, Data, Cancelled, Unexpected, Disable, UploadResult };

uint32_t nodata_code(int32_t status) {
    switch (status) {
        case 699:
            return FA_NETWORK_CONNECTION_FAILED;
        case 701:
            return FA_CONNECTION_WAIT;
        case 702:
            return FA_MAX_CONNECTION_WAIT;
        case 703:
            return FA_IN_RETRY;
        case 705:
            return FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED;
        case 462:
            return FA_BAD_REQUEST;
        case 465:
            return FA_THROTTLING_ERROR;
        case 469:
            return FA_REQUEST_DENIED;
        case 470:
            return FA_VEMO_INIT_FAILED;
        default:
            return FA_DOWNLOAD_ERROR;
    }
}

uint32_t upload_code(int32_t status) {
    return status == 202   ? FA_UPLOAD_REQUEST_ACCEPTED
           : status == 404 ? FA_UPLOAD_OPERATION_DISABLED
                           : FA_UPLOAD_ERROR;
}

const char* name_of(Form form) {
    switch (form) {
        case Form::NoData:
            return "NoData";
        case Form::Data:
            return "Data";
        case Form::Cancelled:
            return "Cancelled";
        case Form::Unexpected:
            return "Unexpected";
        case Form::Disable:
            return "Disable";
        case Form::UploadResult:
            return "UploadResult";
    }
    return "";
}

// The app answers one of the requests it has read, in any order.
struct AppAnswer : Command {
    size_t index = 0;
    Form form = Form::NoData;
    int32_t status = 0;
    int32_t len = 0;
    bool initInCallback = false;  // the report's callback initialises
    explicit AppAnswer(const Model& m) {
        RC_PRE(live_and(m, Link::Connected) && !m.read.empty());
        initInCallback = *rc::gen::weightedElement<bool>({{5, false}, {1, true}});
        index = *rc::gen::inRange<size_t>(0, m.read.size());
        Kind kind = m.read[index].kind;
        if (kind == Kind::Upload) {
            form = Form::UploadResult;
            status = *rc::gen::element<int32_t>(202, 404, 500);
            return;
        }
        if (kind == Kind::Cancel)
            form = *rc::gen::element(Form::Cancelled, Form::NoData);
        else
            form = *rc::gen::weightedElement<Form>(
                {{4, Form::NoData}, {3, Form::Data}, {1, Form::Unexpected}, {1, Form::Disable}});
        if (form == Form::NoData)
            status = *rc::gen::element<int32_t>(699, 700, 701, 702, 703, 704, 705, 462, 465, 469,
                                                470, 463);
        if (form == Form::Data) len = *rc::gen::element<int32_t>(1, 700, 5000);
    }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(live_and(m, Link::Connected) && !m.read.empty());
        RC_PRE(index < m.read.size());
        Kind kind = m.read[index].kind;
        RC_PRE((kind == Kind::Upload) == (form == Form::UploadResult));
    }
    bool reports() const { return !(form == Form::NoData && status == 700); }
    void apply(Model& m) const override {
        uint32_t tid = m.nextTid++;
        switch (form) {
            case Form::Disable:
                ends_and_goes(m, with_cut_upload(m, FA_DOWNLOAD_DISABLED));
                return;
            case Form::UploadResult:
                ends_and_goes(m, with_cut_upload(m, upload_code(status)));
                return;
            case Form::NoData:
                if (!reports()) return;
                m.lastCode = nodata_code(status);
                break;
            case Form::Data:
                m.lastCode = FA_OK;
                break;
            case Form::Cancelled:
                m.lastCode = FA_DOWNLOAD_CANCELLED;
                break;
            case Form::Unexpected:
                break;
        }
        m.ordinary.push_back(
            {tid, m.lastCode, form == Form::Data ? static_cast<uint64_t>(len) : 0});
        m.read[index].reported = true;
    }
    void run(const Model& m, Sut& sut) const override {
        uint32_t tid = m.nextTid;
        Kind kind = m.read[index].kind;
        std::string name = "a" + std::to_string(tid);
        bool periodic = kind == Kind::Periodic;
        bool sent = false;
        bool initing =
            initInCallback && reports() && form != Form::Disable && form != Form::UploadResult;
        gEars.initOnOrdinary = initing;
        switch (form) {
            case Form::NoData:
                sent = sut.peer->send_result(make_result(periodic
                                                             ? MSG_PERIODIC_DOWNLOAD_RESULT_NODATA
                                                             : MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA,
                                                         status, name, 0, tid));
                break;
            case Form::Data: {
                std::string body = body_of(tid, static_cast<size_t>(len));
                sent = sut.peer->send_result(make_result(periodic ? MSG_PERIODIC_DOWNLOAD_RESULT
                                                                  : MSG_IMMEDIATE_DOWNLOAD_RESULT,
                                                         200, name, len, tid),
                                             body.data(), body.size());
                break;
            }
            case Form::Cancelled:
                sent = sut.peer->send_result(
                    make_result(MSG_CANCEL_DOWNLOAD_RESULT, 200, name, 0, tid));
                break;
            case Form::Unexpected:
                sent = sut.peer->send_result(make_result(MSG_UPLOAD_REQUEST, 200, name, 0, tid));
                break;
            case Form::Disable:
                sent = sut.peer->send_result(
                    make_result(MSG_DISABLE_DOWNLOAD_RESULT, 200, name, 0, tid));
                break;
            case Form::UploadResult:
                sent = sut.peer->send_result(make_result(MSG_UPLOAD_RESULT, status, name, 0, tid));
                break;
        }
        MODEL_CHECK(sent, "the app could not send its answer: the library closed the connection");
        Model next = next_of(*this, m);
        if (next.agent == AgentState::None)
            check_gone(sut, next, "after the app's answer that ends the agent");
        else
            check_heard(next);
        if (initing) {
            // The agent is initialised and serving: a second initialise
            // keeps it.
            int init = init_answer_from_callback();
            gEars.initOnOrdinary = false;
            expect_code("initialise from a report", static_cast<uint32_t>(init), {FA_OK});
        }
        sut.model = next;
    }
    void show(std::ostream& os) const override {
        os << "AppAnswer(request " << index << ", " << name_of(form);
        if (form == Form::NoData || form == Form::UploadResult) os << " " << status;
        if (form == Form::Data) os << " " << len << " bytes";
        if (initInCallback) os << ", initialise in the callback";
        os << ")";
    }
};

enum class Cut { Close, CutRecord, CutBody };

const char* name_of(Cut cut) {
    switch (cut) {
        case Cut::Close:
            return "AppCloses";
        case Cut::CutRecord:
            return "AppCutsARecord";
        case Cut::CutBody:
            return "AppCutsABody";
    }
    return "";
}

// The app breaks the connection: the agent ends with 1 (lost) or 3 (a body
// not received); a send that was under way may fail first with 3.
struct AppBreaks : Command {
    Cut cut = *rc::gen::element(Cut::Close, Cut::CutRecord, Cut::CutBody);
    explicit AppBreaks(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override { RC_PRE(live_and(m, Link::Connected)); }
    void apply(Model& m) const override {
        std::set<uint32_t> codes = {cut == Cut::CutBody ? FA_TRANSPORT_ERROR : FA_NOT_AVAILABLE};
        if (!m.unread.empty()) codes.insert(FA_TRANSPORT_ERROR);
        for (const Req& r : m.unread)
            if (r.kind == Kind::Upload) codes.insert(FA_UPLOAD_ERROR);
        ends_and_goes(m, codes);
        m.nextTid++;
    }
    void run(const Model& m, Sut& sut) const override {
        uint32_t tid = m.nextTid;
        if (cut == Cut::CutRecord) {
            FileAgent_ControlMsg msg =
                make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 703, "cut", 0, tid);
            sut.peer->send_raw(&msg, sizeof msg / 2);
        } else if (cut == Cut::CutBody) {
            std::string body = body_of(tid, 100);
            sut.peer->send_result(make_result(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "cut", 5000, tid),
                                  body.data(), body.size());
        }
        sut.peer->close_connection();
        Model next = next_of(*this, m);
        check_gone(sut, next, "after the app broke the connection");
        sut.model = next;
    }
    void show(std::ostream& os) const override { os << name_of(cut); }
};

// The app stops reading; the requests that follow wait on the socket.
struct AppStalls : Command {
    explicit AppStalls(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(live_and(m, Link::Connected) && !m.stalled);
    }
    void apply(Model& m) const override { m.stalled = true; }
    void run(const Model& m, Sut& sut) const override { sut.model = next_of(*this, m); }
    void show(std::ostream& os) const override { os << "AppStalls"; }
};

// The app reads again, everything that waited.
struct AppResumes : Command {
    explicit AppResumes(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(live_and(m, Link::Connected) && m.stalled);
    }
    void apply(Model& m) const override {
        m.stalled = false;
        m.read.insert(m.read.end(), m.unread.begin(), m.unread.end());
        m.unread.clear();
    }
    void run(const Model& m, Sut& sut) const override {
        app_reads(sut, m.unread);
        Model next = next_of(*this, m);
        check_heard(next);
        sut.model = next;
    }
    void show(std::ostream& os) const override { os << "AppResumes"; }
};

// The app takes nothing of a large upload and the client ends the agent:
// the end cuts the body, and the final report says what the record held or
// 6 for the cut upload, never an acceptance.
struct StalledUpload : Command {
    explicit StalledUpload(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(live_and(m, Link::Connected) && m.stalled);
    }
    void apply(Model& m) const override {
        m.nextId++;
        ends_and_goes(m, {m.lastCode, FA_UPLOAD_ERROR});
    }
    void run(const Model& m, Sut& sut) const override {
        uint32_t code = call_request(sut, Kind::Upload, m.nextId, kStalledUploadBytes);
        expect_code("upload", code, {FA_OK});
        // The body is under way once bytes of it wait for the app.
        eventually([&sut] { return unread_bytes(sut) > 0; }, kWorkBound);
        code = timed("EVENT_ABORT", [] { return file_agent_post_event(EVENT_ABORT, nullptr); });
        expect_code("EVENT_ABORT", code, {FA_OK});
        Model next = next_of(*this, m);
        check_gone(sut, next, "after an abort during a stalled upload");
        sut.model = next;
    }
    void show(std::ostream& os) const override { os << "AbortDuringStalledUpload"; }
};

// The app reads an upload's record and answers it before its body.
struct AppAnswersUploadEarly : Command {
    size_t size = *rc::gen::element<size_t>(100, 512 * 1024);
    int32_t status = *rc::gen::element<int32_t>(202, 404, 500);
    explicit AppAnswersUploadEarly(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(!left_out(Family::EarlyUploadAnswer));
        RC_PRE(live_and(m, Link::Connected) && !m.stalled);
    }
    void apply(Model& m) const override {
        m.nextId++;
        ends_and_goes(m, {upload_code(status)});
        m.nextTid++;
    }
    void run(const Model& m, Sut& sut) const override {
        uint32_t code = call_request(sut, Kind::Upload, m.nextId, size);
        expect_code("upload", code, {FA_OK});
        FileAgent_ControlMsg msg = {};
        MODEL_CHECK(zub_app::read_exact(sut.peer->connection_fd(), &msg, sizeof msg,
                                        zub_app::Clock::now() + kWorkBound),
                    "the app never got the upload's record");
        MODEL_CHECK(
            msg.type == MSG_UPLOAD_REQUEST,
            "the app read type " + std::to_string(msg.type) + " where the upload's record was due");
        MODEL_CHECK(
            sut.peer->send_result(make_result(MSG_UPLOAD_RESULT, status, msg.fname, 0, m.nextTid)),
            "the app could not answer the upload");
        // The app has said what it makes of the upload, and still takes its
        // body: every announced byte must come.
        std::vector<uint8_t> body(static_cast<size_t>(std::max<int32_t>(msg.len, 0)));
        bool whole = zub_app::read_exact(sut.peer->connection_fd(), body.data(), body.size(),
                                         zub_app::Clock::now() + kWorkBound);
        sut.peer->wait_closed(kWorkBound);
        Model next = next_of(*this, m);
        check_gone(sut, next, "after the app's early answer to an upload");
        MODEL_CHECK(whole, "the app answered the upload after its record, and its body of " +
                               std::to_string(body.size()) +
                               " bytes did not all come: the answer cut the upload");
        sut.model = next;
    }
    void show(std::ostream& os) const override {
        os << "AppAnswersUploadEarly(" << size << " bytes, " << status << ")";
    }
};

// Before the agent connects: the app is not there (the connect is
// refused), or its listen queue is full of connections it does not accept.
struct AppUnreachable : Command {
    bool full = *rc::gen::arbitrary<bool>();
    explicit AppUnreachable(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(!(full && left_out(Family::FullListenQueue)));
        RC_PRE(m.agent == AgentState::None || live_and(m, Link::Unconnected));
        RC_PRE(can_connect(m));
    }
    void apply(Model& m) const override {
        if (full)
            m.queueFull = true;
        else
            m.listening = false;
    }
    void run(const Model& m, Sut& sut) const override {
        if (!full) {
            sut.peer.reset();
        } else {
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            std::string path = sut.socket_path();
            memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            for (int i = 0; i < 256; i++) {
                int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
                    close(fd);
                    break;
                }
                sut.fillers.push_back(fd);
            }
        }
        sut.model = next_of(*this, m);
    }
    void show(std::ostream& os) const override {
        os << (full ? "AppListenQueueFull" : "AppRefusesConnections");
    }
};

// With no agent left: the app listens again, with an empty queue.
struct AppListens : Command {
    explicit AppListens(const Model& m) { checkPreconditions(m); }
    void checkPreconditions(const Model& m) const override {
        RC_PRE(m.agent == AgentState::None && !can_connect(m));
    }
    void apply(Model& m) const override {
        m.listening = true;
        m.queueFull = false;
    }
    void run(const Model& m, Sut& sut) const override {
        for (int fd : sut.fillers) close(fd);
        sut.fillers.clear();
        sut.peer.reset();
        sut.peer = std::make_unique<SocketPeer>(sut.dev.root());
        MODEL_CHECK(sut.peer->listening(), "the app could not listen again");
        sut.model = next_of(*this, m);
    }
    void show(std::ostream& os) const override { os << "AppListens"; }
};

// ---------------------------------------------------------------------------
// The end of every sequence: the client ends whatever agent is left and
// waits for it; nothing of it may stay behind.
void end_sequence(Sut& sut) {
    Model m = sut.model;
    if (m.agent == AgentState::Live) {
        uint32_t code =
            timed("EVENT_ABORT", [] { return file_agent_post_event(EVENT_ABORT, nullptr); });
        if (m.link == Link::Refused || m.link == Link::Blocked) {
            expect_code("EVENT_ABORT", code, {FA_OK, FA_NOT_AVAILABLE});
            pending_final_due(m);
        } else {
            expect_code("EVENT_ABORT", code, {FA_OK});
            m.finals.push_back(codes_at_client_end(m));
        }
    }
    forget_agent(m);
    check_gone(sut, m, "at the end of the sequence, after EVENT_ABORT");
}

auto generate_commands(const Model& m) {
    return rc::gen::weightedOneOf<std::shared_ptr<const Command>>({
        {9, rc::state::gen::execOneOfWithArgs<Initialise>()(m)},
        {30, rc::state::gen::execOneOfWithArgs<Request>()(m)},
        {6, rc::state::gen::execOneOfWithArgs<StatusCheck>()(m)},
        {9, rc::state::gen::execOneOfWithArgs<PostEnd>()(m)},
        {6, rc::state::gen::execOneOfWithArgs<WaitEnd>()(m)},
        // Rare: each lasts 100 library seconds.
        {1, rc::state::gen::execOneOfWithArgs<WaitConnectGivesUp>()(m)},
        {9, rc::state::gen::execOneOfWithArgs<TwoThreads>()(m)},
        {3, rc::state::gen::execOneOfWithArgs<AbortUnderClientMutex>()(m)},
        {3, rc::state::gen::execOneOfWithArgs<AbortAndInitFromFinalReport>()(m)},
        {2, rc::state::gen::execOneOfWithArgs<InitialiseCannotStartWorker>()(m)},
        {2, rc::state::gen::execOneOfWithArgs<ReceiveThreadCannotStart>()(m)},
        {30, rc::state::gen::execOneOfWithArgs<AppAnswer>()(m)},
        {6, rc::state::gen::execOneOfWithArgs<AppBreaks>()(m)},
        {3, rc::state::gen::execOneOfWithArgs<AppStalls>()(m)},
        {6, rc::state::gen::execOneOfWithArgs<AppResumes>()(m)},
        {3, rc::state::gen::execOneOfWithArgs<AppAnswersUploadEarly>()(m)},
        {2, rc::state::gen::execOneOfWithArgs<StalledUpload>()(m)},
        {3, rc::state::gen::execOneOfWithArgs<AppUnreachable>()(m)},
        {6, rc::state::gen::execOneOfWithArgs<AppListens>()(m)},
    });
}

// One sequence: a fresh device root and no agent, random commands, and the
// end of whatever agent is left.
void one_sequence() {
    if (gPoisoned) RC_FAIL("an earlier sequence left an agent that never ended");
    Sut sut;
    // Sequences stay short, so that each runs in milliseconds.
    const auto commands =
        *rc::gen::scale(0.3, rc::state::gen::commands(Model{}, &generate_commands));
    rc::state::runAll(commands, Model{}, sut);
    end_sequence(sut);
}

constexpr int kShares = 4;

void check_share(int share) {
    zub_model::check_share(&one_sequence, share, kShares);
}

}  // namespace

TEST(SocketModel, EveryAcceptedCallHearsItsReportOrTheFinalOne_Share1) {
    check_share(0);
}

TEST(SocketModel, EveryAcceptedCallHearsItsReportOrTheFinalOne_Share2) {
    check_share(1);
}

TEST(SocketModel, EveryAcceptedCallHearsItsReportOrTheFinalOne_Share3) {
    check_share(2);
}

TEST(SocketModel, EveryAcceptedCallHearsItsReportOrTheFinalOne_Share4) {
    check_share(3);
}
