/*
 * Brings about file-system failures through a process limit, dropped capabilities and paths
 * swapped for something else. The two scope classes save the earlier state when built and put it
 * back when destroyed. The free functions change the disk and leave the undoing to the caller.
 */
#include "support/fault_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "support/device_root.h"

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    // Ignored before the limit falls, and restored by the destructor only after the limit is back:
    // a write in between never meets the default action, which ends the process.
    sigaction(SIGXFSZ, &ignore, &saved_action_);
    getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit lowered = saved_;
    // Only the soft limit moves, as raising it again below an unchanged hard limit needs no
    // privilege.
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
}

FileSizeLimit::~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    sigaction(SIGXFSZ, &saved_action_, nullptr);
}

WithoutPermissionOverride::WithoutPermissionOverride() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capget, &header, saved_) != 0) return;
    struct __user_cap_data_struct lowered[2];
    memcpy(lowered, saved_, sizeof lowered);
    // The three capabilities are bits 1, 2 and 3, so this clears 0xe in the low word. The
    // permitted set keeps them, which lets the destructor raise them again.
    lowered[0].effective &=
        ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    dropped_ = syscall(SYS_capset, &header, lowered) == 0;
}

WithoutPermissionOverride::~WithoutPermissionOverride() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (dropped_) syscall(SYS_capset, &header, saved_);
}

bool link_to_full_device(const std::string& host_path) {
    // symlink refuses a name that exists, so an old file has to go first.
    unlink(host_path.c_str());
    return symlink("/dev/full", host_path.c_str()) == 0;
}

bool replace_dir_with_file(const std::string& host_dir) {
    if (!remove_path(host_dir)) return false;
    int fd = open(host_dir.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool restore_dir(const std::string& host_dir) {
    return remove_path(host_dir) && mkdir(host_dir.c_str(), 0770) == 0;
}
