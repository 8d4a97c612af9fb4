// The entries of an open directory, read through a directory stream on a
// duplicate of its descriptor.
#pragma once

#include <dirent.h>

namespace zub::dropbox {

struct DirEntry {
    const char* name;
    unsigned char type;  // DT_REG, DT_DIR, ... as readdir gives it
};

class DirEntries {
public:
    // Lists dirfd from its current offset, which the duplicate shares: the
    // listing moves it on, and a caller that lists the same descriptor
    // again rewinds it first.  The descriptor stays the caller's.
    explicit DirEntries(int dirfd);
    ~DirEntries();
    DirEntries(const DirEntries&) = delete;
    DirEntries& operator=(const DirEntries&) = delete;

    // The next entry ("." and ".." included, as readdir gives them); false
    // at the end or when the directory cannot be read on.
    bool next(DirEntry* entry);
    // Whether the listing ended because the directory could not be read on
    // (or could not be opened for listing at all).
    bool failed() const { return failed_; }

private:
    DIR* dir_ = nullptr;
    bool failed_ = false;
};

}  // namespace zub::dropbox
