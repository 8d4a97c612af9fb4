/*
 * Builds bodies that can be rebuilt from their own first line, and checks received ones by doing
 * just that. make_marked_body writes the line and fills the rest from the seed; check_marked_body
 * parses the line, calls make_marked_body with what it states and compares the bytes. Both sides
 * must therefore keep the same line format and generator.
 */
#include "zub_app/marked_body.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace zub_app {

namespace {

constexpr char kMark[] = "zubbody";

// splitmix64: a fast generator that any side can replay from the seed.
uint64_t next_value(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string first_line(const std::string& name, uint64_t seed, size_t len) {
    char line[400];
    snprintf(line, sizeof line, "%s %.255s %" PRIu64 " %zu\n", kMark, name.c_str(), seed, len);
    return line;
}

// Each 8-byte value is copied in the host's byte order, and the last one is cut to the bytes that
// remain.
void fill_from_seed(std::string* body, size_t from, uint64_t seed) {
    uint64_t state = seed;
    for (size_t i = from; i < body->size(); i += 8) {
        uint64_t value = next_value(&state);
        size_t n = std::min<size_t>(8, body->size() - i);
        memcpy(&(*body)[i], &value, n);
    }
}

}  // namespace

std::string make_marked_body(const std::string& name, uint64_t seed, size_t len) {
    // The stated length includes the first line, which itself states it.
    std::string head = first_line(name, seed, len);
    // A longer length can need another digit, hence the loop: name "a", seed 1 and len 0 give a
    // line of 14 bytes, stating 14 makes it 15, and stating 15 keeps it at 15.
    while (len < head.size()) {
        len = head.size();
        head = first_line(name, seed, len);
    }
    std::string body = head;
    body.resize(len);
    fill_from_seed(&body, head.size(), seed);
    return body;
}

bool check_marked_body(const void* data, size_t len, const std::string& name, std::string* why) {
    const char* bytes = static_cast<const char*>(data);
    const void* newline = memchr(bytes, '\n', std::min<size_t>(len, 400));
    if (data == nullptr || newline == nullptr) {
        *why = "no marked first line";
        return false;
    }
    std::string head(bytes, static_cast<const char*>(newline) - bytes);
    char mark[16] = {};
    char made_for[256] = {};
    uint64_t seed = 0;
    size_t stated = 0;
    // The name is read up to white space, so a name must hold none and have at most 255 bytes.
    if (sscanf(head.c_str(), "%15s %255s %" SCNu64 " %zu", mark, made_for, &seed, &stated) != 4 ||
        strcmp(mark, kMark) != 0) {
        *why = "first line is not a mark: " + head;
        return false;
    }
    if (!name.empty() && name != made_for) {
        *why = std::string("made for ") + made_for + ", delivered for " + name;
        return false;
    }
    // Compared before the rebuild, so that a wrong stated length cannot make it allocate a huge
    // body.
    if (stated != len) {
        *why = "length " + std::to_string(len) + ", made with " + std::to_string(stated);
        return false;
    }
    std::string expected = make_marked_body(made_for, seed, stated);
    if (expected.size() != len || memcmp(expected.data(), bytes, len) != 0) {
        *why = "bytes differ from what was sent";
        return false;
    }
    return true;
}

}  // namespace zub_app
