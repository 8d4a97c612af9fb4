// The requests of a soak run: the keys and versions they are made with, the
// records built from them, and a ledger of the transaction ids handed out,
// so that a callback can tell which request an answer belongs to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "zub_file_agent.h"

enum class RequestKind : uint8_t { None, Immediate, Periodic, Cancel, Upload };

constexpr int kSoakKeys = 6;
constexpr int kSoakVersions = 3;  // "1.1", "2.1", "13.0"

const char* soak_key(int key);
const char* soak_version(int version);
// The name the app answers under: the key for "1.1", its digest otherwise.
std::string soak_key_name(int key, int version);

// A valid record of client 51 for key and version.
FileAgent_DownloadParams soak_download(int key, int version, uint32_t tid, bool periodic);

struct IssuedRequest {
    uint32_t tid = 0;
    RequestKind kind = RequestKind::None;
    int key = 0;
    int version = 0;
};

class RequestLedger {
public:
    enum class Lookup { Found, NeverIssued, TooOld };

    RequestLedger();
    // A fresh transaction id, remembered with what it is for.
    uint32_t issue(RequestKind kind, int key, int version);
    Lookup find(uint32_t tid, IssuedRequest* out) const;

private:
    // A window of the most recent ids; each slot packs one IssuedRequest.
    static constexpr uint32_t kWindow = 1u << 16;
    std::unique_ptr<std::atomic<uint64_t>[]> slots_;
    std::atomic<uint32_t> next_{1};
};
