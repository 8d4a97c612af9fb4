// How zubfa prints what happens: readable lines, or one JSON object a line
// for scripts.
#pragma once

#include <cstdint>
#include <string>

#include "zubfa/result_queue.h"

namespace zubfa {

class Reporter {
public:
    explicit Reporter(bool json) : json_(json) {}

    // The immediate answer of a library operation.
    void request(const std::string& op, const std::string& what, uint32_t code, double elapsed);
    void result(const ResultEvent& ev);
    void note(const std::string& text, double elapsed);
    void exit_status(int status, const std::string& why);

private:
    bool json_;
};

std::string json_string(const std::string& text);

}  // namespace zubfa
