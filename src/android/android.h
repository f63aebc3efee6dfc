// Android boot chain, partitions and OTA.
#pragma once
#include <cstdint>

#include "core/outcome.h"

// Boot, vendor-boot, bootloader and vbmeta images.
[[nodiscard]] Outcome handleAndroidBootImg(const uint8_t* base, uint64_t fileSize, const uint8_t* hdr, const char* extractName);
[[nodiscard]] Outcome handleVendorBootImg(const uint8_t* base, uint64_t fileSize, const uint8_t* hdr, const char* extractName);
[[nodiscard]] Outcome handleBootLoaderImg(const uint8_t* base, uint64_t fileSize, const uint8_t* hdr, const char* extractName);
[[nodiscard]] Outcome handleAVB(const uint8_t* base, uint64_t fileSize);

// Builder and repacker (verbs "make" and "repack").
int repack(int argc, char** argv);
int makeBootImg(const uint8_t* base, uint64_t baseSize, const char* outPath, const char* kernelPath,
                const char* ramdiskPath, const char* cmdline);

// Device trees: searches [startOffset, endOffset) of a buffer of bufferSize
// bytes; returns where the trees found end (0: none). *status (when given)
// becomes 1 when something to extract was not written.
uint32_t handleDT(const uint8_t* base, uint64_t bufferSize, uint64_t startOffset, uint64_t endOffset, int extractFlag,
                  int* status = nullptr);
// A DTBH file: its table and trees; handled with 0, or 1 when a tree was not written.
[[nodiscard]] Outcome handleDTBH(const uint8_t* base, uint64_t fileSize, int extractFlag);
[[nodiscard]] Outcome handleDTBO(const uint8_t* base, uint64_t fileSize, const char* extractName);
[[nodiscard]] Outcome handleDHTB(const uint8_t* base, uint64_t fileSize, const char* extractName);


// Sparse images: the fallback step. Returns -1 when no sparse header is found
// (the fallbacks go on), else the status of the listing and expansion.
int findSparseImage(const uint8_t* image, uint64_t imageLength, const char* extractName);
[[nodiscard]] Outcome scanSparseImage(const uint8_t* image, uint64_t imageLength, const char* extractName);

// Dynamic partitions.
[[nodiscard]] Outcome doSuper(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* repackLabel);
int repackSuper(const uint8_t* base, uint64_t fileSize, int argumentCount, char** arguments);

// Block transfer lists: replays listText (NUL-terminated, writable) over the new-data stream.
int doSTL(const uint8_t* newData, uint64_t newDataLength, char* listText);

// OTA payloads.
[[nodiscard]] Outcome handleCrAu(const uint8_t* base, uint64_t fileSize, const char* extractName);

// File-system sniffers.
