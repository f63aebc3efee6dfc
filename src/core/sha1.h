// SHA-1 (FIPS 180-1): the digest that boot image ids are checked with.
#pragma once
#include <cstddef>
#include <cstdint>

struct Sha1 {
    uint32_t h[5];
    uint64_t length;      // bytes hashed so far
    uint8_t block[64];    // pending partial block
    size_t used;          // bytes in `block`
};

void sha1Init(Sha1* s);
void sha1Update(Sha1* s, const uint8_t* data, size_t length);
void sha1Final(Sha1* s, uint8_t digest[20]);
// One-shot digest of a buffer.
void sha1(const uint8_t* data, size_t length, uint8_t digest[20]);
