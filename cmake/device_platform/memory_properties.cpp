// property_get and property_get_bool for the benchmark's device flavour of
// the platform layer: a lookup that costs what a device's does.  A device
// reads a property from a shared memory area that init filled at boot: a
// walk down a tree of the name's dot-separated parts, each level a binary
// tree of names, then a copy of the value under its serial.  This library
// fills such an area once, from the device's build.prop files at their real
// paths (as init does), and then answers every lookup from memory: no file
// read and no environment scan.  The tests' stand-in (cutils_properties.cpp)
// reads the files at each lookup instead, so that a test may change them.
#include <cutils/properties.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr size_t kAreaBytes = 128 * 1024;
constexpr uint32_t kNone = 0;

// One part of a name: its siblings in a binary tree ordered by length, then
// bytes; its children (the next part); the value of the whole name so far.
struct Node {
    std::atomic<uint32_t> left, right, children, value;
    uint32_t nameLength;
    char name[];
};

struct Value {
    std::atomic<uint32_t> serial;  // even while the value is whole
    char text[PROPERTY_VALUE_MAX];
};

struct Area {
    uint8_t* base = nullptr;
    uint32_t used = 0;

    template <typename T>
    T* at(uint32_t offset) const {
        return reinterpret_cast<T*>(base + offset);
    }
    // Offset of size fresh bytes (8-aligned), kNone when the area is full.
    uint32_t take(size_t size) {
        size = (size + 7) & ~static_cast<size_t>(7);
        if (used + size > kAreaBytes) return kNone;
        uint32_t offset = used;
        used += static_cast<uint32_t>(size);
        return offset;
    }
};

Area gArea;
std::once_flag gFilled;

int compare(const char* a, uint32_t aLength, const char* b, uint32_t bLength) {
    if (aLength != bLength) return aLength < bLength ? -1 : 1;
    return memcmp(a, b, aLength);
}

uint32_t new_node(const char* name, uint32_t length) {
    uint32_t offset = gArea.take(sizeof(Node) + length + 1);
    if (offset == kNone) return kNone;
    Node* node = gArea.at<Node>(offset);
    node->nameLength = length;
    memcpy(node->name, name, length);
    node->name[length] = '\0';
    return offset;
}

// The node of one part below the children slot *slot; made when create.
uint32_t find_part(std::atomic<uint32_t>* slot, const char* part, uint32_t length, bool create) {
    for (;;) {
        uint32_t offset = slot->load(std::memory_order_acquire);
        if (offset == kNone) {
            if (!create) return kNone;
            offset = new_node(part, length);
            if (offset != kNone) slot->store(offset, std::memory_order_release);
            return offset;
        }
        Node* node = gArea.at<Node>(offset);
        int order = compare(part, length, node->name, node->nameLength);
        if (order == 0) return offset;
        slot = order < 0 ? &node->left : &node->right;
    }
}

// The value slot of name, walked part by part from the root's children.
std::atomic<uint32_t>* value_slot(const char* name, bool create) {
    std::atomic<uint32_t>* children = &gArea.at<Node>(0)->children;
    Node* node = nullptr;
    for (const char* part = name;;) {
        const char* dot = strchr(part, '.');
        uint32_t length = static_cast<uint32_t>(dot != nullptr ? dot - part : strlen(part));
        if (length == 0) return nullptr;
        uint32_t offset = find_part(children, part, length, create);
        if (offset == kNone) return nullptr;
        node = gArea.at<Node>(offset);
        if (dot == nullptr) return &node->value;
        children = &node->children;
        part = dot + 1;
    }
}

void set_value(const char* name, const char* text) {
    std::atomic<uint32_t>* slot = value_slot(name, true);
    if (slot == nullptr) return;
    uint32_t offset = slot->load(std::memory_order_acquire);
    if (offset == kNone) offset = gArea.take(sizeof(Value));
    if (offset == kNone) return;
    Value* value = gArea.at<Value>(offset);
    value->serial.fetch_add(1, std::memory_order_acq_rel);
    snprintf(value->text, sizeof value->text, "%s", text);
    value->serial.fetch_add(1, std::memory_order_release);
    slot->store(offset, std::memory_order_release);
}

char* trimmed(char* text) {
    while (*text == ' ' || *text == '\t') text++;
    char* end = text + strlen(text);
    while (end > text && strchr(" \t\r\n", end[-1]) != nullptr) end--;
    *end = '\0';
    return text;
}

// Fills the area as init does at boot: every "key=value" line of the
// build.prop files, a later file and a later line winning.
void fill_area() {
    void* base =
        mmap(nullptr, kAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    gArea.base = static_cast<uint8_t*>(base);
    new_node("", 0);
    for (const char* path : {"/system/build.prop", "/vendor/build.prop"}) {
        FILE* file = fopen(path, "re");
        if (file == nullptr) continue;
        char line[1024];
        while (fgets(line, sizeof line, file) != nullptr) {
            char* text = trimmed(line);
            char* equals = strchr(text, '=');
            if (text[0] == '#' || equals == nullptr) continue;
            *equals = '\0';
            set_value(trimmed(text), trimmed(equals + 1));
        }
        fclose(file);
    }
}

// Copies the value of key into out (PROPERTY_VALUE_MAX bytes); its length,
// or -1 when key has none.  The copy is taken again when a writer changed
// the value during it.
int read_value(const char* key, char* out) {
    std::call_once(gFilled, fill_area);
    if (gArea.base == nullptr) return -1;
    std::atomic<uint32_t>* slot = value_slot(key, false);
    uint32_t offset = slot != nullptr ? slot->load(std::memory_order_acquire) : kNone;
    if (offset == kNone) return -1;
    const Value* value = gArea.at<Value>(offset);
    for (;;) {
        uint32_t serial = value->serial.load(std::memory_order_acquire);
        if (serial % 2 != 0) continue;
        size_t length = strnlen(value->text, PROPERTY_VALUE_MAX - 1);
        memcpy(out, value->text, length);
        out[length] = '\0';
        std::atomic_thread_fence(std::memory_order_acquire);
        if (value->serial.load(std::memory_order_relaxed) == serial)
            return static_cast<int>(length);
    }
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    int length = key != nullptr ? read_value(key, value) : -1;
    if (length > 0) return length;
    length = 0;
    if (default_value != nullptr) {
        length = static_cast<int>(strnlen(default_value, PROPERTY_VALUE_MAX - 1));
        memcpy(value, default_value, static_cast<size_t>(length));
    }
    value[length] = '\0';
    return length;
}

extern "C" int8_t property_get_bool(const char* key, int8_t default_value) {
    char value[PROPERTY_VALUE_MAX];
    if (key == nullptr || read_value(key, value) <= 0) return default_value;
    static const char* const kTrue[] = {"1", "y", "yes", "on", "true"};
    static const char* const kFalse[] = {"0", "n", "no", "off", "false"};
    for (const char* word : kTrue)
        if (strcmp(value, word) == 0) return 1;
    for (const char* word : kFalse)
        if (strcmp(value, word) == 0) return 0;
    return default_value;
}
