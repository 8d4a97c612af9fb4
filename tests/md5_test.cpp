// Key digest against RFC 1321 and against coreutils' md5sum; bounded copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "common/md5_hex.h"
#include "zub_file_agent.h"

namespace {

// Each snprintf writes two digits and a zero that the next round overwrites; the last zero lands
// in out[32], so 33 bytes just suffice.
std::string hex_of(const uint8_t (&digest)[16]) {
    char out[33];
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return out;
}

// Feeds the data in pieces of 0 to 150 bytes, so that an update can be empty, stay inside a
// 64-byte block or cross block boundaries; the digest must not depend on the cuts.
std::string md5_in_pieces(const std::string& data, std::mt19937& rng) {
    MD5State state;
    md5_init(&state);
    size_t at = 0;
    while (at < data.size()) {
        size_t piece = std::uniform_int_distribution<size_t>(0, 150)(rng);
        piece = std::min(piece, data.size() - at);
        md5_update(&state, data.data() + at, piece);
        at += piece;
    }
    uint8_t digest[16];
    md5_final(digest, &state);
    return hex_of(digest);
}

// Digest of the same bytes by an independent implementation.
std::string md5sum_of(const std::string& data) {
#ifdef __ANDROID__
    char path[] = "/data/local/tmp/zfa-md5.XXXXXX";  // a device has no /tmp
#else
    char path[] = "/tmp/zfa-md5.XXXXXX";
#endif
    int fd = mkstemp(path);
    if (fd < 0) return "";
    // A short write counts as a failure, since md5sum would then digest only a prefix. The empty
    // string returned on failure equals no 32-digit digest, so the caller's comparison fails.
    bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    if (!written) return "";
    std::string command = std::string("md5sum ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    char out[64] = {};
    if (pipe != nullptr) {
        if (fgets(out, sizeof out, pipe) == nullptr) out[0] = '\0';
        pclose(pipe);
    }
    unlink(path);
    // md5sum prints the digest before the file name, so the first 32 characters are kept; with no
    // output the text is empty.
    return std::string(out, strnlen(out, 32));
}

}  // namespace

TEST(Md5, Rfc1321TestSuite) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890"
         "123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, expected] : cases) {
        MD5State state;
        uint8_t digest[16];
        md5_init(&state);
        md5_update(&state, text, strlen(text));
        md5_final(digest, &state);
        EXPECT_EQ(hex_of(digest), expected) << '"' << text << '"';
        // The OR is zero only when all four values are, so one check covers them.
        EXPECT_EQ(state.a | state.b | state.lo | state.buffer[0], 0u) << "state wiped";
    }
}

TEST(Md5, RandomInputsInRandomPiecesMatchMd5sum) {
    std::mt19937 rng(20261222);
    // Padding adds one byte and an 8-byte length: 55 + 9 = 64 still fills one block while 56 needs
    // a second, and 119 and 120 are the same edge one block later.
    for (size_t len : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4099u}) {
        std::string data(len, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        EXPECT_EQ(md5_in_pieces(data, rng), md5sum_of(data)) << len << " bytes";
    }
}

TEST(Md5, HexTextOfKeys) {
    char out[33] = {};
    build_md5_hex("abc", out);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    // Keys of one byte and of two blocks, against an independent digest.
    for (const std::string& key : {std::string("x"), std::string(100, 'k')}) {
        build_md5_hex(key.c_str(), out);
        EXPECT_EQ(std::string(out), md5sum_of(key)) << key.size() << "-byte key";
    }

    // Nothing is written for a null or empty key, not even the digest of zero bytes; the zeroed
    // buffer shows it.
    for (const char* nothing : {static_cast<const char*>(nullptr), ""}) {
        char untouched[33] = {};
        build_md5_hex(nothing, untouched);
        EXPECT_STREQ(untouched, "");
    }
    // There is no result to compare: a null output only has to be survived.
    build_md5_hex("abc", nullptr);
}

// The tools name keys with the system's digest, never the library's: both
// must agree with the reference values.
TEST(Md5, TheToolsDigestAgreesWithTheLibrarys) {
    for (const char* key : {"", "a", "abc", "orva_assist.bin", "message digest"}) {
        char out[33] = {};
        build_md5_hex(key, out);
        std::string tools = zub_tools::md5_hex(key);
        EXPECT_EQ(tools, md5sum_of(key)) << '"' << key << '"';
        // build_md5_hex leaves its output empty for an empty key, while the tools' digest gives
        // the reference value, so the two are compared for the other keys only.
        if (key[0] != '\0') {
            EXPECT_EQ(tools, out) << '"' << key << '"';
        }
    }
}

TEST(BoundedCopy, CopiesTheSmallerSize) {
    char src[25];
    for (int i = 0; i < 25; i++) src[i] = static_cast<char>('A' + i);
    char dst[26];
    memset(dst, '.', sizeof dst);
    EXPECT_EQ(vemo_dme_memscpy(dst, 10, src, 25), 10u);
    // The dot at index 10 shows that nothing was written past the smaller size.
    EXPECT_EQ(std::string(dst, 11), "ABCDEFGHIJ.");
    memset(dst, '.', sizeof dst);
    EXPECT_EQ(vemo_dme_memscpy(dst, 25, src, 10), 10u);
    EXPECT_EQ(std::string(dst, 11), "ABCDEFGHIJ.");
    EXPECT_EQ(vemo_dme_memscpy(dst, 0, src, 10), 0u);
    EXPECT_EQ(vemo_dme_memscpy(dst, 10, src, 0), 0u);

    char overlap[] = "0123456789";
    // Source and target share four bytes. A plain forward byte copy would read bytes it had
    // already overwritten and give 0101010189.
    EXPECT_EQ(vemo_dme_memsmove(overlap + 2, 8, overlap, 6), 6u);
    EXPECT_STREQ(overlap, "0101234589");
}
