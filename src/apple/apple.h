// Apple formats.
#pragma once
#include <cstdint>

int handleIM4P(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern);
int handleBVX2(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern);
int handlePBZX(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleAAYAA(const uint8_t* base, uint64_t fileSize);
int handleFTAB(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleSymCache(const uint8_t* base, uint64_t fileSize);
int handleBUNDle(const uint8_t* base, uint64_t fileSize, const char* extractName);
