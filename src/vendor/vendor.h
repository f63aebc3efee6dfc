// Vendor flashing containers.
#pragma once
#include <cstdint>

// findPattern is a second text argument that only this reader takes.
int handleFBPK(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern);
// This reader takes no extraction name; it only receives the mapped input and its size.
int handleFBPT(const uint8_t* base, uint64_t fileSize);
int handleUnisocPac(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleTZAR(const uint8_t* base, uint64_t fileSize, const char* extractName);
int handleTA(const uint8_t* base, uint64_t fileSize, const char* extractName);
// The extraction name is optional here, as in the other readers that take one.
int handleSamsungTOC(const uint8_t* base, uint64_t fileSize, const char* extractName);
// Returns -1 while the SBOOT reader is not built.
int handleSamsungSBoot(const uint8_t* base, uint64_t fileSize, int extractFlag);
int handleZowie(const uint8_t* base, uint64_t fileSize, const char* extractName);
