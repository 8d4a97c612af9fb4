// The dropbox variant against a model of its promise: random sequences of
// starts (immediate and periodic, two keys of one version, so that names
// collide), cancellations, the scripted app answering right, late, twice,
// with a stale id or for the other request, progress, rewritten statuses,
// files the monitor cannot remove, planted links and FIFOs, reports of the
// app's state, re-initialisation from and after the final callback, a
// dropbox that goes away, and starts from two threads at once.
//
// The property: every start or cancellation answered 0 gets exactly one
// final report with its own transaction id, key and bytes, unless a newer
// periodic request took its place; nothing is reported that no pending
// request asked for; nothing outside the client dropboxes and the staging
// directory is read, written or removed.  Where the design leaves the order
// or the choice open the model allows a set of outcomes, and where it
// cannot tell from outside which one happened (which of two concurrent
// starts was recorded last) it looks at the request slots.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_lock.h"
#include "dropbox/dropbox_context.h"
#include "dropbox/result_delivery.h"
#include "model/model_shares.h"
#include "support/device_root.h"
#include "support/dropbox_fixture.h"
#include "support/fault_fs.h"
#include "support/log_capture.h"
#include "support/result_recorder.h"
#include "zub_app/dropbox_peer.h"

using namespace zub;
using namespace zub::dropbox;

namespace {

using zub_app::DropboxPeer;
using Clock = std::chrono::steady_clock;

// Command families left out of the generated sequences while their fault is
// not mended; each name is a family of the commands below.  Empty: all run.
// ZUB_MODEL_LEAVE_OUT (names joined by ',') leaves out more, to look for
// the next fault while one is known.
//   stale-answers: the app answers a request that ended, was replaced or
//     whose end the client asked for (also by rewriting its status)
//   answers-while-immediate: the app answers the periodic request or a
//     cancellation while an immediate request is pending
//   read-only-dropbox: the app answers while the monitor cannot remove
//     files from the dropbox
//   immediate-over-untaken-periodic: an immediate start while a periodic
//     request of the same key still has its request file in the dropbox
//   deferred-same-name: two requests of one name held back for the app
//   concurrent: starts from two threads at once
//   client-200: requests of client 200 beside those of client 51
//   status-repeated: set_zub_status with the state it already has
//   cancel-over-other-periodic, cancel-over-other-cancel: a cancellation
//     while a periodic request, or a cancellation, of the other key is
//     pending
//   forced-stop-start: a start from the callback of a monitor that stops
//     because its dropbox went
//   callback-init, callback-start: initialise or start from, or right
//     after, a final callback
//   read-only-start: a start from, during or right after a callback while
//     the dropbox is read-only, so that it fails after it took a slot
//   init-after-state-change: initialise after a change of the app's state
//     ended the last pending request, before the monitor looked again
//   staging-plant: a link planted in the staging directory under the name
//     of a request file, so that a start fails beside another
const std::set<std::string> kLeftOutFamilies = {};

// ZUB_MODEL_TRY (names joined by ',') runs families of the list above, to
// show their fault.
bool listed_in(const char* variable, const std::string& name) {
    const char* list = getenv(variable);
    return list != nullptr &&
           (std::string(",") + list + ",").find("," + name + ",") != std::string::npos;
}

bool family_on(const std::string& name) {
    if (listed_in("ZUB_MODEL_LEAVE_OUT", name)) return false;
    return kLeftOutFamilies.count(name) == 0 || listed_in("ZUB_MODEL_TRY", name);
}

const char* const kKeys[] = {"a", "b"};
const char kVersion[] = "2.1";

enum class Kind { Immediate, Periodic, Cancel };

const char* kind_name(Kind kind) {
    return kind == Kind::Immediate ? "immediate" : kind == Kind::Periodic ? "periodic" : "cancel";
}

// What the model knows of one accepted request.
enum class State {
    Deferred,  // held back until the app is reported running
    Pending,   // recorded: it must end with exactly one final report
    Loose,     // its end is the client's own doing (cancelled, dropped by a
               // report of the app's state): at most one final report
    Ended,     // nothing more may be reported for it
};

// One answer of the app and the reports it may give.
struct Expect {
    std::string what;
    std::set<uint32_t> codes;
    std::string data;  // the bytes a success must carry
    bool required;     // it must be reported once its request is due
    bool matched = false;
};

struct Req {
    int id;
    uint32_t tid;
    Kind kind;
    std::string key;
    int32_t client;
    State state;
    bool taken = false;  // the app took its request file
    int batch = 0;       // deferred requests woken together
    std::vector<Expect> expects;
    bool endDue = false;  // loose, yet its end must be reported (displaced)
    int twin = 0;         // of two periodic starts held back at once: the other
};

std::string describe(const Req& r) {
    std::ostringstream os;
    os << "#" << r.id << " " << kind_name(r.kind) << " of key " << r.key << " tid " << r.tid;
    if (r.client != 51) os << " client " << r.client;
    return os.str();
}

// Transaction ids grow across sequences, so that an id remembered by the
// library from an earlier sequence never meets a request of this one.
std::atomic<uint32_t> gNextTid{1000};

// What a callback action did, tagged with the number of reports recorded
// when it ran.
struct ActionOutcome {
    size_t afterReports;
    bool isInit;
    Kind kind;
    std::string key;
    uint32_t tid;
    uint32_t code;
    int where;  // 0: in the callback, 1: right after it, 2: on another thread during it
};

enum class ActionKind {
    None,
    InitIn,
    StartIn,
    InitAfter,
    StartAfter,
    StartDuring,
    RecreateAndStartIn
};

struct ArmedAction {
    ActionKind kind = ActionKind::None;
    Kind startKind = Kind::Immediate;
    std::string key;
    uint32_t tid = 0;
    int spin = 0;  // StartDuring: the callback's length in spins
    bool done = false;
};

std::mutex gActionMutex;
ArmedAction gAction;
std::vector<ActionOutcome> gOutcomes;
std::atomic<int> gFinalReturned{0};  // final callbacks that have returned
std::atomic<int> gFinalEntered{0};   // final callbacks that have begun
// Armed actions a callback has taken whose outcome is not yet recorded: a
// start made there may already have written its request file, so the
// model looks at the files only once the outcome is known.
std::atomic<int> gActionsInFlight{0};
std::string gDropboxHostPath;  // for the recreating action
FileAgent_ResultCallback model_callback_ptr();

FileAgent_DownloadParams request_of(Kind kind, const std::string& key, uint32_t tid,
                                    int32_t client) {
    FileAgent_DownloadParams req = make_request(kind == Kind::Periodic ? 1 : 0, kVersion, "");
    req.key = key.c_str();
    req.transactionID = tid;
    req.clientId = client;
    return req;
}

FileAgent_ResultCode call_start(Kind kind, const std::string& key, uint32_t tid, int32_t client) {
    FileAgent_DownloadParams req = request_of(kind, key, tid, client);
    if (kind == Kind::Cancel) return zubfagent_cancel_download_hal_impl(&req);
    return zubfagent_start_download_hal_impl(&req);
}

FileAgent_ResultCode call_init() {
    FileAgent_InitParams params = {};
    params.callback = model_callback_ptr();
    return zubfagent_initialize_hal_impl(&params);
}

bool is_final_code(uint32_t code) {
    return code < FA_CONNECTION_WAIT;
}

// Records the result, runs the armed action on a final report, and counts
// the final callbacks that have returned.
void* model_callback(void* arg) {
    ResultRecorder::callback(arg);
    const auto* result = static_cast<const FileAgent_Result*>(arg);
    bool final_report = is_final_code(result->resultCode);
    if (final_report) gFinalEntered++;
    ArmedAction action;
    {
        std::lock_guard<std::mutex> lock(gActionMutex);
        // The forced stop's report is a 7 with the dropbox gone: a late 7
        // of an earlier command (a report of the app's state) is not it.
        bool wanted = gAction.kind == ActionKind::RecreateAndStartIn
                          ? result->resultCode == FA_DOWNLOAD_DISABLED &&
                                access(gDropboxHostPath.c_str(), F_OK) != 0
                          : final_report;
        if (!gAction.done && wanted && gAction.kind != ActionKind::None) {
            action = gAction;
            gAction.done = true;
            gActionsInFlight++;
        }
    }
    // A slow callback: the start on the other thread meets the monitor
    // before, during or after its end of the run.
    if (action.kind == ActionKind::StartDuring)
        for (volatile int i = 0; i < action.spin; i = i + 1) {
        }
    size_t reports = ResultRecorder::count();
    if (action.kind == ActionKind::RecreateAndStartIn) mkdir(gDropboxHostPath.c_str(), 0770);
    if (action.kind == ActionKind::InitIn) {
        uint32_t code = call_init();
        std::lock_guard<std::mutex> lock(gActionMutex);
        gOutcomes.push_back({reports, true, Kind::Immediate, "", 0, code, 0});
    } else if (action.kind == ActionKind::StartIn ||
               action.kind == ActionKind::RecreateAndStartIn) {
        uint32_t code = call_start(action.startKind, action.key, action.tid, 51);
        std::lock_guard<std::mutex> lock(gActionMutex);
        gOutcomes.push_back({reports, false, action.startKind, action.key, action.tid, code, 0});
    }
    if (action.kind != ActionKind::None) gActionsInFlight--;
    if (final_report) gFinalReturned++;
    return nullptr;
}

FileAgent_ResultCallback model_callback_ptr() {
    return &model_callback;
}

// The request slots as the library holds them: transaction ids, 0 empty.
struct Slots {
    bool exists;
    uint32_t immediate;
    uint32_t periodic;
};

Slots read_slots() {
    AgentCtxLock lock;
    const HalAgentCtx* ctx = gHalAgentCtxPtr;
    Slots s = {ctx != nullptr, 0, 0};
    if (ctx == nullptr) return s;
    if (ctx->iRequestPtr != nullptr) s.immediate = ctx->iRequestPtr->transactionID;
    if (ctx->pRequestPtr != nullptr) s.periodic = ctx->pRequestPtr->transactionID;
    return s;
}

// A context that no monitor will release (initialised, never used) is
// freed here, with whatever it holds.
bool free_unmonitored_context() {
    AgentCtxLock lock;
    HalAgentCtx* ctx = gHalAgentCtxPtr;
    if (ctx == nullptr || ctx->monitorThread != 0) return false;
    bool held = any_request_pending(ctx);
    discard_request(ctx, RequestSlot::Immediate);
    discard_request(ctx, RequestSlot::Periodic);
    free_result_record(ctx->resultPtr);
    free(ctx);
    gHalAgentCtxPtr = nullptr;
    return held;
}

uint32_t map_status(int32_t status) {
    switch (status) {
        case 462:
            return FA_BAD_REQUEST;
        case 465:
            return FA_THROTTLING_ERROR;
        default:
            return FA_DOWNLOAD_ERROR;
    }
}

// Every entry below root outside the allowed directories, with its type,
// size and contents, as one text.
std::string* gTreeOut = nullptr;
std::string gTreeRoot;
int tree_entry(const char* path, const struct stat* st, int, struct FTW*) {
    std::string rel = std::string(path).substr(gTreeRoot.size());
    if (rel.compare(0, 19, "/data/misc/zub/down") == 0 ||
        rel.compare(0, 25, "/data/misc/zub/file_agent") == 0)
        return 0;
    std::ostringstream os;
    os << rel << " " << (st->st_mode & S_IFMT) << " " << (st->st_mode & 07777) << " " << st->st_size
       << " " << st->st_mtim.tv_sec << "." << st->st_mtim.tv_nsec << "\n";
    *gTreeOut += os.str();
    return 0;
}

// The device's own directories and the test's victims: on the device
// platform the root is "/", whose /proc and /tmp change by themselves.
std::string tree_outside(const std::string& root) {
    std::string out;
    gTreeOut = &out;
    gTreeRoot = root;
    for (const char* top : {"/data", "/system", "/vendor", "/elsewhere"})
        nftw((root + top).c_str(), tree_entry, 16, FTW_PHYS);
    gTreeOut = nullptr;
    return out;
}

class World;

// The model: everything it needs lives in the world it checks, which reads
// the library's answers as they come; the command sequence needs no state
// of its own.
struct Model {
    bool running = true;  // as the client last reported the app
};
using Command = rc::state::Command<Model, World>;

class World {
public:
    World() : dev_(options()) {
        dev_.mkdirs("/elsewhere/dir");
        dev_.write_file("/elsewhere/victim", "keep");
        dev_.write_file("/elsewhere/dir/inner", "keep too");
        for (int32_t client : {51, 200}) dev_.mkdirs(dropbox(client));
        dev_.mkdirs("/data/misc/zub/file_agent");
        gDropboxHostPath = dev_.host(dropbox(51));
        {
            std::lock_guard<std::mutex> lock(gActionMutex);
            gAction = ArmedAction();
            gOutcomes.clear();
        }
        ResultRecorder::clear();
        set_zub_status(true);
        // Every sequence begins initialised; Init initialises again.
        ctxPresent_ = call_init() == FA_OK;
        outsideBefore_ = tree_outside(dev_.root());
        watchFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const char* dir : {"/elsewhere", "/elsewhere/dir"})
            inotify_add_watch(watchFd_, dev_.host(dir).c_str(), IN_ALL_EVENTS);
    }

    ~World() {
        shut_down();
        if (watchFd_ >= 0) close(watchFd_);
    }

    // --- commands -------------------------------------------------------

    void init() {
        if (stateDropped_ && !family_on("init-after-state-change")) return;
        uint32_t code = call_init();
        check(code == FA_OK, "initialise answered " + std::to_string(code));
        // A monitor left with requests whose end is up to the library (a
        // report of the app's state dropped them) may release the context
        // at its next look: the initialisation keeps it only otherwise.
        ctxPresent_ = !any_loose();
        settle_and_check();
    }

    void start(Kind kind, const std::string& key, int32_t client) {
        if (!start_family_on(kind, key, client)) return;
        uint32_t tid = gNextTid++;
        uint32_t code;
        {
            WithoutPermissionOverride as_the_client;
            code = call_start(kind, key, tid, client);
        }
        if (!running_ && kind != Kind::Cancel && code == FA_OK) wait_deferred_waiting(1);
        take_answer(kind, key, tid, client, code, Context::Direct);
        settle_and_check();
    }

    void concurrent(Kind k1, const std::string& key1, Kind k2, const std::string& key2) {
        uint32_t tids[2] = {gNextTid++, gNextTid++};
        uint32_t codes[2];
        Kind kinds[2] = {k1, k2};
        const std::string* keys[2] = {&key1, &key2};
        {
            WithoutPermissionOverride as_the_client;
            std::atomic<int> ready{0};
            std::vector<std::thread> starters;
            for (int i = 0; i < 2; i++)
                starters.emplace_back([&, i] {
                    ready++;
                    while (ready < 2) {
                    }
                    codes[i] = call_start(kinds[i], *keys[i], tids[i], 51);
                });
            for (auto& t : starters) t.join();
        }
        int deferred = 0;
        for (int i = 0; i < 2; i++)
            if (!running_ && kinds[i] != Kind::Cancel && codes[i] == FA_OK) deferred++;
        if (deferred > 0) wait_deferred_waiting(deferred);
        int before = static_cast<int>(reqs_.size());
        for (int i = 0; i < 2; i++)
            take_answer(kinds[i], *keys[i], tids[i], 51, codes[i], Context::Concurrent);
        // Two periodic starts held back at once: which one took the other's
        // place shows only once they are recorded.
        if (deferred == 2 && k1 == Kind::Periodic && k2 == Kind::Periodic &&
            reqs_.size() == static_cast<size_t>(before) + 2) {
            reqs_[before].twin = reqs_[before + 1].id;
            reqs_[before + 1].twin = reqs_[before].id;
        }
        resolve_concurrent(before);
        settle_and_check();
    }

    void take_files() {
        settle();
        for (int32_t client : {51, 200}) {
            DropboxPeer peer(dev_.root(), client, false);
            for (const std::string& name : peer.list()) {
                if (!ends_with(name, ".req") && !ends_with(name, ".cancel")) continue;
                std::string text;
                if (!peer.read_file(name, &text)) continue;
                uint32_t tid = tid_in(text);
                Req* r = by_tid(tid);
                check(r != nullptr, "request file " + name + " carries tid " + std::to_string(tid) +
                                        " of no request");
                check(name == request_file_name(*r),
                      "request file " + name + " carries the tid of " + describe(*r));
                r->taken = true;
                peer.take(name);
            }
        }
        settle_and_check();
    }

    enum class What { Data200, Status200, Fail404, Fail465, Fail462, Progress701, Progress700 };

    void answer(size_t pick, What what, bool locked, ActionKind action, Kind startKind,
                const std::string& startKey, int delay) {
        settle();
        // The app answers a request it has seen: it takes the request's
        // file first when it has not yet.
        std::vector<Req*> known;
        for (Req& r : reqs_)
            if (r.state != State::Deferred) known.push_back(&r);
        if (known.empty()) return;
        Req& r = *known[pick % known.size()];
        if (!answer_family_on(r)) return;
        DropboxPeer peer(dev_.root(), r.client, false);
        if (!r.taken) {
            std::string text;
            if (!peer.read_file(request_file_name(r), &text) || tid_in(text) != r.tid) return;
            peer.take(request_file_name(r));
            r.taken = true;
        }
        std::string prefix = status_prefix(kVersion, r.key, r.client);
        Expect e;
        std::string data_name;
        std::string status_name;
        if (r.kind == Kind::Cancel) {
            status_name = DropboxPeer::cancel_status_name(prefix, r.tid, 200);
            e = {"cancel confirmation", {FA_DOWNLOAD_CANCELLED}, "", true};
        } else {
            switch (what) {
                case What::Data200:
                case What::Status200:
                    status_name = DropboxPeer::final_status_name(prefix, r.tid, 200);
                    if (what == What::Data200) {
                        data_name = key_name(kVersion, r.key);
                        e = {"success with bytes",
                             {FA_OK, FA_DOWNLOAD_ERROR},
                             "bytes of answer " + std::to_string(++answers_),
                             true};
                    } else {
                        e = {"success without bytes", {FA_DOWNLOAD_ERROR}, "", false};
                    }
                    // A file of the key's name is the downloaded file of
                    // every success for that key: with one there (a planted
                    // one, or one left for another request) the app waits.
                    if (exists_at(peer, key_name(kVersion, r.key))) return;
                    break;
                case What::Fail404:
                case What::Fail465:
                case What::Fail462: {
                    int32_t status = what == What::Fail404   ? 404
                                     : what == What::Fail465 ? 465
                                                             : 462;
                    status_name = DropboxPeer::final_status_name(prefix, r.tid, status);
                    e = {"failure " + std::to_string(status), {map_status(status)}, "", true};
                    break;
                }
                case What::Progress701:
                    status_name = DropboxPeer::progress_status_name(prefix, "wait", r.tid, 701);
                    e = {"progress 701", {FA_CONNECTION_WAIT}, "", false};
                    break;
                case What::Progress700:
                    status_name = DropboxPeer::progress_status_name(prefix, "wait", r.tid, 700);
                    e = {"progress 700", {}, "", false};
                    break;
            }
        }
        struct stat st;
        bool there = lstat((peer.dir() + "/" + status_name).c_str(), &st) == 0;
        if (there && !S_ISREG(st.st_mode)) return;  // a planted entry: never written through
        if (there) e.required = false;              // the same answer again: one report at most
        if (r.state == State::Loose) e.required = false;
        if (r.state == State::Pending || r.state == State::Loose) r.expects.push_back(e);
        bool starts = action == ActionKind::StartIn || action == ActionKind::StartAfter ||
                      action == ActionKind::StartDuring;
        if (starts && !start_family_on(startKind, startKey, 51)) action = ActionKind::None;
        if (starts && locked && !family_on("read-only-start")) action = ActionKind::None;
        // An initialisation in or after the final callback of a run whose
        // last request a report of the app's state ended is that family's.
        bool inits = action == ActionKind::InitIn || action == ActionKind::InitAfter;
        if (inits && stateDropped_ && !family_on("init-after-state-change"))
            action = ActionKind::None;
        arm(action, startKind, startKey, delay);
        std::atomic<bool> stop{false};
        std::thread during;
        if (action == ActionKind::StartDuring) {
            WithoutPermissionOverride as_the_client;
            during = std::thread([&] { start_during_callback(stop); });
        }
        if (!family_on("read-only-dropbox")) locked = false;
        if (locked) chmod(peer.dir().c_str(), 0555);
        if (!data_name.empty()) peer.write_file(data_name, e.data);
        peer.write_file(status_name, "response");
        lastStatus_ = {r.client, status_name, r.tid};
        wait_after_action(action);
        settle();
        if (during.joinable()) {
            stop = true;
            during.join();
            settle();
        }
        if (locked) chmod(peer.dir().c_str(), 0770);
        disarm();
        settle_and_check();
    }

    void rewrite() {
        settle();
        if (lastStatus_.name.empty()) return;
        DropboxPeer peer(dev_.root(), lastStatus_.client, false);
        struct stat st;
        std::string path = peer.dir() + "/" + lastStatus_.name;
        if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
        Req* r = by_tid(lastStatus_.tid);
        if (r != nullptr && !answer_family_on(*r)) return;
        if (r != nullptr && (r->state == State::Pending || r->state == State::Loose)) {
            Expect e = r->expects.empty() ? Expect{"", {}, "", false} : r->expects.back();
            e.what = "rewrite of " + e.what;
            e.required = false;
            e.matched = false;
            // Only the status is written again: a success finds no bytes,
            // or those of the answer still there (when they could not be
            // removed).
            r->expects.push_back(e);
        }
        peer.write_file(lastStatus_.name, "response");
        settle_and_check();
    }

    void set_status(bool running) {
        settle();
        bool change = running != running_;
        // Every request still held back is dropped once, with a log line,
        // after the app is reported running; nothing before.
        releasedTarget_ = log_.count("download parameters memory released") + held_back_count();
        set_zub_status(running);
        running_ = running;
        if (!running) waitingLogged_ = log_.count("condition wait...");
        if (change)
            for (Req& r : reqs_)
                if (r.kind == Kind::Immediate && r.state == State::Pending) {
                    loosen(r);
                    stateDropped_ = true;
                }
        if (running) wake_deferred();
        settle_and_check();
    }

    enum class PlantWhat { Link, LinkToDir, Fifo };
    enum class PlantWhere { DataName, StatusName, Stray, Staging };

    void plant(PlantWhat what, PlantWhere where, const std::string& key) {
        if (where == PlantWhere::Staging && !family_on("staging-plant")) return;
        settle();
        std::string dir =
            dev_.host(where == PlantWhere::Staging ? "/data/misc/zub/file_agent" : dropbox(51));
        std::string prefix = status_prefix(kVersion, key);
        std::string name = where == PlantWhere::DataName     ? key_name(kVersion, key)
                           : where == PlantWhere::StatusName ? pending_status_name(key)
                           : where == PlantWhere::Stray ? "planted-" + std::to_string(++plants_)
                                                        : prefix + ".req";
        if (where == PlantWhere::Staging && what == PlantWhat::Fifo) what = PlantWhat::Link;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) return;
        if (what == PlantWhat::Fifo)
            mkfifo(path.c_str(), 0660);
        else
            symlink(
                dev_.host(what == PlantWhat::Link ? "/elsewhere/victim" : "/elsewhere/dir").c_str(),
                path.c_str());
        settle_and_check();
    }

    void forced_stop(ActionKind action, Kind startKind, const std::string& startKey) {
        settle();
        arm(action, startKind, startKey);
        forced_ = true;
        process_reports();
        std::vector<uint32_t> due = pending_of(51);
        remove_path(dev_.host(dropbox(51)));
        // Every request of the removed dropbox ends with 7: its reports
        // are waited for, not only a monitor at rest (on a loaded machine
        // the monitor may not have woken yet).
        wait_until([&] { return reported_since_taken(due); });
        settle();
        ctxPresent_ = false;
        process_reports();
        forced_ = false;
        disarm();
        dev_.mkdirs(dropbox(51));
        settle_and_check();
    }

    // The end of every sequence: the app is reported running, the
    // dropboxes go, every monitor ends; then nothing may be left.
    void finish() {
        settle_and_check();
        if (!running_) set_status(true);
        shut_down();
        // A displaced request's end is reported from a thread of its own,
        // which may still be on its way.
        wait_until(
            [&] {
                process_reports();
                for (const Req& r : reqs_)
                    if (r.state == State::Loose && r.endDue) return false;
                return true;
            },
            std::chrono::seconds(5));
        process_reports();
        judge_answers_left();
        for (const Req& r : reqs_)
            check(r.state == State::Ended || (r.state == State::Loose && !r.endDue),
                  describe(r) + " was answered 0 and never got its final report");
        std::string events = outside_events();
        check(events.empty(), "outside the dropboxes and the staging directory: " + events);
        check(dev_.read_file("/elsewhere/victim") == "keep", "a link's target was written");
        check(tree_outside(dev_.root()) == outsideBefore_,
              "the tree outside the dropboxes and the staging directory changed");
    }

private:
    // Where a start was made: on the test's thread, from two threads at
    // once, from a callback, right after a callback returned, or on another
    // thread while a callback ran.
    enum class Context { Direct, Concurrent, InCallback, AfterCallback, DuringCallback };

    struct LastStatus {
        int32_t client = 51;
        std::string name;
        uint32_t tid = 0;
    };

    static DeviceRoot::Options options() {
        DeviceRoot::Options o;
        o.sleep_scale = "0.01";
        return o;
    }

    static std::string dropbox(int32_t client) {
        return "/data/misc/zub/down/" + std::to_string(client);
    }

    static bool ends_with(const std::string& s, const std::string& suffix) {
        return s.size() > suffix.size() &&
               s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    static uint32_t tid_in(const std::string& text) {
        size_t at = text.find("transactionID=");
        return at == std::string::npos
                   ? 0
                   : static_cast<uint32_t>(strtoul(text.c_str() + at + 14, nullptr, 10));
    }

    static bool dir_is_empty(const std::string& host_dir) {
        DIR* dir = opendir(host_dir.c_str());
        if (dir == nullptr) return false;
        bool empty = true;
        while (struct dirent* entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) empty = false;
        closedir(dir);
        return empty;
    }

    static bool exists_at(const DropboxPeer& peer, const std::string& name) {
        struct stat st;
        return lstat((peer.dir() + "/" + name).c_str(), &st) == 0;
    }

    bool live(const Req& r) const { return r.state == State::Pending || r.state == State::Loose; }

    // Families that show only in what is pending at the time.
    bool start_family_on(Kind kind, const std::string& key, int32_t client) const {
        for (const Req& r : reqs_) {
            // Two held-back requests of one name are dropped at once when the
            // app is reported running.
            if (r.state == State::Deferred && !running_ && kind != Kind::Cancel && r.key == key &&
                !family_on("deferred-same-name"))
                return false;
            if (!live(r) || r.client != client) continue;
            if (kind == Kind::Immediate && r.kind == Kind::Periodic && r.key == key && !r.taken &&
                !family_on("immediate-over-untaken-periodic"))
                return false;
            if (kind == Kind::Cancel && r.kind != Kind::Immediate && r.key != key &&
                !family_on(r.kind == Kind::Periodic ? "cancel-over-other-periodic"
                                                    : "cancel-over-other-cancel"))
                return false;
        }
        if (!family_on("client-200") && client != 51) return false;
        return true;
    }

    bool answer_family_on(const Req& r) const {
        if (r.state != State::Pending && !family_on("stale-answers")) return false;
        if (r.kind != Kind::Immediate && any_live_immediate() &&
            !family_on("answers-while-immediate"))
            return false;
        return true;
    }

    std::string request_file_name(const Req& r) const {
        return status_prefix(kVersion, r.key, r.client) +
               (r.kind == Kind::Cancel ? ".cancel" : ".req");
    }

    std::string pending_status_name(const std::string& key) const {
        uint32_t tid = 1;
        for (const Req& r : reqs_)
            if (r.key == key && r.state == State::Pending) tid = r.tid;
        return DropboxPeer::final_status_name(status_prefix(kVersion, key), tid, 200);
    }

    // The requests as the model holds them and the reports that came.
    std::string describe_requests() const {
        std::ostringstream os;
        os << "  requests:";
        for (const Req& r : reqs_)
            os << "\n    " << describe(r) << " state " << static_cast<int>(r.state)
               << (r.taken ? " taken" : "");
        os << "\n  reports:";
        for (const RecordedResult& x : ResultRecorder::results())
            os << "\n    code " << x.code << " tid " << x.transactionID << " key " << x.key
               << " bytes '" << x.data << "'";
        return os.str();
    }

    [[noreturn]] void fail(const std::string& message) {
        if (getenv("ZUB_MODEL_VERBOSE") != nullptr) fprintf(stderr, "model: %s\n", message.c_str());
        std::ostringstream os;
        os << message << "\n" << describe_requests();
        zub_model::note_failure(os.str());
        RC_FAIL(os.str());
    }

    void check(bool ok, const std::string& message) {
        if (!ok) fail(message);
    }

    Req* by_tid(uint32_t tid) {
        for (Req& r : reqs_)
            if (r.tid == tid) return &r;
        return nullptr;
    }

    bool any_live_immediate() const {
        for (const Req& r : reqs_)
            if (r.kind == Kind::Immediate && (r.state == State::Pending || r.state == State::Loose))
                return true;
        return false;
    }

    size_t held_back_count() const {
        size_t n = 0;
        for (const Req& r : reqs_)
            if (r.state == State::Deferred) n++;
        return n;
    }

    bool any_held_back_immediate() const {
        for (const Req& r : reqs_)
            if (r.state == State::Deferred && r.kind == Kind::Immediate) return true;
        return false;
    }

    bool any_loose() const {
        for (const Req& r : reqs_)
            if (r.state == State::Loose) return true;
        return false;
    }

    std::vector<uint32_t> pending_of(int32_t client) const {
        std::vector<uint32_t> tids;
        for (const Req& r : reqs_)
            if (r.state == State::Pending && r.client == client) tids.push_back(r.tid);
        return tids;
    }

    // Whether each of tids has a report among those not taken yet.
    bool reported_since_taken(const std::vector<uint32_t>& tids) const {
        std::vector<RecordedResult> all = ResultRecorder::results();
        for (uint32_t tid : tids) {
            bool found = false;
            for (size_t i = reportsSeen_; i < all.size() && !found; i++)
                found = all[i].transactionID == tid;
            if (!found) return false;
        }
        return true;
    }

    bool any_pending_recorded() const {
        for (const Req& r : reqs_)
            if (r.state == State::Pending) return true;
        return false;
    }

    bool live_same_name(Kind kind, const std::string& key, int32_t client) const {
        for (const Req& r : reqs_)
            if (r.key == key && r.client == client &&
                (r.kind == Kind::Cancel) == (kind == Kind::Cancel) &&
                (r.state == State::Pending || r.state == State::Loose))
                return true;
        return false;
    }

    // The answer of a start or cancellation: the codes it may give, and
    // what an accepted request does to those pending.
    void take_answer(Kind kind, const std::string& key, uint32_t tid, int32_t client, uint32_t code,
                     Context where) {
        std::string what = std::string(kind_name(kind)) + " of key " + key + " tid " +
                           std::to_string(tid) + " answered " + std::to_string(code);
        bool ctx_must_exist = ctxPresent_ || any_pending_recorded();
        if (code == FA_NOT_AVAILABLE) {
            // The report a start on another thread ran beside may be the
            // first of several that end the run together (a confirmed
            // cancellation and the request it cancels): the context went
            // before all of them, so the answer is judged once the reports
            // that follow it are taken.
            if (ctx_must_exist && where == Context::DuringCallback)
                unjudged_.push_back(what + " while the client was initialised");
            else
                check(!ctx_must_exist || where == Context::InCallback,
                      what + " while the client was initialised");
            return;
        }
        if (code == FA_REQUEST_DENIED) {
            bool allowed = any_live_immediate() || any_held_back_immediate() ||
                           where == Context::InCallback || where == Context::Concurrent ||
                           where == Context::DuringCallback || kind == Kind::Cancel ||
                           client != 51 || live_same_name(kind, key, client);
            check(allowed, what + " with no immediate request pending");
            return;
        }
        if (code == FA_FILE_WRITE_ERROR || code == FA_DOWNLOAD_DISABLED) return;
        check(code == FA_OK, what);
        // A request held back for the app keeps no context.
        bool held_back = kind != Kind::Cancel && !running_;
        if (!held_back) {
            ctxPresent_ = true;
            stateDropped_ = false;
        }
        Req r{static_cast<int>(reqs_.size()) + 1,
              tid,
              kind,
              key,
              client,
              State::Pending,
              false,
              0,
              {},
              false};
        if (kind != Kind::Cancel && !running_) {
            // A periodic request held back takes the place of one held back
            // before it, which then never reaches the app; one of another
            // client is ended with a report of its own.
            if (kind == Kind::Periodic)
                for (Req& o : reqs_)
                    if (o.state == State::Deferred && o.kind == Kind::Periodic) {
                        o.state = State::Loose;
                        // Of twins the model cannot tell which was held.
                        o.endDue = o.client != client && o.twin == 0;
                        deferred_--;
                    }
            r.state = State::Deferred;
            deferred_++;
            reqs_.push_back(r);
            return;
        }
        // A start made from a report's thread races the monitor's handling
        // of the answers of the request it displaces.
        bool beside_monitor = where == Context::InCallback || where == Context::DuringCallback;
        if (where != Context::Concurrent) record(r, beside_monitor);
        reqs_.push_back(r);
    }

    // What recording r does to the requests before it.  A start that fails
    // has displaced nothing, also where requests were recorded at once (two
    // threads, or held back until the app runs): a periodic request that a
    // later one of its client displaced has ended, unless beside_monitor:
    // then the monitor, on its own thread, may have handled that request's
    // final answer just before the start displaced it, and reported it once.
    void record(const Req& r, bool beside_monitor = false) {
        for (Req& o : reqs_) {
            // The one periodic slot holds a request of one client: that of
            // another client ends with a report of its own.
            if (o.client != r.client && o.state == State::Pending && r.kind != Kind::Immediate &&
                o.kind != Kind::Immediate) {
                o.state = State::Loose;
                o.endDue = true;
            }
            if (o.client != r.client || (o.state != State::Pending && o.state != State::Loose))
                continue;
            if (r.kind == Kind::Periodic && o.kind == Kind::Periodic && !o.endDue)
                o.state = beside_monitor ? State::Loose : State::Ended;
            if (r.kind == Kind::Periodic && o.kind == Kind::Cancel) o.state = State::Loose;
            if (r.kind == Kind::Cancel && o.key == r.key) o.state = State::Loose;
            // A cancellation of another key takes the periodic request's
            // slot: that request ends, with a report of its own, at once or
            // later.
            if (r.kind == Kind::Cancel && o.key != r.key && o.kind == Kind::Periodic &&
                o.state == State::Pending && family_on("cancel-over-other-periodic")) {
                o.state = State::Loose;
                o.endDue = true;
            }
        }
    }

    // Two starts at once: which was recorded last shows in the slots.
    void resolve_concurrent(int before) {
        Slots s = read_slots();
        std::vector<Req*> fresh;
        for (size_t i = before; i < reqs_.size(); i++)
            if (reqs_[i].state == State::Pending) fresh.push_back(&reqs_[i]);
        std::sort(fresh.begin(), fresh.end(), [&](Req* x, Req* y) {
            // The one in its slot goes last: it was recorded last.
            bool xin = x->tid == s.immediate || x->tid == s.periodic;
            bool yin = y->tid == s.immediate || y->tid == s.periodic;
            return !xin && yin;
        });
        for (Req* r : fresh) {
            Req copy = *r;
            r->state = State::Ended;  // not yet among those it acts on
            record(copy);
            r->state = State::Pending;
        }
    }

    // Some thread waits for the app on behalf of the requests held back
    // since it was reported stopped.
    void wait_deferred_waiting(int) {
        wait_until([&] { return log_.count("condition wait...") > waitingLogged_; });
    }

    // Deferred requests recorded once the app runs: each is in its slot,
    // reported, or replaced by a periodic request woken with it.
    void wake_deferred() {
        int batch = ++batches_;
        bool woken = wait_until(
            [&] { return log_.count("download parameters memory released") >= releasedTarget_; },
            std::chrono::seconds(10));
        if (!woken) {
            // Free the held-back threads for the next sequence, then fail.
            pthread_mutex_lock(&gZubStatusMutex);
            pthread_cond_broadcast(&gZubStatusCond);
            pthread_mutex_unlock(&gZubStatusMutex);
            fail(
                "a request held back for the app was not recorded once the app was reported "
                "running");
        }
        settle();
        for (Req& r : reqs_)
            if (r.state == State::Deferred) r.batch = batch;
        process_reports();
        Slots s = read_slots();
        std::vector<Req*> in_slot, out;
        for (Req& r : reqs_) {
            if (r.state != State::Deferred) continue;
            (r.tid == s.immediate || r.tid == s.periodic ? in_slot : out).push_back(&r);
        }
        for (Req* r : in_slot) {
            r->state = State::Ended;
            record(*r);
            r->state = State::Pending;
        }
        for (Req* r : out) {
            // Its twin was the one held back: recorded, or ended with a
            // report of its own; this one never reached the library.
            Req* twin = r->twin != 0 ? &reqs_[r->twin - 1] : nullptr;
            if (twin != nullptr && twin->state == State::Loose && twin->tid == s.periodic) {
                twin->state = State::Ended;
                record(*twin);
                twin->state = State::Pending;
                twin->batch = batch;
            }
            if (twin != nullptr && (twin->state == State::Pending || twin->state == State::Ended)) {
                r->state = State::Loose;
                continue;
            }
            bool replaced = false;
            for (Req& o : reqs_)
                if (o.batch == batch && o.tid == s.periodic && o.kind == Kind::Periodic &&
                    r->kind == Kind::Periodic)
                    replaced = true;
            check(replaced, describe(*r) +
                                " was held back for the app and then neither recorded "
                                "nor reported");
            r->state = State::Loose;  // replaced before or as it was recorded
        }
    }

    bool wait_until(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = Clock::now() + timeout;
        while (!cond()) {
            if (Clock::now() > deadline) return false;
            usleep(100);
        }
        return true;
    }

    bool quiet() {
        size_t started = log_.count("new thread to monitor");
        size_t ended = log_.count("agent_monitor_thread_handler() complete");
        return (ended >= started || monitor_waiting()) && gActionsInFlight == 0;
    }

    // Waits until every monitor has ended or waits for a file event with
    // every earlier one handled.
    void settle() {
        if (!wait_until([&] { return quiet(); })) fail("the monitor did not come to rest");
    }

    void arm(ActionKind action, Kind startKind, const std::string& key, int spin = 0) {
        std::lock_guard<std::mutex> lock(gActionMutex);
        gAction = ArmedAction();
        gAction.kind = action;
        gAction.startKind = startKind;
        gAction.key = key;
        gAction.tid = gNextTid++;
        gAction.spin = spin;
        finalsBefore_ = gFinalReturned;
        finalsEnteredBefore_ = gFinalEntered;
    }

    void disarm() {
        std::lock_guard<std::mutex> lock(gActionMutex);
        gAction = ArmedAction();
    }

    // A start on another thread of the client as soon as a final callback
    // has begun (when one comes before stop); the armed action makes the
    // callback last a number of spins.
    void start_during_callback(const std::atomic<bool>& stop) {
        while (gFinalEntered == finalsEnteredBefore_)
            if (stop) return;
        ArmedAction a;
        {
            std::lock_guard<std::mutex> lock(gActionMutex);
            a = gAction;
        }
        uint32_t code = call_start(a.startKind, a.key, a.tid, 51);
        std::lock_guard<std::mutex> lock(gActionMutex);
        gOutcomes.push_back({ResultRecorder::count(), false, a.startKind, a.key, a.tid, code, 2});
    }

    // Init or start on the client's thread right after a final callback has
    // returned (when one comes).
    void wait_after_action(ActionKind action) {
        if (action != ActionKind::InitAfter && action != ActionKind::StartAfter) return;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        int spins = 0;
        while (gFinalReturned == finalsBefore_) {
            if (++spins % 4096 == 0 && (quiet() || Clock::now() > deadline)) {
                if (gFinalReturned != finalsBefore_) break;
                return;
            }
        }
        uint32_t tid;
        ArmedAction a;
        {
            std::lock_guard<std::mutex> lock(gActionMutex);
            a = gAction;
            gAction.done = true;
        }
        tid = a.tid;
        uint32_t code;
        {
            WithoutPermissionOverride as_the_client;
            code = action == ActionKind::InitAfter ? call_init()
                                                   : call_start(a.startKind, a.key, tid, 51);
        }
        std::lock_guard<std::mutex> lock(gActionMutex);
        gOutcomes.push_back({ResultRecorder::count(), action == ActionKind::InitAfter, a.startKind,
                             a.key, tid, code, 1});
    }

    // The outcomes are copied before the reports: an outcome notes how many
    // reports had been recorded when it came, and every one of those must
    // be among the reports taken here, or it would be judged before them.
    void process_reports() {
        std::vector<ActionOutcome> outcomes;
        {
            std::lock_guard<std::mutex> lock(gActionMutex);
            outcomes = gOutcomes;
        }
        std::vector<RecordedResult> all = ResultRecorder::results();
        for (;;) {
            bool outcome_due = outcomesSeen_ < outcomes.size() &&
                               outcomes[outcomesSeen_].afterReports <= reportsSeen_;
            if (outcome_due) {
                take_outcome(outcomes[outcomesSeen_++]);
                continue;
            }
            if (reportsSeen_ < all.size()) {
                take_report(all[reportsSeen_++]);
                if (!ctxPresent_ && !any_pending_recorded()) unjudged_.clear();
                continue;
            }
            if (outcomesSeen_ < outcomes.size()) {
                take_outcome(outcomes[outcomesSeen_++]);
                continue;
            }
            break;
        }
    }

    void take_outcome(const ActionOutcome& o) {
        Context where = o.where == 0   ? Context::InCallback
                        : o.where == 1 ? Context::AfterCallback
                                       : Context::DuringCallback;
        if (o.isInit) {
            // The final report may refuse operations on its own thread (1);
            // an initialisation that answers 0 must leave a context.
            check(o.code == FA_OK || (o.code == FA_NOT_AVAILABLE && where == Context::InCallback),
                  "initialise from the callback answered " + std::to_string(o.code));
            if (o.code == FA_OK) ctxPresent_ = true;
            return;
        }
        take_answer(o.kind, o.key, o.tid, 51, o.code, where);
        if (!running_ && o.code == FA_OK) wait_deferred_waiting(1);
    }

    // Once a request has ended, or its end is up to the library, the
    // monitor may release the context when nothing else is pending.
    void end(Req& r) {
        r.state = State::Ended;
        ctxPresent_ = false;
    }

    void loosen(Req& r) {
        r.state = State::Loose;
        ctxPresent_ = false;
    }

    void take_report(const RecordedResult& x) {
        std::string what = "report " + std::to_string(x.code) + " with tid " +
                           std::to_string(x.transactionID) + " key '" + x.key + "'";
        Req* found = by_tid(x.transactionID);
        check(found != nullptr, what + ": no request carries that tid");
        Req& r = *found;
        what += " for " + describe(r);
        check(x.key == r.key, what + ": not its key");
        check(x.code == FA_OK || x.dataSize == 0, what + ": bytes on a failure");
        if (r.state == State::Ended) fail(what + ": after its end");
        if (r.state == State::Deferred) {
            static const std::set<uint32_t> ends = {FA_NOT_AVAILABLE, FA_FILE_WRITE_ERROR,
                                                    FA_DOWNLOAD_DISABLED, FA_MEMORY_LACK,
                                                    FA_REQUEST_DENIED};
            check(ends.count(x.code) == 1, what + ": held back, it cannot end so");
            end(r);
            return;
        }
        if (forced_ && x.code == FA_DOWNLOAD_DISABLED) {
            end(r);
            return;
        }
        // A request that a later one displaced may be ended with a refusal
        // of its own.
        if (x.code == FA_REQUEST_DENIED && r.kind != Kind::Immediate) {
            end(r);
            return;
        }
        // An answer that must be reported is matched before one that may
        // give no report.
        for (bool required : {true, false})
            for (Expect& e : r.expects) {
                if (e.matched || e.required != required || e.codes.count(x.code) == 0) continue;
                if (x.code == FA_OK && x.data != e.data) continue;
                e.matched = true;
                bool final_report = r.kind == Kind::Periodic ? false : is_final_code(x.code);
                if (final_report) end(r);
                return;
            }
        if (x.code == FA_OK)
            for (const Expect& e : r.expects)
                check(e.matched || e.data.empty() || e.data == x.data,
                      what + ": bytes '" + x.data + "', not those of its answer");
        check(r.state == State::Loose && is_final_code(x.code),
              what + ": no answer of the app asked for it");
        end(r);
    }

    // After a command: the reports taken, every answer of a request that is
    // due reported, every pending request's file there until the app takes
    // it, and an initialised context still there.
    void settle_and_check() {
        settle();
        process_reports();
        judge_answers_left();
        bool imm_live = any_live_immediate();
        for (const Req& r : reqs_) {
            if (r.state != State::Pending) continue;
            bool due = r.kind == Kind::Immediate || !imm_live;
            for (const Expect& e : r.expects)
                check(!due || !e.required || e.matched,
                      "the app's " + e.what + " for " + describe(r) + " was never reported");
            if (!r.taken) check_request_file(r);
        }
        if (ctxPresent_)
            check(read_slots().exists,
                  "the context was released although an initialisation or a request "
                  "answered 0 since the last end");
    }

    // A start answered 1 beside a report while requests were still pending
    // in the model, and no report taken since ended them all.
    void judge_answers_left() {
        for (const std::string& what : unjudged_) check(false, what);
        unjudged_.clear();
    }

    void check_request_file(const Req& r) {
        DropboxPeer peer(dev_.root(), r.client, false);
        std::string name = request_file_name(r);
        std::string text;
        bool there = peer.read_file(name, &text);
        check(there, "the request file of " + describe(r) + " is gone before the app took it");
        check(tid_in(text) == r.tid,
              "the request file of " + describe(r) + " holds tid " + std::to_string(tid_in(text)));
    }

    std::string outside_events() {
        std::string names;
        alignas(struct inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(watchFd_, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
                at += sizeof(struct inotify_event) + ev->len;
                if (ev->mask & IN_IGNORED) continue;
                char mask[32];
                snprintf(mask, sizeof mask, "0x%x", ev->mask);
                names += std::string(ev->len ? ev->name : ".") + " " + mask + "; ";
            }
        }
        return names;
    }

    // Idempotent; run by finish() and, after a failure, by the destructor.
    void shut_down() {
        if (shutDown_) return;
        shutDown_ = true;
        disarm();
        size_t target = log_.count("download parameters memory released") + held_back_count();
        if (!get_zub_status()) set_zub_status(true);
        wait_until([&] { return log_.count("download parameters memory released") >= target; },
                   std::chrono::seconds(2));
        forced_ = true;
        for (int32_t client : {51, 200}) chmod(dev_.host(dropbox(client)).c_str(), 0770);
        // The dropboxes must be gone for the monitors to end: a file that
        // reaches one while it is being emptied keeps it, so it is emptied
        // until nothing is left.
        std::string down = dev_.host("/data/misc/zub/down");
        bool emptied = wait_until([&] {
            empty_dir(down);
            return dir_is_empty(down);
        });
        auto ended = [&] {
            return log_.count("agent_monitor_thread_handler() complete") >=
                   log_.count("new thread to monitor");
        };
        // Generous for a loaded machine under the sanitizers: a monitor that
        // has not ended by then is held by a fault, not by the machine.
        bool all_ended = wait_until(ended, std::chrono::seconds(30));
        // Whatever such a context held was never reported: the requests
        // that the model still counts as pending say so.
        free_unmonitored_context();
        if (!all_ended) {
            // A monitor would outlive its device root: say what it held.
            fprintf(stderr, "model: a monitor did not end in 30 s after the dropboxes %s:\n%s\n",
                    emptied ? "went" : "could not all be removed", describe_requests().c_str());
            std::abort();
        }
    }

    DeviceRoot dev_;
    LogCapture log_;
    std::vector<Req> reqs_;
    std::vector<std::string> unjudged_;
    bool running_ = true;
    bool ctxPresent_ = false;
    bool forced_ = false;
    bool shutDown_ = false;
    int deferred_ = 0;
    size_t releasedTarget_ = 0;
    bool stateDropped_ = false;  // a report of the app's state ended the last request
    size_t waitingLogged_ = 0;
    int batches_ = 0;
    int answers_ = 0;
    int plants_ = 0;
    int finalsBefore_ = 0;
    int finalsEnteredBefore_ = 0;
    size_t reportsSeen_ = 0;
    size_t outcomesSeen_ = 0;
    LastStatus lastStatus_;
    std::string outsideBefore_;
    int watchFd_ = -1;
};

Kind gen_download_kind() {
    return *rc::gen::element(Kind::Immediate, Kind::Periodic);
}

std::string gen_key() {
    return *rc::gen::element<std::string>(kKeys[0], kKeys[1]);
}

struct Init : Command {
    void run(const Model&, World& w) const override { w.init(); }
    void show(std::ostream& os) const override { os << "Init"; }
};

struct Start : Command {
    Kind kind = gen_download_kind();
    std::string key = gen_key();
    int32_t client = *rc::gen::weightedElement<int32_t>({{9, 51}, {1, 200}});
    void checkPreconditions(const Model&) const override {
        RC_PRE(client == 51 || family_on("client-200"));
    }
    void run(const Model&, World& w) const override { w.start(kind, key, client); }
    void show(std::ostream& os) const override {
        os << "Start(" << kind_name(kind) << ", " << key;
        if (client != 51) os << ", client " << client;
        os << ")";
    }
};

struct Cancel : Command {
    std::string key = gen_key();
    void checkPreconditions(const Model&) const override { RC_PRE(family_on("cancel")); }
    void run(const Model&, World& w) const override { w.start(Kind::Cancel, key, 51); }
    void show(std::ostream& os) const override { os << "Cancel(" << key << ")"; }
};

struct Take : Command {
    void run(const Model&, World& w) const override { w.take_files(); }
    void show(std::ostream& os) const override { os << "AppTakesRequestFiles"; }
};

const char* what_name(World::What what) {
    switch (what) {
        case World::What::Data200:
            return "200 with bytes";
        case World::What::Status200:
            return "200 without bytes";
        case World::What::Fail404:
            return "404";
        case World::What::Fail465:
            return "465";
        case World::What::Fail462:
            return "462";
        case World::What::Progress701:
            return "progress 701";
        case World::What::Progress700:
            return "progress 700";
    }
    return "?";
}

const char* action_name(ActionKind a) {
    switch (a) {
        case ActionKind::None:
            return "";
        case ActionKind::InitIn:
            return "init in the final callback";
        case ActionKind::StartIn:
            return "start in the final callback";
        case ActionKind::InitAfter:
            return "init right after the final callback";
        case ActionKind::StartAfter:
            return "start right after the final callback";
        case ActionKind::StartDuring:
            return "start on another thread during the final callback";
        case ActionKind::RecreateAndStartIn:
            return "recreate the dropbox and start in the callback";
    }
    return "?";
}

struct Answer : Command {
    size_t pick = *rc::gen::inRange<size_t>(0, 8);
    World::What what = *rc::gen::weightedElement<World::What>({{4, World::What::Data200},
                                                               {1, World::What::Status200},
                                                               {2, World::What::Fail404},
                                                               {1, World::What::Fail465},
                                                               {1, World::What::Fail462},
                                                               {2, World::What::Progress701},
                                                               {1, World::What::Progress700}});
    bool locked = *rc::gen::weightedElement<bool>({{7, false}, {1, true}});
    ActionKind action = *rc::gen::weightedElement<ActionKind>({{3, ActionKind::None},
                                                               {1, ActionKind::InitIn},
                                                               {1, ActionKind::StartIn},
                                                               {1, ActionKind::InitAfter},
                                                               {1, ActionKind::StartAfter},
                                                               {1, ActionKind::StartDuring}});
    int delay = *rc::gen::inRange(0, 200000);
    Kind startKind = gen_download_kind();
    std::string startKey = gen_key();
    void checkPreconditions(const Model&) const override {
        bool init = action == ActionKind::InitIn || action == ActionKind::InitAfter;
        RC_PRE(action == ActionKind::None || family_on(init ? "callback-init" : "callback-start"));
    }
    void run(const Model&, World& w) const override {
        w.answer(pick, what, locked, action, startKind, startKey, delay);
    }
    void show(std::ostream& os) const override {
        os << "AppAnswers(request " << pick << " of those it took, " << what_name(what)
           << (locked ? ", dropbox read-only" : "");
        if (action != ActionKind::None) {
            os << ", " << action_name(action);
            if (action == ActionKind::StartIn || action == ActionKind::StartAfter ||
                action == ActionKind::StartDuring)
                os << " " << kind_name(startKind) << " " << startKey;
            if (action == ActionKind::StartDuring)
                os << ", the callback " << delay << " spins long";
        }
        os << ")";
    }
};

struct Rewrite : Command {
    void run(const Model&, World& w) const override { w.rewrite(); }
    void show(std::ostream& os) const override { os << "AppRewritesItsLastStatus"; }
};

struct Status : Command {
    bool running = *rc::gen::arbitrary<bool>();
    void checkPreconditions(const Model& m) const override {
        RC_PRE(running != m.running || family_on("status-repeated"));
    }
    void apply(Model& m) const override { m.running = running; }
    void run(const Model&, World& w) const override { w.set_status(running); }
    void show(std::ostream& os) const override {
        os << "SetZubStatus(" << (running ? "true" : "false") << ")";
    }
};

struct Concurrent : Command {
    Kind k1 = gen_download_kind();
    std::string key1 = gen_key();
    Kind k2 = gen_download_kind();
    std::string key2 = gen_key();
    void checkPreconditions(const Model&) const override { RC_PRE(family_on("concurrent")); }
    void run(const Model&, World& w) const override { w.concurrent(k1, key1, k2, key2); }
    void show(std::ostream& os) const override {
        os << "StartsFromTwoThreads(" << kind_name(k1) << " " << key1 << ", " << kind_name(k2)
           << " " << key2 << ")";
    }
};

struct Plant : Command {
    World::PlantWhat what = *rc::gen::element(World::PlantWhat::Link, World::PlantWhat::LinkToDir,
                                              World::PlantWhat::Fifo);
    World::PlantWhere where =
        *rc::gen::element(World::PlantWhere::DataName, World::PlantWhere::StatusName,
                          World::PlantWhere::Stray, World::PlantWhere::Staging);
    std::string key = gen_key();
    void run(const Model&, World& w) const override { w.plant(what, where, key); }
    void show(std::ostream& os) const override {
        static const char* const whats[] = {"link to a file", "link to a directory", "FIFO"};
        static const char* const wheres[] = {"the downloaded file's name",
                                             "a pending request's success status name",
                                             "a stray name", "the staging file's name"};
        os << "Plant(" << whats[static_cast<int>(what)] << " under "
           << wheres[static_cast<int>(where)] << " of key " << key << ")";
    }
};

struct ForcedStop : Command {
    bool startInCallback = *rc::gen::weightedElement<bool>({{2, false}, {1, true}});
    Kind kind = gen_download_kind();
    std::string key = gen_key();
    void checkPreconditions(const Model&) const override {
        RC_PRE(!startInCallback || family_on("forced-stop-start"));
    }
    void run(const Model&, World& w) const override {
        w.forced_stop(startInCallback ? ActionKind::RecreateAndStartIn : ActionKind::None, kind,
                      key);
    }
    void show(std::ostream& os) const override {
        os << "DropboxRemoved(";
        if (startInCallback)
            os << "recreated and " << kind_name(kind) << " " << key << " started in the callback";
        os << ")";
    }
};

void one_sequence() {
    World world;
    auto gen =
        rc::state::gen::execOneOfWithArgs<Init, Init, Start, Start, Start, Start, Cancel, Cancel,
                                          Take, Take, Take, Answer, Answer, Answer, Answer, Answer,
                                          Rewrite, Status, Concurrent, Plant, ForcedStop>();
    auto commands = *rc::gen::scale(0.4, rc::state::gen::commands(Model{}, gen));
    rc::state::runAll(commands, Model{}, world);
    world.finish();
}

constexpr int kShares = 4;

}  // namespace

TEST(DropboxModel, EveryAcceptedRequestEndsOnceWithItsOwnReport_Share1) {
    zub_model::check_share(&one_sequence, 0, kShares);
}

TEST(DropboxModel, EveryAcceptedRequestEndsOnceWithItsOwnReport_Share2) {
    zub_model::check_share(&one_sequence, 1, kShares);
}

TEST(DropboxModel, EveryAcceptedRequestEndsOnceWithItsOwnReport_Share3) {
    zub_model::check_share(&one_sequence, 2, kShares);
}

TEST(DropboxModel, EveryAcceptedRequestEndsOnceWithItsOwnReport_Share4) {
    zub_model::check_share(&one_sequence, 3, kShares);
}
