#include "zub_app/app_policy.h"

namespace zub_app {

namespace {

struct FaultName {
    Fault fault;
    const char* name;
};

constexpr FaultName kFaultNames[] = {
    {Fault::None, "none"},
    {Fault::CloseMidRecord, "close-mid-record"},
    {Fault::CloseMidBody, "close-mid-body"},
    {Fault::StatusFirst, "status-before-file"},
    {Fault::WrongTid, "wrong-tid"},
    {Fault::ClearKey, "clear-key"},
    {Fault::NoCancelConfirm, "no-cancel-confirm"},
    {Fault::No705, "no-705"},
    {Fault::PartialFile, "partial-file"},
    {Fault::IgnoreCancel, "ignore-cancel"},
    {Fault::ShortBody, "short-body"},
    {Fault::StatusTwice, "status-twice"},
    {Fault::DuplicateFinal, "duplicate-final"},
    {Fault::OtherDropbox, "other-dropbox"},
    {Fault::IgnoreNetwork, "ignore-network"},
    {Fault::SwappedOrder, "swapped-order"},
    {Fault::BodyShort, "body-short-of-length"},
    {Fault::CloseAfterAnswer, "close-after-answer"},
};

}  // namespace

std::vector<std::string> fault_names() {
    std::vector<std::string> names;
    for (const FaultName& f : kFaultNames) names.push_back(f.name);
    return names;
}

Fault fault_of(const std::string& name) {
    for (const FaultName& f : kFaultNames) {
        if (name == f.name) return f.fault;
    }
    return Fault::None;
}

Answer status_answer(Answer::Kind kind, int32_t status) {
    Answer a;
    a.kind = kind;
    a.status = status;
    return a;
}

AppPolicy::AppPolicy(const PolicySettings& settings, Scheduler& scheduler, PolicyHooks hooks,
                     const AnswerScript* script)
    : settings_(settings),
      scheduler_(scheduler),
      hooks_(std::move(hooks)),
      script_(script),
      throttle_(settings.time_scale) {}

void AppPolicy::trace(const std::string& line) const {
    if (hooks_.trace) hooks_.trace(line);
}

void AppPolicy::start_download(const std::string& scope, std::shared_ptr<ReplyChannel> channel,
                               const DownloadRequest& request, double delay) {
    uint64_t id = next_job_++;
    Job& job = jobs_[id] = Job{scope, request.key_name(), std::move(channel), request};
    job.script = script_ != nullptr ? script_->find(request.key) : nullptr;
    if (job.script != nullptr) {
        trace("script: playing the answers of key " + request.key);
        if (!job.script->steps.empty()) schedule(id, job.script->steps[0].after, &AppPolicy::play);
    } else if (delay > 0) {
        schedule(id, delay, &AppPolicy::admit);
    } else {
        admit(id);
    }
}

int AppPolicy::cancel(const std::string& scope, const std::string& key_name) {
    int ended = 0;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->second.scope == scope && it->second.key_name == key_name) {
            ended++;
            // The fault confirms the cancellation and goes on delivering.
            if (settings_.fault == Fault::IgnoreCancel) {
                ++it;
                continue;
            }
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

int AppPolicy::replace(const std::string& scope, const DownloadRequest& incoming) {
    return forget_if([&scope, &incoming](const Job& job) {
        return job.scope == scope && job.request.periodic() == incoming.periodic();
    });
}

int AppPolicy::forget(const std::function<bool(const std::string& scope)>& which) {
    return forget_if([&which](const Job& job) { return which(job.scope); });
}

int AppPolicy::forget_if(const std::function<bool(const Job&)>& which) {
    int ended = 0;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (which(it->second)) {
            it = jobs_.erase(it);
            ended++;
        } else {
            ++it;
        }
    }
    return ended;
}

bool AppPolicy::cancel_status(const std::string& key, int32_t* status) const {
    if (settings_.fault == Fault::NoCancelConfirm) return false;
    const KeyScript* script = script_ != nullptr ? script_->find(key) : nullptr;
    *status = script != nullptr ? script->cancel_status : 200;
    return script == nullptr || script->cancel_confirmed;
}

bool AppPolicy::scripted_upload(const std::string& name, int32_t* status) const {
    return script_ != nullptr && script_->upload_status(name, status);
}

AppPolicy::Job* AppPolicy::live_job(uint64_t id) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return nullptr;
    if (!it->second.channel->alive()) {
        jobs_.erase(it);
        return nullptr;
    }
    return &it->second;
}

void AppPolicy::answer(Job& job, Answer a) {
    bool data = a.kind == Answer::Kind::Body;
    switch (settings_.fault) {
        case Fault::CloseMidRecord:
            if (data) a.cut = Answer::Cut::MidRecord;
            break;
        case Fault::CloseMidBody:
            if (data) a.cut = Answer::Cut::MidBody;
            break;
        case Fault::StatusFirst:
            a.status_first = true;
            break;
        case Fault::PartialFile:
            a.partial = true;
            break;
        case Fault::ShortBody:
            if (data) a.body.resize(a.body.size() / 2);
            a.generated_size /= 2;
            break;
        case Fault::StatusTwice:
            a.two_rounds = true;
            break;
        case Fault::DuplicateFinal:
            if (a.kind != Answer::Kind::Progress) a.duplicate_tid = true;
            break;
        case Fault::WrongTid:
            a.has_tid = true;
            a.tid = job.request.transactionID + 1;
            break;
        case Fault::ClearKey:
            a.has_name = true;
            a.name = job.request.key;
            break;
        case Fault::SwappedOrder:
            a.swapped = true;
            break;
        case Fault::BodyShort:
            if (data) a.cut = Answer::Cut::StallMidBody;
            break;
        case Fault::CloseAfterAnswer:
            if (a.kind != Answer::Kind::Progress) a.close_after = true;
            break;
        case Fault::None:
        case Fault::NoCancelConfirm:
        case Fault::No705:
        case Fault::IgnoreCancel:
        case Fault::OtherDropbox:
        case Fault::IgnoreNetwork:
            break;
    }
    job.channel->send(a);
}

void AppPolicy::answer_status(Job& job, Answer::Kind kind, int32_t status) {
    answer(job, status_answer(kind, status));
}

void AppPolicy::play(uint64_t id) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    const KeyScript& script = *job->script;
    const ScriptStep& step = script.steps[job->step];
    if (step.restart >= 0) {
        if (hooks_.restart) hooks_.restart(step.restart);
        return;
    }
    if (step.remove_dropbox >= 0) {
        if (hooks_.remove_dropbox) hooks_.remove_dropbox(job->scope, step.remove_dropbox);
        return;
    }
    Answer a = step.answer;
    if (a.kind == Answer::Kind::Body && step.sized_body) {
        set_generated_body(step.body_size, &a);
    } else if (a.kind == Answer::Kind::Body &&
               hooks_.content(job->request, &a.body) != ContentStore::Lookup::Found) {
        trace("script: no file served for key " + job->request.key + ": answered 404");
        a = Answer();
        a.status = 404;
    }
    answer(*job, a);
    job = live_job(id);
    if (job == nullptr) return;
    if (++job->step == script.steps.size()) {
        if (script.loop_from >= script.steps.size()) {
            jobs_.erase(id);
            return;
        }
        job->step = script.loop_from;
    }
    schedule(id, script.steps[job->step].after, &AppPolicy::play);
}

bool AppPolicy::network_up() const {
    return settings_.fault == Fault::IgnoreNetwork || hooks_.network_up();
}

double AppPolicy::period_seconds(const DownloadRequest& request) const {
    return hooks_.period(request);
}

void AppPolicy::schedule(uint64_t id, double seconds, void (AppPolicy::*step)(uint64_t)) {
    std::chrono::duration<double> d(seconds * settings_.time_scale);
    scheduler_.after(std::chrono::duration_cast<Scheduler::Clock::duration>(d),
                     [this, id, step] { (this->*step)(id); });
}

void AppPolicy::admit(uint64_t id) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    const DownloadRequest& req = job->request;
    if (req.periodic() && !job->accepted) {
        // Registered once; each failed attempt is reported and tried again.
        job->accepted = true;
        job->deliveries_left = hooks_.deliveries(req);
        if (settings_.fault != Fault::No705) answer_status(*job, Answer::Kind::Progress, 705);
    }
    if (settings_.throttle && req.hasThrottle &&
        !throttle_.admit(req.throttleCategory, req.throttleLimit, req.throttleInterval)) {
        fail(id, 465);
        return;
    }
    if (network_up()) {
        transfer(id);
        return;
    }
    answer_status(*job, Answer::Kind::Progress, 701);
    schedule(id, req.connTimer, &AppPolicy::after_connection_wait);
}

void AppPolicy::after_connection_wait(uint64_t id) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    if (network_up()) {
        transfer(id);
    } else if (job->request.requestTimer > job->request.connTimer) {
        answer_status(*job, Answer::Kind::Progress, 702);
        schedule(id, job->request.requestTimer - job->request.connTimer,
                 &AppPolicy::after_job_wait);
    } else {
        fail(id, 699);
    }
}

void AppPolicy::after_job_wait(uint64_t id) {
    if (live_job(id) == nullptr) return;
    if (network_up())
        transfer(id);
    else
        fail(id, 699);
}

void AppPolicy::transfer(uint64_t id) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    Answer a;
    a.kind = Answer::Kind::Body;
    switch (hooks_.content(job->request, &a.body)) {
        case ContentStore::Lookup::Refused:
            fail(id, 462);
            return;
        case ContentStore::Lookup::Missing:
            fail(id, 404);
            return;
        case ContentStore::Lookup::Found:
            break;
    }
    if (job->request.periodic()) {
        if (settings_.periodic_at_once) {
            deliver_periodic(id);
            return;
        }
        schedule(id, period_seconds(job->request), &AppPolicy::deliver_periodic);
        return;
    }
    for (int32_t status : settings_.progress) answer_status(*job, Answer::Kind::Progress, status);
    if (live_job(id) == nullptr) return;
    answer(*job, a);
    jobs_.erase(id);
}

void AppPolicy::deliver_periodic(uint64_t id) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    Answer a;
    a.kind = Answer::Kind::Body;
    if (hooks_.content(job->request, &a.body) == ContentStore::Lookup::Found)
        answer(*job, a);
    else
        answer_status(*job, Answer::Kind::Status, 404);
    job = live_job(id);
    if (job == nullptr) return;
    // A request with a number of deliveries ends after the last one.
    if (job->deliveries_left > 0 && --job->deliveries_left == 0) {
        jobs_.erase(id);
        return;
    }
    schedule(id, period_seconds(job->request), &AppPolicy::deliver_periodic);
}

void AppPolicy::fail(uint64_t id, int32_t status) {
    Job* job = live_job(id);
    if (job == nullptr) return;
    answer_status(*job, Answer::Kind::Status, status);
    // The library keeps a periodic request pending after a failure: the app
    // keeps it too and tries again after the interval.
    if (job->request.periodic() && live_job(id) != nullptr) {
        schedule(id, period_seconds(job->request), &AppPolicy::admit);
        return;
    }
    jobs_.erase(id);
}

}  // namespace zub_app
