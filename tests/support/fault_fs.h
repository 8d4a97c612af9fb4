// File-system faults that even root meets: a file size limit (writes past
// it fail with EFBIG, SIGXFSZ ignored), a device that is always full, and
// a path whose directory is a regular file.
#pragma once

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

// Lowers RLIMIT_FSIZE of the whole process to bytes for a scope; the
// signal that exceeding it raises is ignored, so the write fails instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_;
    struct sigaction saved_action_;
};

// Root passes every permission check through CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH and CAP_FOWNER: drops them from the calling thread's
// effective set for a scope, so that a directory without write permission
// cannot be written (threads started meanwhile inherit the drop).
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride();
    ~WithoutPermissionOverride();
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

private:
    struct __user_cap_data_struct saved_[2];
    bool dropped_ = false;
};

// Makes host_path a symbolic link to /dev/full: writes through it fail
// with ENOSPC.  False when the link cannot be made.
bool link_to_full_device(const std::string& host_path);

// Replaces the directory host_dir (and what it holds) with a regular file,
// so that creating anything below it fails with ENOTDIR.
bool replace_dir_with_file(const std::string& host_dir);

// Removes host_dir, whatever it is, and makes it an empty directory again.
bool restore_dir(const std::string& host_dir);
