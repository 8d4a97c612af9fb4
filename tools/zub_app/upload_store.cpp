/*
 * Writes each accepted upload to a file below dir_. When the payload begins with a valid meta
 * header, that file gets only the bytes behind it, and the decoded fields go as text into a second
 * file with .meta added to the name. store() checks the switch and the name before it touches the
 * disk.
 */
#include "zub_app/upload_store.h"

#include <fcntl.h>
#include <unistd.h>

#include "zub_app/io_util.h"

namespace zub_app {

namespace {

// The first byte weighs most: 01 02 gives 258. n may be at most 8, or the leading bytes are
// shifted out.
uint64_t big_endian(const uint8_t* p, size_t n) {
    uint64_t value = 0;
    for (size_t i = 0; i < n; i++) value = (value << 8) | p[i];
    return value;
}

// Writes a new file or replaces one, never through a link.
bool write_file(const std::string& path, const uint8_t* data, size_t len) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        // A failed write leaves done short of len, which makes the result false; the partial file
        // stays.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The result of close() counts because a write error may show only there.
    return close(fd) == 0 && done == len;
}

}  // namespace

bool decode_meta_header(const std::vector<uint8_t>& payload, MetaHeaderInfo* out) {
    if (payload.size() < kMetaHeaderSize) return false;
    const uint8_t* p = payload.data();
    if (big_endian(p, 4) != 8 || big_endian(p + 4, 4) != kMetaHeaderSize) return false;
    out->clientId = static_cast<int32_t>(big_endian(p + 8, 4));
    out->metaType = p[12];
    out->metaCode = static_cast<int32_t>(big_endian(p + 13, 4));
    out->wallTimeMs = big_endian(p + 17, 8);
    out->dataLen = static_cast<int32_t>(big_endian(p + 25, 4));
    // The second attribute comes before the first in the header.
    out->metaAttr2 = p[29];
    out->metaAttr1 = p[30];
    out->bootTimeMs = big_endian(p + 31, 8);
    out->tzMinutes = static_cast<int16_t>(big_endian(p + 39, 2));
    // Bytes 41 to 48 are skipped, and so is what follows byte 52.
    out->seqno = static_cast<int32_t>(big_endian(p + 49, 4));
    // The sign is tested first, since a negative length would become huge as size_t. A payload of
    // 100 bytes needs a dataLen of 39.
    return out->dataLen >= 0 &&
           static_cast<size_t>(out->dataLen) == payload.size() - kMetaHeaderSize;
}

std::string describe_meta(const MetaHeaderInfo& m) {
    return "clientId=" + std::to_string(m.clientId) + " metaType=" + std::to_string(m.metaType) +
           " metaCode=" + std::to_string(m.metaCode) +
           " wallTimeMs=" + std::to_string(m.wallTimeMs) + " dataLen=" + std::to_string(m.dataLen) +
           " metaAttr1=" + std::to_string(m.metaAttr1) +
           " metaAttr2=" + std::to_string(m.metaAttr2) +
           " bootTimeMs=" + std::to_string(m.bootTimeMs) +
           " tzMinutes=" + std::to_string(m.tzMinutes) + " seqno=" + std::to_string(m.seqno);
}

int32_t UploadStore::store(const std::string& name, const std::vector<uint8_t>& payload,
                           std::string* note) const {
    if (!enabled_) {
        *note = "uploads disabled";
        return 404;
    }
    if (!is_plain_name(name) || name[0] == '.') {
        *note = "refused name";
        return 400;
    }
    MetaHeaderInfo meta;
    bool has_meta = decode_meta_header(payload, &meta);
    size_t skip = has_meta ? kMetaHeaderSize : 0;
    std::string path = dir_ + "/" + name;
    bool ok = make_dirs(dir_) && write_file(path, payload.data() + skip, payload.size() - skip);
    if (ok && has_meta) {
        std::string text = describe_meta(meta) + "\n";
        // If only this second write fails, the answer is 500 although the upload's own file is
        // there.
        ok = write_file(path + ".meta", reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    *note = std::to_string(payload.size() - skip) + " bytes stored as " + name;
    if (has_meta) *note += ", meta " + describe_meta(meta);
    if (!ok) *note = "could not store " + name;
    return ok ? 202 : 500;
}

}  // namespace zub_app
