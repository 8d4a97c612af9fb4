// Download and cancellation requests: one control message and the request
// text behind it, sent by the worker thread.  Also the receive-thread checks.
#define LOG_TAG "zub_file_client"

#include <cerrno>
#include <cstring>

#include "core/agent_lock.h"
#include "core/common.h"
#include "core/request_text.h"
#include "platform/log.h"
#include "socket/connection.h"
#include "socket/end_waits.h"
#include "socket/senders.h"
#include "socket/socket_agent.h"
#include "socket/socket_io.h"
#include "socket/socket_request_copy.h"
#include "socket/socket_state.h"

namespace zub::socket {

namespace {

bool has_version(const FileAgent_DownloadParams& req) {
    return req.clientVersion != nullptr && req.clientVersion[0] != '\0';
}

// Formats the record's name and the text; false when the text does not fit.
bool format_request(RequestKind kind, const FileAgent_DownloadParams& req,
                    FileAgent_ControlMsg* msg, char (&text)[kRequestTextSize], int* text_len) {
    format_request_name(kind, req, msg->fname, sizeof msg->fname);
    *text_len = format_request_text(kind, req, text, sizeof text);
    return *text_len >= 0 && static_cast<size_t>(*text_len) < sizeof text;
}

// A request that would wait for the app is not sent once the agent ends.
SendWait give_up_once_ending(const AgentContext* ctx, uint64_t) {
    return agent_is_ending(ctx) ? SendWait::GiveUp : SendWait::Wait;
}

// Sends the record and the first len bytes of text; gives up once the
// agent is ending.
FileAgent_ResultCode send_request(AgentContext* ctx, const char* fn,
                                  const FileAgent_ControlMsg& msg, const char* text, int len) {
    int fd = atomic_load_field(&ctx->sockFd);
    SendStop stop = {give_up_once_ending, ctx};
    struct iovec parts[] = {{const_cast<FileAgent_ControlMsg*>(&msg), sizeof msg},
                            {const_cast<char*>(text), static_cast<size_t>(len)}};
    size_t sent = send_parts_fully(fd, parts, 2, stop);
    int err = errno;
    if (sent > 0 && sent < sizeof msg + static_cast<size_t>(len)) note_stream_cut(ctx);
    if (sent < sizeof msg) {
        ZLOGD("%s: failed to send ctrl msg to server. id:%d err:%s\n", fn, msg.clientId,
              strerror(err));
        return send_failure_code(err);
    }
    if (sent < sizeof msg + static_cast<size_t>(len)) {
        ZLOGD("%s: failed to send file to server. id:%d err:%s\n", fn, msg.clientId, strerror(err));
        return send_failure_code(err);
    }
    return FA_OK;
}

// The context is looked up, and the thread started, under gAgentCtxMutex:
// an agent is marked as ending under it before its worker waits for the
// receive thread, so no thread is started on a context that is being
// released.  An agent without a connection gets none either: the thread
// would only end it.
FileAgent_ResultCode check_receive_thread(const char* fn) {
    AgentCtxLock lock;
    AgentContext* ctx = gAgentContextPtr;
    if (ctx == nullptr) return FA_INTERNAL_ERROR;
    if (agent_is_ending(ctx)) return FA_NOT_AVAILABLE;
    ZLOGV("%s() current recv thread %ld\n", fn,
          static_cast<long>(atomic_load_field(&ctx->recvThread)));
    if (atomic_load_field(&ctx->recvThread) != 0) return FA_OK;
    if (atomic_load_field(&ctx->sockFd) < 0) return FA_NOT_AVAILABLE;
    return ensure_receive_thread(ctx);
}

}  // namespace

FileAgent_ResultCode send_download_request(AgentContext* ctx) {
    DownloadCopy req = take_request_copy<DownloadCopy>(ctx);
    if (!req) return FA_INTERNAL_ERROR;
    FileAgent_ControlMsg msg = {};
    // A periodic request carries its interval on the requestType line.
    bool periodic = req->requestType >= 1;
    if (periodic) req->requestType = req->periodicInterval;
    msg.clientId = req->clientId;
    if (!has_version(*req)) return FA_BAD_REQUEST;
    if (is_legacy_version(req->clientVersion))
        msg.type = periodic ? MSG_PERIODIC_DOWNLOAD_REQUEST : MSG_IMMEDIATE_DOWNLOAD_REQUEST;
    else
        msg.type =
            periodic ? MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST : MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST;
    char text[kRequestTextSize] = {};
    int text_len = 0;
    if (!format_request(RequestKind::Download, *req, &msg, text, &text_len)) return FA_BAD_REQUEST;
    // The zero byte that ends the text is counted and sent.
    msg.len = text_len + 1;
    req.reset();
    FileAgent_ResultCode code =
        send_request(ctx, "client_send_download_request", msg, text, msg.len);
    if (code != FA_OK) return code;
    ZLOGV("sent %d bytes %s to download:%s\n", msg.len, msg.fname, text);
    gSocketState.gDownloadStartTime.stamp();
    return FA_OK;
}

FileAgent_ResultCode send_download_cancellation(AgentContext* ctx) {
    DownloadCopy req = take_request_copy<DownloadCopy>(ctx);
    if (!req) return FA_INTERNAL_ERROR;
    FileAgent_ControlMsg msg = {};
    msg.type = MSG_CANCEL_DOWNLOAD_REQUEST;
    msg.transactionID = req->transactionID;
    msg.clientId = req->clientId;
    if (!has_version(*req)) return FA_BAD_REQUEST;
    char text[kRequestTextSize] = {};
    int text_len = 0;
    if (!format_request(RequestKind::Cancel, *req, &msg, text, &text_len)) return FA_BAD_REQUEST;
    // A cancellation text goes out without its zero byte.
    msg.len = text_len;
    req.reset();
    FileAgent_ResultCode code =
        send_request(ctx, "client_send_download_cancellation", msg, text, msg.len);
    if (code != FA_OK) return code;
    ZLOGV("sent %s\n", msg.fname);
    return FA_OK;
}

FileAgent_ResultCode check_active_status(AgentContext* ctx) {
    if (ctx == nullptr || atomic_load_field(&ctx->recvThread) == 0) return FA_OK;
    const char* fn = "client_check_active_status";
    int32_t state = atomic_load_field(&ctx->state);
    if (state != STATE_DOWNLOAD_DISABLED && state != STATE_UPLOAD_DONE &&
        state != STATE_CANCEL_DONE)
        ZLOGV("%s(): vemo file agent state: %d\n", fn, state);
    FileAgent_Result* result = ctx->resultPtr;
    if (state == STATE_DOWNLOAD_DISABLED && result != nullptr) {
        FileAgent_ResultCode code = load_result_code(ctx);
        ZLOGV("%s(): send result code %d(%s) to callback, key=%s transaction id=%u", fn, code,
              strResultCode(code), result->key ? result->key : "", result->transactionID);
    }
    return FA_OK;
}

}  // namespace zub::socket

extern "C" {

// Sends the download copy in the published agent's requestPtr: a control
// message (its type from the version and the request type) and the
// request text with its zero byte.
//
// Answers FA_OK when sent; FA_INTERNAL_ERROR without an agent or a copy;
// FA_BAD_REQUEST for an empty clientVersion or a text that does not fit;
// FA_NOT_AVAILABLE when the send gave up because the agent ends;
// FA_TRANSPORT_ERROR when it failed.
//
// The worker's step: only the agent's worker calls it.  Takes and frees
// the copy, whatever the outcome.
FileAgent_ResultCode client_send_download_request(void) {
    return zub::socket::send_download_request(GetAgentContext());
}

// Sends the cancellation copy in the published agent's requestPtr: a
// control message and the cancellation text without its zero byte.
// Answers as client_send_download_request; the worker's step, which takes
// and frees the copy.
FileAgent_ResultCode client_send_download_cancellation(void) {
    return zub::socket::send_download_cancellation(GetAgentContext());
}

// Starts the published agent's receive thread when it has a connection
// but no such thread yet.
//
// Answers FA_OK when the thread runs; FA_INTERNAL_ERROR without an agent;
// FA_NOT_AVAILABLE when the agent is ending or has no connection;
// FA_CREATE_THREAD_ERROR when the thread cannot start.
//
// Any thread; takes gAgentCtxMutex.
FileAgent_ResultCode client_check_download_status(void) {
    return zub::socket::check_receive_thread(__func__);
}

// The same check as client_check_download_status, for an upload.
FileAgent_ResultCode client_check_upload_status(void) {
    return zub::socket::check_receive_thread(__func__);
}

// Logs what the published agent's receive thread left behind: its state,
// and the stored result after a disable-download result.  Always FA_OK.
//
// Any thread; reads the agent under gAgentCtxMutex.
FileAgent_ResultCode client_check_active_status(void) {
    // The worker releases its context once unpublished, which takes this
    // lock: the context is read only while it is held.
    zub::AgentCtxLock lock;
    return zub::socket::check_active_status(gAgentContextPtr);
}

}  // extern "C"
