// Uploads the fake app accepts: stored below its root, a debug log's meta
// header decoded beside the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zub_app {

constexpr size_t kMetaHeaderSize = 61;

// The fields of the big-endian meta header in front of a debug-log buffer.
struct MetaHeaderInfo {
    int32_t clientId = 0;
    uint8_t metaType = 0;
    int32_t metaCode = 0;
    uint64_t wallTimeMs = 0;
    int32_t dataLen = 0;
    uint8_t metaAttr2 = 0;
    uint8_t metaAttr1 = 0;
    uint64_t bootTimeMs = 0;
    int16_t tzMinutes = 0;
    int32_t seqno = 0;
};

// True when payload begins with a meta header (constant 8, length 61) whose
// dataLen counts exactly the bytes behind it.
bool decode_meta_header(const std::vector<uint8_t>& payload, MetaHeaderInfo* out);
// "clientId=51 metaType=1 ... seqno=3" on one line.
std::string describe_meta(const MetaHeaderInfo& info);

class UploadStore {
public:
    // dir: host path; created on the first upload.
    UploadStore(const std::string& dir, bool enabled) : dir_(dir), enabled_(enabled) {}

    // Stores one upload under name and answers the status for the library:
    // 202 stored, 404 uploads disabled, 400 a name that is not one plain
    // file name, 500 the bytes could not be written.  note gets what was
    // done, for the trace.
    int32_t store(const std::string& name, const std::vector<uint8_t>& payload,
                  std::string* note) const;

private:
    std::string dir_;
    bool enabled_;
};

}  // namespace zub_app
