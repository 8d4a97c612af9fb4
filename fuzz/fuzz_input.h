// Reads a fuzzer's bytes front to back as the fields of records, so that
// corpus inputs can be written field by field (fuzz/make_corpus.py).  Reads
// past the end give zeros and empty strings: every input is usable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "zub_file_agent.h"

// A property of the code under test that failed: report it and crash, so
// that libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                    \
        }                                                                               \
    } while (0)

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - at_; }

    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }

    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }

    uint32_t u32() {
        uint32_t low = u16();
        return low | static_cast<uint32_t>(u16()) << 16;
    }

    int32_t i32() { return static_cast<int32_t>(u32()); }

    // A string led by its length byte; the length 255 stands for a null
    // pointer.  The bytes may hold zeros: C code sees the string up to the
    // first one.  Strings live as long as the reader.
    const char* str() {
        uint8_t len = u8();
        if (len == 255) return nullptr;
        strings_.emplace_back(bytes(len));
        return strings_.back().c_str();
    }

    // A string that is never null.
    const char* text() {
        const char* s = str();
        return s != nullptr ? s : "";
    }

    // Up to n bytes (fewer at the end of the input).
    std::string bytes(size_t n) {
        size_t take = n < remaining() ? n : remaining();
        std::string out(reinterpret_cast<const char*>(data_ + at_), take);
        at_ += take;
        return out;
    }

    std::string rest() { return bytes(remaining()); }

    // A download or cancel record, fields in the order of the public header.
    FileAgent_DownloadParams download_params() {
        FileAgent_DownloadParams req = {};
        req.clientId = i32();
        req.requestType = i32();
        req.jobMaxWaitTime = i32();
        req.connectionType = u32();
        req.connectionWaitTime = i32();
        req.periodicInterval = i32();
        req.clientVersion = str();
        req.key = str();
        req.context = str();
        req.transactionID = u32();
        req.throttleCategory = str();
        req.throttleLimit = u32();
        req.throttleInterval = u32();
        return req;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    std::deque<std::string> strings_;
};
