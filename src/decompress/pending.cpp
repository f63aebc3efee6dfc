// Placeholder until the decoders land.
#include "decompress/decompress.h"

// Each of these returns nullptr without reading its input or setting the count behind its last
// argument; extractPortion treats a null result from decompressXZChunk as a decoding error and
// writes the raw bytes.
uint8_t* decompressGZChunk(const uint8_t*, uint32_t, uint8_t*, int32_t*) { return nullptr; }
uint8_t* decompressBZChunk(const uint8_t*, uint32_t, uint8_t*, int32_t*) { return nullptr; }
uint8_t* decompressXZChunk(const uint8_t*, uint32_t, uint8_t*, int32_t*) { return nullptr; }
uint8_t* uncompressFile(const uint8_t*, uint64_t, uint64_t, int) { return nullptr; }
// Each handler returns -1 for any input.
int handleGZ(const uint8_t*, uint64_t, const char*) { return -1; }
int handleBZ2(const uint8_t*, uint64_t, const char*) { return -1; }
int handleXZ(const uint8_t*, uint64_t, const char*) { return -1; }
int handleLZ4(const uint8_t*, uint64_t, const char*) { return -1; }
int handleZstandard(const uint8_t*, uint64_t, const char*) { return -1; }
