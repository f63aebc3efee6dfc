// Decompression: the compressed-file handlers (chunk decoders in chunks.h,
// the streaming decoder in stream.h). Each reports its one output.
#pragma once
#include <cstdint>

#include "core/outcome.h"

#include "decompress/chunks.h"

[[nodiscard]] Outcome handleGZ(const uint8_t* base, uint64_t fileSize, const char* extractName);
[[nodiscard]] Outcome handleBZ2(const uint8_t* base, uint64_t fileSize, const char* extractName);
[[nodiscard]] Outcome handleXZ(const uint8_t* base, uint64_t fileSize, const char* extractName);
[[nodiscard]] Outcome handleLZ4(const uint8_t* base, uint64_t fileSize, const char* extractName);
// The whole run when started as "lz4": standard input must be an LZ4 stream,
// decoded (with -d or -q) to standard output; anything else is an error.
int handleLZ4Mode(const uint8_t* base, uint64_t size, const char* extractName);
[[nodiscard]] Outcome handleZstandard(const uint8_t* base, uint64_t fileSize, const char* extractName);
