// The entries of an open directory, read straight from its descriptor with
// getdents64: no duplicate descriptor and no directory stream, whose set-up
// costs four system calls (dup, fstat and two fcntl) on every listing.
#pragma once

#include <cstddef>

struct DirEntry {
    const char* name;
    unsigned char type;  // DT_REG, DT_DIR, ... as readdir gives it
};

class DirEntries {
public:
    // Lists dirfd from its current offset; the descriptor stays the
    // caller's.
    explicit DirEntries(int dirfd) : fd_(dirfd) {}
    DirEntries(const DirEntries&) = delete;
    DirEntries& operator=(const DirEntries&) = delete;

    // The next entry ("." and ".." included, as readdir gives them); false
    // at the end or when the directory cannot be read on.
    bool next(DirEntry* entry);
    // Whether the listing ended because the directory could not be read on.
    bool failed() const { return failed_; }

private:
    int fd_;
    size_t length_ = 0;
    size_t at_ = 0;
    bool failed_ = false;
    alignas(8) char buffer_[32768];
};
