// The reference app's policy, written once: what it answers to a download
// request and when (throttle, network waits, served content, periodic
// deliveries, failures tried again), what a cancellation or a newer request
// ends, what confirms a cancellation, and the contract faults it can play
// on every answer.  The simulator runs it with its configuration; the
// soak's faulty apps run it for every answer they do not replace by a fault
// of their own.  Where the answers go is the caller's: a ReplyChannel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zub_app/answer_script.h"
#include "zub_app/content_store.h"
#include "zub_app/download_request.h"
#include "zub_app/scheduler.h"
#include "zub_app/throttle.h"

namespace zub_app {

// Faults of the app's side of the contract, played on every request.
enum class Fault {
    None,
    CloseMidRecord,    // socket: the connection ends inside a result's record
    CloseMidBody,      // socket: the connection ends inside a body
    StatusFirst,       // dropbox: the status file before its downloaded file
    WrongTid,          // answers carry the request's transaction id plus one
    ClearKey,          // answers filed under the key in clear, not its digest
    NoCancelConfirm,   // cancellations end requests without a confirmation
    No705,             // periodic requests are never accepted with 705
    PartialFile,       // dropbox: the downloaded file closed half-written first
    IgnoreCancel,      // cancellations are confirmed, the deliveries go on
    ShortBody,         // a body or downloaded file of half the served bytes
    StatusTwice,       // dropbox: a status file written in two rounds, closed between
    DuplicateFinal,    // a second final answer, with an earlier transaction id
    OtherDropbox,      // dropbox: answers written into the other client's dropbox
    IgnoreNetwork,     // downloads delivered while the network is down
    SwappedOrder,      // socket: the numbers of every record in the other byte order
    BodyShort,         // socket: a body shorter than its length field, then silence
    CloseAfterAnswer,  // socket: the connection closed after every final answer
};

// The --fault names, "none" first, and the fault of a name (None when unknown).
std::vector<std::string> fault_names();
Fault fault_of(const std::string& name);

// Where the answers of one request go: a socket connection or a dropbox.
// send never ends requests of the policy: a channel that can carry no more
// answers says so by alive(), and the policy forgets its request then.
class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    virtual bool alive() const = 0;
    virtual void send(const Answer& answer) = 0;
};

// An answer without data: an in-progress or a final status.
Answer status_answer(Answer::Kind kind, int32_t status);

struct PolicySettings {
    double time_scale = 1.0;        // factor on every interval the app applies
    std::vector<int32_t> progress;  // statuses sent before each immediate result
    bool periodic_at_once = false;  // a periodic request's first delivery right after its 705
    bool throttle = true;           // the requests' own throttle settings are applied
    Fault fault = Fault::None;
};

// What the policy asks of the app that runs it.  Every hook but trace,
// restart and remove_dropbox is required.
struct PolicyHooks {
    // The bytes served for a request; body filled when Found.
    std::function<ContentStore::Lookup(const DownloadRequest&, std::string* body)> content;
    std::function<bool()> network_up;
    // Seconds (app time) between the deliveries of a periodic request, and
    // how many it gets (0: until it is cancelled or replaced), asked once.
    std::function<double(const DownloadRequest&)> period;
    std::function<int(const DownloadRequest&)> deliveries;
    std::function<void(const std::string&)> trace;
    // Script steps that act on the whole app: it goes away for seconds; a
    // client dropbox (scope "box:<id>") is removed for seconds.
    std::function<void(double seconds)> restart;
    std::function<void(const std::string& scope, double seconds)> remove_dropbox;
};

class AppPolicy {
public:
    // script may be null or empty; it outlives the policy.
    AppPolicy(const PolicySettings& settings, Scheduler& scheduler, PolicyHooks hooks,
              const AnswerScript* script);

    // Takes a download request; scope groups the requests a cancellation may
    // end ("sock:51", "box:51").  The first answer comes after delay seconds
    // (app time), or at once.
    void start_download(const std::string& scope, std::shared_ptr<ReplyChannel> channel,
                        const DownloadRequest& request, double delay = 0);
    // Ends the pending requests of scope for key_name; returns how many.
    int cancel(const std::string& scope, const std::string& key_name);
    // Ends the pending requests of scope that incoming takes the place of:
    // those of the same kind (immediate or periodic).  A client dropbox holds
    // one of each on the library's side.
    int replace(const std::string& scope, const DownloadRequest& incoming);
    // Forgets the pending requests whose scope which selects; returns how many.
    int forget(const std::function<bool(const std::string& scope)>& which);
    // The status that confirms a cancellation of key (the key in clear);
    // false when the app sends no confirmation.
    bool cancel_status(const std::string& key, int32_t* status) const;
    // The status an upload of that name gets from the script; false when the
    // app decides by its own policy.
    bool scripted_upload(const std::string& name, int32_t* status) const;
    const PolicySettings& settings() const { return settings_; }

private:
    struct Job {
        std::string scope;
        std::string key_name;
        std::shared_ptr<ReplyChannel> channel;
        DownloadRequest request;
        bool accepted = false;    // a periodic request's 705 was sent
        int deliveries_left = 0;  // periodic: 0 for no limit
        const KeyScript* script = nullptr;
        size_t step = 0;
    };

    int forget_if(const std::function<bool(const Job&)>& which);
    Job* live_job(uint64_t id);
    void answer(Job& job, Answer answer);
    void answer_status(Job& job, Answer::Kind kind, int32_t status);
    void play(uint64_t id);
    void admit(uint64_t id);
    void after_connection_wait(uint64_t id);
    void after_job_wait(uint64_t id);
    void transfer(uint64_t id);
    void deliver_periodic(uint64_t id);
    void fail(uint64_t id, int32_t status);
    bool network_up() const;
    double period_seconds(const DownloadRequest& request) const;
    void schedule(uint64_t id, double seconds, void (AppPolicy::*step)(uint64_t));
    void trace(const std::string& line) const;

    PolicySettings settings_;
    Scheduler& scheduler_;
    PolicyHooks hooks_;
    const AnswerScript* script_;
    ThrottleTable throttle_;
    std::map<uint64_t, Job> jobs_;
    uint64_t next_job_ = 1;
};

}  // namespace zub_app
