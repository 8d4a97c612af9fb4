#include "zubfa/report.h"

#include <cstdio>

namespace zubfa {

namespace {

std::string code_text(uint32_t code) {
    return std::to_string(code) + " " + strResultCode(code);
}

std::string seconds(double elapsed) {
    char buf[32];
    snprintf(buf, sizeof buf, "+%.3fs", elapsed);
    return buf;
}

std::string json_number(double value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", value);
    return buf;
}

void emit(const std::string& line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void Reporter::request(const std::string& op, const std::string& what, uint32_t code,
                       double elapsed) {
    if (json_) {
        emit("{\"event\":\"request\",\"op\":" + json_string(op) + ",\"what\":" + json_string(what) +
             ",\"code\":" + std::to_string(code) + ",\"text\":" + json_string(strResultCode(code)) +
             ",\"elapsed\":" + json_number(elapsed) + "}");
        return;
    }
    emit("request " + seconds(elapsed) + "  " + op + " " + what + " -> " + code_text(code));
}

void Reporter::result(const ResultEvent& ev) {
    if (json_) {
        std::string line = "{\"event\":\"result\",\"code\":" + std::to_string(ev.code) +
                           ",\"text\":" + json_string(strResultCode(ev.code)) +
                           ",\"key\":" + json_string(ev.key) +
                           ",\"transactionID\":" + std::to_string(ev.transactionID);
        if (!ev.filePath.empty())
            line += ",\"filePath\":" + json_string(ev.filePath) +
                    ",\"fileSize\":" + std::to_string(ev.fileSize);
        if (ev.inMemory) line += ",\"dataSize\":" + std::to_string(ev.dataSize);
        line += ",\"httpRes\":" + (ev.hasHttpRes ? json_string(ev.httpRes) : std::string("null"));
        emit(line + ",\"elapsed\":" + json_number(ev.elapsed) + "}");
        return;
    }
    std::string line = "result  " + seconds(ev.elapsed) + "  " + code_text(ev.code) +
                       "  key=" + ev.key + " tid=" + std::to_string(ev.transactionID);
    if (!ev.filePath.empty())
        line += "  file=" + ev.filePath + " (" + std::to_string(ev.fileSize) + " bytes)";
    if (ev.inMemory) line += "  memory=" + std::to_string(ev.dataSize) + " bytes";
    if (!ev.httpRes.empty()) line += "  httpRes=\"" + ev.httpRes + "\"";
    emit(line);
}

void Reporter::note(const std::string& text, double elapsed) {
    if (json_) {
        emit("{\"event\":\"note\",\"text\":" + json_string(text) +
             ",\"elapsed\":" + json_number(elapsed) + "}");
        return;
    }
    emit("note    " + seconds(elapsed) + "  " + text);
}

void Reporter::exit_status(int status, const std::string& why) {
    if (json_) {
        emit("{\"event\":\"exit\",\"status\":" + std::to_string(status) +
             ",\"why\":" + json_string(why) + "}");
        return;
    }
    emit("exit    " + std::to_string(status) + "  " + why);
}

}  // namespace zubfa
