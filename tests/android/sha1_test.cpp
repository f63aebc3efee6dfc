/*
 * Checks the SHA-1 code against known digests, using the one-shot sha1 call on the standard
 * vectors and on message lengths around the padding boundary. It also feeds a million bytes
 * through sha1Init, sha1Update and sha1Final in uneven pieces, and that digest must match the
 * one-shot digest.
 */
#include <gtest/gtest.h>

#include "core/sha1.h"

#include <string>
#include <vector>

// Renders the 20-byte digest as 40 lowercase hex digits, high nibble first.
static std::string hex(const uint8_t d[20]) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 20; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

static std::string digestOf(const std::string& m) {
    uint8_t d[20];
    sha1((const uint8_t*)m.data(), m.size(), d);
    return hex(d);
}

// The test vectors of FIPS 180-1, appendix A to C.
TEST(Sha1, FipsVectors) {
    EXPECT_EQ(digestOf("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(digestOf(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Lengths around the padding boundary (55, 56, 64 bytes) and the empty message.
TEST(Sha1, PaddingBoundaries) {
    EXPECT_EQ(digestOf(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // 55 bytes is the longest message whose padding fits in one 64-byte block (55 + 1 + 8 = 64).
    // At 56 bytes the length moves into a second block.
    EXPECT_EQ(digestOf(std::string(55, 'a')), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
    EXPECT_EQ(digestOf(std::string(56, 'a')), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
    EXPECT_EQ(digestOf(std::string(64, 'a')), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
}

// Feeding the million "a" in uneven pieces gives the same digest.
TEST(Sha1, PiecewiseUpdate) {
    std::string m(1000000, 'a');
    Sha1 s;
    sha1Init(&s);
    size_t at = 0, piece = 1;
    while (at < m.size()) {
        size_t n = std::min(piece, m.size() - at);
        sha1Update(&s, (const uint8_t*)m.data() + at, n);
        at += n;
        // Piece sizes stay within 1..191 and run 1, 8, 57, 18, and so on. The cuts therefore cross
        // the 64-byte block boundaries at varying offsets.
        piece = piece * 7 % 191 + 1;
    }
    uint8_t d[20];
    sha1Final(&s, d);
    EXPECT_EQ(hex(d), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}
