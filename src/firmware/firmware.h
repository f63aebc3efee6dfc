// UEFI volumes, capsules and PE32+ images.
#pragma once
#include <cstdint>
#include <string>

#include "core/inputpass.h"
#include "core/outcome.h"

// A PE image whose signature detection found at `peHeader`: machine and
// entry point of a PE32+ image. Handled with 1 when the signature is not
// "PE" 00 00 or the header is cut by the end of the buffer, else with 0.
[[nodiscard]] Outcome handlePE(const uint8_t* base, uint64_t fileSize, const uint8_t* peHeader);
// An EFI software capsule: its header on standard error, then the volume of
// its body. Handled with 0, or 1 when the header or the body's volume header is cut.
[[nodiscard]] Outcome dumpSoftwareCapsule(const uint8_t* base, uint64_t fileSize, int extractFlag);
// What walking one volume gave: the end of the volume (offset + its length,
// 0 when the header length is not 72), whether the walk must stop there (the
// end of the buffer was reached, or data was malformed), and its status (1
// when something was malformed or a component was not written).
struct VolumeWalk {
    uint64_t end;
    bool ended;
    int status;
};
// Walks the volume at base + offset in a buffer of `size` bytes.
[[nodiscard]] VolumeWalk dumpFirmwareVolume(const uint8_t* base, uint64_t offset, uint64_t size, int extractFlag);
bool firmwareVolumeReaderBuilt();

// Raw scans of an input no format row took (the order is the driver's):
// an EFI capsule at 0; firmware volumes anywhere (notes LZMA sections when
// there is none); an Intel flash partition table in the first 64 KiB.
[[nodiscard]] Outcome scanSoftwareCapsule(const uint8_t* image, uint64_t length, const char* extractName);
// The volume scan's needles join the driver's one pass over the input
// (indices into its needles, -1 when not looked for); the scan then reads
// only the volumes at the hits.
struct VolumeSearch {
    int ffs2 = -1, ffs1 = -1, lzma = -1;
};
VolumeSearch addVolumeNeedles(uint64_t length, InputPass* pass);
// The scan takes the input (a volume GUID was found).
bool volumeScanTakes(const VolumeSearch& v, const InputPass& pass);
// Nothing later in the input can change what the scan does.
bool volumeScanSettled(const VolumeSearch& v, const InputPass& pass);
[[nodiscard]] Outcome scanFirmwareVolumes(const uint8_t* image, uint64_t length, const char* extractName,
                                          const VolumeSearch& v, const InputPass& pass);
[[nodiscard]] Outcome scanFlashPartitionTable(const uint8_t* image, uint64_t length, const char* extractName);

// GUID text, upper case (lower case when asked), "(NULL)" for the null GUID.
std::string quuid_unparse(const uint8_t* guid, bool lowerCase = false);
// Name of an FFS file or section type; "0x.. (unknown)" for others.
std::string typeToText(uint8_t type);
