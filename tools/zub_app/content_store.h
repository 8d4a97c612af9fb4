// The files the fake app serves: a request's key names a file below one
// directory, and never anything outside it.
#pragma once

#include <cstddef>
#include <string>

namespace zub_app {

class ContentStore {
public:
    enum class Lookup { Found, Refused, Missing };

    // dir: host path of the served directory ("" serves nothing).
    explicit ContentStore(const std::string& dir, size_t max_size = 64u << 20);

    // Reads the file that key names.  Refused: the key is empty, absolute,
    // has a "." or ".." component, or resolves (through links) outside the
    // directory.  Missing: no regular file of at most max_size bytes there.
    Lookup lookup(const std::string& key, std::string* bytes) const;

private:
    std::string dir_;  // resolved, without a trailing '/'
    size_t max_size_;
};

}  // namespace zub_app
