#include "zub_app/dropbox_side.h"

#include <sys/inotify.h>
#include <unistd.h>

#include "zub_app/dropbox_answer.h"
#include "zub_app/trace.h"

namespace zub_app {

namespace {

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

// The answer files of a dropbox written through its peer, traced.
DropboxWriter traced_writer(SimEngine& engine, std::shared_ptr<DropboxPeer> peer,
                            int32_t clientId) {
    DropboxWriter writer;
    writer.write = [&engine, peer, clientId](const std::string& name, const std::string& contents) {
        write_answer(engine, *peer, clientId, name, contents);
    };
    writer.append = [peer](const std::string& name, const std::string& contents) {
        peer->append_file(name, contents);
    };
    return writer;
}

// Answers of one request in a client dropbox.  Every file is written in
// place and closed; a delivery writes the downloaded file before its status.
class DropboxReply : public ReplyChannel {
public:
    DropboxReply(SimEngine& engine, std::shared_ptr<DropboxPeer> peer, int32_t clientId,
                 const DownloadRequest& req)
        : engine_(engine),
          clientId_(clientId),
          origin_(origin_of(req)),
          writer_(traced_writer(engine, std::move(peer), clientId)) {}

    bool alive() const override { return true; }

    void send(const Answer& a) override {
        if (a.generated_size > 0) {
            engine_.trace(box_label(clientId_) + " (a body of " + std::to_string(a.generated_size) +
                          " bytes, above what the app holds in memory, is a socket step: " +
                          "refused in the dropbox)");
            return;
        }
        switch (write_dropbox_answer(origin_, a, writer_)) {
            case DropboxWrite::Written:
                return;
            case DropboxWrite::SocketOnly:
                engine_.trace(
                    box_label(clientId_) +
                    " (a cut or stalled answer is a socket step: refused in the dropbox)");
                return;
            case DropboxWrite::NoFile:
                engine_.trace(box_label(clientId_) + " (a dropbox has no connection to close" +
                              " and no disable message: answer skipped)");
                return;
        }
    }

private:
    SimEngine& engine_;
    int32_t clientId_;
    DropboxOrigin origin_;
    DropboxWriter writer_;
};

}  // namespace

DropboxSide::DropboxSide(SimEngine& engine)
    : engine_(engine), inotify_fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    for (int32_t id : engine.config().clients) {
        auto peer = std::make_shared<DropboxPeer>(engine.config().root, id);
        if (inotify_fd_ >= 0) inotify_add_watch(inotify_fd_, peer->dir().c_str(), IN_MOVED_TO);
        boxes_.push_back(Box{id, peer});
    }
    if (inotify_fd_ >= 0) engine_.watch(inotify_fd_, [this] { on_events(); });
    // Requests dropped before the app came up are answered now.
    for (const Box& box : boxes_) scan(box);
}

DropboxSide::~DropboxSide() {
    if (inotify_fd_ < 0) return;
    engine_.unwatch(inotify_fd_);
    close(inotify_fd_);
}

void DropboxSide::on_events() {
    char events[4096];
    while (read(inotify_fd_, events, sizeof events) > 0) {
    }
    for (const Box& box : boxes_) scan(box);
}

void DropboxSide::scan(const Box& box) {
    for (const std::string& name : box.peer->list()) {
        if (is_request_file(name))
            on_request_file(box, name);
        else if (is_cancel_file(name))
            on_cancel_file(box, name);
    }
}

bool DropboxSide::take_request(const Box& box, const std::string& name, std::string* text) {
    bool readable = box.peer->read_file(name, text, kMaxRequestFile);
    box.peer->take(name);
    engine_.trace(box_label(box.clientId) + " <- " + name + " | " + one_line(*text));
    return readable;
}

void DropboxSide::refuse(const Box& box, const std::string& prefix, uint32_t tid,
                         const std::string& why) {
    engine_.trace(box_label(box.clientId) + " refused: " + why);
    write_refusal(prefix, tid, traced_writer(engine_, box.peer, box.clientId));
}

void DropboxSide::on_request_file(const Box& box, const std::string& name) {
    std::string text;
    bool readable = take_request(box, name, &text);
    DownloadRequest req;
    std::string why, refusal_prefix;
    if (!take_dropbox_download(box.clientId, readable, text, &req, &why, &refusal_prefix)) {
        refuse(box, refusal_prefix, req.transactionID, why);
        return;
    }
    std::string scope = "box:" + std::to_string(box.clientId);
    // The library holds one immediate and one periodic request per client:
    // a new one takes the place of the pending one of its kind, and a
    // periodic request goes on beside an immediate one.
    engine_.replace(scope, req);
    std::shared_ptr<DropboxPeer> reply_to = box.peer;
    if (engine_.config().fault == Fault::OtherDropbox) {
        for (const Box& other : boxes_)
            if (other.clientId != box.clientId) reply_to = other.peer;
    }
    engine_.start_download(
        scope, std::make_shared<DropboxReply>(engine_, reply_to, box.clientId, req), req);
}

void DropboxSide::on_cancel_file(const Box& box, const std::string& name) {
    std::string text;
    bool readable = take_request(box, name, &text);
    CancelRequest cancel;
    std::string why, refusal_prefix;
    if (!take_dropbox_cancel(box.clientId, readable, text, &cancel, &why, &refusal_prefix)) {
        refuse(box, refusal_prefix, cancel.transactionID, why);
        return;
    }
    int ended = engine_.cancel("box:" + std::to_string(box.clientId), cancel.key_name());
    engine_.trace(box_label(box.clientId) + " cancelled " + std::to_string(ended) + " request(s)");
    int32_t status = 200;
    if (!engine_.cancel_status(cancel.key, &status)) {
        engine_.trace(box_label(box.clientId) + " cancellation not confirmed");
        return;
    }
    write_cancel_confirmation(cancel, status, traced_writer(engine_, box.peer, box.clientId));
}

int DropboxSide::remove_answers() {
    int removed = 0;
    for (const Box& box : boxes_) {
        for (const std::string& name : box.peer->list()) {
            if (is_request_file(name) || is_cancel_file(name)) continue;
            box.peer->take(name);
            removed++;
        }
    }
    return removed;
}

}  // namespace zub_app
