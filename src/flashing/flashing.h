// Flashing containers of device makers. Each handler returns 0, or non-zero when the
// container did not fit its file or an entry asked for was not written.
#pragma once
#include <cstdint>

#include "core/outcome.h"

// Qualcomm FBPK; version 2 packages go on to handleFBPK2, which also serves
// a search pattern and a byte range on the package.
int handleFBPK(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern);
int handleFBPK2(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern);
// Qualcomm FBPT partition table; a buffer without the magic ends the run.
int handleFBPT(const uint8_t* base, uint64_t fileSize);
// Unisoc PAC package.
int handleUnisocPac(const uint8_t* base, uint64_t fileSize, const char* extractName);
// Samsung TZAR and TA archives, SBOOT bootloader images, baseband TOC.
int handleTZAR(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleTA(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleSamsungSBoot(const uint8_t* base, uint64_t fileSize, int extractFlag);
int handleSamsungTOC(const uint8_t* base, uint64_t fileSize, const char* extractName);
// Raw scans of an input no format row took (the order is the driver's):
// IMGDATA splash tables, Huawei update files, Samsung SBOOT images.
[[nodiscard]] Outcome scanImageTable(const uint8_t* image, uint64_t length);
[[nodiscard]] Outcome scanHuaweiUpdate(const uint8_t* image, uint64_t length, const char* extractName, int64_t startOffset);
[[nodiscard]] Outcome scanSamsungSBoot(const uint8_t* image, uint64_t length, const char* extractName);
// MediaTek and Motorola containers.
int handleMediatekFile(const uint8_t* base, uint64_t fileSize, int extractFlag);
int handleSnL(const uint8_t* base, uint64_t fileSize, int extractFlag);
// Zowie box.
int handleZowie(const uint8_t* base, uint64_t fileSize, const char* extractName);

// The mode of the entries the classic portion writer would make; those
// writers also pass kOutRenameExisting (an existing file is kept, the entry
// becomes "_name").
const int kPortionMode = 0666;
