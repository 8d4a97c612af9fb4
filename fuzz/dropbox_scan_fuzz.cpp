// The monitor's scan of a client dropbox over a directory that the fuzzer
// fills: status, result and stray files, directories and links, with names
// and contents from the input, answering an immediate, periodic or
// cancellation request.  A downloaded file that the scan finds is then
// delivered as the monitor does.  Checks: request files, names without '-',
// directories and links stay; nothing outside the dropbox is read, followed
// or removed; the decision agrees with the status held; a delivered body is
// the file's bytes and the file is gone afterwards; the response text keeps
// its form and bound.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "core/agent_lock.h"
#include "dropbox/dropbox_context.h"
#include "dropbox/result_delivery.h"
#include "dropbox/status_scan.h"
#include "fuzz_input.h"
#include "fuzz_root.h"
#include "support/device_root.h"

namespace {

constexpr char kDropbox[] = "/data/misc/zub/down/51";
// Files beside the dropbox that the library must never touch; links in the
// dropbox point at them.
constexpr char kOutsideStatus[] = "/data/misc/zub/down/canary-7-200";
constexpr char kOutsideKey[] = "/data/misc/zub/down/canary";
constexpr size_t kMaxFiles = 12;

enum Kind { kRegular, kDirectory, kLinkOutside, kLinkInside, kKinds };

struct Entry {
    Kind kind;
    std::string contents;
};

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
    return e.kind == kRegular && !is_request_name(name) && name.find('-') != std::string::npos;
}

struct Request {
    RequestSlot slot;
    int32_t requestType;
    const char* version;
};

HalAgentCtx* make_context(const Request& kind, const char* key, uint32_t tid, int32_t status) {
    auto* ctx = static_cast<HalAgentCtx*>(calloc(1, sizeof(HalAgentCtx)));
    ctx->active = 1;
    ctx->callback = on_result;
    ctx->lastStatus = status;
    ctx->resultPtr = static_cast<FileAgent_Result*>(calloc(1, sizeof(FileAgent_Result)));
    FileAgent_DownloadParams req = {};
    req.clientId = 51;
    req.requestType = kind.requestType;
    req.clientVersion = kind.version;
    req.key = key;
    req.transactionID = tid;
    AgentCtxLock lock;
    store_request(ctx, kind.slot, copy_download_request(req, false));
    return ctx;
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

void check_decision(ScanDecision decision, const ScanFindings& found, const HalAgentCtx* ctx,
                    const RequestSnapshot& req) {
    switch (decision) {
        case ScanDecision::DownloadFound:
            // The delivery that follows decides whether the file is one to read.
            FUZZ_CHECK(ctx->lastStatus == 200);
            break;
        case ScanDecision::CancelConfirmed:
            FUZZ_CHECK(ctx->lastStatus == 200 && req.requestType == -1);
            break;
        case ScanDecision::SuccessWithoutFile:
            FUZZ_CHECK(ctx->lastStatus == 0);
            break;
        case ScanDecision::NothingToReport:
            FUZZ_CHECK(ctx->lastStatus != 200);
            break;
        case ScanDecision::Rescan:
            // Nothing changes the current request while this scan runs.
            FUZZ_CHECK(decision != ScanDecision::Rescan);
            break;
        case ScanDecision::CheckOutcome:
            FUZZ_CHECK(found.checkOutcome == 1 || found.checkOutcome == 2 ||
                       found.checkOutcome == 9);
            FUZZ_CHECK(ctx->lastStatus != 200 || found.checkOutcome != 1);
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
    HalAgentCtx* ctx = make_context(kind, key, tid, status);
    RequestSnapshot req;
    FUZZ_CHECK(snapshot_current_request(ctx, &req));
    char key_name[kNameSize];
    snapshot_key_name(req, key_name);

    std::map<std::string, Entry> entries;
    for (size_t n = in.u8() % (kMaxFiles + 1); n > 0 && in.remaining() > 0; n--) {
        uint8_t how = in.u8();
        // Half the names start with the key name, which the fuzzer could not
        // guess for a digest.
        std::string name =
            usable_name(((how & 0x80) != 0 ? key_name : "") + std::string(in.text()));
        Entry e{static_cast<Kind>(how % kKinds), in.text()};
        if (name.empty() || entries.count(name) != 0) continue;
        make_entry(name, e);
        entries[name] = e;
    }

    ScanFindings found = {};
    ScanDecision decision;
    {
        MutexLock hold(&ctx->requestMutex);
        decision = agent_check_download_result(ctx, req, kDropbox, key_name, &found);
    }
    check_decision(decision, found, ctx, req);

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
