#define LOG_TAG "zub_file_client"

#include "socket/temp_downloads.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/request_text.h"
#include "platform/device_path.h"
#include "platform/log.h"

namespace zub::socket {

namespace {

// Reads the decimal digits at *text up to stop; false without a digit, with
// a leading zero, or past max.
bool read_number(const char** text, char stop, unsigned long max, unsigned long* out) {
    const char* p = *text;
    unsigned long value = 0;
    if (*p < '0' || *p > '9' || (*p == '0' && p[1] != stop)) return false;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > max) return false;
    }
    if (*p != stop) return false;
    *text = p;
    *out = value;
    return true;
}

// The process id in a temporary download file's name; false for any other
// name.
bool temp_download_pid(const char* name, pid_t* pid) {
    size_t prefix = strlen(kTempDownloadPrefix);
    if (strncmp(name, kTempDownloadPrefix, prefix) != 0) return false;
    const char* p = name + prefix;
    unsigned long id = 0, serial = 0;
    if (!read_number(&p, '.', 0x7fffffffUL, &id) || id == 0) return false;
    p++;
    if (!read_number(&p, kTempDownloadSuffix[0], 0xffffffffUL, &serial)) return false;
    if (strcmp(p, kTempDownloadSuffix) != 0) return false;
    *pid = static_cast<pid_t>(id);
    return true;
}

// True only when pid names no process at all: a process of another user
// (EPERM) still runs.
bool process_is_gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

void sweep_dead_temp_downloads(const char* dir) {
    if (dir == nullptr) return;
    DIR* d = zub_opendir(dir);
    if (d == nullptr) return;
    pid_t self = getpid();
    while (struct dirent* entry = readdir(d)) {
        pid_t pid = 0;
        if (!temp_download_pid(entry->d_name, &pid) || pid == self || !process_is_gone(pid))
            continue;
        char path[kNameSize + 64];
        int len = snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
        if (len < 0 || static_cast<size_t>(len) >= sizeof path) continue;
        // Only a regular file is removed: a directory or a link of that name
        // is not one of ours.
        struct stat st;
        if (zub_lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (zub_remove(path) == 0)
            ZLOGV("%s(): removed %s of a process that ended\n", "client_connect_socket", path);
    }
    closedir(d);
}

}  // namespace zub::socket
