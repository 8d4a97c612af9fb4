// The one download request every figure makes, and the wire record that
// carries it: client 51, version "2.1" (extended layout), an immediate
// download of the key "bench.bin".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zub_file_agent.h"

namespace bench {

constexpr int32_t kClientId = 51;
constexpr const char kVersion[] = "2.1";
constexpr const char kKey[] = "bench.bin";
constexpr const char kSocketDevicePath[] = "/dev/socket/zub_app/vemo_file_s";
constexpr size_t kRecordSize = sizeof(FileAgent_ControlMsg);
constexpr size_t kPieceSize = 1024;
constexpr size_t kMiB = 1024 * 1024;

FileAgent_DownloadParams bench_download(uint32_t transactionID);
// The same key as a periodic download, once an hour.
FileAgent_DownloadParams bench_periodic_download(uint32_t transactionID);

// The extended-layout request text of bench_download(transactionID) with
// its zero byte: the payload a download request carries on the socket.
std::string bench_request_text(uint32_t transactionID);

// A zero-filled record with the given fields.
FileAgent_ControlMsg bench_record(uint32_t type, const char* fname, int32_t len,
                                  uint32_t transactionID);

// The app side of every socket figure: a chunk of 1 MiB of pattern bytes
// (never all zero), made once before any round is timed and sent as often
// as a body needs.
class BodySender {
public:
    BodySender();
    // Sends body_len bytes through send, a chunk at a time.
    bool send(const std::function<bool(const void*, size_t)>& send, size_t body_len) const;

private:
    std::vector<uint8_t> chunk_;
};

}  // namespace bench
