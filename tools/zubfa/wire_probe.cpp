#include "zubfa/wire_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/md5_hex.h"
#include "zub_file_agent.h"

namespace zubfa {

namespace {

constexpr size_t kRecordSize = sizeof(FileAgent_ControlMsg);
// Longer than the app serves anything: a length beyond it is no length.
constexpr int64_t kLongestBody = int64_t(1) << 31;

bool is_result_type(uint32_t type) {
    return (type >= MSG_PERIODIC_DOWNLOAD_RESULT && type <= MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA) ||
           (type >= MSG_ORVA_PERIODIC_DOWNLOAD_RESULT && type <= MSG_DISABLE_DOWNLOAD_RESULT) ||
           type == MSG_UPLOAD_RESULT;
}

bool carries_body(uint32_t type) {
    return type == MSG_PERIODIC_DOWNLOAD_RESULT || type == MSG_IMMEDIATE_DOWNLOAD_RESULT ||
           type == MSG_ORVA_PERIODIC_DOWNLOAD_RESULT || type == MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT;
}

uint32_t swap32(uint32_t v) {
    return __builtin_bswap32(v);
}

std::string request_text(int32_t client, const std::string& key, uint32_t tid) {
    char text[1024];
    snprintf(text, sizeof text,
             "clientID=%d\nversion=2.1\nkey=%s\nrequestType=0\nrequestTimer=0\nconnType=0\n"
             "connTimer=0\ncontext=zubfa-wire\nperiodicInterval=0\ntransactionID=%u\n"
             "throttleCategory=ORVA\nthrottleLimit=0\nthrottleInterval=0\n@",
             client, key.c_str(), tid);
    return text;
}

bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

WireRecord decode(const FileAgent_ControlMsg& msg) {
    WireRecord r;
    r.type = msg.type;
    r.status = msg.status;
    r.len = msg.len;
    r.tid = msg.transactionID;
    if (!is_result_type(r.type) && is_result_type(swap32(r.type))) {
        r.swapped = true;
        r.type = swap32(r.type);
        r.status = static_cast<int32_t>(swap32(static_cast<uint32_t>(r.status)));
        r.len = static_cast<int32_t>(swap32(static_cast<uint32_t>(r.len)));
        r.tid = swap32(r.tid);
    }
    r.known = is_result_type(r.type);
    return r;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string describe(const WireRecord& r) {
    std::string out = "type " + std::to_string(r.type) + " status " + std::to_string(r.status) +
                      " tid " + std::to_string(r.tid);
    if (carries_body(r.type))
        out +=
            " with " + std::to_string(r.body_got) + " of " + std::to_string(r.len) + " body bytes";
    return out;
}

}  // namespace

std::vector<const WireRecord*> WireReport::finals() const {
    std::vector<const WireRecord*> out;
    for (const WireRecord& r : records) {
        bool progress = !carries_body(r.type) && r.status >= 700;
        if (r.known && !progress) out.push_back(&r);
    }
    return out;
}

std::string WireReport::summary() const {
    if (!connected) return "no connection to the app's socket (" + error + ")";
    std::string out;
    bool swapped = false;
    for (const WireRecord& r : records) {
        swapped = swapped || r.swapped;
        out += (out.empty() ? "" : ", then ") + describe(r);
        if (!r.known) {
            char type[16];
            snprintf(type, sizeof type, "0x%08x", r.type);
            out += std::string(" (no result type, in either byte order: ") + type + ")";
        }
    }
    if (out.empty()) out = "no record";
    if (swapped) out = "records in the other byte order (big-endian): " + out;
    if (cut_record > 0)
        out += ", then " + std::to_string(cut_record) + " bytes of a record that never came whole";
    if (body_stalled) out += ", and the rest of the body never came";
    char tail[64];
    if (closed)
        snprintf(tail, sizeof tail, "; the app closed the connection after %.2fs", closed_at);
    else
        snprintf(tail, sizeof tail, "; the connection open after %.2fs", waited);
    return out + tail;
}

WireReport probe_download(const std::string& socket_path, int32_t client, const std::string& key,
                          uint32_t tid, double limit, double settle) {
    WireReport report;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path) {
        report.error = "the socket path is too long";
        if (fd >= 0) close(fd);
        return report;
    }
    memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        report.error = std::string(strerror(errno));
        if (fd >= 0) close(fd);
        return report;
    }
    report.connected = true;
    std::string text = request_text(client, key, tid);
    FileAgent_ControlMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST;
    msg.clientId = client;
    snprintf(msg.fname, sizeof msg.fname, "%d-2.1-%s.req", client, zub_tools::md5_hex(key).c_str());
    msg.len = static_cast<int32_t>(text.size() + 1);
    auto t0 = std::chrono::steady_clock::now();
    if (!send_all(fd, reinterpret_cast<const char*>(&msg), kRecordSize) ||
        !send_all(fd, text.c_str(), text.size() + 1)) {
        report.error = "the request could not be sent";
        report.connected = false;
        close(fd);
        return report;
    }

    std::string record;     // bytes of the record being read
    int64_t body_left = 0;  // body bytes still due for the last record
    double until = limit;
    bool settled = false;
    for (;;) {
        double left = until - since(t0);
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            report.closed = true;
            report.closed_at = since(t0);
            break;
        }
        for (ssize_t i = 0; i < n;) {
            if (body_left > 0) {
                int64_t take = std::min<int64_t>(body_left, n - i);
                report.records.back().body_got += static_cast<uint64_t>(take);
                body_left -= take;
                i += static_cast<ssize_t>(take);
                continue;
            }
            size_t take = std::min(kRecordSize - record.size(), static_cast<size_t>(n - i));
            record.append(buf + i, take);
            i += static_cast<ssize_t>(take);
            if (record.size() < kRecordSize) continue;
            FileAgent_ControlMsg got;
            memcpy(&got, record.data(), kRecordSize);
            record.clear();
            WireRecord r = decode(got);
            r.at = since(t0);
            bool body = r.known && carries_body(r.type) && r.len > 0 && r.len < kLongestBody;
            report.records.push_back(r);
            if (body) body_left = r.len;
        }
        // Once the first final answer is whole, a little longer for a second
        // one or a close.
        bool whole = !report.finals().empty() && (body_left == 0 || report.finals().size() > 1);
        if (!settled && whole) {
            until = std::min(limit, since(t0) + settle);
            settled = true;
        }
    }
    report.cut_record = record.size();
    report.body_stalled = body_left > 0;
    report.waited = since(t0);
    close(fd);
    return report;
}

std::string app_socket_path() {
    const char* root = getenv("ZUB_FILE_AGENT_ROOT");
    return std::string(root != nullptr ? root : "") + "/dev/socket/zub_app/vemo_file_s";
}

}  // namespace zubfa
