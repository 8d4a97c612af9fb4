// MD5 message digest (RFC 1321), streaming form, and the key digest text.
#include <cstring>

#include "zub_file_agent.h"

namespace {

// Left rotation of each of the 64 steps, indexed by step number. The amounts run from 4 to 23,
// which keeps both shifts in rotl within a 32-bit word.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// floor(abs(sin(i + 1)) * 2^32)
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must lie in 1..31: with n = 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotl(uint32_t x, uint32_t n) {
    return (x << n) | (x >> (32 - n));
}

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter. Each byte
// is widened before its shift, because a promoted int could overflow at << 24.
inline uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Mixes exactly 64 bytes into the running state; callers pass either the internal buffer or the
// input itself.
void transform(MD5State* s, const uint8_t* block) {
    uint32_t m[16];
    for (int i = 0; i < 16; i++) m[i] = load_le32(block + 4 * i);
    uint32_t a = s->a, b = s->b, c = s->c, d = s->d;
    for (uint32_t i = 0; i < 64; i++) {
        uint32_t f, g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The index walks the words in another order in each round: here step 16 takes word 81
            // & 15 = 1 and step 17 word 6.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // Computed before the four variables move on, since it needs the old a and b. The sums
        // wrap modulo 2^32 by design.
        uint32_t next = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    s->a += a;
    s->b += b;
    s->c += c;
    s->d += d;
}

}  // namespace

extern "C" {

// Starts a digest in md5State, the caller's storage.  Any thread; one
// thread at a time per state.
void md5_init(MD5State* md5State) {
    md5State->lo = 0;
    md5State->hi = 0;
    md5State->a = 0x67452301;
    md5State->b = 0xefcdab89;
    md5State->c = 0x98badcfe;
    md5State->d = 0x10325476;
    memset(md5State->buffer, 0, sizeof md5State->buffer);
}

// Adds size bytes of data to the digest in md5State; data may be null
// only when size is 0.
void md5_update(MD5State* md5State, const void* data, uint64_t size) {
    const auto* in = static_cast<const uint8_t*>(data);
    // Must be read before lo changes. The low six bits suffice because 64 divides 2^29.
    uint32_t used = md5State->lo & 0x3f;
    // lo keeps the low 29 bits of the byte count, hi the rest: together the
    // 64-bit bit length of the trailer.
    uint64_t total = (static_cast<uint64_t>(md5State->hi) << 29) + md5State->lo + size;
    md5State->lo = static_cast<uint32_t>(total & 0x1fffffff);
    md5State->hi = static_cast<uint32_t>(total >> 29);

    if (used != 0) {
        uint32_t room = 64 - used;
        // When size equals room the block is full and is transformed below, so a full buffer is
        // never left waiting.
        if (size < room) {
            memcpy(md5State->buffer + used, in, size);
            return;
        }
        memcpy(md5State->buffer + used, in, room);
        transform(md5State, md5State->buffer);
        in += room;
        size -= room;
    }
    for (; size >= 64; in += 64, size -= 64) transform(md5State, in);
    // The tail always starts at offset 0: earlier bytes, if any, were used up with the first
    // block.
    memcpy(md5State->buffer, in, size);
}

// Writes the 16 bytes of the digest into digest and clears md5State,
// which md5_init starts anew.
void md5_final(uint8_t digest[16], MD5State* md5State) {
    uint32_t used = md5State->lo & 0x3f;
    md5State->buffer[used++] = 0x80;
    // The length needs the last 8 bytes. A 55-byte message gives used = 56 and fits one block; 56
    // bytes give 57 and need a second.
    if (used > 56) {
        memset(md5State->buffer + used, 0, 64 - used);
        transform(md5State, md5State->buffer);
        used = 0;
    }
    memset(md5State->buffer + used, 0, 56 - used);
    // lo is below 2^29, so times eight it still fits; hi already counts units of 2^32 bits.
    store_le32(md5State->buffer + 56, md5State->lo << 3);
    store_le32(md5State->buffer + 60, md5State->hi);
    transform(md5State, md5State->buffer);
    store_le32(digest, md5State->a);
    store_le32(digest + 4, md5State->b);
    store_le32(digest + 8, md5State->c);
    store_le32(digest + 12, md5State->d);
    // The state is zeroed, so md5_init must run before it is used again.
    memset(md5State, 0, sizeof *md5State);
}

// Writes the 32 lowercase hex digits of MD5(str) and a zero byte into out
// (33 bytes).  Leaves out untouched for a null or empty str or a null out.
// Any thread.
void build_md5_hex(const char* str, char* out) {
    if (str == nullptr || str[0] == '\0' || out == nullptr) return;
    MD5State state;
    uint8_t digest[16];
    md5_init(&state);
    md5_update(&state, str, strlen(str));
    md5_final(digest, &state);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    out[32] = '\0';
}

}  // extern "C"
