// The app's answers on the socket, written once for the simulator's socket
// side and the soak's faulty socket app: which requests the app takes,
// which result types answer a request, and the bytes of each answer.
#pragma once

#include <cstdint>
#include <string>

#include "zub_app/answer_script.h"
#include "zub_app/download_request.h"
#include "zub_app/socket_peer.h"

namespace zub_app {

bool is_download_type(uint32_t type);
bool is_orva_type(uint32_t type);
bool is_periodic_type(uint32_t type);

// What the results of one request repeat of it: the request's type (which
// picks the result types), the client, the name and the transaction id.
struct SocketOrigin {
    uint32_t request_type = 0;
    int32_t clientId = 0;
    std::string fname;
    uint32_t tid = 0;
};

// The origin of the answers to a download request that was taken.
SocketOrigin origin_of(const SocketRequest& req, const DownloadRequest& download);
// The origin of a refusal: the record's own fields.
SocketOrigin refusal_origin(const SocketRequest& req, uint32_t answer_as);

// Reads a download request of the socket; false with a reason when the app
// refuses it (462): a text that is too long or not a request, or a client
// that differs from the record's.
bool take_socket_download(const SocketRequest& req, DownloadRequest* out, std::string* why);
// The same for a cancellation.
bool take_socket_cancel(const SocketRequest& req, CancelRequest* out, std::string* why);

// The result record of an answer, in the host's byte order.
FileAgent_ControlMsg answer_record(const SocketOrigin& origin, const Answer& answer);
// The length of an answer's body: the generated size of a body made as it
// is sent, else the body's own; 0 for an answer without a body.
uint64_t answer_body_length(const Answer& answer);
// The record of an answer as it goes out (numbers swapped when the answer
// says so), and the duplicate's record, one transaction id earlier.
std::string answer_record_bytes(const SocketOrigin& origin, const Answer& answer);
std::string duplicate_record_bytes(const SocketOrigin& origin, const Answer& answer);
// Every byte of an answer, whole: its record (numbers swapped when the
// answer says so), its body, and the duplicate a duplicate answer adds.  A
// cut is the caller's.
std::string answer_bytes(const SocketOrigin& origin, const Answer& answer);

// The confirmation of a cancellation.
FileAgent_ControlMsg cancel_record(const CancelRequest& cancel, int32_t status);

}  // namespace zub_app
