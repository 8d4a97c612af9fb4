#include "zubfa/conformance.h"

#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "common/cli_checks.h"
#include "common/md5_hex.h"
#include "zub_file_agent.h"
#include "zubfa/conformance_report.h"
#include "zubfa/dropbox_watch.h"
#include "zubfa/result_queue.h"
#include "zubfa/session.h"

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
constexpr uint32_t kShortestThrottleInterval = 5;  // minutes

using Events = std::vector<ResultEvent>;

std::string digest_of(const std::string& key) {
    return zub_tools::md5_hex(key);
}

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

bool has_dash(const std::string& name) {
    return name.find('-') != std::string::npos;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Length of the extended request text the library formats for p.
size_t extended_text_length(const FileAgent_DownloadParams& p) {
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

    FileAgent_DownloadParams* record() {
        params.clientVersion = version.c_str();
        params.key = key.c_str();
        params.context = context.c_str();
        params.throttleCategory = category.c_str();
        return &params;
    }
};

class Battery {
public:
    Battery(const ConformanceOptions& o, Variant variant, ResultQueue& queue,
            const ConformanceReport& report, std::vector<RuleResult>* results)
        : o_(o),
          variant_(variant),
          name_(variant == Variant::Socket ? "socket" : "dropbox"),
          queue_(queue),
          report_(report),
          results_(results),
          watch_(variant == Variant::Dropbox ? new DropboxWatch(dropbox_host_dir(o.clientId))
                                             : nullptr) {}

    void run() {
        immediate_download();
        legacy_key_name();
        missing_key();
        long_request();
        periodic_and_cancel();
        cancel_scope();
        throttle();
        upload();
    }

private:
    bool socket() const { return variant_ == Variant::Socket; }
    double real(double app_seconds) const {
        return std::max(kShortestWait, app_seconds * o_.appTimeScale);
    }
    double interval() const { return o_.periodicInterval * o_.appTimeScale; }
    double now() const { return queue_.elapsed(); }

    void judge(const std::string& rule, Verdict verdict, const std::string& evidence,
               double started) {
        RuleResult r{name_, rule, verdict, evidence, now() - started};
        report_.rule(r);
        results_->push_back(r);
    }

    uint32_t next_block() {
        block_ += kTidBlock;
        return block_;
    }
    static bool in_block(const ResultEvent& ev, uint32_t block) {
        return ev.transactionID >= block && ev.transactionID < block + kTidBlock;
    }

    Request request(const std::string& key, uint32_t tid, int32_t clientId = 0) const {
        Request r;
        r.key = key;
        r.params.clientId = clientId != 0 ? clientId : o_.clientId;
        r.params.transactionID = tid;
        r.params.throttleInterval = kShortestThrottleInterval;
        return r;
    }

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
        uint32_t rc = op_after_previous(op);
        if (rc != FA_NOT_AVAILABLE) return rc;
        rc = init();
        return rc == FA_OK ? op_after_previous(op) : rc;
    }
    // The dropbox variant refuses a request (15) until the monitor has
    // released the immediate request whose result was just reported.
    uint32_t op_after_previous(const std::function<uint32_t()>& op) {
        double until = now() + kShortestWait;
        uint32_t rc = op();
        while (!socket() && rc == FA_REQUEST_DENIED && now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            rc = op();
        }
        return rc;
    }
    uint32_t start(Request& r) {
        FileAgent_DownloadParams* p = r.record();
        return with_agent([this, p] {
            return socket() ? zubfagent_start_download_sys_impl(p)
                            : zubfagent_start_download_hal_impl(p);
        });
    }
    uint32_t cancel(Request& r) {
        FileAgent_CancelParams* p = r.record();
        return with_agent([this, p] {
            return socket() ? zubfagent_cancel_download_sys_impl(p)
                            : zubfagent_cancel_download_hal_impl(p);
        });
    }

    void drain() {
        ResultEvent ev;
        while (queue_.wait(&ev, std::chrono::milliseconds(0))) {
        }
        if (watch_) watch_->take();
    }

    // The next result that passes want, before real_seconds from now.
    bool next(double until, const std::function<bool(const ResultEvent&)>& want, ResultEvent* ev) {
        for (;;) {
            double left = until - now();
            if (left <= 0) return false;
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
            bool ended = e.code == FA_NOT_AVAILABLE || e.code == FA_TRANSPORT_ERROR;
            return in_block(e, block) || (socket && ended);
        };
        return next(until, wanted, ev);
    }
    // The first result of block below 101; the progress before it in seen.
    bool final_of(uint32_t block, double until, ResultEvent* ev, Events* seen = nullptr) {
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

    std::vector<FileEvent> files() { return watch_ ? watch_->take() : std::vector<FileEvent>(); }
    // True, with the rule judged a skip, when the dropbox cannot be watched.
    bool unwatched(const char* rule, double t0) {
        if (!watch_ || watch_->ok()) return false;
        judge(rule, Verdict::Skip, "cannot watch " + watch_->dir() + " (no read access?)", t0);
        return true;
    }
    // The name of the last file without '-' closed: the downloaded file.
    static std::string downloaded_name(const std::vector<FileEvent>& seen) {
        std::string name;
        for (const FileEvent& f : seen) {
            if (f.kind == FileEvent::Kind::Closed && !has_dash(f.name)) name = f.name;
        }
        return name;
    }

    void immediate_download();
    void judge_delivery(const ResultEvent& ev, const std::vector<FileEvent>& files, uint32_t tid,
                        double t0);
    void judge_files(const std::vector<FileEvent>& files, double t0);
    void judge_names(double t0);
    void legacy_key_name();
    void missing_key();
    void long_request();
    void periodic_and_cancel();
    void cancel_scope();
    void throttle();
    void upload();

    const ConformanceOptions& o_;
    Variant variant_;
    std::string name_;
    ResultQueue& queue_;
    const ConformanceReport& report_;
    std::vector<RuleResult>* results_;
    std::unique_ptr<DropboxWatch> watch_;
    uint32_t block_ = 0;
    std::vector<FileEvent> answer_files_;  // dropbox: every answer file seen
};

void Battery::immediate_download() {
    double t0 = now();
    drain();
    uint32_t block = next_block();
    Request r = request(o_.key, block);
    uint32_t rc = start(r);
    ResultEvent ev;
    Events progress;
    bool got = rc == FA_OK && final_of(block, now() + real(o_.answerLimit), &ev, &progress);
    std::vector<FileEvent> seen = files();
    answer_files_.insert(answer_files_.end(), seen.begin(), seen.end());
    bool ended = got && (ev.code == FA_NOT_AVAILABLE || ev.code == FA_TRANSPORT_ERROR);
    if (!got || ended) {
        std::string why = rc != FA_OK ? "the library refused the request: " + code_text(rc)
                          : ended     ? "the connection ended: " + code_text(ev.code)
                                      : "no final answer in " + secs(now() - t0) +
                                        " (progress: " + codes_of(progress) + ")";
        for (const char* rule : {"download-data", "key-name", "transaction-id"})
            judge(rule, Verdict::Fail, why, t0);
        forget_immediate();
    } else if (ev.code == FA_NETWORK_CONNECTION_FAILED) {
        for (const char* rule : {"download-data", "key-name", "transaction-id"})
            judge(rule, Verdict::Skip, "the app has no network: " + code_text(ev.code), t0);
    } else {
        judge_delivery(ev, seen, block, t0);
    }
    if (!socket()) judge_files(seen, t0);
}

void Battery::judge_delivery(const ResultEvent& ev, const std::vector<FileEvent>& seen,
                             uint32_t tid, double t0) {
    uint64_t bytes = ev.inMemory ? ev.dataSize : ev.fileSize;
    bool data = ev.code == FA_OK && bytes > 0;
    judge("download-data", data ? Verdict::Pass : Verdict::Fail,
          code_text(ev.code) + " with " + std::to_string(bytes) + " bytes after " +
              secs(ev.elapsed - t0),
          t0);

    std::string digest = digest_of(o_.key);
    // The dropbox variant reports the client's own key: the files tell.
    std::string filed = socket() ? ev.key : downloaded_name(seen);
    std::string where = socket() ? "the result" : "the downloaded file";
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
// status file, every file written in place and closed once.
void Battery::judge_files(const std::vector<FileEvent>& seen, double t0) {
    if (unwatched("dropbox-file-before-status", t0) | unwatched("dropbox-written-in-place", t0))
        return;
    int file_at = -1, status_at = -1;
    std::string file, status;
    for (size_t i = 0; i < seen.size(); i++) {
        const FileEvent& f = seen[i];
        if (f.kind != FileEvent::Kind::Closed) continue;
        if (!has_dash(f.name)) {
            file_at = static_cast<int>(i);
            file = f.name;
        } else if (status_at < 0 && ends_with(f.name, "-200")) {
            status_at = static_cast<int>(i);
            status = f.name;
        }
    }
    if (file_at < 0 || status_at < 0)
        judge(
            "dropbox-file-before-status", Verdict::Fail,
            file_at < 0 ? "no downloaded file was written" : "no status file with 200 was written",
            t0);
    else if (file_at < status_at)
        judge("dropbox-file-before-status", Verdict::Pass, file + " closed before " + status, t0);
    else
        judge("dropbox-file-before-status", Verdict::Fail,
              status + " closed before the downloaded file " + file, t0);

    std::vector<std::string> closed;
    for (const FileEvent& f : seen) {
        std::string fault;
        if (f.kind == FileEvent::Kind::MovedIn)
            fault = f.name + " was moved in, not written in place: the library never sees it";
        bool reopened = f.kind == FileEvent::Kind::Modified &&
                        std::find(closed.begin(), closed.end(), f.name) != closed.end();
        if (reopened) fault = f.name + " was written again after it was closed: seen incomplete";
        if (!fault.empty()) {
            judge("dropbox-written-in-place", Verdict::Fail, fault, t0);
            return;
        }
        if (f.kind == FileEvent::Kind::Closed) closed.push_back(f.name);
    }
    judge("dropbox-written-in-place", Verdict::Pass,
          std::to_string(closed.size()) + " files, each written in place and closed once", t0);
}

// Every status and progress file of the dropbox names the request.
void Battery::judge_names(double t0) {
    if (unwatched("dropbox-name-prefix", t0)) return;
    std::string prefix = std::to_string(o_.clientId) + "-2.1-" + digest_of(o_.key) + "-";
    int statuses = 0;
    for (const FileEvent& f : answer_files_) {
        if (f.kind != FileEvent::Kind::Closed || !has_dash(f.name)) continue;
        if (f.name.compare(0, prefix.size(), prefix) != 0) {
            judge("dropbox-name-prefix", Verdict::Fail,
                  f.name + " does not begin with the request's " + prefix, t0);
            return;
        }
        statuses++;
    }
    judge("dropbox-name-prefix", statuses > 0 ? Verdict::Pass : Verdict::Fail,
          std::to_string(statuses) + " status and progress files named " + prefix + "...", t0);
}

void Battery::legacy_key_name() {
    double t0 = now();
    drain();
    uint32_t block = next_block();
    Request r = request(o_.key, block);
    r.version = "1.1";
    if (!socket() && has_dash(o_.key)) {
        judge("key-name-legacy", Verdict::Skip, "a key with '-' cannot name a dropbox file", t0);
        return;
    }
    uint32_t rc = start(r);
    ResultEvent ev;
    if (rc != FA_OK || !final_of(block, now() + real(o_.answerLimit), &ev)) {
        judge("key-name-legacy", Verdict::Fail,
              rc != FA_OK ? "the library refused the request: " + code_text(rc)
                          : "no final answer to a version 1.1 request",
              t0);
        forget_immediate();
        return;
    }
    std::string filed = socket() ? ev.key : downloaded_name(files());
    if (unwatched("key-name-legacy", t0)) return;
    bool ok = ev.code == FA_OK && filed == o_.key;
    judge("key-name-legacy", ok ? Verdict::Pass : Verdict::Fail,
          code_text(ev.code) + ", filed under '" + filed + "' for version 1.1", t0);
}

void Battery::missing_key() {
    double t0 = now();
    drain();
    uint32_t block = next_block();
    Request r = request(o_.missingKey, block);
    uint32_t rc = start(r);
    ResultEvent ev;
    Events progress;
    if (rc != FA_OK || !final_of(block, now() + real(o_.answerLimit), &ev, &progress)) {
        judge("missing-key-fails", Verdict::Fail,
              rc != FA_OK ? "the library refused the request: " + code_text(rc)
                          : "no final answer in " + secs(now() - t0) + " for " + o_.missingKey,
              t0);
        forget_immediate();
        return;
    }
    judge("missing-key-fails", ev.code == FA_OK ? Verdict::Fail : Verdict::Pass,
          o_.missingKey + " answered " + code_text(ev.code) + " after " + secs(ev.elapsed - t0),
          t0);
}

void Battery::long_request() {
    double t0 = now();
    drain();
    uint32_t block = next_block();
    Request r = request(o_.key, block);
    r.context.clear();
    size_t base = extended_text_length(*r.record());
    if (base >= kLongestText) {
        judge("long-request", Verdict::Skip, "the key alone makes a text longer than 1023", t0);
        return;
    }
    r.context.assign(kLongestText - base, 'c');
    uint32_t rc = start(r);
    ResultEvent ev;
    if (rc != FA_OK || !final_of(block, now() + real(o_.answerLimit), &ev)) {
        judge("long-request", Verdict::Fail,
              rc != FA_OK ? "the library refused the 1023-character text: " + code_text(rc)
                          : "no answer to a 1023-character request text in " + secs(now() - t0),
              t0);
        forget_immediate();
        return;
    }
    std::string first = code_text(ev.code);
    uint32_t again = next_block();
    Request next = request(o_.key, again);
    ResultEvent after;
    bool serving = start(next) == FA_OK && final_of(again, now() + real(o_.answerLimit), &after) &&
                   after.code == FA_OK;
    judge("long-request", serving ? Verdict::Pass : Verdict::Fail,
          "a 1023-character request text answered " + first +
              (serving ? "; the next download answered 0" : "; the next download failed"),
          t0);
}

void Battery::periodic_and_cancel() {
    double t0 = now();
    drain();
    uint32_t block = next_block();
    Request r = request(o_.key, block);
    r.params.requestType = 1;
    r.params.periodicInterval = o_.periodicInterval;
    uint32_t rc = start(r);
    double accepted = -1;
    std::vector<double> deliveries;
    Events others;
    ResultEvent ev;
    double until = now() + real(o_.answerLimit) + 3.5 * interval();
    while (rc == FA_OK && deliveries.size() < 3 && next_of(block, until, &ev)) {
        if (ev.code == FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED && accepted < 0 && deliveries.empty())
            accepted = ev.elapsed;
        else if (ev.code == FA_OK)
            deliveries.push_back(ev.elapsed);
        else
            others.push_back(ev);
    }
    if (rc != FA_OK) {
        std::string why = "the library refused the periodic request: " + code_text(rc);
        judge("periodic-accepted", Verdict::Fail, why, t0);
        judge("periodic-interval", Verdict::Fail, why, t0);
        judge("cancel-confirmed", Verdict::Fail, why, t0);
        return;
    }
    if (accepted >= 0)
        judge("periodic-accepted", Verdict::Pass,
              "105 after " + secs(accepted - t0) +
                  (deliveries.empty() ? std::string(", no delivery")
                                      : ", first delivery after " + secs(deliveries[0] - t0)),
              t0);
    else
        judge("periodic-accepted", Verdict::Fail,
              deliveries.empty()
                  ? "neither 105 nor a delivery (other answers: " + codes_of(others) + ")"
                  : "first delivery after " + secs(deliveries[0] - t0) + " with no 105 before it",
              t0);

    // Half an interval either way, and a second for a busy machine.
    double tolerance = std::max(0.5 * interval(), 1.0);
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

    double t1 = now();
    Request c = request(o_.key, block + kTidBlock / 2);
    rc = cancel(c);
    double confirmed = -1;
    int late = 0;
    double deadline = now() + real(o_.answerLimit);
    while (rc == FA_OK && next_of(block, deadline, &ev)) {
        if (ev.code == FA_DOWNLOAD_CANCELLED && confirmed < 0) {
            confirmed = ev.elapsed;
            deadline = now() + 1.2 * interval();  // and no delivery after it
        } else if (ev.code == FA_OK && confirmed >= 0) {
            late++;
        }
    }
    if (rc != FA_OK || confirmed < 0)
        judge("cancel-confirmed", Verdict::Fail,
              rc != FA_OK ? "the library refused the cancellation: " + code_text(rc)
                          : "no confirmation (14) in " + secs(now() - t1),
              t1);
    else
        judge("cancel-confirmed", late <= 1 ? Verdict::Pass : Verdict::Fail,
              "14 after " + secs(confirmed - t1) + ", then " + std::to_string(late) +
                  " deliveries in " + secs(1.2 * interval()),
              t1);
    std::vector<FileEvent> seen = files();
    answer_files_.insert(answer_files_.end(), seen.begin(), seen.end());
    if (!socket()) judge_names(t0);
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
    drain();
    uint32_t block = next_block();
    Request first = request(o_.key, block + 1);
    Request second = request(o_.key, block + 2, o_.otherClientId);
    for (Request* r : {&first, &second}) {
        r->params.requestType = 1;
        r->params.periodicInterval = o_.periodicInterval;
    }
    Request c = request(o_.key, block + 10);
    bool started = start(first) == FA_OK && start(second) == FA_OK;
    ResultEvent ev;
    double until = now() + real(o_.answerLimit) + 1.5 * interval();
    bool delivering = started && next(
                                     until,
                                     [&](const ResultEvent& e) {
                                         return e.code == FA_OK && e.transactionID == block + 2;
                                     },
                                     &ev);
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
    bool second_goes_on = next(
        now() + real(o_.answerLimit) + 2 * interval(),
        [&](const ResultEvent& e) {
            first_late += e.code == FA_OK && e.transactionID == block + 1;
            return e.code == FA_OK && e.transactionID == block + 2;
        },
        &ev);
    Request end = request(o_.key, block + 20, o_.otherClientId);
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
    drain();
    ResultEvent answers[2];
    for (ResultEvent& ev : answers) {
        uint32_t block = next_block();
        Request r = request(o_.key, block);
        r.category = socket() ? "PIV" : "UMB";  // a category of its own for each variant
        r.params.throttleLimit = 1;
        if (start(r) != FA_OK || !final_of(block, now() + real(o_.answerLimit), &ev)) {
            judge("throttle", Verdict::Fail, "a download with a throttle limit got no answer", t0);
            forget_immediate();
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
    drain();
    uint32_t block = next_block();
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
    up.dataLen = static_cast<int32_t>(sizeof kBuffer - 1);
    uint32_t rc = zubfagent_upload_request_sys_impl(&up);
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
    Verdict verdict = ev.code == FA_UPLOAD_REQUEST_ACCEPTED     ? Verdict::Pass
                      : ev.code == FA_UPLOAD_OPERATION_DISABLED ? Verdict::Skip
                                                                : Verdict::Fail;
    std::string why = verdict == Verdict::Skip ? "the app takes no uploads: " : "answered ";
    judge("upload-status", verdict, why + code_text(ev.code) + " after " + secs(ev.elapsed - t0),
          t0);
}

}  // namespace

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
    cmd->add_option("--root", o.root, "device root (sets ZUB_FILE_AGENT_ROOT for the library)");
    cmd->add_option("--client", o.clientId, "clientId of the requests (51 or 200)")
        ->capture_default_str();
    cmd->add_option("--other-client", o.otherClientId,
                    "the second client of the cancellation scope (51 or 200)")
        ->capture_default_str();
    return cmd;
}

int run_conformance(const ConformanceOptions& options) {
    if (!options.root.empty()) setenv("ZUB_FILE_AGENT_ROOT", options.root.c_str(), 1);
    const char* root = getenv("ZUB_FILE_AGENT_ROOT");
    std::string too_long = zub_tools::socket_root_problem(root != nullptr ? root : "");
    if (options.variant != "dropbox" && !too_long.empty()) {
        fprintf(stderr, "zubfa: %s\n", too_long.c_str());
        return kExitUsage;
    }
    ResultQueue queue;
    ConformanceReport report(options.json);
    std::vector<RuleResult> results;
    report.header();
    std::vector<Variant> variants;
    if (options.variant != "dropbox") variants.push_back(Variant::Socket);
    if (options.variant != "socket") variants.push_back(Variant::Dropbox);
    for (Variant variant : variants) Battery(options, variant, queue, report, &results).run();
    return report.summary(results);
}

}  // namespace zubfa
