/*
 * Maps a request key to the bytes of a file below one directory. lookup() first judges the key as
 * text, then resolves links and checks where the path ends up, and last reads the file. The
 * directory is resolved once at construction, so that check compares two real paths.
 */
#include "zub_app/content_store.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace zub_app {

namespace {

bool has_unsafe_component(const std::string& key) {
    std::stringstream parts(key);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == "." || part == "..") return true;
    }
    // getline gives no empty part after a final '/', so `a/` needs this test. back() needs a
    // non-empty key, which lookup() checks first.
    return key.back() == '/';
}

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool read_regular(const std::string& path, size_t max_size, std::string* bytes) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then refuses.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= max_size;
    if (ok) {
        bytes->assign(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        while (got < bytes->size()) {
            ssize_t n = read(fd, &(*bytes)[got], bytes->size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes->resize(got);
    }
    close(fd);
    return ok;
}

}  // namespace

ContentStore::ContentStore(const std::string& dir, size_t max_size)
    : dir_(dir.empty() ? std::string() : resolved(dir)), max_size_(max_size) {}

ContentStore::Lookup ContentStore::lookup(const std::string& key, std::string* bytes) const {
    if (key.empty() || key[0] == '/' || key.find('\0') != std::string::npos ||
        has_unsafe_component(key))
        return Lookup::Refused;
    if (dir_.empty()) return Lookup::Missing;
    std::string path = resolved(dir_ + "/" + key);
    if (path.empty()) return Lookup::Missing;
    // The '/' is part of the comparison, or /srv/files2 would pass as lying below /srv/files.
    if (path.compare(0, dir_.size() + 1, dir_ + "/") != 0) return Lookup::Refused;
    return read_regular(path, max_size_, bytes) ? Lookup::Found : Lookup::Missing;
}

}  // namespace zub_app
