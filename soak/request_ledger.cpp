/*
 * Transaction ids are handed out in rising order, and what each was issued for goes into a fixed
 * ring of atomic 64-bit words, so threads can issue and look up without a lock. A lookup compares
 * the id held in the slot with the one asked for, which tells a current entry from one overwritten
 * by a later id.
 */
#include "request_ledger.h"

#include "zub_app/download_request.h"

namespace {

const char* const kKeys[kSoakKeys] = {"k0", "k1", "k2", "k3", "k4", "k5"};
const char* const kVersions[kSoakVersions] = {"1.1", "2.1", "13.0"};

// One word per entry, so a reader never sees half of one. Id 5, Cancel (3), key 2, version 1 packs
// to 0x0000000500030201; key and version must stay below 256 or they spill into the next field.
uint64_t pack(const IssuedRequest& r) {
    return static_cast<uint64_t>(r.tid) << 32 | static_cast<uint64_t>(r.kind) << 16 |
           static_cast<uint64_t>(r.key) << 8 | static_cast<uint64_t>(r.version);
}

IssuedRequest unpack(uint64_t v) {
    IssuedRequest r;
    r.tid = static_cast<uint32_t>(v >> 32);
    r.kind = static_cast<RequestKind>((v >> 16) & 0xff);
    r.key = static_cast<int>((v >> 8) & 0xff);
    r.version = static_cast<int>(v & 0xff);
    return r;
}

}  // namespace

const char* soak_key(int key) {
    return kKeys[key % kSoakKeys];
}

const char* soak_version(int version) {
    return kVersions[version % kSoakVersions];
}

std::string soak_key_name(int key, int version) {
    return zub_app::key_name_of(soak_version(version), soak_key(key));
}

FileAgent_DownloadParams soak_download(int key, int version, uint32_t tid, bool periodic) {
    FileAgent_DownloadParams req = {};
    req.clientId = 51;
    req.requestType = periodic ? 1 : 0;
    req.jobMaxWaitTime = 7200;
    req.connectionType = 1;
    req.connectionWaitTime = 3600;
    req.periodicInterval = periodic ? 3600 : 0;
    req.clientVersion = soak_version(version);
    req.key = soak_key(key);
    req.context = "soak";
    req.transactionID = tid;
    req.throttleCategory = "ORVA";
    req.throttleLimit = 0;
    req.throttleInterval = 60;
    return req;
}

RequestLedger::RequestLedger() : slots_(new std::atomic<uint64_t>[kWindow]) {
    // A zero slot unpacks to id 0, which find() never accepts.
    for (uint32_t i = 0; i < kWindow; i++) slots_[i].store(0);
}

uint32_t RequestLedger::issue(RequestKind kind, int key, int version) {
    IssuedRequest r;
    r.tid = next_++;
    r.kind = kind;
    r.key = key;
    r.version = version;
    slots_[r.tid % kWindow].store(pack(r));
    return r.tid;
}

RequestLedger::Lookup RequestLedger::find(uint32_t tid, IssuedRequest* out) const {
    IssuedRequest r = unpack(slots_[tid % kWindow].load());
    if (tid != 0 && r.tid == tid) {
        *out = r;
        return Lookup::Found;
    }
    uint32_t next = next_.load();
    // With next at 70000, id 4000 lies 66000 back, beyond the window of 65536, so its slot has
    // been reused.
    if (tid != 0 && tid < next && next - tid >= kWindow) return Lookup::TooOld;
    return Lookup::NeverIssued;
}
