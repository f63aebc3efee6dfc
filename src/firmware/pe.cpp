// PE images: machine and entry point of PE32+ executables (UEFI drivers and
// applications, Arm boot components).
#include "firmware/firmware.h"

#include "core/bytes.h"

#include <cstdio>

namespace {

constexpr uint32_t kPESignature = 0x4550;  // "PE" 00 00
constexpr uint16_t kPE32Plus = 0x20B;
constexpr uint16_t kMachineAArch64 = 0xAA64;
constexpr uint64_t kDosNewHeaderField = 0x3C;
constexpr uint64_t kOptionalMagicAt = 24, kEntryPointAt = 40;

}  // namespace

Outcome handlePE(const uint8_t* base, uint64_t fileSize, const uint8_t* peHeader) {
    uint64_t at = (uint64_t)(peHeader - base);
    // The DOS header names the PE header; the first "PE" 00 00 in the file may
    // lie in front of it (in the DOS stub).
    uint32_t named = le32At(base, fileSize, kDosNewHeaderField);
    if (named != at && le32At(base, fileSize, named) == kPESignature) at = named;
    if (le32At(base, fileSize, at) != kPESignature) return handledWith(1);
    if (!fits(fileSize, at, kOptionalMagicAt + 2)) {
        fprintf(stderr, "PE header at 0x%llx cut by the end of the file\n", (unsigned long long)at);
        return handledWith(1);
    }
    const uint8_t* pe = base + at;
    uint16_t machine = le16(pe + 4);
    if (le16(pe + kOptionalMagicAt) == kPE32Plus) {
        if (!fits(fileSize, at, kEntryPointAt + 4)) {
            fprintf(stderr, "PE header at 0x%llx cut by the end of the file\n", (unsigned long long)at);
            return handledWith(1);
        }
        printf("PE32+ (64-bit) for machine 0x%x Entry Point: 0x%x\n", machine, le32(pe + kEntryPointAt));
    }
    if (machine != kMachineAArch64) fprintf(stderr, "Not handling architectures others than AArch64\n");
    return handledWith(0);
}
