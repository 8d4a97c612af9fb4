/*
 * Turns a control record or a text into a single line of printable text for the trace.
 * describe_message reads the record's character fields through a copy bounded by the field size
 * and sends them through one_line, so control bytes in them cannot break the line. Nothing is kept
 * between calls, so the functions can be called in any order.
 */
#include "zub_app/trace.h"

#include <cstdio>
#include <cstring>

namespace zub_app {

namespace {

// strnlen stops at the field's size, so a field filled to its last byte with no terminating zero
// is still read within its bounds.
std::string field_text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// The app names the message types itself: a wrong number in the library
// shows in the trace instead of being named as the library names it.
const char* type_name(uint32_t type) {
    switch (type) {
        case MSG_PERIODIC_DOWNLOAD_REQUEST:
            return "Periodic Download Request";
        case MSG_IMMEDIATE_DOWNLOAD_REQUEST:
            return "Immediate Download Request";
        case MSG_CANCEL_DOWNLOAD_REQUEST:
            return "Cancel Download Request";
        case MSG_PERIODIC_DOWNLOAD_RESULT:
            return "Periodic Download Result";
        case MSG_IMMEDIATE_DOWNLOAD_RESULT:
            return "Immediate Download Result";
        case MSG_PERIODIC_DOWNLOAD_RESULT_NODATA:
            return "Periodic Download Result(NoData)";
        case MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA:
            return "Immediate Download Result(NoData)";
        case MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST:
            return "ORVA FM4.0 Periodic Download Request";
        case MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST:
            return "ORVA FM4.0 Immediate Download Request";
        case MSG_ORVA_PERIODIC_DOWNLOAD_RESULT:
            return "ORVA FM4.0 Periodic Download Result";
        case MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT:
            return "ORVA FM4.0 Immediate Download Result";
        case MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA:
            return "ORVA FM4.0 Periodic Download Result(NoData)";
        case MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA:
            return "ORVA FM4.0 Immediate Download Result(NoData)";
        case MSG_CANCEL_DOWNLOAD_RESULT:
            return "Cancel Download Result";
        case MSG_DISABLE_DOWNLOAD_RESULT:
            return "Disable Download Result";
        case MSG_UPLOAD_REQUEST:
            return "Upload Request";
        case MSG_UPLOAD_RESULT:
            return "Upload Result";
        default:
            return "Unkown msg type";
    }
}

}  // namespace

std::string describe_message(const FileAgent_ControlMsg& msg) {
    // The longest name of type_name has 44 characters and 32-bit numbers take at most 10, 11 and
    // 11, so the head needs 100 characters; a longer name has to keep the sum below 128 or
    // snprintf cuts the line.
    char head[128];
    snprintf(head, sizeof head, "type=%u (%s) client=%d status=%d", msg.type, type_name(msg.type),
             msg.clientId, msg.status);
    std::string out = head;
    out += " fname=" + one_line(field_text(msg.fname, sizeof msg.fname));
    out += " len=" + std::to_string(msg.len) + " tid=" + std::to_string(msg.transactionID);
    std::string http = field_text(msg.httpRes, sizeof msg.httpRes);
    if (!http.empty()) out += " httpRes=\"" + one_line(http) + "\"";
    return out;
}

std::string one_line(const std::string& text, size_t max) {
    std::string in = text;
    // One zero byte is dropped, not every one: "a\0" becomes "a", while "a\0\0" becomes "a\x00"
    // and shows the extra byte.
    if (!in.empty() && in.back() == '\0') in.pop_back();
    std::string out;
    // Read as unsigned, bytes from 0x80 up pass through as they are; as a signed char they would
    // be negative and be escaped as control bytes.
    for (unsigned char c : in) {
        // The limit counts output, and is tested before a character is added, so a " | " or an
        // escape may carry the text past max. A text that ends exactly at max gets no "...".
        if (out.size() >= max) {
            out += "...";
            break;
        }
        if (c == '\n') {
            out += " | ";
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace zub_app
