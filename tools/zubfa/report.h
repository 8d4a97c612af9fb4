// How zubfa prints what happens: readable lines, or one JSON object a line
// for scripts.
#pragma once

#include <cstdint>
#include <string>

#include "zubfa/library_log.h"
#include "zubfa/result_queue.h"

namespace zubfa {

// Why a call or a request failed, and who says so.
enum class ReasonKind { Refused, Cause };
enum class ReasonSource { Library, Zubfa };

// With --json every line is one JSON object; bytes that are not UTF-8 (a
// key or a log line is any byte string) become U+FFFD, so every line parses.
class Reporter {
public:
    explicit Reporter(bool json) : json_(json) {}

    // The immediate answer of a library operation.
    void request(const std::string& op, const std::string& what, uint32_t code, double elapsed);
    void result(const ResultEvent& ev);
    void note(const std::string& text, double elapsed);
    void reason(ReasonKind kind, ReasonSource source, const std::string& text);
    void library_line(const LogLine& line);
    void exit_status(int status, const std::string& why);

private:
    bool json_;
};

}  // namespace zubfa
