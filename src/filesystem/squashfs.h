// squashfs images: listed and extracted through libsquashfs, which reads the
// image through a file interface over the input span (no copy of it).
#pragma once
#include <cstdint>

#include "core/outcome.h"

// Prints the identification line, then lists (-v) or extracts the tree.
[[nodiscard]] Outcome readSquashfs(const uint8_t* image, uint64_t size, const char* extractName, int extractFlag);
