// UEFI volumes, capsules and PE32+ images.
#pragma once
#include <cstdint>

// A PE image whose signature detection found at `peHeader`: machine and
// entry point of a PE32+ image. 1 when the signature is not "PE" 00 00 or the
// header is cut by the end of the buffer, else 0.
int handlePE(const uint8_t* base, uint64_t fileSize, const uint8_t* peHeader);
// An EFI software capsule: its header on standard error, then the volume of
// its body. 0, or 1 when the header or the body's volume header is cut.
int dumpSoftwareCapsule(const uint8_t* base, uint64_t fileSize, int extractFlag);
// Walks the volume at base + offset in a buffer of `size` bytes. Returns the
// end of the volume (offset + its length), or 0 when the header length is not
// 72. Ends the run at the end of the buffer (0) and on malformed data (1).
uint64_t dumpFirmwareVolume(const uint8_t* base, uint64_t offset, uint64_t size, int extractFlag);
bool firmwareVolumeReaderBuilt();

// GUID text, upper case (lower case when asked), "(NULL)" for the null GUID;
// one static buffer that the next call overwrites.
const char* quuid_unparse(const uint8_t* guid, bool lowerCase = false);
// Name of an FFS file or section type; unknown types in one static buffer.
const char* typeToText(uint8_t type);
