#include "support/log_capture.h"

#include "platform/log.h"
#include "platform/log_hook.h"

#ifdef ZUB_DEVICE_PLATFORM_ON_HOST
#include <android/log.h>

// In the host's device-platform build the library's lines go to Debian's
// host liblog, which hands each to its logger: the capture takes that place
// while it lives.  A line is handed over with gCaptureMutex held, so that a
// capture that has gone is never handed one.
namespace {

std::mutex gCaptureMutex;
LogCapture* gCapture = nullptr;

// One trailing line feed dropped, as logcat shows a line.
void on_liblog_line(const struct __android_logger_data* data, const char* message) {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    LogCapture* capture = gCapture;
    if (capture == nullptr) return;
    std::string msg = message;
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    LogCapture::on_line(data->priority, data->tag, msg.c_str(), capture);
}

}  // namespace

LogCapture::LogCapture() {
    {
        std::lock_guard<std::mutex> lock(gCaptureMutex);
        gCapture = this;
    }
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(on_liblog_line);
}

LogCapture::~LogCapture() {
    __android_log_set_logger(__android_log_stderr_logger);
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    gCapture = nullptr;
}
#else
LogCapture::LogCapture() {
    zub::zub_log_set_hook(&LogCapture::on_line, this);
}

LogCapture::~LogCapture() {
    zub::zub_log_set_hook(nullptr, nullptr);
    wait_for_delivery();
}
#endif

// A line that a library thread is adding as the hook goes is finished
// before the lines are destroyed.
void LogCapture::wait_for_delivery() {
    std::lock_guard<std::mutex> lock(mutex_);
}

void LogCapture::on_line(int prio, const char* tag, const char* msg, void* ctx) {
    static const char kLetters[] = "??VDIWEF";
    auto* self = static_cast<LogCapture*>(ctx);
    std::string line;
    line += prio >= 2 && prio <= 7 ? kLetters[prio] : '?';
    line += "/";
    line += tag;
    line += ": ";
    line += msg;
    // Notified under the lock: once a reader has seen the line, the logging
    // thread no longer touches the capture, which may then be destroyed.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::move(line));
    self->changed_.notify_all();
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::string& text) const {
    return find(text) >= 0;
}

size_t LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& line : lines_)
        if (line.find(text) != std::string::npos) n++;
    return n;
}

int LogCapture::find(const std::string& text, int from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < lines_.size(); i++)
        if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

bool LogCapture::wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    });
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}
