#include "dropbox/dir_entries.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/unique_fd.h"

namespace zub::dropbox {

DirEntries::DirEntries(int dirfd) {
    // The stream owns the duplicate once it is made, and closes it with
    // itself.
    UniqueFd fd(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (fd.valid()) dir_ = fdopendir(fd.get());
    if (dir_ != nullptr)
        fd.release();
    else
        failed_ = true;
}

DirEntries::~DirEntries() {
    if (dir_ != nullptr) closedir(dir_);
}

bool DirEntries::next(DirEntry* entry) {
    if (dir_ == nullptr) return false;
    errno = 0;
    const struct dirent* found = readdir(dir_);
    if (found == nullptr) {
        failed_ = errno != 0;
        return false;
    }
    entry->name = found->d_name;
    entry->type = found->d_type;
    return true;
}

}  // namespace zub::dropbox
