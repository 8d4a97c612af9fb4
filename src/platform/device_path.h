// Device paths on a host.  Every absolute path the library touches is a
// device path ("/data/misc/zub/..."); on a host build it is resolved below
// the directory named by ZUB_FILE_AGENT_ROOT (read anew at each use, see
// host_env.h).  Names, length limits and log lines keep the device path;
// only these wrappers see the host path.  On a device the paths are used as
// they are.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zub {

// Writes the host path of device_path into out; false when it does not fit.
bool zub_host_path(const char* device_path, char* out, size_t out_size);

int zub_stat(const char* path, struct stat* st);
int zub_lstat(const char* path, struct stat* st);
int zub_open(const char* path, int flags, mode_t mode = 0);
FILE* zub_fopen(const char* path, const char* mode);
int zub_mkdir(const char* path, mode_t mode);
DIR* zub_opendir(const char* path);
int zub_remove(const char* path);
int zub_rename(const char* from, const char* to);
int zub_inotify_add_watch(int fd, const char* path, uint32_t mask);

// Opens the directory path for reading with no symbolic link followed on
// the way: every component below the root (each component of a relative
// path) must be a directory itself, and a ".." component is refused
// (EXDEV).  The root that ZUB_FILE_AGENT_ROOT names on a host may itself be
// reached through a link; on a device the root is "/" and every component
// is checked.  Returns the descriptor (close-on-exec) or -1 with errno set.
int zub_open_dir_nofollow(const char* path);

// Creates the directory path with mode, its parent opened as
// zub_open_dir_nofollow does; 0, or -1 with errno set (EEXIST when
// something already has the name).
int zub_mkdir_nofollow(const char* path, mode_t mode);

// Fills a Unix socket address for device_path; false when the host path
// does not fit into sun_path.
bool zub_unix_address(const char* device_path, struct sockaddr_un* addr);

}  // namespace zub
