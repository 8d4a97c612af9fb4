/*
 * Runs one command against the library: initialise the chosen variant, make the request, wait for
 * results and turn the outcome into an exit status. Every request goes through answered(), which
 * prints the immediate code, while later results come through next() and wait_final(). finish(),
 * fail() and timed_out() close a command with its reason. A log position taken just before each
 * call ties the library's log lines to that call, and one deadline covers the whole command.
 */
#include "zubfa/session.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "zubfa/diagnosis.h"

namespace zubfa {

namespace {

// A signal handler may safely write little more than this type. 0 means no signal so far; the
// waiting loop looks at it between slices.
volatile sig_atomic_t gStopSignal = 0;

void on_stop_signal(int signal_number) {
    gStopSignal = signal_number;
}

// The longest a stop signal goes unnoticed while next() waits for a result.
constexpr std::chrono::milliseconds kWaitSlice{100};
constexpr std::chrono::seconds kCancelOnInterrupt{5};

// Relies on the order of the result codes: from FA_CONNECTION_WAIT up they report progress, and
// the ones below end a request.
bool is_progress(uint32_t code) {
    return code >= FA_CONNECTION_WAIT;
}

// The struct borrows its strings from o and key, so both must outlive the library call it is made
// for. send_cancel() uses it too, so a cancellation carries the same fields as the download it is
// meant to end.
FileAgent_DownloadParams download_params(const RequestOptions& o, const std::string& key) {
    FileAgent_DownloadParams p = {};
    p.clientId = o.clientId;
    p.requestType = o.periodic > 0 ? 1 : 0;
    p.jobMaxWaitTime = o.jobMaxWaitTime;
    p.connectionType = o.connectionType;
    p.connectionWaitTime = o.connectionWaitTime;
    p.periodicInterval = o.periodic;
    p.clientVersion = o.version.c_str();
    p.key = key.c_str();
    p.context = o.context.c_str();
    p.transactionID = o.transactionID;
    p.throttleCategory = o.throttleCategory.c_str();
    p.throttleLimit = o.throttleLimit;
    p.throttleInterval = o.throttleInterval;
    return p;
}

bool read_host_file(const std::string& path, std::vector<char>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

void install_interrupt_handlers() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    // No signal is blocked besides the one being handled, and a repeated signal merely overwrites
    // the stored number.
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

Session::Session(const RequestOptions& options)
    : opt_(options),
      report_(options.json),
      deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(options.timeout))) {
    // Started in the body, when the members it uses have been initialised. The deadline above
    // already runs, so initialisation counts against the time-out.
    if (opt_.verbose) streamer_ = std::thread(&Session::stream_library_lines, this);
}

void Session::close() {
    stop_streaming_ = true;
    // The thread has to be gone before the last lines are printed and the log file is removed; it
    // would otherwise go on polling a file that no longer exists.
    if (streamer_.joinable()) streamer_.join();
    show_library_lines();
    log_.discard();
}

void Session::stream_library_lines() {
    while (!stop_streaming_) {
        show_library_lines();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Session::show_library_lines() {
    if (!opt_.verbose) return;
    // Held over both reading and printing, since the streamer and the command's thread come here
    // alike: without it both could start from the same shown_ and print a line twice.
    std::lock_guard<std::mutex> lock(shown_mutex_);
    for (const LogLine& line : log_.since(shown_)) {
        report_.library_line(line);
        shown_++;
    }
}

uint32_t Session::answered(const std::string& op, const std::string& what, uint32_t code,
                           size_t log_mark) {
    show_library_lines();
    report_.request(op, what, code, queue_.elapsed());
    // Set before explain(), because own_diagnosis() asks which operation was refused.
    op_ = op;
    if (code != FA_OK) explain(ReasonKind::Refused, log_mark, code);
    // Kept for fail(): when a request was accepted and its result is bad, the cause is searched
    // from the start of that request.
    request_mark_ = log_mark;
    return code;
}

// The library says why at debug level (info for a missing app), which the
// default log level hides: show its last such line since the call began.
void Session::explain(ReasonKind kind, size_t log_mark, uint32_t code) {
    // Other library threads log beside the call: a failure line (debug and
    // above) wins over an info line such as the missing app's.
    LogLine line;
    // The info line is consulted for a refusal alone. For a failed result an info line could
    // easily belong to something else, so it isn't offered as the cause.
    bool found = log_.reason_since(log_mark, "DWEF", &line) ||
                 (kind == ReasonKind::Refused && log_.reason_since(log_mark, "I", &line));
    if (found) report_.reason(kind, ReasonSource::Library, line.message);
    std::string own = own_diagnosis(kind, code, found ? &line : nullptr);
    if (!own.empty()) report_.reason(kind, ReasonSource::Zubfa, own);
}

// What zubfa can see itself where the library says nothing of the cause.
std::string Session::own_diagnosis(ReasonKind kind, uint32_t code,
                                   const LogLine* library_line) const {
    const char* env_root = getenv("ZUB_FILE_AGENT_ROOT");
    std::string root = env_root != nullptr ? env_root : "";
    std::string below = root.empty() ? "" : " below the device root " + root;
    bool socket = opt_.variant == Variant::Socket;
    // The order of these cases matters: this one is narrower than the next, which has the same
    // code and would otherwise hide it.
    if (code == FA_ZUB_APP_NOT_EXIST && hasVEMO() && support_property_off())
        return "the ZUB app is installed, but ro.vendor.dwo.va_aosp.support is not true (" + root +
               "/vendor/build.prop, " + root +
               "/system/build.prop): the file agent is not supported on this device";
    if (code == FA_ZUB_APP_NOT_EXIST)
        return "the ZUB app counts as installed when /system/system_ext/app/ZUB/ZUB.apk exists" +
               below;
    if (code == FA_BAD_REQUEST && op_ == "upload" && !socket)
        return "the dropbox variant takes no uploads: they go through the socket variant "
               "(--variant socket)";
    if (code == FA_BAD_REQUEST && library_line != nullptr)
        return field_rule(library_line->message, opt_.periodic > 0);
    // fail() runs after next() has counted the failing result, so results_ of 1 means nothing came
    // before it. With an earlier result the connection had evidently worked, and advice about
    // connecting would mislead.
    if (kind == ReasonKind::Cause && socket && results_ <= 1 &&
        (code == FA_NOT_AVAILABLE || code == FA_TRANSPORT_ERROR))
        return connect_diagnosis(opt_.timeout);
    if (code != FA_FILE_WRITE_ERROR || opt_.variant != Variant::Socket || opt_.outDir.empty())
        return "";
    // An absolute directory is looked up below the device root, a relative one from the working
    // directory: root "/tmp/r" and "/data/x" give "/tmp/r/data/x".
    std::string host = opt_.outDir[0] == '/' ? root + opt_.outDir : opt_.outDir;
    struct stat st;
    if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "--out directory " + opt_.outDir + " does not exist" + below;
    // Creating a file in a directory takes both write and search permission.
    if (access(host.c_str(), W_OK | X_OK) != 0)
        return "--out directory " + opt_.outDir + " is not writable" + below;
    return "the body could not be written into --out directory " + opt_.outDir;
}

int Session::finish(int status, const std::string& why) {
    // Flushes the library's lines first, so that the exit line is the last one of the command.
    show_library_lines();
    report_.exit_status(status, why);
    return status;
}

int Session::finish_request(uint32_t code, const std::string& op) {
    return finish(static_cast<int>(code), op + " refused: " + strResultCode(code));
}

int Session::fail(uint32_t code, const std::string& why) {
    show_library_lines();
    explain(ReasonKind::Cause, request_mark_, code);
    return finish(static_cast<int>(code), why);
}

uint32_t Session::init() {
    FileAgent_InitParams params = {};
    // Null asks for bodies in memory. Otherwise the pointer refers to opt_, which lives as long as
    // the session.
    params.downloadDir = opt_.outDir.empty() ? nullptr : opt_.outDir.c_str();
    params.callback = ResultQueue::callback;
    bool socket = opt_.variant == Variant::Socket;
    // The mark is taken right before the call, so older lines can't be mistaken for its reason.
    // start(), send_cancel() and upload() do the same.
    size_t mark = log_.poll();
    uint32_t rc =
        socket ? zubfagent_initialize_sys_impl(&params) : zubfagent_initialize_hal_impl(&params);
    std::string what = socket ? "socket variant" : "dropbox variant";
    if (socket) what += params.downloadDir ? ", files into " + opt_.outDir : ", bodies in memory";
    return answered("init", what, rc, mark);
}

uint32_t Session::start(const std::string& key) {
    FileAgent_DownloadParams p = download_params(opt_, key);
    size_t mark = log_.poll();
    uint32_t rc = opt_.variant == Variant::Socket ? zubfagent_start_download_sys_impl(&p)
                                                  : zubfagent_start_download_hal_impl(&p);
    std::string what =
        key + (opt_.periodic > 0 ? " (periodic, every " + std::to_string(opt_.periodic) + " s)"
                                 : " (immediate)");
    return answered("download", what, rc, mark);
}

uint32_t Session::send_cancel(const std::string& key, uint32_t tid) {
    FileAgent_CancelParams p = download_params(opt_, key);
    // The id is given by the caller because upload() cancels with 0 and not with the user's
    // transaction id.
    p.transactionID = tid;
    size_t mark = log_.poll();
    uint32_t rc = opt_.variant == Variant::Socket ? zubfagent_cancel_download_sys_impl(&p)
                                                  : zubfagent_cancel_download_hal_impl(&p);
    return answered("cancel", key, rc, mark);
}

bool Session::next(ResultEvent* ev) {
    // Waits in slices, so that a stop signal ends the wait soon.
    for (;;) {
        // With 3000 ms left the wait below lasts 100 ms, with 40 ms left it lasts 40, so slicing
        // doesn't stretch the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (queue_.wait(ev, std::min(left, kWaitSlice))) break;
        // Checked after the queue, so a result already there is still delivered. Once
        // interrupted() has set stopping_, the signal no longer ends waits, or its own wait for
        // the confirmation would stop at the first empty slice.
        if (gStopSignal != 0 && !stopping_) return false;
    }
    // The library logs before its callback: its lines come first.
    show_library_lines();
    report_.result(*ev);
    results_++;
    return true;
}

int Session::interrupted(const std::string& key) {
    int signal_number = gStopSignal;
    stopping_ = true;
    // Replaces the old deadline, so the cancellation gets its five seconds even when the time-out
    // was nearly used up, and no more than that when it was far off.
    deadline_ = std::chrono::steady_clock::now() + kCancelOnInterrupt;
    std::string why = std::string("interrupted by ") + strsignal(signal_number);
    if (!key.empty()) {
        report_.note("interrupted: cancelling " + key, queue_.elapsed());
        ResultEvent ev;
        bool confirmed = false;
        // An FA_OK result here is a delivery that was already on its way, so the wait goes on
        // until another final code or the deadline.
        if (send_cancel(key, opt_.transactionID) == FA_OK)
            while (!confirmed && wait_final(&ev)) confirmed = ev.code != FA_OK;
        why += confirmed && ev.code == FA_DOWNLOAD_CANCELLED
                   ? ", download cancelled"
                   : ", no confirmation of the cancellation";
    }
    // A socket agent lives until it is told to end; a dropbox context ends
    // with its last request.
    if (opt_.variant == Variant::Socket) file_agent_post_event(EVENT_FINISH, nullptr);
    // Follows the shell's convention of 128 plus the signal number: 130 for SIGINT, 143 for
    // SIGTERM.
    return finish(128 + signal_number, why);
}

int Session::timed_out(const std::string& why) {
    // next() returns false for a signal as well as for the deadline, and this tells them apart.
    // The empty key means that no cancellation is sent.
    if (gStopSignal != 0 && !stopping_) return interrupted("");
    show_library_lines();
    if (opt_.variant == Variant::Socket && results_ == 0)
        report_.reason(ReasonKind::Cause, ReasonSource::Zubfa, connect_diagnosis(opt_.timeout));
    return finish(kExitTimeout, why);
}

// Progress results are printed by next() and then passed over. On false, *ev may hold such a
// progress result, or nothing new.
bool Session::wait_final(ResultEvent* ev) {
    while (next(ev)) {
        if (!is_progress(ev->code)) return true;
    }
    return false;
}

int Session::download(const std::string& key) {
    uint32_t rc = init();
    if (rc != FA_OK) return finish_request(rc, "init");
    // In the deferred case the app is reported stopped before the request and running after it, so
    // that the request is made while the app counts as absent.
    bool deferred = opt_.variant == Variant::Dropbox && opt_.appStoppedFor >= 0;
    if (opt_.variant == Variant::Dropbox) {
        set_zub_status(!deferred);
        report_.note(deferred ? "ZUB app reported stopped" : "ZUB app reported running",
                     queue_.elapsed());
    }
    rc = start(key);
    if (rc != FA_OK) return finish_request(rc, "download");
    if (deferred) {
        report_.note("request waits for the app", queue_.elapsed());
        // The pause uses up the same deadline: with a time-out of 30 and 10 seconds stopped, about
        // 20 remain for the result.
        std::this_thread::sleep_for(std::chrono::duration<double>(opt_.appStoppedFor));
        set_zub_status(true);
        report_.note("ZUB app reported running", queue_.elapsed());
    }
    if (opt_.periodic > 0) return wait_periodic(key);
    ResultEvent ev;
    if (!wait_final(&ev)) return timed_out("no result before the time-out");
    if (ev.code != FA_OK) return fail(ev.code, "download failed");
    return finish(0, "download done");
}

int Session::wait_periodic(const std::string& key) {
    ResultEvent ev;
    int delivered = 0;
    uint32_t failure = FA_OK;
    // Uses next() and not wait_final(), so a stop signal is seen here with the key at hand and the
    // periodic job can be cancelled. With two deliveries wanted, OK, progress, OK ends the loop
    // with delivered at 2.
    while (delivered < opt_.deliveries && failure == FA_OK) {
        if (!next(&ev))
            return gStopSignal != 0 ? interrupted(key) : timed_out("no result before the time-out");
        // The job has ended without a request from here, so there is nothing left to cancel.
        if (ev.code == FA_DOWNLOAD_CANCELLED) return finish(FA_DOWNLOAD_CANCELLED, "cancelled");
        if (ev.code == FA_OK) delivered++;
        if (ev.code != FA_OK && !is_progress(ev.code)) failure = ev.code;
    }
    // Sent after a failed delivery too, so the job doesn't stay registered; the failure is
    // reported once the cancellation is confirmed.
    uint32_t rc = send_cancel(key, opt_.transactionID);
    if (rc != FA_OK) return finish_request(rc, "cancel");
    // A delivery already on its way may still come before the confirmation.
    bool answered = false;
    while (!answered && wait_final(&ev)) answered = ev.code != FA_OK;
    if (!answered) return timed_out("no confirmation before the time-out");
    if (ev.code != FA_DOWNLOAD_CANCELLED) return fail(ev.code, "cancellation failed");
    if (failure != FA_OK) return fail(failure, "periodic download failed");
    return finish(0, std::to_string(delivered) + " deliveries, then cancelled");
}

int Session::cancel(const std::string& key) {
    uint32_t rc = init();
    if (rc != FA_OK) return finish_request(rc, "init");
    rc = send_cancel(key, opt_.transactionID);
    if (rc != FA_OK) return finish_request(rc, "cancel");
    ResultEvent ev;
    if (!wait_final(&ev)) return timed_out("no result before the time-out");
    // For this command the cancelled code is the success, so it maps to exit status 0, while
    // wait_periodic() returns it as a status when it comes unasked.
    if (ev.code == FA_DOWNLOAD_CANCELLED) return finish(0, "cancelled");
    return fail(ev.code, "cancellation failed");
}

int Session::upload(const UploadOptions& up) {
    uint32_t rc = init();
    if (rc != FA_OK) return finish_request(rc, "init");
    std::vector<char> bytes;
    // Read before any connection is opened, so an unreadable file costs no traffic. The vector
    // must stay alive through the upload call, which gets a pointer into it.
    if (!up.buffer.empty() && !read_host_file(up.buffer, &bytes))
        return finish(kExitUsage, "cannot read " + up.buffer);
    FileAgent_UploadParams p = {};
    p.clientId = opt_.clientId;
    p.fileId = up.fileId;
    p.dataType = up.dataType;
    p.metaCode = up.metaCode;
    p.sequence_no = up.sequenceNo;
    p.metaAttr1 = static_cast<uint8_t>(up.metaAttr1);
    p.metaAttr2 = static_cast<uint8_t>(up.metaAttr2);
    p.metaType = static_cast<uint8_t>(up.metaType);
    p.data = up.buffer.empty() ? nullptr : bytes.data();
    p.dataLen = static_cast<int32_t>(bytes.size());
    p.filePath = up.file.empty() ? nullptr : up.file.c_str();
    if (opt_.variant == Variant::Socket) {
        // The socket variant sends an upload on the connection that an
        // earlier download or cancellation opened.
        report_.note("opening the connection with a cancellation of " + up.connectKey,
                     queue_.elapsed());
        ResultEvent ev;
        rc = send_cancel(up.connectKey, 0);
        if (rc != FA_OK) return finish_request(rc, "cancel");
        // Any final code will do, even a failed cancellation: the result is awaited as the sign
        // that the connection was opened, and its code isn't examined.
        if (!wait_final(&ev)) return timed_out("no connection before the time-out");
    }
    size_t mark = log_.poll();
    rc = opt_.variant == Variant::Socket ? zubfagent_upload_request_sys_impl(&p)
                                         : zubfagent_upload_request_hal_impl(&p);
    // The returned code is the rc passed in, so it is dropped here and rc is tested next.
    answered("upload", up.file.empty() ? up.buffer + " (memory)" : up.file, rc, mark);
    if (rc != FA_OK) return finish_request(rc, "upload");
    // A fresh event, as the one used for the opening cancellation belongs to its own block.
    ResultEvent ev;
    if (!wait_final(&ev)) return timed_out("no result before the time-out");
    if (ev.code == FA_UPLOAD_REQUEST_ACCEPTED) return finish(0, "upload accepted");
    return fail(ev.code, "upload failed");
}

int Session::app_status(bool running) {
    // Needs no init() and makes no request: it sets the state and reads it back, so the note shows
    // what the library now holds.
    set_zub_status(running);
    report_.note(std::string("ZUB app reported ") + (running ? "running" : "stopped") +
                     " for this process only; get_zub_status() = " + (get_zub_status() ? "1" : "0"),
                 queue_.elapsed());
    return finish(0, "done");
}

}  // namespace zubfa
