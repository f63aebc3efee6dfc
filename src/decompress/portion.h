// The portion writer of the boot, bootloader, device-tree, image-table and
// flash-table readers: a named piece of the input as one file below
// extracted, an existing file kept (the piece takes "_name").
#pragma once
#include <cstdint>
#include <string>

// A piece that starts like a raw LZMA stream (5D 00) is written decoded when
// it decodes (at most 128 MiB), raw otherwise; a name holding
// LONELY_N_SINGLE gets the Motorola images' fixed line of text. A name that
// ends with "/" makes a directory. 0, or -1 when not written (reported, and
// recorded as a failed output). `writtenAs`, when given, receives the path
// below extracted it was written as.
[[nodiscard]] int extractPortion(const uint8_t* base, uint64_t offset, uint64_t size, const char* name, int mode,
                                 std::string* writtenAs = nullptr);
