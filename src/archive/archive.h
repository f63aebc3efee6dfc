// Archives.
#pragma once
#include <cstdint>

int handleTar(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleZipFile(const uint8_t* base, uint64_t fileSize, const char* extractName);
// Returns 0 when it took the image.
int tryPartialZip(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handle7Zip(const uint8_t* base, uint64_t fileSize);
int handleAR(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleRPM(const uint8_t* base, uint64_t fileSize);
int handleRAR(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleXAR(const uint8_t* base, uint64_t fileSize);
