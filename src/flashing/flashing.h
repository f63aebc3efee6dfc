// Flashing containers of device makers. Each reader is handled with 0, or with non-zero
// when the container did not fit its file or an entry asked for was not written.
#pragma once
#include <cstdint>

#include "core/outcome.h"

// Qualcomm FBPK; version 2 packages go on to handleFBPK2, which also serves
// a search pattern and a byte range on the package.
[[nodiscard]] Outcome handleFBPK(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern);
[[nodiscard]] Outcome handleFBPK2(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern);
// Qualcomm FBPT partition table; a buffer without the magic ends the run.
[[nodiscard]] Outcome handleFBPT(const uint8_t* base, uint64_t fileSize);
// Unisoc PAC package.
[[nodiscard]] Outcome handleUnisocPac(const uint8_t* base, uint64_t fileSize, const char* extractName);
// Samsung TZAR and TA archives, SBOOT bootloader images, baseband TOC.
[[nodiscard]] Outcome handleTZAR(const uint8_t* base, uint64_t fileSize, const char* extractName);
[[nodiscard]] Outcome handleTA(const uint8_t* base, uint64_t fileSize, const char* extractName);
[[nodiscard]] Outcome handleSamsungSBoot(const uint8_t* base, uint64_t fileSize, int extractFlag);
[[nodiscard]] Outcome handleSamsungTOC(const uint8_t* base, uint64_t fileSize, const char* extractName);
// Raw scans of an input no format row took (the order is the driver's):
// IMGDATA splash tables, Huawei update files, Samsung SBOOT images.
[[nodiscard]] Outcome scanImageTable(const uint8_t* image, uint64_t length);
[[nodiscard]] Outcome scanHuaweiUpdate(const uint8_t* image, uint64_t length, const char* extractName, int64_t startOffset);
[[nodiscard]] Outcome scanSamsungSBoot(const uint8_t* image, uint64_t length, const char* extractName);
// MediaTek and Motorola containers.
[[nodiscard]] Outcome handleMediatekFile(const uint8_t* base, uint64_t fileSize, int extractFlag);
[[nodiscard]] Outcome handleSnL(const uint8_t* base, uint64_t fileSize, int extractFlag);
// Zowie box.
[[nodiscard]] Outcome handleZowie(const uint8_t* base, uint64_t fileSize, const char* extractName);

// The mode of the entries the classic portion writer would make; those
// writers also pass kOutRenameExisting (an existing file is kept, the entry
// becomes "_name").
const int kPortionMode = 0666;
