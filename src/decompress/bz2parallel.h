// bzip2 decoded on several threads, block by block (bz2parallel.cpp).
#pragma once
#include <cstdint>
#include <string>

// Where decoded bytes go, in order.
struct DecodeSink {
    void* context = nullptr;
    // Takes the next decoded bytes; false stops the decoding (the failure is
    // reported by the sink).
    bool (*write)(void* context, const uint8_t* data, uint64_t length) = nullptr;
    // "N bytes written to ..." or "nothing written", for messages after a fault.
    std::string (*writtenNote)(void* context) = nullptr;
};

// Every bzip2 stream of [data, data+size), as they follow one another, on
// `threads` decoding threads (1: one stream after the other on this thread).
// Zeros after the last stream are allowed; other bytes there are reported and
// left alone. Faults are reported on standard error; 0, or 1 when anything
// failed.
int decodeBzip2Streams(const uint8_t* data, uint64_t size, unsigned threads, const DecodeSink& sink);
