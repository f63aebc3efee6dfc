// File-system readers: each walks its own on-disk structures and hands the
// tree to the shared listing and extraction layer (filesystem/tree.h).
#pragma once
#include <cstdint>

#include "core/outcome.h"

// EROFS: the superblock's fields that detection and the tests look at.
struct ErofsInfo {
    unsigned blockBits = 0;
    uint64_t rootNid = 0;
    uint32_t metaBlock = 0;
    uint32_t incompat = 0;
};
// False when there is no EROFS superblock at 1024.
bool erofsSuperblock(const uint8_t* base, uint64_t size, ErofsInfo* info);
[[nodiscard]] Outcome handleEROFS(const uint8_t* base, uint64_t size, const char* extractName, int extractFlag);

// FAT12/16/32: what the boot sector says.
struct FatGeometry {
    int type = 0;  // 12, 16 or 32
    uint32_t bytesPerSector = 0, sectorsPerCluster = 0, clusterSize = 0;
    uint32_t reservedSectors = 0, fatCount = 0, rootEntries = 0;
    uint64_t totalSectors = 0, sectorsPerFat = 0;
    uint64_t fatStart = 0, rootStart = 0, dataStart = 0;  // byte offsets
    uint32_t clusterCount = 0, rootCluster = 0;
    uint64_t volumeSize = 0;  // bytes the boot sector declares
};
// The boot sector's checks; false (with *why set when given) when the bytes
// are not a FAT boot sector.
bool fatGeometry(const uint8_t* base, uint64_t size, FatGeometry* g, const char** why = nullptr);
[[nodiscard]] Outcome handleFAT(const uint8_t* base, uint64_t size, const char* extractName, int extractFlag);
