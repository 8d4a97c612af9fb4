/*
 * Turns what happens in a session into lines on standard output. Each Reporter method builds
 * either a JSON object or a readable line, depending on json_, and both forms end in emit(), which
 * writes whole lines under one lock. The caller decides the order of events; nothing is held back
 * or sorted here.
 */
#include "zubfa/report.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

namespace zubfa {

namespace {

// Fields in the order a reader expects them, "event" first.
using json = nlohmann::ordered_json;

std::string code_text(uint32_t code) {
    return std::to_string(code) + " " + strResultCode(code);
}

std::string seconds(double elapsed) {
    char buf[32];
    snprintf(buf, sizeof buf, "+%.3fs", elapsed);
    return buf;
}

// The result is still in seconds, cut to three decimals: 1.23456 becomes 1234.56, rounds to 1235
// and gives 1.235.
double milliseconds_rounded(double elapsed) {
    return std::round(elapsed * 1000) / 1000;
}

// Lines come from the command's thread and from the --verbose streamer.
void emit(const std::string& line) {
    // The mutex is shared by the whole process, so text and line feed stay together whichever
    // thread prints. The flush lets a script reading a pipe see the line at once.
    static std::mutex out;
    std::lock_guard<std::mutex> lock(out);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void emit_json(const json& object) {
    // An indent of -1 keeps the object on one line. The default error handler would throw on bytes
    // that aren't UTF-8, so replacement is asked for.
    emit(object.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

void Reporter::request(const std::string& op, const std::string& what, uint32_t code,
                       double elapsed) {
    if (json_) {
        emit_json({{"event", "request"},
                   {"op", op},
                   {"what", what},
                   {"code", code},
                   {"text", strResultCode(code)},
                   {"elapsed", milliseconds_rounded(elapsed)}});
        return;
    }
    emit("request " + seconds(elapsed) + "  " + op + " " + what + " -> " + code_text(code));
}

void Reporter::result(const ResultEvent& ev) {
    if (json_) {
        json line = {{"event", "result"},
                     {"code", ev.code},
                     {"text", strResultCode(ev.code)},
                     {"key", ev.key},
                     {"transactionID", ev.transactionID}};
        // File and memory fields appear only when they apply, so a script should test for the
        // field and not for a zero size.
        if (!ev.filePath.empty()) {
            line["filePath"] = ev.filePath;
            line["fileSize"] = ev.fileSize;
        }
        if (ev.inMemory) line["dataSize"] = ev.dataSize;
        // This field is present in every result: null when the library gave no text, "" when it
        // gave an empty one. The readable form omits both.
        line["httpRes"] = ev.hasHttpRes ? json(ev.httpRes) : json(nullptr);
        line["elapsed"] = milliseconds_rounded(ev.elapsed);
        emit_json(line);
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
        emit_json({{"event", "note"}, {"text", text}, {"elapsed", milliseconds_rounded(elapsed)}});
        return;
    }
    emit("note    " + seconds(elapsed) + "  " + text);
}

void Reporter::reason(ReasonKind kind, ReasonSource source, const std::string& text) {
    const char* label = kind == ReasonKind::Refused ? "refused" : "cause";
    if (json_) {
        emit_json({{"event", "reason"},
                   {"kind", label},
                   {"source", source == ReasonSource::Library ? "library" : "zubfa"},
                   {"text", text}});
        return;
    }
    emit(std::string(label) + ": " + text);
}

void Reporter::library_line(const LogLine& line) {
    if (json_) {
        // The priority is wrapped in a string because the JSON library would store a bare char as
        // a number.
        emit_json({{"event", "log"},
                   {"priority", std::string(1, line.priority)},
                   {"tag", line.tag},
                   {"message", line.message}});
        return;
    }
    // A message of several lines (a request text) keeps the head on each.
    std::string head = "library " + std::string(1, line.priority) + "/" + line.tag + ": ";
    size_t start = 0;
    for (;;) {
        size_t nl = line.message.find('\n', start);
        // At the last part nl is npos, and the resulting huge length makes substr() take the rest.
        // An empty message still prints its head once.
        emit(head + line.message.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

// Prints the status and nothing more; ending the process is left to the caller.
void Reporter::exit_status(int status, const std::string& why) {
    if (json_) {
        emit_json({{"event", "exit"}, {"status", status}, {"why", why}});
        return;
    }
    emit("exit    " + std::to_string(status) + "  " + why);
}

}  // namespace zubfa
