/*
 * Turns a control record or a text into one line for the trace. describe_message() reads the text
 * fields through field_text(), which stops at the field's end even without a closing zero byte,
 * and passes them to one_line().
 */
#include "zub_app/trace.h"

#include <cstdio>
#include <cstring>

namespace zub_app {

namespace {

std::string field_text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace

std::string describe_message(const FileAgent_ControlMsg& msg) {
    std::string type_text = strCtrlMsgType(static_cast<int32_t>(msg.type));
    while (!type_text.empty() && type_text.back() == ' ') type_text.pop_back();
    char head[128];
    snprintf(head, sizeof head, "type=%u (%s) client=%d status=%d", msg.type, type_text.c_str(),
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
    // Drops one closing zero byte; further ones show as \x00.
    if (!in.empty() && in.back() == '\0') in.pop_back();
    std::string out;
    for (unsigned char c : in) {
        // The limit is tested on the output before each character: at 399 of 400 a line feed still
        // adds three, giving 402.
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
