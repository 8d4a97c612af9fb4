// The monitor's scan of a client dropbox over a directory that the fuzzer
// fills: status, result and stray files, directories and links, with names
// and contents from the input, some still being written, answering an
// immediate, periodic or cancellation request, with or without a second
// pending request in the other slot.  A downloaded file that the scan finds
// is then delivered as the monitor does.  Checks: request files, names
// without '-', directories, links, files still being written and the other
// request's answers stay; nothing outside the dropbox is read, followed or
// removed; only the current request's own answers (its name and its
// transaction id) change the status held;
// the decision agrees with the status held; a delivered body is the file's
// bytes and the file is gone afterwards; the response text keeps its form
// and bound.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "core/agent_lock.h"
#include "dropbox/dropbox_context.h"
#include "dropbox/result_delivery.h"
#include "dropbox/status_scan.h"
#include "fuzz_input.h"
#include "fuzz_root.h"
#include "support/device_root.h"

using namespace zub;
using namespace zub::dropbox;

namespace {

constexpr char kDropbox[] = "/data/misc/zub/down/51";
// Files beside the dropbox that the library must never touch; links in the
// dropbox point at them.
constexpr char kOutsideStatus[] = "/data/misc/zub/down/canary-7-200";
constexpr char kOutsideKey[] = "/data/misc/zub/down/canary";
constexpr size_t kMaxFiles = 12;

enum Kind { kRegular, kDirectory, kLinkOutside, kLinkInside, kKinds };

// How an entry's name begins (the high bits of its first byte).
constexpr uint8_t kNameMask = 0xC0;
constexpr uint8_t kKeyName = 0x80;       // the current key name: a downloaded file
constexpr uint8_t kOwnAnswer = 0x40;     // "<current prefix>-": the current request's
constexpr uint8_t kOtherAnswer = 0xC0;   // "<other prefix>-": the other request's
constexpr uint8_t kBeingWritten = 0x20;  // not yet closed by its writer

struct Entry {
    Kind kind;
    std::string contents;
    bool beingWritten;
    bool ownAnswer;    // the current request's answer
    bool otherAnswer;  // the other request's: it stays
};

// Whether the rest of a name after "<prefix>-" answers req: a status of
// req's transaction id (a cancel status only for a cancellation), or no
// status at all, which counts for the request of the prefix.
bool answers(const RequestSnapshot& req, const char* rest) {
    uint32_t tid = 0;
    int32_t status = 0;
    if (sscanf(rest, "%u-cancel-%d", &tid, &status) == 2)
        return req.requestType == -1 && tid == req.transactionID;
    if (sscanf(rest, "%u-%d", &tid, &status) == 2 ||
        sscanf(rest, "%*[^-]-%u-%d", &tid, &status) == 2)
        return tid == req.transactionID;
    return true;
}

DeviceRoot* gRoot = nullptr;
std::string gDelivered;
bool gCalledBack = false;

void* on_result(void* arg) {
    auto* r = static_cast<FileAgent_Result*>(arg);
    FUZZ_CHECK((r->data != nullptr) || r->dataSize == 0);
    gDelivered.assign(static_cast<const char*>(r->data), r->dataSize);
    FUZZ_CHECK(r->filePath[0] == '\0');
    gCalledBack = true;
    return nullptr;
}

bool is_request_name(const std::string& name) {
    auto ends = [&](const std::string& suffix) {
        return name.size() > suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return ends(".req") || ends(".cancel");
}

// A name the file system takes as one component of at most 200 bytes.
std::string usable_name(std::string name) {
    for (char& c : name)
        if (c == '/' || c == '\0') c = '_';
    if (name.size() > 200) name.resize(200);
    return name == "." || name == ".." ? std::string() : name;
}

void make_entry(const std::string& name, const Entry& e) {
    std::string path = gRoot->host(kDropbox) + "/" + name;
    switch (e.kind) {
        case kRegular:
            gRoot->write_file(std::string(kDropbox) + "/" + name, e.contents);
            break;
        case kDirectory:
            mkdir(path.c_str(), 0770);
            break;
        case kLinkOutside:
            if (symlink(e.contents.size() % 2 ? "../canary" : "../canary-7-200", path.c_str()) != 0)
                return;
            break;
        case kLinkInside:
            if (symlink("51-1.1-x.req", path.c_str()) != 0) return;
            break;
        default:
            break;
    }
}

// Whether the scan may have removed the entry.
bool removable(const std::string& name, const Entry& e) {
    return e.kind == kRegular && !is_request_name(name) && name.find('-') != std::string::npos &&
           !e.beingWritten && !e.otherAnswer;
}

struct Request {
    RequestSlot slot;
    int32_t requestType;
    const char* version;
};

void store(HalAgentCtx* ctx, RequestSlot slot, int32_t requestType, const char* version,
           const char* key, uint32_t tid) {
    FileAgent_DownloadParams req = {};
    req.clientId = 51;
    req.requestType = requestType;
    req.clientVersion = version;
    req.key = key;
    req.transactionID = tid;
    AgentCtxLock lock;
    store_request(ctx, slot, copy_download_request(req, false));
}

HalAgentCtx* make_context(int32_t status) {
    auto* ctx = static_cast<HalAgentCtx*>(calloc(1, sizeof(HalAgentCtx)));
    ctx->active = 1;
    ctx->callback = on_result;
    ctx->lastStatus = status;
    ctx->resultPtr = static_cast<FileAgent_Result*>(calloc(1, sizeof(FileAgent_Result)));
    return ctx;
}

// A second pending request in the other slot, chosen by how: none (0), or
// one with the current key or another, a periodic request or a
// cancellation when it lands in the periodic slot.
void store_other(HalAgentCtx* ctx, const Request& kind, const char* key, uint8_t how) {
    if (how == 0) return;
    RequestSlot slot =
        kind.slot == RequestSlot::Immediate ? RequestSlot::Periodic : RequestSlot::Immediate;
    int32_t type = slot == RequestSlot::Immediate ? 0 : (how & 1) != 0 ? -1 : 1;
    const char* other_key = (how & 2) != 0 && key != nullptr ? key : "other";
    store(ctx, slot, type, kind.version, other_key, 3);
}

void release_context(HalAgentCtx* ctx) {
    {
        AgentCtxLock lock;
        discard_request(ctx, RequestSlot::Immediate);
        discard_request(ctx, RequestSlot::Periodic);
    }
    free_result_record(ctx->resultPtr);
    free(ctx);
}

void check_decision(ScanDecision decision, const HalAgentCtx* ctx, const RequestSnapshot& req,
                    bool download_being_written) {
    switch (decision) {
        case ScanDecision::DownloadFound:
            // The delivery that follows decides whether the file is one to read.
            FUZZ_CHECK(ctx->lastStatus == 200);
            break;
        case ScanDecision::CancelConfirmed:
            // Only a cancellation is confirmed.
            FUZZ_CHECK(ctx->lastStatus == 200 && req.requestType == -1);
            break;
        case ScanDecision::SuccessWithoutFile:
            FUZZ_CHECK(ctx->lastStatus == 0);
            break;
        case ScanDecision::NothingToReport:
            // A held success waits for its downloaded file to be closed.
            FUZZ_CHECK(ctx->lastStatus != 200 || download_being_written);
            break;
        case ScanDecision::Rescan:
            // Nothing changes the current request while this scan runs.
            FUZZ_CHECK(decision != ScanDecision::Rescan);
            break;
        case ScanDecision::FilesHandled:
            FUZZ_CHECK(ctx->lastStatus != 200);
            FUZZ_CHECK(map_app_status(ctx->lastStatus) != FA_OK);
            break;
        case ScanDecision::NoUsableRequest:
        case ScanDecision::DropboxUnreadable:
            FUZZ_CHECK(map_app_status(ctx->lastStatus) != FA_OK);
            break;
    }
    const char* http = ctx->resultPtr->httpRes;
    if (http != nullptr) FUZZ_CHECK(strncmp(http, "HTTPRes:", 8) == 0 && strlen(http) <= 255);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static DeviceRoot root;
    gRoot = &root;
    root.mkdirs(kDropbox);
    root.write_file(kOutsideStatus, "outside");
    root.write_file(kOutsideKey, "outside");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Request kRequests[] = {
        {RequestSlot::Immediate, 0, "2.1"}, {RequestSlot::Periodic, 1, "2.1"},
        {RequestSlot::Periodic, -1, "2.1"}, {RequestSlot::Immediate, 0, "1.1"},
        {RequestSlot::Periodic, 1, "1.1"},  {RequestSlot::Periodic, -1, "1.1"}};
    FuzzInput in(data, size);
    const Request& kind = kRequests[in.u8() % 6];
    const char* key = in.str();
    uint32_t tid = in.u32();
    int32_t status = in.i32();
    HalAgentCtx* ctx = make_context(status);
    store(ctx, kind.slot, kind.requestType, kind.version, key, tid);
    store_other(ctx, kind, key, in.u8() % 5);
    PendingRequests pending;
    FUZZ_CHECK(snapshot_pending_requests(ctx, &pending));
    const RequestSnapshot& req = pending.current;
    const RequestSnapshot* other = pending.hasOther ? &pending.other : nullptr;
    char key_name[kNameSize];
    snapshot_key_name(req, key_name);
    char own_prefix[kNameSize];
    char other_prefix[kNameSize] = "";
    answer_prefix(req, own_prefix);
    if (other != nullptr) answer_prefix(*other, other_prefix);

    DropboxFiles files;
    std::map<std::string, Entry> entries;
    for (size_t n = in.u8() % (kMaxFiles + 1); n > 0 && in.remaining() > 0; n--) {
        uint8_t how = in.u8();
        // Names that begin as the app's answers do, which the fuzzer could
        // not guess for a digest.
        uint8_t begins = how & kNameMask;
        std::string start = begins == kKeyName       ? std::string(key_name)
                            : begins == kOwnAnswer   ? std::string(own_prefix) + "-"
                            : begins == kOtherAnswer ? std::string(other_prefix) + "-"
                                                     : std::string();
        std::string name = usable_name(start + std::string(in.text()));
        // The answer of the request of prefix; of the one recorded first
        // when both have the name and the id.
        auto answered_by = [&](const char* prefix, const RequestSnapshot* r) {
            size_t length = strlen(prefix);
            return r != nullptr && length > 0 && name.compare(0, length, prefix) == 0 &&
                   name.size() > length && name[length] == '-' &&
                   answers(*r, name.c_str() + length + 1);
        };
        bool own = answered_by(own_prefix, &req);
        bool others = answered_by(other_prefix, other);
        if (own && others) {
            own = req.serial < other->serial;
            others = !own;
        }
        Entry e{static_cast<Kind>(how % kKinds), in.text(), (how & kBeingWritten) != 0, own,
                others};
        if (name.empty() || entries.count(name) != 0) continue;
        make_entry(name, e);
        if (e.beingWritten) files.note_writing(name.c_str());
        entries[name] = e;
    }

    bool own_answers = false;
    for (const auto& [name, e] : entries)
        own_answers = own_answers || (e.ownAnswer && e.kind == kRegular && !e.beingWritten);

    ScanFindings found = {};
    ScanOptions options;
    options.other = other;
    options.files = &files;
    ScanDecision decision;
    {
        MutexLock hold(&ctx->requestMutex);
        decision = agent_check_download_result(ctx, req, kDropbox, key_name, &found, options);
    }
    check_decision(decision, ctx, req, files.being_written(key_name));
    // Only the current request's own answers change the status it holds; a
    // held 200 without its file goes back to 0.
    if (!own_answers)
        FUZZ_CHECK(ctx->lastStatus == status || (status == 200 && ctx->lastStatus == 0));

    std::string delivered_name;
    if (decision == ScanDecision::DownloadFound) {
        gCalledBack = false;
        FileAgent_ResultCode code = deliver_success(ctx, req, kDropbox, key_name, found);
        FUZZ_CHECK(gCalledBack && (code == FA_OK || code == FA_DOWNLOAD_ERROR));
        auto it = entries.find(found.fileName);
        bool readable = it != entries.end() && it->second.kind == kRegular;
        FUZZ_CHECK((code == FA_OK) == readable);
        if (code == FA_OK) {
            FUZZ_CHECK(gDelivered == it->second.contents);
            delivered_name = found.fileName;
        }
    }

    for (const auto& [name, e] : entries) {
        bool there = gRoot->exists(std::string(kDropbox) + "/" + name);
        FUZZ_CHECK(there || removable(name, e) || name == delivered_name);
        if (name == delivered_name) FUZZ_CHECK(!there);
    }
    FUZZ_CHECK(gRoot->read_file(kOutsideStatus) == "outside");
    FUZZ_CHECK(gRoot->read_file(kOutsideKey) == "outside");
    release_context(ctx);
    fuzz_root::empty_dir(*gRoot, kDropbox);
    return 0;
}
