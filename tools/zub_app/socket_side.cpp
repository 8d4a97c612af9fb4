#include "zub_app/socket_side.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>

#include "zub_app/io_util.h"
#include "zub_app/socket_answer.h"
#include "zub_app/trace.h"

namespace zub_app {

namespace {

constexpr size_t kRecordSize = sizeof(FileAgent_ControlMsg);
constexpr int32_t kMaxPayload = 256 << 20;
// A client that leaves more than this unread is dropped: more than the
// largest served file and its record.
constexpr size_t kMaxQueuedBytes = 80u << 20;

std::string field_text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace

// One accepted connection, non-blocking both ways: assembles records and
// payloads as bytes come, queues answers and sends them as the client takes
// them, so that a client that stops reading holds up nobody else.  Closes
// itself through the side's hook.
class SocketConnection {
public:
    enum class Read { More, Closed, Malformed };
    struct Hooks {
        std::function<void(const std::string&)> on_close;
        std::function<void(bool)> want_writable;
    };

    SocketConnection(int fd, std::string label, Hooks hooks)
        : fd_(fd), label_(std::move(label)), hooks_(std::move(hooks)) {}
    ~SocketConnection() {
        if (fd_ >= 0) ::close(fd_);
    }

    int fd() const { return fd_; }
    // False once closed or closing: nothing more is sent on it.
    bool alive() const { return fd_ >= 0 && closing_.empty(); }
    const std::string& label() const { return label_; }

    // Reads what is there without blocking; complete requests go to ready.
    Read read_some(std::vector<SocketRequest>* ready) {
        for (;;) {
            if (!in_record_ && req_.payload.size() == payload_want_) {
                finish(ready);
                continue;
            }
            size_t want =
                in_record_ ? kRecordSize - record_got_ : payload_want_ - req_.payload.size();
            char buf[16384];
            ssize_t n = recv(fd_, buf, std::min(want, sizeof buf), MSG_DONTWAIT);
            if (n == 0) return Read::Closed;
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? Read::More : Read::Closed;
            }
            if (!in_record_) {
                req_.payload.insert(req_.payload.end(), buf, buf + n);
            } else if (!take_record_bytes(buf, static_cast<size_t>(n), ready)) {
                return Read::Malformed;
            }
        }
    }

    // Queues bytes behind those still unsent and sends what the socket
    // takes now; false when the connection is gone or was closed for it.
    bool send_bytes(std::string bytes) {
        if (!alive()) return false;
        if (queued_ + bytes.size() > kMaxQueuedBytes) {
            close("the client has not read " + std::to_string(queued_) + " bytes");
            return false;
        }
        queued_ += bytes.size();
        Outgoing item;
        item.bytes = std::move(bytes);
        out_.push_back(std::move(item));
        return flush();
    }
    // Queues size bytes of the generated pattern, made a piece at a time
    // as the client takes them: a client that stops reading, or goes away,
    // costs the app one piece, not the whole body.
    bool send_generated(uint64_t size) {
        if (!alive()) return false;
        if (size == 0) return true;
        Outgoing item;
        item.generate = size;
        item.total = size;
        out_.push_back(std::move(item));
        return flush();
    }
    bool send(const FileAgent_ControlMsg& msg, const std::string& body = std::string()) {
        std::string bytes(reinterpret_cast<const char*>(&msg), kRecordSize);
        return send_bytes(bytes + body);
    }
    // Sends what is queued, then closes: the client reads bytes cut short.
    void close_after(const std::string& why) {
        if (!alive()) return;
        closing_ = why;
        flush();
    }

    // Sends what the socket takes; closes when everything is out and a
    // close is due, or when the client is gone.
    bool flush() {
        while (!out_.empty()) {
            Outgoing& front = out_.front();
            if (sent_ == front.bytes.size()) {
                if (front.generate == 0) {
                    out_.pop_front();
                    sent_ = 0;
                    continue;
                }
                next_piece(&front);
            }
            ssize_t n = ::send(fd_, front.bytes.data() + sent_, front.bytes.size() - sent_,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                hooks_.want_writable(true);
                return true;
            }
            if (n <= 0) {
                close("send failed");
                return false;
            }
            sent_ += static_cast<size_t>(n);
            queued_ -= static_cast<size_t>(n);
        }
        hooks_.want_writable(false);
        if (!closing_.empty()) close(closing_);
        return fd_ >= 0;
    }

    // Ends the connection; the side forgets it.
    void close(const std::string& why) {
        if (fd_ < 0) return;
        // A body cut by the close says how much of it went out.
        hooks_.on_close(out_.empty() ? why : why + generated_progress(out_.front()));
        ::close(fd_);
        fd_ = -1;
        out_.clear();
        queued_ = 0;
    }

private:
    // Bytes queued to go out: given, or generated (generate bytes still to
    // be made, of total) a piece at a time once bytes are sent.
    struct Outgoing {
        std::string bytes;
        uint64_t generate = 0;
        uint64_t total = 0;
    };
    static constexpr size_t kGeneratedPiece = 64 * 1024;

    void next_piece(Outgoing* item) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kGeneratedPiece, item->generate));
        item->bytes = generated_bytes(item->total - item->generate, n);
        item->generate -= n;
        queued_ += n;
        sent_ = 0;
    }
    std::string generated_progress(const Outgoing& item) const {
        if (item.total == 0) return "";
        uint64_t sent = item.total - item.generate - (item.bytes.size() - sent_);
        return " after " + std::to_string(sent) + " of " + std::to_string(item.total) +
               " generated body bytes";
    }

    // Returns false for a record whose len no request may have.
    bool take_record_bytes(const char* buf, size_t n, std::vector<SocketRequest>* ready) {
        memcpy(reinterpret_cast<char*>(&req_.msg) + record_got_, buf, n);
        record_got_ += n;
        if (record_got_ < kRecordSize) return true;
        if (req_.msg.len < 0 || req_.msg.len > kMaxPayload) return false;
        in_record_ = false;
        record_got_ = 0;
        payload_want_ = static_cast<size_t>(req_.msg.len);
        req_.payload.clear();
        if (payload_want_ == 0) finish(ready);
        return true;
    }

    void finish(std::vector<SocketRequest>* ready) {
        ready->push_back(std::move(req_));
        req_ = SocketRequest();
        in_record_ = true;
        payload_want_ = 0;
    }

    int fd_;
    std::string label_;
    Hooks hooks_;
    SocketRequest req_{};
    bool in_record_ = true;
    size_t record_got_ = 0;
    size_t payload_want_ = 0;
    std::deque<Outgoing> out_;
    size_t sent_ = 0;    // bytes of out_.front().bytes already sent
    size_t queued_ = 0;  // bytes queued and not yet sent
    std::string closing_;
};

namespace {

// Answers of one download request on its connection.
class SocketReply : public ReplyChannel {
public:
    SocketReply(SimEngine& engine, std::weak_ptr<SocketConnection> conn, SocketOrigin origin)
        : engine_(engine), conn_(std::move(conn)), origin_(std::move(origin)) {}

    bool alive() const override {
        auto conn = conn_.lock();
        return conn && conn->alive();
    }

    void send(const Answer& a) override {
        auto conn = conn_.lock();
        if (!conn || !conn->alive()) return;
        if (a.kind == Answer::Kind::Close) {
            conn->close("script: closed before an answer");
            return;
        }
        engine_.trace(conn->label() + " -> " + describe_message(answer_record(origin_, a)));
        std::string record = answer_record_bytes(origin_, a);
        uint64_t length = answer_body_length(a);
        switch (a.cut) {
            case Answer::Cut::MidRecord:
                conn->send_bytes(record.substr(0, kRecordSize / 2));
                conn->close_after("fault: closed in the middle of a record");
                return;
            case Answer::Cut::MidBody:
                send_body(*conn, a, record, length / 2);
                conn->close_after("fault: closed in the middle of a body");
                return;
            case Answer::Cut::StallMidBody:
                // The rest of the body never comes; the connection stays open.
                send_body(*conn, a, record, length / 2);
                return;
            case Answer::Cut::None:
                send_body(*conn, a, record, length);
                if (a.duplicate_tid)
                    send_body(*conn, a, duplicate_record_bytes(origin_, a), length);
                if (a.close_after) conn->close_after("fault: closed after the answer");
                return;
        }
    }

private:
    // The record, then the first count bytes of the answer's body.
    static void send_body(SocketConnection& conn, const Answer& a, const std::string& record,
                          uint64_t count) {
        if (a.generated_size == 0) {
            conn.send_bytes(record + a.body.substr(0, static_cast<size_t>(count)));
            return;
        }
        if (conn.send_bytes(record)) conn.send_generated(count);
    }

    SimEngine& engine_;
    std::weak_ptr<SocketConnection> conn_;
    SocketOrigin origin_;
};

}  // namespace

SocketSide::SocketSide(SimEngine& engine) : engine_(engine), peer_(engine.config().root) {
    if (peer_.listening()) engine_.watch(peer_.listen_fd(), [this] { on_accept(); });
}

SocketSide::~SocketSide() {
    if (peer_.listening()) engine_.unwatch(peer_.listen_fd());
    for (auto& entry : conns_) engine_.unwatch(entry.first);
}

void SocketSide::on_accept() {
    if (!peer_.accept(std::chrono::milliseconds(0))) return;
    int fd = peer_.release_connection();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string label = "sock#" + std::to_string(next_id_++);
    SocketConnection::Hooks hooks;
    hooks.on_close = [this, fd](const std::string& why) { drop(fd, why); };
    hooks.want_writable = [this, fd](bool on) { want_writable(fd, on); };
    conns_[fd] = std::make_shared<SocketConnection>(fd, label, hooks);
    engine_.watch(fd, [this, fd] { on_readable(fd); });
    engine_.trace(label + " connected");
}

void SocketSide::drop(int fd, const std::string& why) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    engine_.trace(it->second->label() + " closed: " + why);
    engine_.unwatch(fd);
    // The connection object outlives this call: whoever closes it holds it.
    conns_.erase(it);
}

void SocketSide::want_writable(int fd, bool on) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    std::weak_ptr<SocketConnection> conn = it->second;
    engine_.watch_writable(fd, on ? std::function<void()>([conn] {
                               if (auto c = conn.lock()) c->flush();
                           })
                                  : std::function<void()>());
}

void SocketSide::on_readable(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    std::shared_ptr<SocketConnection> conn = it->second;
    std::vector<SocketRequest> ready;
    SocketConnection::Read state = conn->read_some(&ready);
    for (const SocketRequest& req : ready) {
        if (!conn->alive()) break;
        on_request(*conn, req);
    }
    if (state == SocketConnection::Read::Closed) conn->close("end of stream");
    if (state == SocketConnection::Read::Malformed)
        conn->close("malformed control message (bad len)");
}

void SocketSide::on_request(SocketConnection& conn, const SocketRequest& req) {
    std::string line = conn.label() + " <- " + describe_message(req.msg);
    if (req.msg.type != MSG_UPLOAD_REQUEST)
        line += " | " + one_line(std::string(req.payload.begin(), req.payload.end()));
    engine_.trace(line);
    if (is_download_type(req.msg.type))
        on_download(conn, req);
    else if (req.msg.type == MSG_CANCEL_DOWNLOAD_REQUEST)
        on_cancel(conn, req);
    else if (req.msg.type == MSG_UPLOAD_REQUEST)
        on_upload(conn, req);
    else
        conn.close("malformed control message (type " + std::to_string(req.msg.type) + ")");
}

void SocketSide::on_download(SocketConnection& conn, const SocketRequest& req) {
    DownloadRequest download;
    std::string why;
    if (!take_socket_download(req, &download, &why)) {
        refuse(conn, req, req.msg.type, why);
        return;
    }
    auto reply =
        std::make_shared<SocketReply>(engine_, conns_.at(conn.fd()), origin_of(req, download));
    engine_.start_download("sock:" + std::to_string(download.clientId), reply, download);
}

void SocketSide::on_cancel(SocketConnection& conn, const SocketRequest& req) {
    CancelRequest cancel;
    std::string why;
    if (!take_socket_cancel(req, &cancel, &why)) {
        refuse(conn, req, MSG_IMMEDIATE_DOWNLOAD_REQUEST, why);
        return;
    }
    int ended = engine_.cancel("sock:" + std::to_string(cancel.clientId), cancel.key_name());
    engine_.trace(conn.label() + " cancelled " + std::to_string(ended) + " request(s)");
    int32_t status = 200;
    if (!engine_.cancel_status(cancel.key, &status)) {
        engine_.trace(conn.label() + " cancellation not confirmed");
        return;
    }
    send_traced(conn, cancel_record(cancel, status));
}

void SocketSide::on_upload(SocketConnection& conn, const SocketRequest& req) {
    std::string name = field_text(req.msg.fname, sizeof req.msg.fname);
    std::string note = "answered as the script says";
    int32_t status = 0;
    if (!engine_.scripted_upload(name, &status))
        status = engine_.uploads().store(name, req.payload, &note);
    engine_.trace(conn.label() + " upload: " + note);
    FileAgent_ControlMsg msg = make_result(MSG_UPLOAD_RESULT, status, name);
    msg.clientId = req.msg.clientId;
    send_traced(conn, msg);
}

void SocketSide::send_traced(SocketConnection& conn, const FileAgent_ControlMsg& msg) {
    engine_.trace(conn.label() + " -> " + describe_message(msg));
    conn.send(msg);
}

void SocketSide::refuse(SocketConnection& conn, const SocketRequest& req, uint32_t answer_as,
                        const std::string& why) {
    engine_.trace(conn.label() + " refused: " + (why.empty() ? "text too long" : why));
    Answer refusal;
    refusal.status = 462;
    SocketReply(engine_, conns_.at(conn.fd()), refusal_origin(req, answer_as)).send(refusal);
}

}  // namespace zub_app
