/*
 * Builds the request that the benchmarks send, once as a parameter struct and once as the text and
 * record that go over the socket, and produces the body that answers it. The struct and the text
 * are written separately, so a changed field has to be changed in both.
 */
#include "bench_request.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace bench {

namespace {

constexpr const char kContext[] = "bench";
constexpr const char kCategory[] = "ORVA";
constexpr uint32_t kThrottleInterval = 5;
constexpr int32_t kHourly = 3600;

}  // namespace

FileAgent_DownloadParams bench_download(uint32_t transactionID) {
    FileAgent_DownloadParams params;
    memset(&params, 0, sizeof params);
    params.clientId = kClientId;
    // The strings point at constants with static storage, so the struct can be returned by value
    // and nobody frees them.
    params.clientVersion = kVersion;
    params.key = kKey;
    params.context = kContext;
    params.transactionID = transactionID;
    params.throttleCategory = kCategory;
    params.throttleInterval = kThrottleInterval;
    return params;
}

FileAgent_DownloadParams bench_periodic_download(uint32_t transactionID) {
    FileAgent_DownloadParams params = bench_download(transactionID);
    params.requestType = 1;
    params.periodicInterval = kHourly;
    return params;
}

std::string bench_request_text(uint32_t transactionID) {
    char text[1024];
    int len = snprintf(text, sizeof text,
                       "clientID=%d\nversion=%s\nkey=%s\nrequestType=%d\nrequestTimer=%d\n"
                       "connType=%d\nconnTimer=%d\ncontext=%s\nperiodicInterval=%d\n"
                       "transactionID=%u\nthrottleCategory=%s\nthrottleLimit=%d\n"
                       "throttleInterval=%d\n@",
                       kClientId, kVersion, kKey, 0, 0, 0, 0, kContext, 0, transactionID, kCategory,
                       0, static_cast<int>(kThrottleInterval));
    // The extra byte is the zero that snprintf wrote. len is the untruncated length, so the text
    // has to stay below 1024 bytes.
    return std::string(text, static_cast<size_t>(len) + 1);
}

FileAgent_ControlMsg bench_record(uint32_t type, const char* fname, int32_t len,
                                  uint32_t transactionID) {
    FileAgent_ControlMsg msg;
    // The record is sent as raw bytes, so padding and unset fields need a known value as well.
    memset(&msg, 0, sizeof msg);
    msg.type = type;
    msg.clientId = kClientId;
    snprintf(msg.fname, sizeof msg.fname, "%s", fname);
    msg.len = len;
    msg.transactionID = transactionID;
    return msg;
}

BodySender::BodySender() : chunk_(kMiB) {
    for (size_t i = 0; i < chunk_.size(); i++) chunk_[i] = static_cast<uint8_t>('a' + i % 26);
}

bool BodySender::send(const std::function<bool(const void*, size_t)>& send, size_t body_len) const {
    for (size_t sent = 0; sent < body_len;) {
        // A body of 2.5 MiB goes out as two full chunks and one of 524288 bytes; an empty body
        // sends nothing and succeeds.
        size_t n = std::min(chunk_.size(), body_len - sent);
        if (!send(chunk_.data(), n)) return false;
        sent += n;
    }
    return true;
}

}  // namespace bench
