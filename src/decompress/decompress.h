// Decompression: the compressed-file handlers (chunk decoders in chunks.h).
#pragma once
#include <cstdint>

#include "decompress/chunks.h"

int handleGZ(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleBZ2(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleXZ(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleLZ4(const uint8_t* base, uint64_t fileSize, const char* extractName);
// The whole run when started as "lz4": standard input must be an LZ4 stream,
// decoded (with -d or -q) to standard output; anything else is an error.
int handleLZ4Mode(const uint8_t* base, uint64_t size, const char* extractName);
int handleZstandard(const uint8_t* base, uint64_t fileSize, const char* extractName);
