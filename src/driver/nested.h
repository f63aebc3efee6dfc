// What formats may call of the driver: detection and dispatch for nested
// payloads, and the search and range requests that some containers serve.
#pragma once
#include <cstdint>

#include "core/outcome.h"

// Names the format of a buffer: sets *typeCode (0 when not recognised) and
// *description ("Unknown" when it has none); returns where the recognised
// structure starts, or nullptr.
const uint8_t* detectImageType(const uint8_t* base, uint64_t fileSize, int32_t* typeCode, const char** description);
// The reader of `typeCode`, after the search and range requests: handled with
// a status, or not handled.
Outcome readImage(const uint8_t* base, uint64_t fileSize, const uint8_t* hdr, int32_t typeCode,
                  const char* extractName, const char* findPattern);

int doFind(const uint8_t* base, uint64_t fileSize, const char* findPattern);
int doExtract(const uint8_t* base, uint64_t fileSize, const char* rangeText);
