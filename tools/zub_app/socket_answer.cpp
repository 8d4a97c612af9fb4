/*
 * Checks the text of download and cancel requests and turns the app's answers into records and
 * bytes. A request first passes take_socket_download or take_socket_cancel; its origin, from
 * origin_of or refusal_origin, then supplies what an answer does not override. answer_record
 * combines the two in host byte order, and the functions that return an answer's bytes build on
 * it, adding the swap, the body and the duplicate. Nothing is kept between calls.
 */
#include "zub_app/socket_answer.h"

#include <cstring>

namespace zub_app {

namespace {

constexpr size_t kRecordSize = sizeof(FileAgent_ControlMsg);
// Request texts are formatted into 1024 bytes; longer ones are refused.
constexpr size_t kMaxRequestText = 1024;

// The result types that answer a download request of type.
struct ResultTypes {
    uint32_t data;
    uint32_t nodata;
};

// There is no failure case: a type that matches neither predicate, such as a cancellation, gets
// the plain immediate pair. Whoever refuses something other than a download therefore has to
// choose the type to answer as.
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

// Reverses the numbers in place and leaves the name alone: a len of 1 becomes 16777216. Read or
// trace the record before this, since its numbers mean nothing to the host afterwards.
void swap_numbers(FileAgent_ControlMsg* msg) {
    msg->type = __builtin_bswap32(msg->type);
    msg->clientId = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(msg->clientId)));
    msg->status = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(msg->status)));
    msg->len = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(msg->len)));
    msg->transactionID = __builtin_bswap32(msg->transactionID);
}

std::string record_bytes(const FileAgent_ControlMsg& msg) {
    return std::string(reinterpret_cast<const char*>(&msg), kRecordSize);
}

std::string field_text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace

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

SocketOrigin origin_of(const SocketRequest& req, const DownloadRequest& download) {
    return SocketOrigin{req.msg.type, download.clientId, download.key_name(),
                        download.transactionID};
}

SocketOrigin refusal_origin(const SocketRequest& req, uint32_t answer_as) {
    return SocketOrigin{answer_as, req.msg.clientId,
                        field_text(req.msg.fname, sizeof req.msg.fname), req.msg.transactionID};
}

bool take_socket_download(const SocketRequest& req, DownloadRequest* out, std::string* why) {
    std::string text(req.payload.begin(), req.payload.end());
    // The length test comes first, so an over-long text is not parsed and *why stays as the caller
    // passed it. 1024 bytes still pass, 1025 do not.
    bool ok = text.size() <= kMaxRequestText && parse_download_request(text, out, why);
    if (ok && out->clientId != req.msg.clientId) {
        *why = "clientID differs from the record's";
        ok = false;
    }
    return ok;
}

bool take_socket_cancel(const SocketRequest& req, CancelRequest* out, std::string* why) {
    std::string text(req.payload.begin(), req.payload.end());
    return text.size() <= kMaxRequestText && parse_cancel_request(text, out, why);
}

FileAgent_ControlMsg answer_record(const SocketOrigin& origin, const Answer& a) {
    ResultTypes types = result_types(origin.request_type);
    // A name or transaction id set by the answer wins over the request's. The has_ flags decide,
    // not the values, so an empty name or an id of 0 can be set on purpose.
    const std::string& name = a.has_name ? a.name : origin.fname;
    uint32_t tid = a.has_tid ? a.tid : origin.tid;
    std::string http = is_orva_type(origin.request_type) ? response_text(a.status) : std::string();
    FileAgent_ControlMsg msg;
    switch (a.kind) {
        case Answer::Kind::Body:
            msg = make_result(types.data, a.status, name,
                              static_cast<int32_t>(answer_body_length(a)), tid, http);
            break;
        case Answer::Kind::Disable:
            // A disable ignores the answer's status and the ORVA text: it goes out with status 0
            // and len 0, under one type for plain and ORVA requests alike.
            msg = make_result(MSG_DISABLE_DOWNLOAD_RESULT, 0, name, 0, tid);
            break;
        default:
            msg = make_result(types.nodata, a.status, name, 0, tid, http);
            break;
    }
    msg.clientId = origin.clientId;
    return msg;
}

uint64_t answer_body_length(const Answer& a) {
    if (a.kind != Answer::Kind::Body) return 0;
    return a.generated_size > 0 ? a.generated_size : a.body.size();
}

std::string answer_record_bytes(const SocketOrigin& origin, const Answer& a) {
    FileAgent_ControlMsg msg = answer_record(origin, a);
    if (a.swapped) swap_numbers(&msg);
    return record_bytes(msg);
}

std::string duplicate_record_bytes(const SocketOrigin& origin, const Answer& a) {
    // Built afresh from the answer, so it stays in host order even when the first record goes out
    // swapped. After an answer with id 8 the duplicate carries 7, with the same type, status and
    // len.
    FileAgent_ControlMsg again = answer_record(origin, a);
    again.transactionID -= 1;
    return record_bytes(again);
}

std::string answer_bytes(const SocketOrigin& origin, const Answer& a) {
    std::string body = a.kind == Answer::Kind::Body ? a.body : std::string();
    std::string bytes = answer_record_bytes(origin, a) + body;
    if (a.duplicate_tid) bytes += duplicate_record_bytes(origin, a) + body;
    return bytes;
}

FileAgent_ControlMsg cancel_record(const CancelRequest& cancel, int32_t status) {
    FileAgent_ControlMsg msg =
        make_result(MSG_CANCEL_DOWNLOAD_RESULT, status, cancel.key_name(), 0, cancel.transactionID);
    msg.clientId = cancel.clientId;
    return msg;
}

}  // namespace zub_app
