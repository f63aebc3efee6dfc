// UEFI volumes, capsules and PE32+ images.
#pragma once
#include <cstdint>

int handlePE(const uint8_t* base, uint64_t fileSize, const uint8_t* peHeader);
// Returns -1 while the capsule reader is not built.
int dumpSoftwareCapsule(const uint8_t* base, uint64_t fileSize, int extractFlag);
// Returns the end of the volume, or 0.
uint64_t dumpFirmwareVolume(const uint8_t* base, uint64_t offset, uint64_t size, int extractFlag);
// False while the volume walker is not built: the fallbacks then skip the volume scan.
bool firmwareVolumeReaderBuilt();
