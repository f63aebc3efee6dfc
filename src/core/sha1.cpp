// SHA-1 as FIPS 180-1 defines it: 512-bit blocks, 80 rounds, big-endian words.
#include "core/sha1.h"

#include <cstring>

// Callers pass only 1, 5 and 30; n must stay within 1..31, since a shift of a 32-bit value by 32
// is undefined.
static inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Folds one 64-byte block at p into the five chaining words in h; the caller supplies exactly 64
// readable bytes.
static void sha1Block(uint32_t h[5], const uint8_t* p) {
    uint32_t w[80];
    // Loads each word big-endian: bytes 01 02 03 04 become 0x01020304.
    for (int t = 0; t < 16; t++)
        w[t] = ((uint32_t)p[4 * t] << 24) | ((uint32_t)p[4 * t + 1] << 16) | ((uint32_t)p[4 * t + 2] << 8) |
               (uint32_t)p[4 * t + 3];
    // Expands the 16 loaded words to 80, each one the XOR of four earlier words rotated by one.
    for (int t = 16; t < 80; t++) w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    // Four stages of 20 rounds, each with its own mixing function and constant.
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            // Each bit of b picks the matching bit of c where it is 1 and of d where it is 0.
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            // Each bit takes the value held by at least two of b, c and d.
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t temp = rol(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = temp;
    }
    // Adding the block's result to the previous words chains this block to all before it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void sha1Init(Sha1* s) {
    s->h[0] = 0x67452301;
    s->h[1] = 0xEFCDAB89;
    s->h[2] = 0x98BADCFE;
    s->h[3] = 0x10325476;
    s->h[4] = 0xC3D2E1F0;
    s->length = 0;
    s->used = 0;
}

// Fills any partial block first, then hashes whole blocks, then keeps the remainder.
void sha1Update(Sha1* s, const uint8_t* data, size_t length) {
    s->length += length;
    if (s->used) {
        // take is the smaller of the room left and the input: with used 60 and length 10, take is
        // 4, and 6 bytes go on below.
        size_t take = 64 - s->used < length ? 64 - s->used : length;
        memcpy(s->block + s->used, data, take);
        s->used += take;
        data += take;
        length -= take;
        // The block is still not full, so all of the input is already in it.
        if (s->used < 64) return;
        sha1Block(s->h, s->block);
        s->used = 0;
    }
    // Whole blocks are hashed straight from the caller's data, without copying.
    for (; length >= 64; data += 64, length -= 64) sha1Block(s->h, data);
    memcpy(s->block, data, length);
    s->used = length;
}

void sha1Final(Sha1* s, uint8_t digest[20]) {
    uint64_t bits = s->length * 8;
    s->block[s->used++] = 0x80;
    // The 8-byte length needs bytes 56..63; with used 60, the rest is zeroed and hashed, and the
    // length goes into an extra block.
    if (s->used > 56) {
        memset(s->block + s->used, 0, 64 - s->used);
        sha1Block(s->h, s->block);
        s->used = 0;
    }
    memset(s->block + s->used, 0, 56 - s->used);
    // The bit count is stored big-endian in the last 8 bytes.
    for (int i = 0; i < 8; i++) s->block[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
    sha1Block(s->h, s->block);
    for (int i = 0; i < 5; i++) {
        digest[4 * i] = (uint8_t)(s->h[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(s->h[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(s->h[i] >> 8);
        digest[4 * i + 3] = (uint8_t)s->h[i];
    }
}

void sha1(const uint8_t* data, size_t length, uint8_t digest[20]) {
    Sha1 s;
    sha1Init(&s);
    sha1Update(&s, data, length);
    sha1Final(&s, digest);
}
