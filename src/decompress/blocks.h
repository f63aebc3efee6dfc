// Whole-block decoders for file systems that compress fixed pieces of a file
// (EROFS clusters): the output size is known, the input may carry padding.
// And single LZ4 blocks whose decoded size is only bounded (LZ4 files).
#pragma once
#include <cstdint>
#include <string>

// Decodes a whole LZ4 block into `output`, which has room for `room` bytes;
// a linked block copies from the `dictionaryLength` bytes at `dictionary`,
// which end where its output begins or lie anywhere else. The bytes made,
// or the library's negative result, its name for it in `why` when given.
int64_t decodeLZ4Block(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t room,
                       const uint8_t* dictionary = nullptr, uint64_t dictionaryLength = 0, std::string* why = nullptr);

// Decodes exactly `outputLength` bytes of an LZ4 block into `output`,
// stopping there even when the block holds more. False when the block is
// corrupt or ends before `outputLength` bytes.
[[nodiscard]] bool decodeLZ4Prefix(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputLength);
// MicroLZMA (an LZMA1 stream without the header, its first byte the
// properties' complement): exactly `outputLength` bytes, the dictionary
// bounded by `dictionaryLimit`.
[[nodiscard]] bool decodeMicroLZMA(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputLength,
                                   uint32_t dictionaryLimit);
