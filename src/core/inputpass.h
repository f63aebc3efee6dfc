// One streamed pass over an input for several byte strings at once. The
// raw scans that look through a whole input share it: the pass records where
// each string first occurs and whether any byte is non-zero, and each scan
// then reads only its own structure at its hit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

constexpr uint64_t kNoHit = UINT64_MAX;

struct Needle {
    const uint8_t* bytes;
    uint32_t length;            // 1 to 64 bytes
    uint64_t from = 0;          // a hit starts at or after this offset
    uint64_t to = UINT64_MAX;   // and ends at or before this one
    uint64_t first = kNoHit;    // the lowest hit, once found
};

struct InputPass {
    std::vector<Needle> needles;
    bool sawData = false;  // some byte is not zero
    bool ran = false;
    // Asked after each window: true once nothing still open can change what
    // the scans decide, and the pass may stop early. Unset: the pass ends
    // when every needle is found and a non-zero byte was seen.
    std::function<bool(const InputPass&)> enough;
};

// Runs the pass over image[0, length). A file's bytes are read through one
// window with pread, so that the mapping of a large input is never faulted
// in; other buffers are read in place.
void runInputPass(const uint8_t* image, uint64_t length, InputPass* pass);
