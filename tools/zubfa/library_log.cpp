/*
 * Follows a growing text file and turns its lines into LogLine records. The constructor settles
 * which file that is and, for a temporary one, puts its name into the environment. poll() reads
 * from offset_ through the last complete line and hands the text to add_text(), which appends to
 * lines_. since() polls and then copies the records from a mark on, and reason_since() searches
 * such a copy. A mark is an index into lines_, so it stays valid as the list grows; mutex_ guards
 * the list and the offset between threads.
 */
#include "zubfa/library_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef ZUB_DEVICE_PLATFORM_ON_HOST
#include <android/log.h>
#endif

namespace zubfa {

namespace {

const char kLogVariable[] = "ZUB_FILE_AGENT_LOG";

// "P/tag: message", P one of the library's priority letters.
bool parse_head(const std::string& line, LogLine* out) {
    // The length test comes first, so that indexes 0 and 1 exist and the search from 2 starts
    // inside the line.
    if (line.size() < 4 || strchr("VDIWEF", line[0]) == nullptr || line[1] != '/') return false;
    size_t colon = line.find(": ", 2);
    // A blank before the ": " means the text in front is no tag, so the line counts as a
    // continuation. "D/net: GET: x" has its first ": " at 5, which gives the tag "net" and the
    // message "GET: x".
    if (colon == std::string::npos || line.find(' ', 2) < colon) return false;
    out->priority = line[0];
    out->tag = line.substr(2, colon - 2);
    out->message = line.substr(colon + 2);
    return true;
}

long file_size(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    // A file that can't be opened counts as empty, so following starts at 0 and takes in whatever
    // is written once it exists.
    if (f == nullptr) return 0;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fclose(f);
    return size < 0 ? 0 : size;
}

#ifdef ZUB_DEVICE_PLATFORM_ON_HOST
// The device-platform build logs through Android's liblog, which knows no
// log file: its lines are appended to the same file, in the host layer's
// "P/tag: message" form, and warnings and worse also go to standard error
// as the host layer has them.
std::string gDeviceLogPath;

void append_device_line(const struct __android_logger_data* data, const char* message) {
    static const char kLetters[] = "??VDIWEF";
    int prio = data->priority;
    std::string line;
    // The letters sit at the index of their Android priority, from 2 for verbose to 7 for fatal:
    // priority 5 gives 'W'. The range test keeps other values from indexing outside the string.
    line += prio >= ANDROID_LOG_VERBOSE && prio <= ANDROID_LOG_FATAL ? kLetters[prio] : '?';
    line += '/';
    line += data->tag != nullptr ? data->tag : "";
    line += ": ";
    line += message;
    // poll() holds back text without a line feed, so a message lacking one would stay unread until
    // the next line came.
    if (line.back() != '\n') line += '\n';
    int fd = open(gDeviceLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line.data(), line.size());
        (void)ignored;
        close(fd);
    }
    if (prio >= ANDROID_LOG_WARN) fputs(line.c_str(), stderr);
}

void route_device_log(const std::string& path) {
    // The path is set before the logger is installed, because append_device_line() reads it on its
    // first call.
    gDeviceLogPath = path;
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(append_device_line);
}
#else
void route_device_log(const std::string&) {}
#endif

}  // namespace

LibraryLog::LibraryLog() {
    const char* set = getenv(kLogVariable);
    if (set != nullptr && set[0] != '\0') {
        path_ = set;
        // Starting at the present end leaves lines of earlier runs out.
        offset_ = file_size(path_);
        route_device_log(path_);
        return;
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/zubfa-log-XXXXXX";
    // mkstemp() replaces the X's in place, so it needs a writable buffer that ends in NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    // path_ stays empty here, and poll() then reports no lines instead of failing.
    if (fd < 0) return;
    close(fd);
    path_ = name.data();
    owned_ = true;
    setenv(kLogVariable, path_.c_str(), 1);
    route_device_log(path_);
}

void LibraryLog::discard() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owned_) unlink(path_.c_str());
    owned_ = false;
}

size_t LibraryLog::poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path_.empty()) return lines_.size();
    FILE* f = fopen(path_.c_str(), "rb");
    if (f == nullptr) return lines_.size();
    std::string text;
    if (fseek(f, offset_, SEEK_SET) == 0) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    }
    fclose(f);
    // Each line arrives in one write ending in a line feed: keep a
    // partial tail for the next poll.
    size_t end = text.rfind('\n');
    if (end == std::string::npos) return lines_.size();
    // With offset_ 100 and the text "D/a: b\nD/c", the line feed is at 6: offset_ becomes 107 and
    // "D/c" is read again by the next poll.
    offset_ += static_cast<long>(end + 1);
    add_text(text.substr(0, end + 1));
    return lines_.size();
}

void LibraryLog::add_text(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        LogLine parsed;
        if (parse_head(line, &parsed)) {
            lines_.push_back(parsed);
        } else if (!lines_.empty()) {
            lines_.back().message += "\n" + line;  // a message of several lines
        }
    }
}

std::vector<LogLine> LibraryLog::since(size_t mark) {
    // poll() locks mutex_ itself, and a std::mutex can't be locked twice by one thread, so it has
    // to run before the lock below.
    poll();
    std::lock_guard<std::mutex> lock(mutex_);
    if (mark >= lines_.size()) return {};
    return std::vector<LogLine>(lines_.begin() + static_cast<long>(mark), lines_.end());
}

namespace {

// True when message ends with " returns N(TEXT)" and blanks: a line that
// only passes on a code, not its cause.
bool passes_a_code_on(const std::string& message) {
    size_t end = message.find_last_not_of(" \t\r\n\f\v");
    if (end == std::string::npos || message[end] != ')') return false;
    static const char kReturns[] = " returns ";
    for (size_t at = message.find(kReturns); at != std::string::npos;
         at = message.find(kReturns, at + 1)) {
        // sizeof counts the closing NUL as well, hence the minus one to land on the first
        // character after the blank.
        size_t i = at + sizeof kReturns - 1;
        if (i < end && message[i] == '-') i++;
        size_t digits = i;
        while (i < end && isdigit(static_cast<unsigned char>(message[i]))) i++;
        // No number with a bracket follows this " returns ", but a later one in the same message
        // may still fit.
        if (i == digits || message[i] != '(') continue;
        if (message.find(')', i) == end) return true;
    }
    return false;
}

}  // namespace

bool LibraryLog::reason_since(size_t mark, const char* priorities, LogLine* out) {
    bool found = false;
    for (const LogLine& line : since(mark)) {
        if (strchr(priorities, line.priority) == nullptr) continue;
        *out = line;
        found = true;
        // A line that only passes a code on stays in *out while the search goes on, so the last
        // one remains if nothing better follows.
        if (!passes_a_code_on(line.message)) return true;
    }
    return found;
}

}  // namespace zubfa
