/*
 * Holds an exclusive flock() on a file in the device root while the object lives. The lock belongs
 * to the open descriptor, so it ends when the destructor or the end of the process closes it, and
 * a file left behind does not block the next start.
 */
#include "zub_app_sim/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zub_app/io_util.h"

namespace zub_app_sim {

namespace {

std::string read_pid(int fd) {
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    std::string pid(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid;
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) close(fd_);
}

bool InstanceLock::acquire(const std::string& root, std::string* why) {
    std::string path = root + "/zub_app_sim.lock";
    if (!zub_app::make_dirs(root)) {
        *why = "cannot create the device root " + root;
        return false;
    }
    // Opened without O_TRUNC, because a holder's process id must survive for read_pid().
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::string pid = read_pid(fd);
        close(fd);
        *why = "another zub_app_sim" + (pid.empty() ? "" : " (process " + pid + ")") +
               " already serves the device root " + root + " (lock file " + path + ")";
        return false;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    // Emptied first, so that a shorter id leaves no digits of a longer one behind.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The lock holds without the process id; only the message loses it.
    }
    fd_ = fd;
    return true;
}

}  // namespace zub_app_sim
