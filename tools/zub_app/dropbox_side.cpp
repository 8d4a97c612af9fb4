/*
 * Connects the client dropboxes to the simulator's engine. An inotify event, or the scan at start,
 * leads to a pass over the boxes; each request file found is read, removed, checked, and then
 * either refused with a 462 status file or handed to the engine with a DropboxReply that writes
 * its answers as files. Cancel files end pending requests of the same box and key name and are
 * confirmed if the engine says so. The scope "box:<id>" ties these steps together, so requests and
 * cancellations must build it alike.
 */
#include "zub_app/dropbox_side.h"

#include <sys/inotify.h>
#include <unistd.h>

#include "zub_app/trace.h"

namespace zub_app {

namespace {

// Request texts are formatted into 1024 bytes; anything longer is not one.
constexpr size_t kMaxRequestFile = 1025;

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() > suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The stage word of an in-progress status file: any word that is no number.
const char* stage_word(int32_t status) {
    // 701 and 702 share one word; the status number at the end of the file name still tells them
    // apart.
    switch (status) {
        case 701:
        case 702:
            return "wait";
        case 705:
            return "accepted";
        default:
            return "progress";
    }
}

std::string box_label(int32_t clientId) {
    return "box" + std::to_string(clientId);
}

// Writes one answer file in place, traced.
void write_answer(SimEngine& engine, DropboxPeer& peer, int32_t clientId, const std::string& name,
                  const std::string& contents) {
    engine.trace(box_label(clientId) + " -> " + name + " (" + std::to_string(contents.size()) +
                 " bytes)");
    peer.write_file(name, contents);
}

// Answers of one request in a client dropbox.  Every file is written in
// place and closed; a delivery writes the downloaded file before its status.
class DropboxReply : public ReplyChannel {
public:
    // Copies what the answers need from the request and shares ownership of the peer, so it can
    // answer long after the request file is gone. The engine is held by reference and must outlive
    // it.
    DropboxReply(SimEngine& engine, std::shared_ptr<DropboxPeer> peer, int32_t clientId,
                 const DownloadRequest& req)
        : engine_(engine),
          peer_(std::move(peer)),
          clientId_(clientId),
          version_(req.version),
          key_name_(req.key_name()),
          tid_(req.transactionID) {}

    // A directory has no connection to lose, so a dropbox request is not dropped for want of a
    // channel; it ends by its last answer, a cancellation or a replacement.
    bool alive() const override { return true; }

    void send(const Answer& a) override {
        // A step that only the socket can play is refused, not played as
        // something else (a cut record would otherwise deliver a success).
        if (a.cut != Answer::Cut::None) {
            // Returns before any file is written, so the client sees nothing of this answer.
            engine_.trace(box_label(clientId_) +
                          " (a cut or stalled answer is a socket step: refused in the dropbox)");
            return;
        }
        // An override in the answer changes the downloaded file's name and the status prefix
        // together, so the two still belong to each other.
        const std::string& name = a.has_name ? a.name : key_name_;
        std::string prefix = status_prefix(clientId_, version_, name);
        uint32_t tid = a.has_tid ? a.tid : tid_;
        std::string status = DropboxPeer::final_status_name(prefix, tid, a.status);
        switch (a.kind) {
            case Answer::Kind::Progress:
                write(
                    DropboxPeer::progress_status_name(prefix, stage_word(a.status), tid, a.status),
                    "");
                // Leaves before the duplicate step, which is for final answers only.
                return;
            case Answer::Kind::Status:
                write_status(a, status);
                break;
            case Answer::Kind::Body:
                // The status file tells the client that the download is ready, so normally it
                // comes last; status_first reverses this on purpose, and the client may then look
                // for a file that is not there yet.
                if (a.status_first) write_status(a, status);
                // The same name is written twice, each time opened, truncated and closed, so a
                // 100-byte body first shows up as a closed file of 50 bytes.
                if (a.partial) write(name, a.body.substr(0, a.body.size() / 2));
                write(name, a.body);
                if (!a.status_first) write_status(a, status);
                break;
            case Answer::Kind::Disable:
            case Answer::Kind::Close:
                engine_.trace(box_label(clientId_) + " (a dropbox has no connection to close" +
                              " and no disable message: answer skipped)");
                return;
        }
        // The extra status carries the id before this one: after 7 comes 6. The id is unsigned, so
        // 0 turns into 4294967295.
        if (a.duplicate_tid)
            write(DropboxPeer::final_status_name(prefix, tid - 1, a.status),
                  response_text(a.status));
    }

private:
    // The final status file: one round, or two with a close between.
    void write_status(const Answer& a, const std::string& status) {
        std::string text = response_text(a.status);
        if (!a.two_rounds) {
            write(status, text);
            return;
        }
        // The first write closes the file half-filled, with "HTTP/1." of "HTTP/1.1 200 OK"; the
        // append opens it again for the rest. It goes straight to the peer, so the trace shows the
        // first round only.
        write(status, text.substr(0, text.size() / 2));
        peer_->append_file(status, text.substr(text.size() / 2));
    }

    void write(const std::string& name, const std::string& contents) {
        write_answer(engine_, *peer_, clientId_, name, contents);
    }

    SimEngine& engine_;
    std::shared_ptr<DropboxPeer> peer_;
    int32_t clientId_;
    std::string version_;
    std::string key_name_;
    uint32_t tid_;
};

}  // namespace

DropboxSide::DropboxSide(SimEngine& engine)
    : engine_(engine), inotify_fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    for (int32_t id : engine.config().clients) {
        // The peer creates its directory by default, which must exist before inotify can watch it.
        auto peer = std::make_shared<DropboxPeer>(engine.config().root, id);
        // Requests arrive by rename, so IN_MOVED_TO is enough, and the answers written in place
        // here do not wake the side again.
        if (inotify_fd_ >= 0) inotify_add_watch(inotify_fd_, peer->dir().c_str(), IN_MOVED_TO);
        boxes_.push_back(Box{id, peer});
    }
    // The watches are in place before the first scan, so a request that arrives during it still
    // raises an event. The callback holds this, which is why the destructor has to unwatch.
    if (inotify_fd_ >= 0) engine_.watch(inotify_fd_, [this] { on_events(); });
    // Requests dropped before the app came up are answered now.
    for (const Box& box : boxes_) scan(box);
}

DropboxSide::~DropboxSide() {
    if (inotify_fd_ < 0) return;
    // Unwatched before it is closed, so that the engine never waits on a closed descriptor, whose
    // number may already belong to another file.
    engine_.unwatch(inotify_fd_);
    close(inotify_fd_);
}

// The events are dropped unread, and all boxes are scanned whichever one changed. One pass thus
// serves several arrivals, and a pass that finds nothing does no harm.
void DropboxSide::on_events() {
    char events[4096];
    while (read(inotify_fd_, events, sizeof events) > 0) {
    }
    for (const Box& box : boxes_) scan(box);
}

// Files are handled in name order. Status and downloaded files match neither suffix and stay where
// they are.
void DropboxSide::scan(const Box& box) {
    for (const std::string& name : box.peer->list()) {
        if (ends_with(name, ".req"))
            on_request_file(box, name);
        else if (ends_with(name, ".cancel"))
            on_cancel_file(box, name);
    }
}

std::string DropboxSide::invalid_prefix(const Box& box) {
    return std::to_string(box.clientId) + "-0-invalid";
}

// The file is removed even when it could not be read; otherwise each later scan would find it and
// refuse it again. On a failed read text stays as the caller passed it, which is empty here.
bool DropboxSide::take_request(const Box& box, const std::string& name, std::string* text) {
    bool readable = box.peer->read_file(name, text, kMaxRequestFile);
    box.peer->take(name);
    engine_.trace(box_label(box.clientId) + " <- " + name + " | " + one_line(*text));
    return readable;
}

void DropboxSide::refuse(const Box& box, const std::string& prefix, uint32_t tid,
                         const std::string& why) {
    engine_.trace(box_label(box.clientId) + " refused: " + why);
    // Always a final status: a failed cancel status alone would never be
    // reported to the client.
    write_answer(engine_, *box.peer, box.clientId, DropboxPeer::final_status_name(prefix, tid, 462),
                 response_text(462));
}

void DropboxSide::on_request_file(const Box& box, const std::string& name) {
    std::string text;
    bool readable = take_request(box, name, &text);
    DownloadRequest req;
    std::string why = "unreadable or too long";
    bool ok = readable && parse_download_request(text, &req, &why);
    // A request may speak only for the client whose dropbox it came through, since its answers are
    // written there.
    if (ok && req.clientId != box.clientId) {
        why = "clientID differs from the dropbox's";
        ok = false;
    }
    if (ok && !is_dropbox_key_name(req.key_name())) {
        why = "the key name cannot name a file here";
        ok = false;
    }
    if (!ok) {
        // After a parse that failed late, the version and the fields before it are filled and give
        // the request's own prefix. If it failed earlier, box 51 files the refusal as
        // "51-0-invalid-0-462".
        bool named = readable && !req.version.empty();
        refuse(box, named ? req.status_prefix() : invalid_prefix(box), req.transactionID, why);
        return;
    }
    std::string scope = "box:" + std::to_string(box.clientId);
    // The library holds one immediate and one periodic request per client:
    // a new one takes the place of the pending one of its kind, and a
    // periodic request goes on beside an immediate one.
    engine_.replace(scope, req);
    std::shared_ptr<DropboxPeer> reply_to = box.peer;
    // The last box with another id wins: with clients 51, 52 and 53, answers for 51 land in the
    // box of 53 and those for 53 in the box of 52. The file names keep the requester's id. With a
    // single client nothing changes.
    if (engine_.config().fault == Fault::OtherDropbox) {
        for (const Box& other : boxes_)
            if (other.clientId != box.clientId) reply_to = other.peer;
    }
    // Started after replace, which ends pending requests of the same kind in this scope and could
    // otherwise end this one too.
    engine_.start_download(
        scope, std::make_shared<DropboxReply>(engine_, reply_to, box.clientId, req), req);
}

void DropboxSide::on_cancel_file(const Box& box, const std::string& name) {
    std::string text;
    bool readable = take_request(box, name, &text);
    CancelRequest cancel;
    std::string why = "unreadable or too long";
    // The transaction id is the last field parsed, so after a failed parse it is still 0 and the
    // refusal is filed under 0.
    if (!readable || !parse_cancel_request(text, &cancel, &why)) {
        refuse(box, invalid_prefix(box), cancel.transactionID, why);
        return;
    }
    // Cancelling goes by key name, in the form jobs are matched by. Ending 0 requests is no error:
    // the confirmation below does not depend on the count.
    int ended = engine_.cancel("box:" + std::to_string(box.clientId), cancel.key_name());
    engine_.trace(box_label(box.clientId) + " cancelled " + std::to_string(ended) + " request(s)");
    int32_t status = 200;
    // Takes the key in clear, unlike cancel above, which takes the key name.
    if (!engine_.cancel_status(cancel.key, &status)) {
        engine_.trace(box_label(box.clientId) + " cancellation not confirmed");
        return;
    }
    // Carries the cancellation's own transaction id, not that of the download it ended.
    write_answer(
        engine_, *box.peer, box.clientId,
        DropboxPeer::cancel_status_name(cancel.status_prefix(), cancel.transactionID, status), "");
}

// Clears status and downloaded files from the boxes but leaves request and cancel files, which
// still wait to be handled by a scan.
int DropboxSide::remove_answers() {
    int removed = 0;
    for (const Box& box : boxes_) {
        for (const std::string& name : box.peer->list()) {
            if (ends_with(name, ".req") || ends_with(name, ".cancel")) continue;
            box.peer->take(name);
            removed++;
        }
    }
    return removed;
}

}  // namespace zub_app
