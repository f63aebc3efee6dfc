// Whole-block decoders for file systems that compress fixed pieces of a file
// (EROFS clusters): the output size is known, the input may carry padding.
#pragma once
#include <cstdint>

// Decodes exactly `outputLength` bytes of an LZ4 block into `output`,
// stopping there even when the block holds more. False when the block is
// corrupt or ends before `outputLength` bytes.
[[nodiscard]] bool decodeLZ4Prefix(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputLength);
// MicroLZMA (an LZMA1 stream without the header, its first byte the
// properties' complement): exactly `outputLength` bytes, the dictionary
// bounded by `dictionaryLimit`.
[[nodiscard]] bool decodeMicroLZMA(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputLength,
                                   uint32_t dictionaryLimit);
