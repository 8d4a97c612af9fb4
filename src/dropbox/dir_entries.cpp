#include "dropbox/dir_entries.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The kernel's record for one entry; the name, zero-terminated, follows
// the type.
struct KernelDirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
};
constexpr size_t kNameOffset = offsetof(KernelDirent64, type) + 1;

}  // namespace

bool DirEntries::next(DirEntry* entry) {
    if (at_ >= length_) {
        long n;
        do {
            n = syscall(SYS_getdents64, fd_, buffer_, sizeof buffer_);
        } while (n < 0 && errno == EINTR);
        failed_ = n < 0;
        if (n <= 0) return false;
        length_ = static_cast<size_t>(n);
        at_ = 0;
    }
    const auto* record = reinterpret_cast<const KernelDirent64*>(buffer_ + at_);
    if (record->reclen <= kNameOffset || at_ + record->reclen > length_) {
        failed_ = true;
        return false;
    }
    entry->name = buffer_ + at_ + kNameOffset;
    entry->type = record->type;
    at_ += record->reclen;
    return true;
}
