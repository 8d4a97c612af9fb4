/*
 * Runs scenarios against the app through the library, over the socket or the dropbox, and gives
 * each rule a verdict with its evidence. run_conformance makes one Battery per chosen variant;
 * they share the result queue, its clock and the list of results. A scenario normally calls
 * begin(), takes transaction ids from next_block(), starts its requests, waits for results with
 * next() or final_of() and calls judge(). The order matters, since next_block() ties ids to the
 * scenario begun last. For the dropbox, file events are gathered along the way and judged as a
 * whole at the end by judge_run_files().
 */
#include "zubfa/conformance.h"

#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "common/cli_checks.h"
#include "common/md5_hex.h"
#include "zub_file_agent.h"
#include "zubfa/conformance_report.h"
#include "zubfa/dropbox_watch.h"
#include "zubfa/result_queue.h"
#include "zubfa/session.h"
#include "zubfa/wire_probe.h"

namespace zubfa {

namespace {

// Real seconds every wait is given at least, whatever the app's time scale:
// a busy machine must not turn a slow answer into a failed rule.
constexpr double kShortestWait = 5.0;
// Each scenario's transaction ids lie in a block of their own, so that a
// late answer to an earlier scenario is never taken for one of this one.
constexpr uint32_t kTidBlock = 1000;
// A request text is formatted into 1024 bytes by the library.
constexpr size_t kLongestText = 1023;
// Carried by every request, also by those without a limit. The evidence text of throttle() spells
// out the 5, so the two have to change together.
constexpr uint32_t kShortestThrottleInterval = 5;  // minutes
// Intervals watched after a cancellation is confirmed: an app that goes on
// at its own pace delivers at least twice in that time.
constexpr double kIntervalsAfterCancel = 2.5;
// Real seconds the dropbox watch is given to catch up with a callback.
constexpr double kWatchSettle = 1.0;
// Real seconds without a new file event after which the app is taken to be done.
constexpr double kWatchQuiet = 0.25;

using Events = std::vector<ResultEvent>;

std::string digest_of(const std::string& key) {
    return zub_tools::md5_hex(key);
}

// Codes from FA_CONNECTION_WAIT (101) up report a stage, not an end. The acceptance of a periodic
// download (105) is among them, so final_of() passes over it and periodic scenarios use next_of()
// instead.
bool is_progress(uint32_t code) {
    return code >= FA_CONNECTION_WAIT;
}

std::string secs(double s) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2fs", s);
    return buf;
}

std::string code_text(uint32_t code) {
    return std::to_string(code) + " " + strResultCode(code);
}

std::string codes_of(const Events& events) {
    std::string out;
    for (const ResultEvent& ev : events) out += (out.empty() ? "" : ",") + std::to_string(ev.code);
    return out.empty() ? "none" : out;
}

// The test that tells the two sorts of dropbox file apart: status file names are joined with '-',
// while a downloaded file is named by its key name alone. It holds for digests; a key in clear
// that contains '-' would look like a status file.
bool has_dash(const std::string& name) {
    return name.find('-') != std::string::npos;
}

bool is_number(const std::string& s) {
    if (s.empty()) return false;
    // A leading minus is skipped, but a digit must follow it, so "-" alone and the empty text are
    // no numbers.
    size_t i = s[0] == '-' ? 1 : 0;
    return i < s.size() && s.find_first_not_of("0123456789", i) == std::string::npos;
}

// A status file name taken apart: client-version-key-[stage-]tid-status, or
// client-version-key-tid-cancel-status.
struct StatusName {
    enum class Kind { None, Final, Progress, Cancel } kind = Kind::None;
    uint32_t tid = 0;
    int32_t status = 0;
};

// Splits the name at each '-' and decides by the number of parts. "51-2.1-k-1000-200" has five and
// is a final answer with tid 1000 and status 200; "51-2.1-k-wait-1000-701" has six with a word in
// fourth place and is progress. Whatever fits no form keeps the kind None, and a key name with '-'
// in it shifts the parts and usually ends there.
StatusName parse_status_name(const std::string& name) {
    std::vector<std::string> f;
    std::stringstream in(name);
    std::string part;
    while (std::getline(in, part, '-')) f.push_back(part);
    StatusName out;
    // Stores the two values only when both parts are numbers, so a form that does not fit leaves
    // the zeros in place. A transaction id with a minus is refused because strtoul would wrap it
    // into a large number.
    auto numbers = [&](const std::string& tid, const std::string& status) {
        if (!is_number(tid) || tid[0] == '-' || !is_number(status)) return false;
        out.tid = static_cast<uint32_t>(strtoul(tid.c_str(), nullptr, 10));
        out.status = static_cast<int32_t>(strtol(status.c_str(), nullptr, 10));
        return true;
    };
    // The forms are tried in this order because the cancel and progress forms both have six parts;
    // the fixed word in fifth place settles the first, a fourth part that is not a number the
    // second.
    if (f.size() == 5 && numbers(f[3], f[4]))
        out.kind = StatusName::Kind::Final;
    else if (f.size() == 6 && f[4] == "cancel" && numbers(f[3], f[5]))
        out.kind = StatusName::Kind::Cancel;
    else if (f.size() == 6 && !is_number(f[3]) && numbers(f[4], f[5]))
        out.kind = StatusName::Kind::Progress;
    return out;
}

// The name files of a request are filed under: the key in clear for
// version 1.1, its digest otherwise.
std::string key_name_for(const std::string& version, const std::string& key) {
    // Compares the first three characters only, so "1.1.4" counts as version 1.1 as well.
    return version.compare(0, 3, "1.1") == 0 ? key : digest_of(key);
}

bool read_whole(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *out = all.str();
    return true;
}

// Makes file contents fit for one line of evidence: line breaks become spaces, and the quotes show
// where the text begins and ends, also when it is empty.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    return "'" + out + "'";
}

// Length of the extended request text the library formats for p.
size_t extended_text_length(const FileAgent_DownloadParams& p) {
    // Called with no buffer, snprintf returns the length the text would have without its
    // terminating zero, so 1023 characters and the zero fill the library's 1024 bytes.
    // long_request() computes its padding from this, so the format has to match the library's
    // character for character, including the digits of every number.
    int n = snprintf(nullptr, 0,
                     "clientID=%d\nversion=%s\nkey=%s\nrequestType=%d\nrequestTimer=%d\n"
                     "connType=%u\nconnTimer=%d\ncontext=%s\nperiodicInterval=%d\n"
                     "transactionID=%u\nthrottleCategory=%s\nthrottleLimit=%u\n"
                     "throttleInterval=%u\n@",
                     p.clientId, p.clientVersion, p.key, p.requestType, p.jobMaxWaitTime,
                     p.connectionType, p.connectionWaitTime, p.context, p.periodicInterval,
                     p.transactionID, p.throttleCategory, p.throttleLimit, p.throttleInterval);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

// The strings a request record points to, kept alive with it.
struct Request {
    std::string version = "2.1";
    std::string key;
    std::string context = "zubfa-conformance";
    std::string category = "ORVA";
    FileAgent_DownloadParams params = {};

    // Sets the pointers afresh at each call, since a changed string may have moved its buffer and
    // a copied Request would still point into the original. start() and cancel() call it right
    // before use; the Request must outlive the operation, and its strings must not change
    // meanwhile.
    FileAgent_DownloadParams* record() {
        params.clientVersion = version.c_str();
        params.key = key.c_str();
        params.context = context.c_str();
        params.throttleCategory = category.c_str();
        return &params;
    }
};

// A file the dropbox watch saw, with what the scenario that was running
// when it came asked for.
struct SeenFile {
    FileEvent file;
    size_t scenario = 0;  // index into the run's scenarios: the one its transaction id names
    size_t seen_in = 0;   // the one running when it came
};

// What the rules over the whole run need to know of a scenario after it has ended. A periodic
// request is answered many times, so periodic exempts the scenario from the ban on a status file
// made again and from the count of final answers.
struct Scenario {
    std::string name;
    bool periodic = false;
    std::vector<std::string> prefixes;  // "<client>-<version>-<key name>-" of its requests
    int requests = 0;                   // download requests made
};

// One pass over the rules for one variant. The options, queue and report are held by reference and
// must outlive it; verdicts are appended to a list that the batteries of a run share. Scenarios
// run one after another on the calling thread and rely on the members that begin() and
// next_block() set.
class Battery {
public:
    Battery(const ConformanceOptions& o, Variant variant, ResultQueue& queue,
            const ConformanceReport& report, std::vector<RuleResult>* results)
        : o_(o),
          variant_(variant),
          name_(variant == Variant::Socket ? "socket" : "dropbox"),
          queue_(queue),
          report_(report),
          results_(results) {
        // Both watches are given the queue's own clock, so the time of a file event can be
        // compared directly with the elapsed time of a result, as cancel_confirmed() does. On the
        // socket both pointers stay null, and the code tests for that before it uses them.
        if (variant == Variant::Dropbox) {
            auto clock = [&queue] { return queue.elapsed(); };
            watch_.reset(new DropboxWatch(dropbox_host_dir(o.clientId), clock));
            other_.reset(new DropboxWatch(dropbox_host_dir(o.otherClientId), clock));
        }
        load_expected();
    }

    // Runs a scenario when at least one of its rules is wanted. The three dropbox rules over the
    // whole run are listed with the immediate download, so that choosing one of them alone still
    // produces files to judge. The wire probe comes first because it needs the app before the
    // library connects, and the judgement of all files comes last because it reads what every
    // scenario left behind.
    void run() {
        if (wants({"wire-answer"})) wire_answer();
        if (wants({"download-data", "key-name", "transaction-id", "dropbox-file-before-status",
                   "dropbox-written-in-place", "dropbox-name-prefix", "dropbox-one-final-answer"}))
            immediate_download();
        if (wants({"key-name-legacy"})) legacy_key_name();
        if (wants({"missing-key-fails"})) missing_key();
        if (wants({"long-request"})) long_request();
        if (wants({"network-wait"})) network_wait();
        if (wants({"periodic-accepted", "periodic-interval", "cancel-confirmed"}))
            periodic_and_cancel();
        if (wants({"cancel-scope"})) cancel_scope();
        if (wants({"throttle"})) throttle();
        if (wants({"upload-status"})) upload();
        if (!socket()) judge_run_files();
    }

    // The names of every rule, in the order they are judged.
    static const std::vector<std::string>& rule_names() {
        // Static because the command line option --rule checks its values against this list before
        // any Battery exists. A new rule has to be entered here, or it could not be chosen by
        // name.
        static const std::vector<std::string> names = {"wire-answer",
                                                       "download-data",
                                                       "key-name",
                                                       "transaction-id",
                                                       "dropbox-file-before-status",
                                                       "key-name-legacy",
                                                       "missing-key-fails",
                                                       "long-request",
                                                       "network-wait",
                                                       "periodic-accepted",
                                                       "periodic-interval",
                                                       "cancel-confirmed",
                                                       "cancel-scope",
                                                       "throttle",
                                                       "upload-status",
                                                       "dropbox-written-in-place",
                                                       "dropbox-name-prefix",
                                                       "dropbox-one-final-answer"};
        return names;
    }

private:
    bool socket() const { return variant_ == Variant::Socket; }
    bool wanted(const std::string& rule) const {
        // An empty list of rules means that all are wanted.
        return o_.rules.empty() ||
               std::find(o_.rules.begin(), o_.rules.end(), rule) != o_.rules.end();
    }
    bool wants(std::initializer_list<const char*> rules) const {
        for (const char* rule : rules)
            if (wanted(rule)) return true;
        return false;
    }
    double real(double app_seconds) const {
        // Turns app seconds into real ones with a floor: 60 app seconds at a scale of 0.01 would
        // be 0.6 s and are raised to 5 s, while at a scale of 1 they stay 60 s. Meant for limits,
        // where waiting longer does no harm.
        return std::max(kShortestWait, app_seconds * o_.appTimeScale);
    }
    // Unlike real() this has no floor, because measured gaps are compared with it: 300 s at a
    // scale of 0.01 is 3 s.
    double interval() const { return o_.periodicInterval * o_.appTimeScale; }
    double now() const { return queue_.elapsed(); }

    void judge(const std::string& rule, Verdict verdict, const std::string& evidence,
               double started) {
        // The filter sits here, so a scenario can judge every rule it covers without asking which
        // ones were chosen.
        if (!wanted(rule)) return;
        RuleResult r{name_, rule, verdict, evidence, now() - started};
        report_.rule(r);
        results_->push_back(r);
    }

    void load_expected() {
        std::string path = o_.expectFile;
        // An explicit file wins over the served directory. A key with '/' is not looked up below
        // that directory, and when no file is named or it cannot be read, has_expected_ stays
        // false and downloads are not compared with anything.
        if (path.empty() && !o_.serveDir.empty() && o_.key.find('/') == std::string::npos)
            path = o_.serveDir + "/" + o_.key;
        if (path.empty()) return;
        std::string bytes;
        if (!read_whole(path, &bytes)) return;
        has_expected_ = true;
        expected_size_ = bytes.size();
        expected_digest_ = zub_tools::md5_hex(bytes);
        expected_from_ = path;
    }

    uint32_t next_block() {
        // Advanced before use, so the first block is 1000 to 1999 and no id below 1000 belongs to
        // a scenario. The block is noted for the scenario begun last, which is why begin() has to
        // come first; the wire probe makes no scenario and falls to the initial entry.
        block_ += kTidBlock;
        block_scenario_[block_] = scenarios_.size() - 1;
        return block_;
    }
    // The scenario whose block holds the transaction id of a status file's
    // name; where it was seen when the name carries none of ours.
    size_t scenario_of(const FileEvent& f, size_t seen_in) const {
        StatusName n = parse_status_name(f.name);
        if (n.kind == StatusName::Kind::None) return seen_in;
        // Subtracting the remainder gives the start of the block: 2500 - 500 is 2000. This lets a
        // late status file go to the scenario that asked for it, even when another one is running
        // by then.
        auto it = block_scenario_.find(n.tid - n.tid % kTidBlock);
        return it != block_scenario_.end() ? it->second : seen_in;
    }
    static bool in_block(const ResultEvent& ev, uint32_t block) {
        return ev.transactionID >= block && ev.transactionID < block + kTidBlock;
    }
    static bool in_block(uint32_t tid, uint32_t block) {
        return tid >= block && tid < block + kTidBlock;
    }

    Request request(const std::string& key, uint32_t tid, int32_t clientId = 0) const {
        // A client id of 0 stands for the first client of the options. The version, context and
        // category keep their defaults from Request; a scenario that needs others changes them
        // before start().
        Request r;
        r.key = key;
        r.params.clientId = clientId != 0 ? clientId : o_.clientId;
        r.params.transactionID = tid;
        r.params.throttleInterval = kShortestThrottleInterval;
        return r;
    }

    // Returns the result of the initialisation alone; in the dropbox variant the app's status is
    // set to up as well, whatever that result was.
    uint32_t init() {
        FileAgent_InitParams params = {};
        params.callback = ResultQueue::callback;
        if (socket()) return zubfagent_initialize_sys_impl(&params);
        uint32_t rc = zubfagent_initialize_hal_impl(&params);
        set_zub_status(true);
        return rc;
    }

    // An operation of the chosen variant; an agent that has ended (1) is
    // initialised again and the operation made once more.
    uint32_t with_agent(const std::function<uint32_t()>& op) {
        // Nothing else calls init(), so the first operation of a run gets its agent this way too.
        // There is one retry: if the second attempt also finds no agent, its code goes back to the
        // caller, as does a failed initialisation.
        uint32_t rc = op_after_previous(op);
        if (rc != FA_NOT_AVAILABLE) return rc;
        rc = init();
        return rc == FA_OK ? op_after_previous(op) : rc;
    }
    // The dropbox variant refuses a request (15) until the monitor has
    // released the immediate request whose result was just reported.
    uint32_t op_after_previous(const std::function<uint32_t()>& op) {
        // The wait is bounded by 5 s, so a request that is refused for another reason returns its
        // 15 after that time. On the socket the first answer is returned at once.
        double until = now() + kShortestWait;
        uint32_t rc = op();
        while (!socket() && rc == FA_REQUEST_DENIED && now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            rc = op();
        }
        return rc;
    }
    // Notes the names the app may file the answers of r under.
    void expect_answers(Request& r, bool download) {
        // Gives, for example, "51-2.1-<digest>-", the beginning that judge_names() demands of
        // status files. It is built from the request as it is now, so the version and key must be
        // final before start() or cancel() is called.
        std::string prefix = std::to_string(r.params.clientId) + "-" + r.version + "-" +
                             key_name_for(r.version, r.key) + "-";
        Scenario& s = scenarios_.back();
        if (std::find(s.prefixes.begin(), s.prefixes.end(), prefix) == s.prefixes.end())
            s.prefixes.push_back(prefix);
        // A cancellation is not counted, because judge_one_final() takes this number as the most
        // final answers an immediate scenario may get.
        if (download) s.requests++;
    }
    uint32_t start(Request& r) {
        expect_answers(r, true);
        FileAgent_DownloadParams* p = r.record();
        return with_agent([this, p] {
            return socket() ? zubfagent_start_download_sys_impl(p)
                            : zubfagent_start_download_hal_impl(p);
        });
    }
    uint32_t cancel(Request& r) {
        expect_answers(r, false);
        FileAgent_CancelParams* p = r.record();
        return with_agent([this, p] {
            return socket() ? zubfagent_cancel_download_sys_impl(p)
                            : zubfagent_cancel_download_hal_impl(p);
        });
    }

    // Takes what the dropbox watch saw into the run's files, for the
    // scenario running now.
    void collect() {
        if (!watch_) return;
        for (FileEvent& f : watch_->take()) {
            size_t running = scenarios_.size() - 1;
            // Worked out before the event is moved into the list, since it reads the name that the
            // move takes away.
            size_t scenario = scenario_of(f, running);
            run_files_.push_back(SeenFile{std::move(f), scenario, running});
        }
    }
    // A new scenario: the results and files still coming for the one before
    // are its own.
    void begin(const std::string& scenario, bool periodic = false) {
        // The order keeps scenarios apart: leftover results are dropped without waiting, then
        // files seen so far are collected while the previous scenario is still the last one, and
        // only then is the new one added. Collecting after the push would charge old files to the
        // new scenario. What the other client's dropbox saw is thrown away.
        ResultEvent ev;
        while (queue_.wait(&ev, std::chrono::milliseconds(0))) {
        }
        collect();
        if (other_) other_->take();
        scenarios_.push_back(Scenario{scenario, periodic, {}, 0});
        // Taken after collect(), so files() starts at the first event that is seen from now on.
        scenario_start_ = run_files_.size();
    }

    // The next result that passes want, before real_seconds from now.
    bool next(double until, const std::function<bool(const ResultEvent&)>& want, ResultEvent* ev) {
        // until is a moment on the queue's clock, not a duration, so results that do not match
        // cannot prolong the wait. They are taken from the queue and lost; a caller that needs
        // them has to note them inside want, as cancel_scope() does.
        for (;;) {
            double left = until - now();
            if (left <= 0) return false;
            // The added millisecond rounds up: a remainder of 0.4 ms would otherwise become a wait
            // of 0 and the loop would spin until the time is over.
            auto ms = std::chrono::milliseconds(static_cast<int64_t>(left * 1000) + 1);
            if (!queue_.wait(ev, ms)) return false;
            if (want(*ev)) return true;
        }
    }
    // A result of block; on the socket also the end of the agent, which
    // ends every request whatever transaction id it carries.
    bool next_of(uint32_t block, double until, ResultEvent* ev) {
        bool socket = this->socket();
        auto wanted = [block, socket](const ResultEvent& e) {
            // Without this exception an ended connection would be passed over as a foreign result,
            // and the caller would sit out its whole time limit.
            bool ended = e.code == FA_NOT_AVAILABLE || e.code == FA_TRANSPORT_ERROR;
            return in_block(e, block) || (socket && ended);
        };
        return next(until, wanted, ev);
    }
    // The first result of block below 101; the progress before it in seen.
    bool final_of(uint32_t block, double until, ResultEvent* ev, Events* seen = nullptr) {
        // Returns false when the time is over, and ev may then hold the last progress, so it is to
        // be read only after true. seen is added to, not cleared, which lets network_wait() gather
        // the progress of two waits in one list.
        while (next_of(block, until, ev)) {
            if (!is_progress(ev->code)) return true;
            if (seen != nullptr) seen->push_back(*ev);
        }
        return false;
    }

    // A dropbox request that never got its final answer would hold the
    // library's one immediate request: discard it as a stop of the app does.
    void forget_immediate() {
        if (socket()) return;
        set_zub_status(false);
        set_zub_status(true);
    }

    // The files of the scenario running now.
    std::vector<FileEvent> files() {
        // Returns copies of all events, also those of files created, changed or removed; callers
        // pick out the closed ones. Each call first drains the watch, so calling it again returns
        // the earlier events and the new ones.
        collect();
        std::vector<FileEvent> out;
        for (size_t i = scenario_start_; i < run_files_.size(); i++)
            out.push_back(run_files_[i].file);
        return out;
    }
    // The files of this scenario once the watch has caught up with a
    // callback: a final status of the block closed and a downloaded file
    // closed (an app that writes its status first writes the file after
    // it), or, with the status alone, a quiet while gone by; at most
    // kWatchSettle.
    std::vector<FileEvent> files_after_answer(uint32_t block) {
        double until = now() + kWatchSettle;
        for (;;) {
            // Judged anew from the whole list at each turn, so it does not matter in which turn,
            // or in which order, the two files were closed.
            std::vector<FileEvent> seen = files();
            bool status = false, file = false;
            for (const FileEvent& f : seen) {
                if (f.kind != FileEvent::Kind::Closed) continue;
                StatusName n = parse_status_name(f.name);
                if (!has_dash(f.name)) file = true;
                if (n.kind != StatusName::Kind::None && n.kind != StatusName::Kind::Progress &&
                    in_block(n.tid, block))
                    status = true;
            }
            if (status && file) return seen;
            // The end only moves forward in time once: if the status is first seen at 0.1 s, the
            // limit drops from 1 s to 0.35 s, and later turns cannot push it out again. An answer
            // without a file, such as an error, thus costs a quarter of a second and not the whole
            // second.
            if (status) until = std::min(until, now() + kWatchQuiet);
            // On the socket there is no watch, so the first turn returns an empty list without
            // sleeping.
            if (!watch_ || !watch_->ok() || now() >= until) return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // True, with the rule judged a skip, when the dropbox cannot be watched.
    bool unwatched(const char* rule, double t0) {
        // Without a watch, that is on the socket, this answers false and the caller goes on; a
        // caller that gets true must not judge the same rule again.
        if (!watch_ || watch_->ok()) return false;
        judge(rule, Verdict::Skip, "cannot watch " + watch_->dir() + " (no read access?)", t0);
        return true;
    }
    // The name of the last file without '-' closed: the downloaded file.
    static std::string downloaded_name(const std::vector<FileEvent>& seen) {
        std::string name;
        for (const FileEvent& f : seen) {
            // No break: when several such files were closed, the last one counts.
            if (f.kind == FileEvent::Kind::Closed && !has_dash(f.name)) name = f.name;
        }
        return name;
    }
    static const FileEvent* last_closed(const std::vector<FileEvent>& seen,
                                        const std::string& name) {
        // The pointer leads into seen and is valid as long as that list is neither changed nor
        // destroyed; null means that no file of that name was closed.
        const FileEvent* found = nullptr;
        for (const FileEvent& f : seen)
            if (f.kind == FileEvent::Kind::Closed && f.name == name) found = &f;
        return found;
    }

    // What was seen when no final answer came: the files of this scenario
    // in the dropbox and those that went into the other client's.
    std::string seen_instead() {
        // wire_ is filled only when the probe found a fault, so the remark appears where it may
        // explain the missing answer.
        if (socket())
            return wire_.empty() ? "" : "; a request of zubfa's own on the wire saw: " + wire_;
        std::vector<FileEvent> mine = files();
        std::vector<std::string> names, strays;
        for (const FileEvent& f : mine)
            if (f.kind == FileEvent::Kind::Closed) names.push_back(f.name);
        // Taking the events empties the other watch, so strays are named once and not again by a
        // second call in the same scenario.
        for (const FileEvent& f : other_ ? other_->take() : std::vector<FileEvent>())
            if (f.kind == FileEvent::Kind::Closed) strays.push_back(f.name);
        std::string out;
        if (!strays.empty())
            out += "; " + std::to_string(strays.size()) + " answer files went into the other " +
                   "client's dropbox " + other_->dir() + " (" + strays.front() + ", ...)";
        out += names.empty() ? "; no answer file in " + watch_->dir()
                             : "; files closed in the dropbox: " + join(names);
        return out;
    }
    static std::string join(const std::vector<std::string>& names) {
        std::string out;
        // Four names at most, then "...", which keeps a line of evidence short however many files
        // there are.
        for (size_t i = 0; i < names.size() && i < 4; i++) out += (i ? ", " : "") + names[i];
        if (names.size() > 4) out += ", ...";
        return out;
    }

    std::string compare_with_served(const ResultEvent& ev, const std::vector<FileEvent>& seen);
    void wire_answer();
    void immediate_download();
    void judge_delivery(const ResultEvent& ev, const std::vector<FileEvent>& files, uint32_t tid,
                        double t0);
    void judge_file_order(const std::vector<FileEvent>& files, uint32_t block, double t0);
    void judge_run_files();
    void judge_written_in_place(double t0);
    void judge_names(double t0);
    void judge_one_final(double t0);
    void legacy_key_name();
    void missing_key();
    void long_request();
    void network_wait();
    void periodic_and_cancel();
    bool accepted_in_files(uint32_t block, double* at, std::string* name);
    void cancel_confirmed(uint32_t block);
    void cancel_scope();
    void throttle();
    void upload();

    // The references reach into run_conformance(), whose objects outlive each Battery.
    const ConformanceOptions& o_;
    Variant variant_;
    std::string name_;
    ResultQueue& queue_;
    const ConformanceReport& report_;
    std::vector<RuleResult>* results_;
    std::unique_ptr<DropboxWatch> watch_;
    std::unique_ptr<DropboxWatch> other_;  // the other client's dropbox
    uint32_t block_ = 0;
    std::map<uint32_t, size_t> block_scenario_;
    // The list is never empty, so scenarios_.back() and size() - 1 are valid before the first
    // begin(), as the wire probe needs.
    std::vector<Scenario> scenarios_ = {Scenario{"before the battery", false, {}, 0}};
    // Grows through the whole run and is never cut, since scenario_start_ is an index into it and
    // the rules at the end read it from the beginning.
    std::vector<SeenFile> run_files_;  // dropbox: every answer file of the run
    size_t scenario_start_ = 0;
    std::string wire_;  // what a request on the wire saw, when that was at fault
    bool has_expected_ = false;
    uint64_t expected_size_ = 0;
    std::string expected_digest_;
    std::string expected_from_;
};

bool is_offline(const ResultEvent& ev) {
    return ev.code == FA_NETWORK_CONNECTION_FAILED;
}

std::string no_network(const ResultEvent& ev) {
    return "the app has no network: " + code_text(ev.code);
}

// "" when the delivered bytes are those the app was given to serve, else
// what differs.
std::string Battery::compare_with_served(const ResultEvent& ev,
                                         const std::vector<FileEvent>& seen) {
    // A result carries its bytes either in memory or in a file, and the length comes from the
    // field that belongs to that case.
    uint64_t bytes = ev.inMemory ? ev.dataSize : ev.fileSize;
    if (!socket()) {
        // The version is the default of Request, which immediate_download() uses; the name looked
        // for depends on it, so the two have to agree. A file with a negative size is left out of
        // the comparison.
        const FileEvent* file = last_closed(seen, key_name_for("2.1", o_.key));
        if (file != nullptr && file->size >= 0 && static_cast<uint64_t>(file->size) != bytes)
            return "; the downloaded file was closed with " + std::to_string(file->size) +
                   " bytes, the library read " + std::to_string(bytes);
    }
    if (!has_expected_) return "";
    if (bytes != expected_size_)
        return "; the app was given " + std::to_string(expected_size_) + " bytes to serve (" +
               expected_from_ + ")";
    // Starts with the digest that came with the result. When the data lies in a file that can be
    // read below the device root, the digest of that file replaces it. With neither, the length is
    // all that is compared.
    std::string digest = ev.dataDigest;
    std::string body;
    if (!ev.inMemory && !ev.filePath.empty()) {
        const char* root = getenv("ZUB_FILE_AGENT_ROOT");
        if (read_whole(std::string(root != nullptr ? root : "") + ev.filePath, &body))
            digest = zub_tools::md5_hex(body);
    }
    if (!digest.empty() && digest != expected_digest_)
        return "; the bytes differ from those the app was given to serve (" + expected_from_ + ")";
    return "";
}

// A request of zubfa's own on the app's socket, before the library
// connects: one final answer in the device's byte order, its whole body,
// and the connection still open after it.
void Battery::wire_answer() {
    double t0 = now();
    if (!socket()) {
        judge("wire-answer", Verdict::Skip, "the dropbox variant has no wire", t0);
        return;
    }
    uint32_t block = next_block();
    // A twentieth of the real answer limit, but at least a second: a limit of 60 s gives 3 s, and
    // anything up to 20 s gives 1 s.
    double settle = std::max(1.0, 0.05 * real(o_.answerLimit));
    WireReport w =
        probe_download(app_socket_path(), o_.clientId, o_.key, block, real(o_.answerLimit), settle);
    std::vector<const WireRecord*> finals = w.finals();
    std::string summary = w.summary();
    std::string fault;
    bool swapped = false, stalled = w.body_stalled;
    // One swapped record is enough to fail the rule, even if the others are in the right order.
    for (const WireRecord& r : w.records) swapped = swapped || r.swapped;
    if (!w.connected)
        fault = summary;
    else if (swapped)
        fault = summary + ": the library reads every number in its own byte order";
    else if (stalled)
        fault = summary + ": a body shorter than its length field holds the library's reading";
    else if (finals.empty())
        fault = "no final answer: " + summary;
    else if (finals.size() > 1)
        fault = std::to_string(finals.size()) + " final answers to one request (" + summary +
                "): the library takes the first and drops the others";
    else if (w.closed)
        fault = summary + " after its answer: the library's agent ends (1) with the connection";
    // Kept for later scenarios: when the library then gets no answer, seen_instead() adds what the
    // probe saw.
    if (!fault.empty()) wire_ = summary;
    // An app without network can still pass, since this rule judges the form of the answer and not
    // whether it brought data; the evidence mentions the 699.
    bool offline = !finals.empty() && finals.front()->status == 699;
    judge("wire-answer", fault.empty() ? Verdict::Pass : Verdict::Fail,
          fault.empty() ? "one final answer, " + summary + (offline ? " (no network)" : "") : fault,
          t0);
}

void Battery::immediate_download() {
    double t0 = now();
    begin("immediate download");
    uint32_t block = next_block();
    Request r = request(o_.key, block);
    uint32_t rc = start(r);
    ResultEvent ev;
    Events progress;
    bool got = rc == FA_OK && final_of(block, now() + real(o_.answerLimit), &ev, &progress);
    // Waiting for files makes sense only after an answer. Without one the time limit has already
    // gone by, and what is there now serves as evidence.
    std::vector<FileEvent> seen = got ? files_after_answer(block) : files();
    // final_of() also returns when the agent ends on the socket, and such a result must not be
    // judged as a delivery.
    bool ended = got && (ev.code == FA_NOT_AVAILABLE || ev.code == FA_TRANSPORT_ERROR);
    if (!got || ended) {
        std::string why = rc != FA_OK ? "the library refused the request: " + code_text(rc)
                          : ended ? "the connection ended: " + code_text(ev.code) + seen_instead()
                                  : "no final answer in " + secs(now() - t0) +
                                        " (progress: " + codes_of(progress) + ")" + seen_instead();
        // One cause fails all three rules, so each of them still gets a verdict in the report.
        for (const char* rule : {"download-data", "key-name", "transaction-id"})
            judge(rule, Verdict::Fail, why, t0);
        forget_immediate();
    } else if (is_offline(ev)) {
        for (const char* rule : {"download-data", "key-name", "transaction-id"})
            judge(rule, Verdict::Skip, no_network(ev), t0);
    } else {
        judge_delivery(ev, seen, block, t0);
    }
    // The check for an unwatched dropbox gives the skip itself, so returning here leaves no rule
    // without a verdict.
    if (socket() || unwatched("dropbox-file-before-status", t0)) return;
    if (got && is_offline(ev))
        judge("dropbox-file-before-status", Verdict::Skip, no_network(ev), t0);
    else
        judge_file_order(seen, block, t0);
}

void Battery::judge_delivery(const ResultEvent& ev, const std::vector<FileEvent>& seen,
                             uint32_t tid, double t0) {
    uint64_t bytes = ev.inMemory ? ev.dataSize : ev.fileSize;
    std::string short_by = ev.code == FA_OK ? compare_with_served(ev, seen) : "";
    // Needs the code 0, at least one byte and no difference from the served file; an empty
    // delivery therefore fails even though its code is 0.
    bool data = ev.code == FA_OK && bytes > 0 && short_by.empty();
    judge("download-data", data ? Verdict::Pass : Verdict::Fail,
          code_text(ev.code) + " with " + std::to_string(bytes) + " bytes after " +
              secs(ev.elapsed - t0) + short_by,
          t0);

    std::string digest = digest_of(o_.key);
    // The dropbox variant reports the client's own key: the files tell.
    std::string filed = socket() ? ev.key : downloaded_name(seen);
    std::string where = socket() ? "the result" : "the downloaded file";
    // Without a watch no file name is known, and an empty name would fail the rule for a reason
    // that is not the app's.
    if (!unwatched("key-name", t0)) {
        bool right = filed == digest;
        judge("key-name", right ? Verdict::Pass : Verdict::Fail,
              where + " is filed under '" + filed + "'" +
                  (right ? ", the digest"
                         : ", not the digest " + digest +
                               (filed == o_.key ? " (the key in clear)" : "")),
              t0);
    }

    bool same = ev.transactionID == tid;
    judge("transaction-id", same ? Verdict::Pass : Verdict::Fail,
          "answered with transaction id " + std::to_string(ev.transactionID) +
              (same ? "" : ", the request's is " + std::to_string(tid)),
          t0);
}

// The dropbox's files of one delivery: the downloaded file closed before its
// status file with 200.
void Battery::judge_file_order(const std::vector<FileEvent>& seen, uint32_t block, double t0) {
    // Both are positions in the list of events and -1 means not seen. File then status gives 0 and
    // 1 and passes; status then file leaves file_at at -1 with the name filled in, which is how
    // the wrong order is told from a file that was never written.
    int file_at = -1, status_at = -1;
    std::string file, status;
    for (size_t i = 0; i < seen.size(); i++) {
        const FileEvent& f = seen[i];
        if (f.kind != FileEvent::Kind::Closed) continue;
        StatusName n = parse_status_name(f.name);
        if (!has_dash(f.name)) {
            // The position stops moving at the first matching status, but the name is still noted,
            // so a file that comes too late can be named in the evidence.
            if (status_at < 0) file_at = static_cast<int>(i);
            // A status file counts only with 200 and an id of this block, so a late answer to an
            // earlier request does not disturb the order.
            file = f.name;
        } else if (status_at < 0 && n.kind == StatusName::Kind::Final && n.status == 200 &&
                   in_block(n.tid, block)) {
            status_at = static_cast<int>(i);
            status = f.name;
        }
    }
    if (file_at < 0 && status_at >= 0 && !file.empty())
        judge("dropbox-file-before-status", Verdict::Fail,
              status + " closed before the downloaded file " + file, t0);
    else if (file_at < 0 || status_at < 0)
        judge(
            "dropbox-file-before-status", Verdict::Fail,
            file.empty() ? "no downloaded file was written" : "no status file with 200 was written",
            t0);
    else
        judge("dropbox-file-before-status", Verdict::Pass, file + " closed before " + status, t0);
}

// Rules over every answer file of the run, each judged against the
// scenario that was running when it came.
void Battery::judge_run_files() {
    double t0 = now();
    // The app may still be writing the last answer's files: the watch is
    // read until it has been quiet for a while.
    double until = now() + kWatchSettle, quiet_since = now();
    for (size_t seen = run_files_.size(); watch_ && watch_->ok() && now() < until;) {
        // Short sleeps with a collection after each. The loop ends after a quarter of a second
        // without news, or after one second even if files keep coming.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        collect();
        if (run_files_.size() != seen) {
            seen = run_files_.size();
            quiet_since = now();
        } else if (now() - quiet_since >= kWatchQuiet) {
            break;
        }
    }
    // Collects the last events for the scenario that ran last and closes it.
    begin("after the battery");
    // The single | is deliberate: with || the first true would end the test, and the other two
    // rules would get no skip.
    if (unwatched("dropbox-written-in-place", t0) | unwatched("dropbox-name-prefix", t0) |
        unwatched("dropbox-one-final-answer", t0))
        return;
    judge_written_in_place(t0);
    judge_names(t0);
    judge_one_final(t0);
}

// Every answer file written in place and closed once: never moved in, never
// written again after its close, nor (a status file outside a periodic
// request) made again under its name after the library took it.
void Battery::judge_written_in_place(double t0) {
    // What is known of one file name within a scenario: whether it was closed, whether it was
    // removed since, and the contents and time of its last close, for the evidence.
    struct State {
        bool closed = false;
        bool removed = false;
        std::string head;
        double at = 0;
    };
    std::map<std::string, State> files;
    size_t scenario = 0;
    int count = 0;
    for (const SeenFile& s : run_files_) {
        const FileEvent& f = s.file;
        // Forgets the names at each change of scenario, because a downloaded file is named by its
        // key alone and comes back under the same name in the next one.
        if (s.scenario != scenario) {
            files.clear();
            scenario = s.scenario;
        }
        // A name seen for the first time gets an empty state, so the events of its first writing
        // pass: the faults below for a second writing need an earlier close.
        State& st = files[f.name];
        std::string fault;
        std::string first = st.head.empty() ? "" : " (closed first with " + shown(st.head) + ")";
        if (f.kind == FileEvent::Kind::MovedIn)
            fault = f.name + " was moved in, not written in place: the library never sees it";
        else if (f.kind == FileEvent::Kind::Modified && st.closed && !st.removed)
            fault = f.name + " was written again " + secs(f.at - st.at) + " after it was closed" +
                    first + ": the library may read it incomplete";
        else if (f.kind == FileEvent::Kind::Created && st.closed && st.removed &&
                 has_dash(f.name) && !scenarios_[s.scenario].periodic)
            fault = f.name + " was made again " + secs(f.at - st.at) +
                    " after the library took it" + first +
                    ": one status file written in two rounds, or one answer twice";
        StatusName n = parse_status_name(f.name);
        // Catches a status file written in two rounds from its contents: the name says 200, yet
        // the text at the close has no 200 in it. Empty contents are not judged here.
        bool cut_text = f.kind == FileEvent::Kind::Closed && n.kind == StatusName::Kind::Final &&
                        n.status == 200 && !f.head.empty() &&
                        f.head.find("200") == std::string::npos;
        if (fault.empty() && cut_text)
            fault = f.name + " was closed with " + shown(f.head) +
                    ", no whole response text: written in rounds, the library may read it cut";
        if (!fault.empty()) {
            // The first fault decides, and the scan ends there, so the rule appears once in the
            // report.
            judge("dropbox-written-in-place", Verdict::Fail,
                  fault + " (" + scenarios_[s.scenario].name + ")", t0);
            return;
        }
        if (f.kind == FileEvent::Kind::Closed) {
            // Closing clears the mark of removal. Until then a file made again keeps it, so the
            // writes that fill the new file are not mistaken for writes to the closed one.
            st.closed = true;
            st.removed = false;
            st.head = f.head;
            st.at = f.at;
            count++;
        } else if (f.kind == FileEvent::Kind::Removed) {
            st.removed = true;
        }
    }
    judge("dropbox-written-in-place", count > 0 ? Verdict::Pass : Verdict::Fail,
          std::to_string(count) + " files closed, each written in place and closed once", t0);
}

// Every status and progress file of the dropbox names a request of the
// scenario that was running when it came, with that request's version.
void Battery::judge_names(double t0) {
    int statuses = 0;
    for (const SeenFile& s : run_files_) {
        const FileEvent& f = s.file;
        if (f.kind != FileEvent::Kind::Closed || !has_dash(f.name)) continue;
        // Judged against the requests of the scenario that made it, whatever
        // transaction id it carries; late files of the one before may come.
        const Scenario& sc = scenarios_[s.seen_in];
        // The prefixes of this scenario and of the one before it are both accepted, because an
        // answer may arrive just after the next scenario has begun; anything older fails.
        std::vector<std::string> prefixes = sc.prefixes;
        if (s.seen_in > 0)
            prefixes.insert(prefixes.end(), scenarios_[s.seen_in - 1].prefixes.begin(),
                            scenarios_[s.seen_in - 1].prefixes.end());
        // When neither scenario made a request there is nothing to compare with, and the file is
        // accepted.
        bool named = prefixes.empty();
        for (const std::string& p : prefixes) named = named || f.name.compare(0, p.size(), p) == 0;
        if (!named) {
            judge("dropbox-name-prefix", Verdict::Fail,
                  f.name + " does not begin with " + join(sc.prefixes) + " of its request (" +
                      sc.name + ")",
                  t0);
            return;
        }
        statuses++;
    }
    // A run without a single status file fails, since nothing showed that the app names them
    // properly.
    judge("dropbox-name-prefix", statuses > 0 ? Verdict::Pass : Verdict::Fail,
          std::to_string(statuses) +
              " status and progress files, each named by the client, version and key name of " +
              "its request",
          t0);
}

// Each immediate request answered once: a second final status file (an
// earlier transaction id, or the same one again) is dropped by the library,
// so only the directory shows it.
void Battery::judge_one_final(double t0) {
    // Final answers by scenario, found through the transaction id, so a late answer counts for the
    // request that it belongs to.
    std::map<size_t, std::vector<std::string>> finals;
    std::map<std::string, bool> open;  // a final status file closed and not yet taken
    for (const SeenFile& s : run_files_) {
        const FileEvent& f = s.file;
        // Removal is taken as the sign that the answer was read. Closed, removed and closed again
        // makes two answers; closed twice with no removal between makes one.
        if (f.kind == FileEvent::Kind::Removed) open[f.name] = false;
        if (f.kind != FileEvent::Kind::Closed) continue;
        if (parse_status_name(f.name).kind != StatusName::Kind::Final) continue;
        if (open[f.name]) continue;  // written again before it was taken: not a new answer
        open[f.name] = true;
        finals[s.scenario].push_back(f.name);
    }
    int answers = 0;
    for (const auto& entry : finals) {
        const Scenario& sc = scenarios_[entry.first];
        answers += static_cast<int>(entry.second.size());
        // Periodic scenarios and those without a request of their own are not limited, though
        // their files are part of the total that is shown.
        if (sc.periodic || sc.requests == 0) continue;
        // More answers than requests is the fault; fewer is not judged here, because the scenario
        // that waited for the answer reports it.
        if (static_cast<int>(entry.second.size()) > sc.requests) {
            judge("dropbox-one-final-answer", Verdict::Fail,
                  std::to_string(entry.second.size()) + " final status files for " +
                      std::to_string(sc.requests) + " request(s) (" + sc.name +
                      "): " + join(entry.second),
                  t0);
            return;
        }
    }
    judge("dropbox-one-final-answer", Verdict::Pass,
          std::to_string(answers) + " final status files, one for each immediate request", t0);
}

void Battery::legacy_key_name() {
    double t0 = now();
    begin("version 1.1 download");
    uint32_t block = next_block();
    Request r = request(o_.key, block);
    // Set before start(), which derives the expected file name prefix and the record from it.
    r.version = "1.1";
    // A file named by such a key would be taken for a status file by has_dash(). The socket names
    // the key in its result and has no such limit.
    if (!socket() && has_dash(o_.key)) {
        judge("key-name-legacy", Verdict::Skip, "a key with '-' cannot name a dropbox file", t0);
        return;
    }
    uint32_t rc = start(r);
    ResultEvent ev;
    if (rc != FA_OK || !final_of(block, now() + real(o_.answerLimit), &ev)) {
        judge("key-name-legacy", Verdict::Fail,
              rc != FA_OK ? "the library refused the request: " + code_text(rc)
                          : "no final answer to a version 1.1 request" + seen_instead(),
              t0);
        forget_immediate();
        return;
    }
    if (is_offline(ev)) {
        judge("key-name-legacy", Verdict::Skip, no_network(ev), t0);
        return;
    }
    std::string filed = socket() ? ev.key : downloaded_name(files_after_answer(block));
    if (unwatched("key-name-legacy", t0)) return;
    // The key has to come back in clear, so the digest that is right for version 2.1 fails here.
    bool ok = ev.code == FA_OK && filed == o_.key;
    judge("key-name-legacy", ok ? Verdict::Pass : Verdict::Fail,
          code_text(ev.code) + ", filed under '" + filed + "' for version 1.1", t0);
}

void Battery::missing_key() {
    double t0 = now();
    begin("download of a missing key");
    uint32_t block = next_block();
    Request r = request(o_.missingKey, block);
    uint32_t rc = start(r);
    ResultEvent ev;
    Events progress;
    if (rc != FA_OK || !final_of(block, now() + real(o_.answerLimit), &ev, &progress)) {
        judge("missing-key-fails", Verdict::Fail,
              rc != FA_OK ? "the library refused the request: " + code_text(rc)
                          : "no final answer in " + secs(now() - t0) + " for " + o_.missingKey +
                                seen_instead(),
              t0);
        forget_immediate();
        return;
    }
    // Only a 0 fails. Which error reports the missing key is left open, and the code goes into the
    // evidence.
    judge("missing-key-fails", ev.code == FA_OK ? Verdict::Fail : Verdict::Pass,
          o_.missingKey + " answered " + code_text(ev.code) + " after " + secs(ev.elapsed - t0),
          t0);
}

void Battery::long_request() {
    double t0 = now();
    begin("1023-character request");
    uint32_t block = next_block();
    Request r = request(o_.key, block);
    // The context is emptied first, so that the measured length is that of everything else. If
    // that is 300, the context gets 723 characters and the text has exactly 1023.
    r.context.clear();
    size_t base = extended_text_length(*r.record());
    // Equality is a skip too, because there is no room left to fill.
    if (base >= kLongestText) {
        judge("long-request", Verdict::Skip, "the key alone makes a text longer than 1023", t0);
        return;
    }
    // This may move the string's buffer; start() calls record() again and so passes the new
    // address.
    r.context.assign(kLongestText - base, 'c');
    uint32_t rc = start(r);
    ResultEvent ev;
    if (rc != FA_OK || !final_of(block, now() + real(o_.answerLimit), &ev)) {
        judge("long-request", Verdict::Fail,
              rc != FA_OK ? "the library refused the 1023-character text: " + code_text(rc)
                          : "no answer to a 1023-character request text in " + secs(now() - t0) +
                                seen_instead(),
              t0);
        forget_immediate();
        return;
    }
    std::string first = code_text(ev.code);
    // A block of its own, so that a second answer to the long request cannot pass for the answer
    // to this one.
    uint32_t again = next_block();
    Request next = request(o_.key, again);
    ResultEvent after;
    bool answered = start(next) == FA_OK && final_of(again, now() + real(o_.answerLimit), &after);
    if (answered && (is_offline(ev) || is_offline(after))) {
        judge("long-request", Verdict::Skip, no_network(is_offline(ev) ? ev : after), t0);
        return;
    }
    // The verdict rests on the download after the long one: the rule asks whether the app still
    // serves. The code of the long request itself is only shown.
    bool serving = answered && after.code == FA_OK;
    if (!answered) forget_immediate();
    judge("long-request", serving ? Verdict::Pass : Verdict::Fail,
          "a 1023-character request text answered " + first +
              (serving    ? "; the next download answered 0"
               : answered ? "; the next download answered " + code_text(after.code)
                          : "; the next download got no final answer"),
          t0);
}

// A download that must wait for the network: with the network down it
// gets no final answer within half its connection wait, and once the
// network is back it is delivered within its waits.
void Battery::network_wait() {
    double t0 = now();
    if (o_.networkOff.empty() || o_.networkOn.empty()) {
        judge("network-wait", Verdict::Skip,
              "no way to take the app's network down (--network-off and --network-on)", t0);
        return;
    }
    begin("download while the network is down");
    // Half the connection wait, in real seconds: an interval of 300 s at a scale of 0.01 gives a
    // wait of 3 s and a hold of 1.5 s. No floor applies, since a longer hold could outlast the
    // wait and make a proper failure look early.
    double hold = 0.5 * o_.periodicInterval * o_.appTimeScale;
    // Decided before the network is touched, so a skip leaves the app as it was.
    if (o_.appTimeScale >= 1 && o_.quick) {
        judge("network-wait", Verdict::Skip,
              "the hold of " + secs(hold) + " with the network down left out (--quick)", t0);
        return;
    }
    if (o_.appTimeScale >= 1)
        report_.note(name_, "network-wait",
                     "the network stays down for " + secs(hold) + " (half the connection wait)");
    if (std::system(o_.networkOff.c_str()) != 0) {
        judge("network-wait", Verdict::Fail, "the --network-off command failed", t0);
        return;
    }
    uint32_t block = next_block();
    Request r = request(o_.key, block);
    r.params.connectionType = 1;
    r.params.connectionWaitTime = o_.periodicInterval;
    // The job may wait four times as long as the connection, so the overall limit does not end the
    // request while the connection wait is being tested.
    r.params.jobMaxWaitTime = 4 * o_.periodicInterval;
    uint32_t rc = start(r);
    ResultEvent ev;
    Events progress;
    // True means a final answer came during the hold, which is a failure whatever its code, since
    // nothing could be delivered and the wait was not over.
    bool early = rc == FA_OK && final_of(block, now() + hold, &ev, &progress);
    double back = now();
    // Brought back before anything is judged, so that every way out from here leaves the app with
    // its network for the scenarios that follow.
    bool on = std::system(o_.networkOn.c_str()) == 0;
    if (rc != FA_OK || early) {
        judge("network-wait", Verdict::Fail,
              rc != FA_OK ? "the library refused the request: " + code_text(rc)
                          : code_text(ev.code) + " after " + secs(ev.elapsed - t0) +
                                " while the network was down (connection wait " +
                                std::to_string(o_.periodicInterval) + " s): " +
                                (ev.code == FA_OK ? "delivered without network"
                                                  : "the wait was not applied"),
              t0);
        if (rc == FA_OK && ev.code != FA_OK) forget_immediate();
        return;
    }
    if (!on) {
        judge("network-wait", Verdict::Fail, "the --network-on command failed", t0);
        forget_immediate();
        return;
    }
    // The answer limit plus the whole job wait, counted from now: with 60 s and 300 s at a scale
    // of 0.01 that is 5 + 12 = 17 s.
    double limit = now() + real(o_.answerLimit) + 4 * o_.periodicInterval * o_.appTimeScale;
    bool got = final_of(block, limit, &ev, &progress);
    if (!got) forget_immediate();
    bool ok = got && ev.code == FA_OK;
    judge("network-wait", ok ? Verdict::Pass : Verdict::Fail,
          "nothing in " + secs(back - t0) +
              " with the network down (progress: " + codes_of(progress) + "); " +
              (got ? code_text(ev.code) + " " + secs(ev.elapsed - back) +
                         " after the network came back"
                   : "no final answer after the network came back"),
          t0);
}

// The 705 as the app wrote it: a status file of block with 705 closed
// before the first downloaded file.  The library may take the 705 and the
// delivery after it in one look at the dropbox and report the delivery only.
bool Battery::accepted_in_files(uint32_t block, double* at, std::string* name) {
    // Walks the closed files in the order they came and lets the first telling one decide: a
    // downloaded file or a final 200 means that a delivery came first, a 705 of this block means
    // acceptance. at and name are set only when the answer is true.
    for (const FileEvent& f : files()) {
        if (f.kind != FileEvent::Kind::Closed) continue;
        if (!has_dash(f.name)) return false;
        StatusName n = parse_status_name(f.name);
        if (n.kind == StatusName::Kind::Final && n.status == 200) return false;
        if (n.kind != StatusName::Kind::None && n.status == 705 && in_block(n.tid, block)) {
            *at = f.at;
            *name = f.name;
            return true;
        }
    }
    return false;
}

void Battery::periodic_and_cancel() {
    double t0 = now();
    begin("periodic download", true);
    uint32_t block = next_block();
    Request r = request(o_.key, block);
    r.params.requestType = 1;
    r.params.periodicInterval = o_.periodicInterval;
    uint32_t rc = start(r);
    double accepted = -1;
    std::vector<double> deliveries;
    Events others;
    int failed_offline = 0;
    ResultEvent ev, offline_ev;
    // Three deliveries are wanted, and the first may come a whole interval after the acceptance,
    // so the third can take three intervals; the half is a margin on top of the answer limit.
    double until = now() + real(o_.answerLimit) + 3.5 * interval();
    while (rc == FA_OK && deliveries.size() < 3 && next_of(block, until, &ev)) {
        // Only the first 105 before any delivery counts as the acceptance; a later one goes to the
        // other answers. Three failures for want of a network end the wait early, because more
        // waiting would show nothing new.
        if (ev.code == FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED && accepted < 0 && deliveries.empty())
            accepted = ev.elapsed;
        else if (ev.code == FA_OK)
            deliveries.push_back(ev.elapsed);
        else if (is_offline(ev) && ++failed_offline >= 3)
            break;
        else
            others.push_back(ev);
        if (is_offline(ev)) offline_ev = ev;
    }
    if (rc != FA_OK) {
        std::string why = "the library refused the periodic request: " + code_text(rc);
        judge("periodic-accepted", Verdict::Fail, why, t0);
        judge("periodic-interval", Verdict::Fail, why, t0);
        judge("cancel-confirmed", Verdict::Fail, why, t0);
        return;
    }
    std::string first = deliveries.empty() ? std::string(", no delivery")
                                           : ", first delivery after " + secs(deliveries[0] - t0);
    double file_at = -1;
    std::string file_name;
    // The files are asked even when the library reported no 105. On the socket watch_ is null, so
    // the first test has to stay in front.
    bool in_files = !socket() && watch_->ok() && accepted_in_files(block, &file_at, &file_name);
    if (in_files)
        judge("periodic-accepted", Verdict::Pass,
              file_name + " closed after " + secs(file_at - t0) + ", before any delivery" +
                  (accepted < 0 ? " (the library reported no 105: it took the 705 and the "
                                  "delivery in one look)"
                                : ""),
              t0);
    else if (accepted >= 0)
        judge("periodic-accepted", Verdict::Pass, "105 after " + secs(accepted - t0) + first, t0);
    else
        judge("periodic-accepted", Verdict::Fail,
              deliveries.empty()
                  ? "neither 105 nor a delivery (other answers: " + codes_of(others) + ")"
                  : "first delivery after " + secs(deliveries[0] - t0) + " with no 705 before it" +
                        (socket() ? "" : " (none among the dropbox's files either)"),
              t0);

    if (deliveries.empty() && failed_offline > 0) {
        judge("periodic-interval", Verdict::Skip, no_network(offline_ev), t0);
    } else {
        // Half an interval either way, and a second for a busy machine.
        double tolerance = std::max(0.5 * interval(), 1.0);
        // Three deliveries make two gaps, and both have to fit. With an interval of 3 s the
        // tolerance is 1.5 s, so gaps from 1.5 to 4.5 s pass; with fewer deliveries the rule fails
        // even if the gaps are right.
        bool steady = deliveries.size() == 3;
        std::string gaps;
        for (size_t i = 1; i < deliveries.size(); i++) {
            double gap = deliveries[i] - deliveries[i - 1];
            gaps += (gaps.empty() ? "" : ", ") + secs(gap);
            steady = steady && std::abs(gap - interval()) <= tolerance;
        }
        judge("periodic-interval", steady ? Verdict::Pass : Verdict::Fail,
              std::to_string(deliveries.size()) + " deliveries, " + (gaps.empty() ? "no" : gaps) +
                  " apart (interval " + secs(interval()) + ")",
              t0);
    }
    // Called even when the rules above failed, so that the periodic request is cancelled and does
    // not run on into later scenarios.
    cancel_confirmed(block);
}

// The cancellation of the periodic request of block is confirmed (14), and
// at most one delivery that was on its way follows in the intervals after
// it: on the socket as results, in the dropbox as files in the directory
// (the library holds no request there any more to report them).
void Battery::cancel_confirmed(uint32_t block) {
    double t1 = now();
    // Real seconds: for an interval of 3 s this is 2.5 * 3 + 1 = 8.5 s, and never less than 2 s.
    double watch = std::max(kIntervalsAfterCancel * interval() + 1.0, 2.0);
    bool long_watch = o_.appTimeScale >= 1;
    if (long_watch && !o_.quick)
        report_.note(name_, "cancel-confirmed",
                     "after the 14, deliveries are watched for " + secs(watch) + " (" +
                         secs(kIntervalsAfterCancel) + " intervals; --quick leaves that out)");
    // The id lies in the middle of the periodic request's block, so next_of() lets the
    // confirmation through with the deliveries, while the two ids stay different.
    Request c = request(o_.key, block + kTidBlock / 2);
    uint32_t rc = cancel(c);
    double confirmed = -1;
    int late = 0;
    ResultEvent ev;
    double deadline = now() + real(o_.answerLimit);
    while (rc == FA_OK && next_of(block, deadline, &ev)) {
        if (ev.code == FA_DOWNLOAD_CANCELLED && confirmed < 0) {
            confirmed = ev.elapsed;
            if (long_watch && o_.quick) break;
            // The deadline first limits the wait for the 14 and from here on the watch after it.
            // Set once, it is not pushed out by deliveries that still arrive.
            deadline = now() + watch;
        } else if (!is_progress(ev.code) && ev.code != FA_DOWNLOAD_CANCELLED && confirmed >= 0) {
            late++;
        }
    }
    if (rc != FA_OK || confirmed < 0) {
        judge("cancel-confirmed", Verdict::Fail,
              rc != FA_OK ? "the library refused the cancellation: " + code_text(rc)
                          : "no confirmation (14) in " + secs(now() - t1) + seen_instead(),
              t1);
        return;
    }
    if (long_watch && o_.quick) {
        judge("cancel-confirmed", Verdict::Skip,
              "14 after " + secs(confirmed - t1) + "; the watch of " + secs(watch) +
                  " for deliveries after it left out (--quick)",
              t1);
        return;
    }
    std::string where = "results";
    if (!socket()) {
        // The library released the request with the 14: the files tell.
        late = 0;
        std::string key_name = key_name_for(c.version, c.key);
        // The loop above has already waited for the whole watch, so the files are complete by now.
        // Those closed at or before the confirmation are no fault and are passed over.
        for (const FileEvent& f : files()) {
            if (f.kind != FileEvent::Kind::Closed || f.at <= confirmed) continue;
            StatusName n = parse_status_name(f.name);
            bool delivered =
                f.name == key_name || (n.kind == StatusName::Kind::Final && in_block(n.tid, block));
            // A delivery consists of a downloaded file and a status file with 200, so only the
            // first is counted; a final status other than 200 comes without a file and counts by
            // itself.
            late += delivered && f.name == key_name;
            if (delivered && f.name != key_name && n.status != 200) late++;
        }
        where = "downloaded files in the dropbox";
    }
    judge("cancel-confirmed", late <= 1 ? Verdict::Pass : Verdict::Fail,
          "14 after " + secs(confirmed - t1) + ", then " + std::to_string(late) + " " + where +
              " in " + secs(watch) +
              (late <= 1 ? "" : ": the app went on delivering after it confirmed the cancellation"),
          t1);
}

// Two periodic requests of one key from two clients; cancelling the first
// must leave the second delivering.
void Battery::cancel_scope() {
    double t0 = now();
    if (!socket()) {
        judge("cancel-scope", Verdict::Skip,
              "the library holds one periodic request per process in the dropbox variant", t0);
        return;
    }
    begin("two clients' periodic downloads", true);
    uint32_t block = next_block();
    // The offsets tell the requests apart within one block: 1 and 2 are the two downloads, 10
    // cancels the first client's and 20 ends the second's.
    Request first = request(o_.key, block + 1);
    Request second = request(o_.key, block + 2, o_.otherClientId);
    for (Request* r : {&first, &second}) {
        r->params.requestType = 1;
        r->params.periodicInterval = o_.periodicInterval;
    }
    Request c = request(o_.key, block + 10);
    bool started = start(first) == FA_OK && start(second) == FA_OK;
    ResultEvent ev, offline_ev;
    bool offline = false;
    double until = now() + real(o_.answerLimit) + 1.5 * interval();
    // Waits for the second client's delivery before anything is cancelled; otherwise silence
    // afterwards could not be told from a request that never worked. A failure for want of a
    // network ends the wait as well and turns the rule into a skip.
    bool delivering = started && next(
                                     until,
                                     [&](const ResultEvent& e) {
                                         if (is_offline(e)) {
                                             offline = true;
                                             offline_ev = e;
                                             return true;
                                         }
                                         return e.code == FA_OK && e.transactionID == block + 2;
                                     },
                                     &ev);
    if (offline) {
        // Both requests are cancelled before leaving, or they would go on delivering during the
        // scenarios after this one.
        cancel(c);
        Request end = request(o_.key, block + 20, o_.otherClientId);
        cancel(end);
        judge("cancel-scope", Verdict::Skip, no_network(offline_ev), t0);
        return;
    }
    if (!delivering || cancel(c) != FA_OK ||
        !next(
            now() + real(o_.answerLimit),
            [&](const ResultEvent& e) { return e.code == FA_DOWNLOAD_CANCELLED; }, &ev)) {
        judge("cancel-scope", Verdict::Fail,
              !delivering ? "the two periodic requests did not both deliver"
                          : "no confirmation of the first client's cancellation",
              t0);
        return;
    }
    double confirmed = ev.elapsed;
    int first_late = 0;
    // Two intervals and the answer limit are allowed for the next delivery. The filter counts the
    // first client's deliveries as they go past, since next() drops them; one is forgiven because
    // it may have been on its way.
    bool second_goes_on = next(
        now() + real(o_.answerLimit) + 2 * interval(),
        [&](const ResultEvent& e) {
            first_late += e.code == FA_OK && e.transactionID == block + 1;
            return e.code == FA_OK && e.transactionID == block + 2;
        },
        &ev);
    Request end = request(o_.key, block + 20, o_.otherClientId);
    // The confirmation is not waited for; the next begin() drops it, or the test for the block
    // does.
    cancel(end);
    bool ok = second_goes_on && first_late <= 1;
    judge("cancel-scope", ok ? Verdict::Pass : Verdict::Fail,
          "after client " + std::to_string(o_.clientId) + "'s cancellation, client " +
              std::to_string(o_.otherClientId) + "'s request " +
              (second_goes_on ? "delivered again after " + secs(ev.elapsed - confirmed)
                              : "delivered no more") +
              " and client " + std::to_string(o_.clientId) + "'s " + std::to_string(first_late) +
              " times",
          t0);
}

void Battery::throttle() {
    double t0 = now();
    if (!o_.throttle) {
        judge("throttle", Verdict::Skip, "not asked for (--throttle)", t0);
        return;
    }
    begin("throttled downloads");
    ResultEvent answers[2];
    // Two equal requests with a limit of 1, each in its own block: the first must be served and
    // the second refused.
    for (ResultEvent& ev : answers) {
        uint32_t block = next_block();
        Request r = request(o_.key, block);
        // The app counts admitted downloads by category. With one category for both variants, the
        // socket's download would use up the limit, and the dropbox's first one would be refused.
        r.category = socket() ? "PIV" : "UMB";  // a category of its own for each variant
        r.params.throttleLimit = 1;
        if (start(r) != FA_OK || !final_of(block, now() + real(o_.answerLimit), &ev)) {
            judge("throttle", Verdict::Fail,
                  "a download with a throttle limit got no answer" + seen_instead(), t0);
            forget_immediate();
            return;
        }
        if (is_offline(ev)) {
            judge("throttle", Verdict::Skip, no_network(ev), t0);
            return;
        }
    }
    bool ok = answers[0].code == FA_OK && answers[1].code == FA_THROTTLING_ERROR;
    judge("throttle", ok ? Verdict::Pass : Verdict::Fail,
          "limit 1 per 5 minutes: the first answered " + code_text(answers[0].code) +
              ", the second " + code_text(answers[1].code),
          t0);
}

void Battery::upload() {
    double t0 = now();
    if (!socket()) {
        judge("upload-status", Verdict::Skip, "the dropbox variant carries no uploads", t0);
        return;
    }
    // The library sends an upload on the connection an earlier request opened.
    begin("upload");
    uint32_t block = next_block();
    // Any final answer will do here, even a failure, so the missing key is used and no data has to
    // be transferred.
    Request connect = request(o_.missingKey, block);
    ResultEvent ev;
    if (start(connect) != FA_OK || !final_of(block, now() + real(o_.answerLimit), &ev)) {
        judge("upload-status", Verdict::Fail, "no connection to the app for the upload", t0);
        return;
    }
    static const char kBuffer[] = "zubfa conformance upload";
    FileAgent_UploadParams up = {};
    up.clientId = o_.clientId;
    up.fileId = 1;
    up.dataType = 1;  // the buffer as it is
    up.data = const_cast<char*>(kBuffer);
    // sizeof includes the terminating zero, so 1 is taken off and the 24 characters of the text
    // are sent.
    up.dataLen = static_cast<int32_t>(sizeof kBuffer - 1);
    uint32_t rc = zubfagent_upload_request_sys_impl(&up);
    // Upload answers are recognised by their codes, because the parameters above carry no
    // transaction id to match. The two codes for an ended agent are included so that a lost
    // connection ends the wait.
    auto is_upload = [](const ResultEvent& e) {
        return e.code == FA_UPLOAD_REQUEST_ACCEPTED || e.code == FA_UPLOAD_OPERATION_DISABLED ||
               e.code == FA_UPLOAD_ERROR || e.code == FA_NOT_AVAILABLE ||
               e.code == FA_TRANSPORT_ERROR;
    };
    if (rc != FA_OK || !next(now() + real(o_.answerLimit), is_upload, &ev)) {
        judge("upload-status", Verdict::Fail,
              rc != FA_OK ? "the library refused the upload: " + code_text(rc)
                          : "no answer to the upload in " + secs(now() - t0),
              t0);
        return;
    }
    // An app that has uploads switched off keeps its side of the contract, so that is a skip;
    // every other answer but the acceptance is a failure.
    Verdict verdict = ev.code == FA_UPLOAD_REQUEST_ACCEPTED     ? Verdict::Pass
                      : ev.code == FA_UPLOAD_OPERATION_DISABLED ? Verdict::Skip
                                                                : Verdict::Fail;
    std::string why = verdict == Verdict::Skip ? "the app takes no uploads: " : "answered ";
    judge("upload-status", verdict, why + code_text(ev.code) + " after " + secs(ev.elapsed - t0),
          t0);
}

}  // namespace

// The options are bound to the fields of o, so it has to live until the command line has been
// parsed; the values it holds now are the defaults shown in the help.
CLI::App* add_conformance_command(CLI::App& app, ConformanceOptions& o) {
    CLI::App* cmd = app.add_subcommand(
        "conformance", "hold the ZUB app against its side of the contract, rule by rule");
    cmd->add_option("--variant", o.variant, "socket, dropbox or both")
        ->check(CLI::IsMember({"socket", "dropbox", "both"}))
        ->capture_default_str();
    cmd->add_option("--key", o.key, "a key the app serves")->required();
    cmd->add_option("--missing-key", o.missingKey, "a key the app does not serve")
        ->capture_default_str();
    cmd->add_option("--periodic-interval", o.periodicInterval,
                    "seconds between periodic deliveries (at least 300, or 3600 on user builds)")
        ->check(zub_tools::above_zero())
        ->capture_default_str();
    cmd->add_flag("--throttle", o.throttle, "also check that throttle settings are honoured");
    cmd->add_flag("--json", o.json, "one JSON object a line instead of a table");
    cmd->add_option("--app-time-scale", o.appTimeScale,
                    "the app's clock against real time (a simulator's --time-scale)")
        ->check(zub_tools::above_zero())
        ->capture_default_str();
    cmd->add_option("--answer-limit", o.answerLimit, "app seconds an answer may take")
        ->check(zub_tools::above_zero())
        ->capture_default_str();
    cmd->add_option(
           "--expect-file", o.expectFile,
           "the file the app was given to serve under --key: downloads are compared with it")
        ->check(CLI::ExistingFile);
    cmd->add_option(
           "--serve-dir", o.serveDir,
           "the directory whose file named --key the app serves (instead of --expect-file)")
        ->check(CLI::ExistingDirectory);
    cmd->add_flag("--quick", o.quick,
                  "against an app at real speed, leave out the watch of 2.5 intervals after a "
                  "cancellation");
    cmd->add_option("--network-off", o.networkOff,
                    "a command that takes the app's network down (enables network-wait)");
    cmd->add_option("--network-on", o.networkOn, "a command that brings the app's network back");
    cmd->add_option("--rule", o.rules,
                    "judge only this rule, running only the scenarios it needs (repeatable)")
        ->check(CLI::IsMember(Battery::rule_names()));
    cmd->add_option("--root", o.root, "device root (sets ZUB_FILE_AGENT_ROOT for the library)");
    cmd->add_option("--client", o.clientId, "clientId of the requests (51 or 200)")
        ->capture_default_str();
    cmd->add_option("--other-client", o.otherClientId,
                    "the second client of the cancellation scope (51 or 200)")
        ->capture_default_str();
    return cmd;
}

int run_conformance(const ConformanceOptions& options) {
    // Done before anything looks up the root, since the check below and compare_with_served() read
    // it from the environment. An option that is given replaces a variable already set.
    if (!options.root.empty()) setenv("ZUB_FILE_AGENT_ROOT", options.root.c_str(), 1);
    const char* root = getenv("ZUB_FILE_AGENT_ROOT");
    std::string too_long = zub_tools::socket_root_problem(root != nullptr ? root : "");
    // The check matters to the socket alone, so a run with just the dropbox goes on with such a
    // root.
    if (options.variant != "dropbox" && !too_long.empty()) {
        fprintf(stderr, "zubfa: %s\n", too_long.c_str());
        return kExitUsage;
    }
    // One queue for both variants: its clock runs through the whole run, and it has to outlive
    // every Battery, whose watches read that clock.
    ResultQueue queue;
    ConformanceReport report(options.json);
    std::vector<RuleResult> results;
    report.header();
    std::vector<Variant> variants;
    // With "both" the two tests hold and the socket comes first.
    if (options.variant != "dropbox") variants.push_back(Variant::Socket);
    if (options.variant != "socket") variants.push_back(Variant::Dropbox);
    // Each Battery lives for one turn of the loop, so the first is gone, with whatever it watched,
    // before the next begins. The verdicts remain in results for the summary, whose value becomes
    // the return value.
    for (Variant variant : variants) Battery(options, variant, queue, report, &results).run();
    return report.summary(results);
}

}  // namespace zubfa
