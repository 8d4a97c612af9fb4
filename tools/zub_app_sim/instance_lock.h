// One zub_app_sim per device root: a second one would take over the socket
// of the first and both would answer the same dropboxes.
#pragma once

#include <string>

namespace zub_app_sim {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock file "<root>/zub_app_sim.lock" and writes this
    // process's id into it; false with the reason when another process
    // holds it or the file cannot be made.
    bool acquire(const std::string& root, std::string* why);

private:
    int fd_ = -1;
};

}  // namespace zub_app_sim
