// Copies bounded by both the destination's capacity and the source's size.
#include <cstring>

#include "zub_file_agent.h"

extern "C" {

// Copies the smaller of dstSize and srcSize bytes from src to dst, which
// must not overlap, and answers that count; with a count of 0 neither
// pointer is touched.  Any thread.
uint64_t vemo_dme_memscpy(void* dst, uint64_t dstSize, const void* src, uint64_t srcSize) {
    uint64_t n = dstSize < srcSize ? dstSize : srcSize;
    if (n > 0) memcpy(dst, src, n);
    return n;
}

// As vemo_dme_memscpy, for src and dst that may overlap.
uint64_t vemo_dme_memsmove(void* dst, uint64_t dstSize, const void* src, uint64_t srcSize) {
    uint64_t n = dstSize < srcSize ? dstSize : srcSize;
    if (n > 0) memmove(dst, src, n);
    return n;
}

}  // extern "C"
