// Apple formats: IM4P containers, LZFSE (bvx2) streams, PBZX streams and the
// Apple Archive entries inside them, RTKit firmware tables, Darwin symbol
// caches and exclave bundles.
#pragma once
#include <cstdint>
#include <string>

#include "core/outcome.h"

// IM4P: identifies the container and hands its payload to the reader of the
// payload's type. Not handled when nothing takes the payload.
Outcome readIM4P(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern);
// The same as a status (-1: not handled).
int handleIM4P(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern);
int handleBVX2(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern);
// Where a decoded bvx2 stream goes: the base name of the input with
// ".decompressed" appended.
std::string bvx2OutputName(const char* inputName);

int handlePBZX(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleAAYAA(const uint8_t* base, uint64_t fileSize);
int handleFTAB(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleSymCache(const uint8_t* base, uint64_t fileSize);
int handleBUNDle(const uint8_t* base, uint64_t fileSize, const char* extractName);

// Text helpers of the Apple Archive listing (the ids in one static buffer each).
const char* uidToText(uint32_t uid);
const char* gidToText(uint32_t gid);
std::string permsToText(uint32_t mode);
// APFS raw images: named, with the volume label under -v.
int handleAPFS_raw(const uint8_t* base, uint64_t fileSize);
