// The library's own log lines, read back from the file the host build of the
// library appends every line to (ZUB_FILE_AGENT_LOG), so that zubfa can show
// why a call was refused and, with --verbose, everything the library says.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace zubfa {

struct LogLine {
    char priority = '?';  // V D I W E F
    std::string tag;
    std::string message;  // may span several lines (a request text)
};

class LibraryLog {
public:
    // Follows ZUB_FILE_AGENT_LOG from its current end when the caller set
    // it; otherwise points it at a private temporary file.
    LibraryLog();
    // Removes the private file; a file the caller named stays.
    void discard();

    // Reads what the library appended since the last call; returns the
    // number of lines read so far.
    size_t poll();
    std::vector<LogLine> since(size_t mark);
    // Where the library says why it refused or failed: the first line since
    // mark whose priority is one of `priorities` and that says more than
    // that a step returned a code ("X returns 2(Bad Request)"); the last
    // such line when every one only passes a code on.
    bool reason_since(size_t mark, const char* priorities, LogLine* out);

private:
    void add_text(const std::string& text);

    std::mutex mutex_;
    std::string path_;
    bool owned_ = false;
    long offset_ = 0;
    std::vector<LogLine> lines_;
};

}  // namespace zubfa
