// Uploads: a file, or a memory buffer (behind the meta header when it is a
// debug log), sent by the worker thread behind an upload control message.
#define LOG_TAG "zub_file_client"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/agent_lock.h"
#include "core/request_text.h"
#include "platform/device_path.h"
#include "platform/log.h"
#include "platform/sleep.h"
#include "socket/end_waits.h"
#include "socket/senders.h"
#include "socket/socket_agent.h"
#include "socket/socket_io.h"
#include "socket/socket_request_copy.h"
#include "util/meta_header.h"
#include "util/unique_fd.h"

namespace zub::socket {

namespace {

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// No byte taken for this long (at the library's sleep scale) ends an
// upload that goes on past the agent's end.
constexpr uint64_t kUploadStallMicros = 10000000;

// The app may answer an upload before it has read the whole body, and its
// answer ends the agent.  An upload goes on past an end that the agent
// itself marked, as long as the app takes bytes: it gives up at once when
// the client asked the end, and after kUploadStallMicros without progress.
SendWait upload_send_check(const AgentContext* ctx, uint64_t stalled_usec) {
    if (!agent_is_ending(ctx)) return SendWait::Wait;
    if (client_asked_end(ctx)) return SendWait::GiveUp;
    return stalled_usec >= zub_scaled_usec(kUploadStallMicros) ? SendWait::TimedOut
                                                               : SendWait::Wait;
}

// Sends on ctx's connection, as upload_send_check says.
ssize_t send_to_app(AgentContext* ctx, const void* data, size_t len) {
    return send_fully(atomic_load_field(&ctx->sockFd), data, len, {upload_send_check, ctx});
}

// The code of an upload send that failed with err.  The upload is cut: if
// the app has answered, or answers later, the report says FA_UPLOAD_ERROR.
// A give-up on the client's end leaves the report to that end.
FileAgent_ResultCode upload_failure_code(AgentContext* ctx, int err) {
    // Whatever part of the upload went out, the app reads on for the rest.
    note_stream_cut(ctx);
    bool answered = note_upload_cut(ctx);
    if (err == ECANCELED) return FA_NOT_AVAILABLE;
    if (answered || err == ETIMEDOUT) return FA_UPLOAD_ERROR;
    return FA_TRANSPORT_ERROR;
}

// Each returns FA_OK, or the code of the failed send after its log line.
FileAgent_ResultCode send_record(AgentContext* ctx, const char* fn,
                                 const FileAgent_ControlMsg& msg) {
    ssize_t sent = send_to_app(ctx, &msg, sizeof msg);
    if (sent == static_cast<ssize_t>(sizeof msg)) return FA_OK;
    int err = errno;
    ZLOGD("%s: failed to send ctrl msg to server. cnt:%d err:%s\n", fn, static_cast<int>(sent),
          strerror(err));
    return upload_failure_code(ctx, err);
}

FileAgent_ResultCode send_header(AgentContext* ctx, const char* fn,
                                 const FileAgent_MetaHeader& header) {
    ssize_t sent = send_to_app(ctx, &header, sizeof header);
    if (sent == static_cast<ssize_t>(sizeof header)) return FA_OK;
    int err = errno;
    ZLOGD("%s: failed to send meta header to server. cnt:%d err:%s\n", fn, static_cast<int>(sent),
          strerror(err));
    return upload_failure_code(ctx, err);
}

FileAgent_ResultCode send_body(AgentContext* ctx, const char* fn, const void* data, size_t len) {
    ssize_t sent = send_to_app(ctx, data, len);
    if (sent >= 0) return FA_OK;
    int err = errno;
    ZLOGD("%s: failed to send file to server. cnt:%d err:%s\n", fn, static_cast<int>(sent),
          strerror(err));
    return upload_failure_code(ctx, err);
}

// The size of an open file; -1 when it cannot be taken.
int64_t file_size(FILE* file) {
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    off_t size = ftello(file);
    if (fseeko(file, 0, SEEK_SET) != 0) return -1;
    return size;
}

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Opens an upload file for reading; the descriptor is not inherited by
// programs the process starts.
FILE* open_upload_file(const char* path) {
    UniqueFd fd(zub_open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return nullptr;
    FILE* file = fdopen(fd.get(), "rb");
    if (file != nullptr) {
        fd.release();  // the stream closes it
        return file;
    }
    int saved = errno;
    fd.reset();
    errno = saved;
    return nullptr;
}

}  // namespace

FileAgent_ResultCode send_upload_request(AgentContext* ctx) {
    if (ctx == nullptr || ctx->requestPtr == nullptr) return FA_INTERNAL_ERROR;
    if (static_cast<FileAgent_UploadParams*>(ctx->requestPtr)->filePath != nullptr)
        return send_upload_file_request(ctx);
    return send_upload_mem_request(ctx);
}

FileAgent_ResultCode send_upload_file_request(AgentContext* ctx) {
    UploadCopy req = take_request_copy<UploadCopy>(ctx);
    if (!req) return FA_INTERNAL_ERROR;
    const char* fn = "client_send_upload_file_request";
    int32_t client_id = req->clientId;
    char path[kNameSize] = {};
    FilePtr file;
    // A path cut to fit would name another file: it is not opened.
    size_t path_len = strlen(req->filePath);
    if (path_len < sizeof path) {
        memcpy(path, req->filePath, path_len);
        file.reset(open_upload_file(path));
    } else {
        memcpy(path, req->filePath, sizeof path - 1);
        errno = ENAMETOOLONG;
    }
    if (!file) {
        ZLOGD("%s: failed to open %s. id:%d err:%s\n", fn, path, client_id, strerror(errno));
        return FA_BAD_REQUEST;
    }
    // len is a signed 32-bit count: a larger file cannot be announced.
    int64_t size = file_size(file.get());
    if (size < 0 || size > INT32_MAX) {
        ZLOGD("%s: failed to read %s id:%d\n", fn, path, client_id);
        return FA_BAD_REQUEST;
    }
    FileAgent_ControlMsg msg = {};
    msg.type = MSG_UPLOAD_REQUEST;
    msg.len = static_cast<int32_t>(size);
    msg.clientId = client_id;
    snprintf(msg.fname, sizeof msg.fname, "%s", base_name(path));
    req.reset();
    FileAgent_ResultCode code = send_record(ctx, fn, msg);
    if (code != FA_OK) return code;

    // Exactly the announced bytes go out: a file that shrank ends the
    // upload, one that grew is not sent past its announced size.
    uint8_t piece[kPieceSize];
    int64_t total = 0;
    while (total < size) {
        size_t want = static_cast<size_t>(std::min<int64_t>(kPieceSize, size - total));
        size_t got = fread(piece, 1, want, file.get());
        if (got < want) {
            ZLOGD("%s: failed to read %s id:%d\n", fn, path, client_id);
            return FA_BAD_REQUEST;
        }
        total += static_cast<int64_t>(got);
        code = send_body(ctx, fn, piece, got);
        if (code != FA_OK) return code;
    }
    ZLOGV("sent %s to upload\n", msg.fname);
    return FA_OK;
}

FileAgent_ResultCode send_upload_mem_request(AgentContext* ctx) {
    UploadCopy req = take_request_copy<UploadCopy>(ctx);
    if (!req) return FA_INTERNAL_ERROR;
    const char* fn = "client_send_upload_mem_request";
    bool debug_log = req->dataType == 0;
    // A negative length would read outside the client's buffer; len cannot
    // announce 2 GiB or more.
    if (req->dataLen < 0 || (debug_log && req->dataLen > INT32_MAX - kMetaHeaderSize)) {
        ZLOGD("%s: invalid data length %d\n", fn, req->dataLen);
        return FA_BAD_REQUEST;
    }
    FileAgent_MetaHeader header = {};
    FileAgent_ControlMsg msg = {};
    msg.type = MSG_UPLOAD_REQUEST;
    msg.len = req->dataLen;
    msg.clientId = req->clientId;
    snprintf(msg.fname, sizeof msg.fname, "%d.%lu", req->fileId,
             static_cast<unsigned long>(read_localtime_ms()));
    if (debug_log) {
        ZLOGD("%s: debug log sequence_no: %d\n", fn, req->sequence_no);
        build_meta_header(&header, req->clientId, req->dataLen, req->metaAttr1, req->metaAttr2,
                          req->metaCode, req->metaType, req->sequence_no);
        msg.len += kMetaHeaderSize;
    }
    FileAgent_ResultCode code = send_record(ctx, fn, msg);
    if (code == FA_OK && debug_log) code = send_header(ctx, fn, header);
    if (code == FA_OK) code = send_body(ctx, fn, req->data, static_cast<size_t>(req->dataLen));
    if (code != FA_OK) return code;
    ZLOGV("sent %d data to upload\n", req->dataLen);
    return FA_OK;
}

}  // namespace zub::socket

extern "C" {

// Sends the upload copy in the published agent's requestPtr: its file
// when it names filePath, else its memory buffer.  Answers as the sender
// it chose, FA_INTERNAL_ERROR without an agent or a copy.  The worker's
// step; the sender takes and frees the copy.
FileAgent_ResultCode client_send_upload_request(void) {
    return zub::socket::send_upload_request(GetAgentContext());
}

// Sends the upload copy's file: a control message with the file's base
// name and size, then exactly that many bytes.
//
// Answers FA_OK when sent; FA_INTERNAL_ERROR without an agent or a copy;
// FA_BAD_REQUEST when the path is 256 bytes or longer, or the file cannot
// be opened or read whole, or is larger than a signed 32-bit length;
// FA_UPLOAD_ERROR, FA_TRANSPORT_ERROR or FA_NOT_AVAILABLE when a send
// failed, stalled past the agent's end or gave up on the client's end.
//
// The worker's step; takes and frees the copy.
FileAgent_ResultCode client_send_upload_file_request(void) {
    return zub::socket::send_upload_file_request(GetAgentContext());
}

// Sends the upload copy's memory buffer after a control message named
// "<fileId>.<wall-clock ms>", behind the 61-byte meta header when it is a
// debug log (dataType 0).
//
// Answers as the file upload does, FA_BAD_REQUEST for a negative dataLen
// or one that the header would take past a signed 32-bit length.
//
// The worker's step; takes and frees the copy, never the client's buffer,
// which it reads while it sends.
FileAgent_ResultCode client_send_upload_mem_request(void) {
    return zub::socket::send_upload_mem_request(GetAgentContext());
}

// Milliseconds since the epoch on the wall clock (CLOCK_REALTIME), as a
// memory upload's name carries them.  Any thread.
uint64_t read_localtime_ms(void) {
    return zub::clock_ms(CLOCK_REALTIME);
}

}  // extern "C"
