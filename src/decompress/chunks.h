// Chunk decoders of gzip and xz data: plain functions over the libraries,
// used by the portion writer and the firmware and 7-Zip readers.
#pragma once
#include <cstdint>

// Chunk decoders: `outputLength` holds the room on entry and the produced
// length on success. They return `output`, or nullptr on failure.
uint8_t* decompressGZChunk(const uint8_t* input, uint32_t inputLength, uint8_t* output, int32_t* outputLength);
uint8_t* decompressXZChunk(const uint8_t* input, uint32_t inputLength, uint8_t* output, int32_t* outputLength);
// The same under a memory limit for the decoder: the header alone decides how
// much dictionary it allocates, so callers that expect small dictionaries
// refuse larger ones.
uint8_t* decompressXZChunkLimited(const uint8_t* input, uint32_t inputLength, uint8_t* output, int32_t* outputLength,
                                  uint64_t memoryLimit);
// liblzma's status codes in words.
const char* lzmaErrorText(int code);
// liblzma's code for a stream whose input ended before it did (LZMA_BUF_ERROR).
constexpr int kLzmaCutShort = 10;
