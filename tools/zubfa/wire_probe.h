// A request sent to the ZUB app's socket by zubfa itself, beside the
// library, and every byte of the answer read back as it comes: what the
// library would make of the answers is not what the app wrote, and a
// checker that only sees the library's results cannot name a fault of the
// wire (a record in the other byte order, a body shorter than its length
// field, a second final answer, a connection closed after the answer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zubfa {

struct WireRecord {
    uint32_t type = 0;
    int32_t status = 0;
    int32_t len = 0;
    uint32_t tid = 0;
    bool swapped = false;   // readable only in the other byte order
    bool known = true;      // a result type of the wire, in either order
    uint64_t body_got = 0;  // body bytes that came of len
    double at = 0;          // seconds after the request
};

struct WireReport {
    bool connected = false;
    std::string error;  // why no request could be sent
    std::vector<WireRecord> records;
    bool closed = false;  // the app closed the connection
    double closed_at = 0;
    size_t cut_record = 0;  // bytes of a record that never came whole
    bool body_stalled = false;
    double waited = 0;  // seconds read in all

    // The final answers among the records: results that are no progress.
    std::vector<const WireRecord*> finals() const;
    // One line: the records in order and how the exchange ended.
    std::string summary() const;
};

// Connects to socket_path, sends an immediate download request (version
// 2.1) of key for client with transaction id tid, and reads until limit
// seconds have gone by or settle seconds after the first final answer.
WireReport probe_download(const std::string& socket_path, int32_t client, const std::string& key,
                          uint32_t tid, double limit, double settle);

// "<root>/dev/socket/zub_app/vemo_file_s", root from ZUB_FILE_AGENT_ROOT.
std::string app_socket_path();

}  // namespace zubfa
