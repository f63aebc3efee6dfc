// ext2/3/4 file systems: listed and extracted through libext2fs, which reads
// the image through an I/O manager over the input span (no copy of it).
#pragma once
#include <cstdint>

#include "core/outcome.h"

// `image` is where the file system starts (its superblock at 1024); prints the
// identification line, then lists (-v) or extracts what the tree holds.
[[nodiscard]] Outcome readExtFilesystem(const uint8_t* image, uint64_t size, const char* extractName, int extractFlag);
// Names the generation and volume label; 1 when too short, 2 without the magic.
int handleEXT(const uint8_t* base, uint64_t fileSize);
