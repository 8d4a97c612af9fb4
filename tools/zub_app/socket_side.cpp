/*
 * Serves the app's socket without blocking: accepts connections, cuts incoming bytes into
 * requests, hands downloads and cancellations to the engine and queues what goes back. The event
 * loop calls on_accept and on_readable; read_some delivers whole requests and on_request picks the
 * handler. Download answers come through a SocketReply, which holds its connection weakly, so a
 * pending request does not keep a closed connection alive. SocketSide keeps the connections in a
 * map keyed by descriptor, and a closing connection reports through its hook so that its watch and
 * map entry go before the descriptor does.
 */
#include "zub_app/socket_side.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>

#include "zub_app/io_util.h"
#include "zub_app/trace.h"

namespace zub_app {

namespace {

// Records travel as the raw memory of the struct, so a change to its layout changes the protocol.
constexpr size_t kRecordSize = sizeof(FileAgent_ControlMsg);
// Request texts are formatted into 1024 bytes; uploads stay below this.
constexpr size_t kMaxRequestText = 1024;
// 256 MiB. A record that announces more is malformed, which bounds the payload one request can
// make the connection collect.
constexpr int32_t kMaxPayload = 256 << 20;
// A client that leaves more than this unread is dropped: more than the
// largest served file and its record.
constexpr size_t kMaxQueuedBytes = 80u << 20;

std::string field_text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

bool is_download_type(uint32_t type) {
    return type == MSG_PERIODIC_DOWNLOAD_REQUEST || type == MSG_IMMEDIATE_DOWNLOAD_REQUEST ||
           type == MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST ||
           type == MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST;
}

bool is_orva_type(uint32_t type) {
    return type == MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST ||
           type == MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST;
}

bool is_periodic_type(uint32_t type) {
    return type == MSG_PERIODIC_DOWNLOAD_REQUEST || type == MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST;
}

// The result types that answer a download request of type.
struct ResultTypes {
    uint32_t data;
    uint32_t nodata;
};

ResultTypes result_types(uint32_t type) {
    bool periodic = is_periodic_type(type);
    if (is_orva_type(type))
        return periodic ? ResultTypes{MSG_ORVA_PERIODIC_DOWNLOAD_RESULT,
                                      MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA}
                        : ResultTypes{MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT,
                                      MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA};
    return periodic
               ? ResultTypes{MSG_PERIODIC_DOWNLOAD_RESULT, MSG_PERIODIC_DOWNLOAD_RESULT_NODATA}
               : ResultTypes{MSG_IMMEDIATE_DOWNLOAD_RESULT, MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA};
}

}  // namespace

// One accepted connection, non-blocking both ways: assembles records and
// payloads as bytes come, queues answers and sends them as the client takes
// them, so that a client that stops reading holds up nobody else.  Closes
// itself through the side's hook.
class SocketConnection {
public:
    // More means the socket is drained for now. Requests completed before a Closed or Malformed
    // are still in ready.
    enum class Read { More, Closed, Malformed };
    struct Hooks {
        std::function<void(const std::string&)> on_close;
        std::function<void(bool)> want_writable;
    };

    SocketConnection(int fd, std::string label, Hooks hooks)
        : fd_(fd), label_(std::move(label)), hooks_(std::move(hooks)) {}
    // Closes the descriptor without calling on_close, so the side's map and watches stay
    // untouched; SocketSide's destructor removes the watches itself beforehand.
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
            // Completes a payload before the next recv. Otherwise want would be 0, recv would
            // return 0, and that would be taken for end of stream.
            if (!in_record_ && req_.payload.size() == payload_want_) {
                finish(ready);
                continue;
            }
            // Asks for no more than the current record or payload still lacks, so bytes of a
            // following request stay in the socket. With len 20000 the first recv asks for 16384
            // bytes and, if it gets them, the next for 3616.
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
        // The limit counts the new bytes too: with 79 MiB unsent, another 1 MiB fits, while 2 MiB
        // closes the connection and discards the queue.
        if (queued_ + bytes.size() > kMaxQueuedBytes) {
            close("the client has not read " + std::to_string(queued_) + " bytes");
            return false;
        }
        queued_ += bytes.size();
        out_.push_back(std::move(bytes));
        return flush();
    }
    bool send(const FileAgent_ControlMsg& msg, const std::string& body = std::string()) {
        std::string bytes(reinterpret_cast<const char*>(&msg), kRecordSize);
        return send_bytes(bytes + body);
    }
    // Sends what is queued, then closes: the client reads bytes cut short.
    void close_after(const std::string& why) {
        if (!alive()) return;
        // From here alive() is false, so no later answer can queue behind these bytes, while flush
        // still empties the queue. why must not be empty, because an empty closing_ marks a
        // connection that stays open.
        closing_ = why;
        flush();
    }

    // Sends what the socket takes; closes when everything is out and a
    // close is due, or when the client is gone.
    bool flush() {
        // sent_ marks how far the front string has gone: if 1000 of 1532 bytes are taken, the next
        // send starts at 1000 with 532 left. A string leaves the queue once it is out in full,
        // which keeps answers in order.
        while (!out_.empty()) {
            const std::string& front = out_.front();
            // MSG_NOSIGNAL makes a send to a vanished client fail with an error instead of raising
            // SIGPIPE, which by default ends the process.
            ssize_t n = ::send(fd_, front.data() + sent_, front.size() - sent_,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The loop calls flush again once the socket has room. The result is true because
                // the connection is still open, though bytes remain unsent.
                hooks_.want_writable(true);
                return true;
            }
            if (n <= 0) {
                close("send failed");
                return false;
            }
            sent_ += static_cast<size_t>(n);
            queued_ -= static_cast<size_t>(n);
            if (sent_ == front.size()) {
                out_.pop_front();
                sent_ = 0;
            }
        }
        // A drained connection has to stop the writable calls, or the loop would keep calling
        // flush with nothing to send.
        hooks_.want_writable(false);
        // close receives a reference to closing_ itself, so it must leave that string alone until
        // on_close has used it.
        if (!closing_.empty()) close(closing_);
        return fd_ >= 0;
    }

    // Ends the connection; the side forgets it.
    void close(const std::string& why) {
        if (fd_ < 0) return;
        // The hook runs while the descriptor is still open, because it unwatches and looks up the
        // connection by that number. After ::close the system may give the same number to a new
        // connection.
        hooks_.on_close(why);
        ::close(fd_);
        fd_ = -1;
        out_.clear();
        queued_ = 0;
    }

private:
    // Returns false for a record whose len no request may have.
    bool take_record_bytes(const char* buf, size_t n, std::vector<SocketRequest>* ready) {
        // read_some asks for no more than the record lacks, so n cannot run past the end of msg. A
        // record may come in pieces, say 200 and then 332 of its 532 bytes, and len is looked at
        // once it is whole.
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
        // The moved-from request is replaced at once, so the next record starts from a fresh one.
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
    std::deque<std::string> out_;
    size_t sent_ = 0;    // bytes of out_.front() already sent
    size_t queued_ = 0;  // bytes queued and not yet sent
    std::string closing_;
};

namespace {

// Answers of one download request on its connection.
class SocketReply : public ReplyChannel {
public:
    // Copies what the results repeat of the request, because answers may be sent after the
    // SocketRequest is gone.
    SocketReply(SimEngine& engine, std::weak_ptr<SocketConnection> conn, uint32_t request_type,
                int32_t clientId, std::string fname, uint32_t tid)
        : engine_(engine),
          conn_(std::move(conn)),
          types_(result_types(request_type)),
          orva_(is_orva_type(request_type)),
          clientId_(clientId),
          fname_(std::move(fname)),
          tid_(tid) {}

    bool alive() const override {
        auto conn = conn_.lock();
        return conn && conn->alive();
    }

    void send(const Answer& a) override {
        // The locked pointer holds the connection for the whole call. A close inside send_bytes
        // drops the side's reference and could otherwise destroy the object while it is still
        // running.
        auto conn = conn_.lock();
        if (!conn || !conn->alive()) return;
        if (a.kind == Answer::Kind::Close) {
            conn->close("script: closed before an answer");
            return;
        }
        FileAgent_ControlMsg msg = record_of(a);
        // Traced before the swap, so the line shows host-order numbers even when the client gets
        // them reversed.
        engine_.trace(conn->label() + " -> " + describe_message(msg));
        if (a.swapped) swap_numbers(&msg);
        std::string bytes(reinterpret_cast<const char*>(&msg), kRecordSize);
        if (a.kind == Answer::Kind::Body) bytes += a.body;
        if (a.duplicate_tid) {
            // A fresh record, one id lower and not swapped, followed by the same body. It stands
            // behind the first answer, so the cuts below end before reaching it.
            FileAgent_ControlMsg again = record_of(a);
            again.transactionID -= 1;
            bytes += std::string(reinterpret_cast<const char*>(&again), kRecordSize);
            if (a.kind == Answer::Kind::Body) bytes += a.body;
        }
        switch (a.cut) {
            case Answer::Cut::MidRecord:
                // A 532-byte record is cut to 266 bytes. The close has to go through close_after,
                // because close itself discards what the socket has not yet taken.
                conn->send_bytes(bytes.substr(0, kRecordSize / 2));
                conn->close_after("fault: closed in the middle of a record");
                return;
            case Answer::Cut::MidBody:
                // For a body of 1000 bytes the client gets 532 + 500 = 1032 bytes, while the
                // record still announces 1000.
                conn->send_bytes(bytes.substr(0, kRecordSize + a.body.size() / 2));
                conn->close_after("fault: closed in the middle of a body");
                return;
            case Answer::Cut::StallMidBody:
                // The rest of the body never comes; the connection stays open.
                conn->send_bytes(bytes.substr(0, kRecordSize + a.body.size() / 2));
                return;
            case Answer::Cut::None:
                conn->send_bytes(bytes);
                if (a.close_after) conn->close_after("fault: closed after the answer");
                return;
        }
    }

private:
    static void swap_numbers(FileAgent_ControlMsg* msg) {
        msg->type = __builtin_bswap32(msg->type);
        msg->clientId =
            static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(msg->clientId)));
        msg->status = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(msg->status)));
        msg->len = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(msg->len)));
        msg->transactionID = __builtin_bswap32(msg->transactionID);
    }

    std::string http(int32_t status) const { return orva_ ? response_text(status) : std::string(); }

    // Builds the record in host order. Name and transaction id come from the answer where its has_
    // flags are set, else from the request. A disable goes out with status 0 whatever the answer
    // says, and kinds other than Body have len 0.
    FileAgent_ControlMsg record_of(const Answer& a) const {
        const std::string& name = a.has_name ? a.name : fname_;
        uint32_t tid = a.has_tid ? a.tid : tid_;
        FileAgent_ControlMsg msg;
        switch (a.kind) {
            case Answer::Kind::Body:
                msg = make_result(types_.data, a.status, name, static_cast<int32_t>(a.body.size()),
                                  tid, http(a.status));
                break;
            case Answer::Kind::Disable:
                msg = make_result(MSG_DISABLE_DOWNLOAD_RESULT, 0, name, 0, tid);
                break;
            default:
                msg = make_result(types_.nodata, a.status, name, 0, tid, http(a.status));
                break;
        }
        msg.clientId = clientId_;
        return msg;
    }

    SimEngine& engine_;
    std::weak_ptr<SocketConnection> conn_;
    ResultTypes types_;
    bool orva_;
    int32_t clientId_;
    std::string fname_;
    uint32_t tid_;
};

}  // namespace

SocketSide::SocketSide(SimEngine& engine) : engine_(engine), peer_(engine.config().root) {
    if (peer_.listening()) engine_.watch(peer_.listen_fd(), [this] { on_accept(); });
}

// Takes the callbacks out of the loop, since they capture this. The connections' descriptors are
// closed afterwards, when conns_ is destroyed.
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
    // The hooks capture the descriptor number and not the shared_ptr, so a connection does not
    // keep itself alive through its own hooks.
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

// The callback holds the connection weakly and locks it while flush runs, because flush may close
// the connection and so erase its map entry.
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
    // Held for the whole call: a request can close the connection, and drop then releases the
    // map's reference.
    std::shared_ptr<SocketConnection> conn = it->second;
    std::vector<SocketRequest> ready;
    SocketConnection::Read state = conn->read_some(&ready);
    for (const SocketRequest& req : ready) {
        // Once a handler has closed the connection, the rest of the batch is discarded. Handlers
        // also look it up with conns_.at, which throws when the entry is gone.
        if (!conn->alive()) break;
        on_request(*conn, req);
    }
    // Requests that came before the end have been handled by now. Answers still queued are
    // discarded, and close does nothing if a handler already closed the connection.
    if (state == SocketConnection::Read::Closed) conn->close("end of stream");
    if (state == SocketConnection::Read::Malformed)
        conn->close("malformed control message (bad len)");
}

void SocketSide::on_request(SocketConnection& conn, const SocketRequest& req) {
    std::string line = conn.label() + " <- " + describe_message(req.msg);
    // An upload's payload is the file's content and may reach 256 MiB, so it stays out of the
    // trace.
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
    std::string text(req.payload.begin(), req.payload.end());
    DownloadRequest download;
    std::string why;
    // An over-long text skips the parser and leaves why empty, which refuse reports as "text too
    // long".
    bool ok = text.size() <= kMaxRequestText && parse_download_request(text, &download, &why);
    if (ok && download.clientId != req.msg.clientId) {
        why = "clientID differs from the record's";
        ok = false;
    }
    if (!ok) {
        refuse(conn, req, req.msg.type, why);
        return;
    }
    auto reply = std::make_shared<SocketReply>(engine_, conns_.at(conn.fd()), req.msg.type,
                                               download.clientId, download.key_name(),
                                               download.transactionID);
    // The scope names the client and not the connection, so a cancellation that the same client
    // sends on another connection can end this request too.
    engine_.start_download("sock:" + std::to_string(download.clientId), reply, download);
}

void SocketSide::on_cancel(SocketConnection& conn, const SocketRequest& req) {
    std::string text(req.payload.begin(), req.payload.end());
    CancelRequest cancel;
    std::string why;
    if (text.size() > kMaxRequestText || !parse_cancel_request(text, &cancel, &why)) {
        // A cancellation is no download type, so the refusal names one to answer as: the plain
        // immediate request.
        refuse(conn, req, MSG_IMMEDIATE_DOWNLOAD_REQUEST, why);
        return;
    }
    int ended = engine_.cancel("sock:" + std::to_string(cancel.clientId), cancel.key_name());
    engine_.trace(conn.label() + " cancelled " + std::to_string(ended) + " request(s)");
    // 200 stands unless cancel_status writes another value. The confirmation does not depend on
    // ended, so it goes out even when no request matched.
    int32_t status = 200;
    if (!engine_.cancel_status(cancel.key, &status)) {
        engine_.trace(conn.label() + " cancellation not confirmed");
        return;
    }
    FileAgent_ControlMsg msg =
        make_result(MSG_CANCEL_DOWNLOAD_RESULT, status, cancel.key_name(), 0, cancel.transactionID);
    msg.clientId = cancel.clientId;
    send_traced(conn, msg);
}

void SocketSide::on_upload(SocketConnection& conn, const SocketRequest& req) {
    std::string name = field_text(req.msg.fname, sizeof req.msg.fname);
    std::string note = "answered as the script says";
    int32_t status = 0;
    // A scripted status takes the place of the store: the payload is not handed on, and note keeps
    // its first text.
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

// Answers 462 straight away and starts nothing in the engine. Client, name and transaction id come
// from the record, because the text may not have been parsed. conn must still be in conns_, as
// on_readable ensures by checking alive() before each request.
void SocketSide::refuse(SocketConnection& conn, const SocketRequest& req, uint32_t answer_as,
                        const std::string& why) {
    engine_.trace(conn.label() + " refused: " + (why.empty() ? "text too long" : why));
    Answer refusal;
    refusal.status = 462;
    SocketReply(engine_, conns_.at(conn.fd()), answer_as, req.msg.clientId,
                field_text(req.msg.fname, sizeof req.msg.fname), req.msg.transactionID)
        .send(refusal);
}

}  // namespace zub_app
