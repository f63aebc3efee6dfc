// EFI software capsules: the capsule header, then the firmware volume that
// forms the body.
#include "firmware/firmware.h"

#include "core/bytes.h"
#include "core/report.h"

#include <cstdio>

namespace {

// Covers every field read below; the last, at offset 76, ends at 80.
constexpr uint64_t kCapsuleHeaderLength = 80;
constexpr uint64_t kVolumeHeaderLength = 72;

}  // namespace

Outcome dumpSoftwareCapsule(const uint8_t* base, uint64_t fileSize, int extractFlag) {
    if (fileSize < kCapsuleHeaderLength) {
        fprintf(stderr, "EFI capsule header cut by the end of the file (%llu of %llu bytes)\n",
                (unsigned long long)fileSize, (unsigned long long)kCapsuleHeaderLength);
        return handledWith(1);
    }
    fprintf(stderr, "EFI software capsule (%s):\n", quuid_unparse(base).c_str());
    // The image size from the header is only compared with the file size and shown; it does not
    // bound anything read.
    uint32_t imageSize = le32(base + 24);
    fprintf(stderr, "\tHeader Size: %d bytes\n\tFlags: 0x%x\n\tImage Size: %d bytes", (int)le32(base + 16),
            le32(base + 20), (int)imageSize);
    if (imageSize != fileSize) fprintf(stderr, "(not same as file size?)");
    // The body offset, taken from the header at offset 52, is where the firmware volume is looked
    // for.
    uint32_t body = le32(base + 52);
    fprintf(stderr, "\n\tInstance GUID: %s\n", quuid_unparse(base + 32).c_str());
    fprintf(stderr, "\tBody: 0x%x\n", body);
    // The split, OEM, author, description and device fields are printed only when non-zero.
    if (uint32_t split = le32(base + 48)) fprintf(stderr, "\tSplit Info: 0x%x\n", split);
    if (uint32_t oem = le32(base + 56)) fprintf(stderr, "\tOEM: 0x%x\n", oem);
    if (uint32_t author = le32(base + 60)) fprintf(stderr, "\tAuthor: 0x%x\n", author);
    uint32_t shortDescription = le32(base + 68), longDescription = le32(base + 72);
    if (shortDescription || longDescription) fprintf(stderr, "\tDesc: 0x%x/0x%x\n", shortDescription, longDescription);
    if (uint32_t devices = le32(base + 76)) fprintf(stderr, "\tDevices: 0x%x\n", devices);
    fprintf(stderr, "\n");
    // The body offset comes from the file, so it must leave room for a whole volume header before
    // the volume is walked.
    if (!fits(fileSize, body, kVolumeHeaderLength)) {
        fprintf(stderr, "Capsule body at 0x%x leaves no room for a volume header\n", body);
        return handledWith(1);
    }
    // The body is named here; the volume walk reports what it holds.
    Component payload = makeComponent("body", body, fileSize - body);
    // "_FVH" is the firmware volume signature, 40 bytes into its header; without it the body is
    // reported with no format.
    if (hasBytes(base, fileSize, (uint64_t)body + 40, "_FVH", 4)) payload.format = "UEFI firmware volume";
    reportComponent(payload);
    VolumeWalk walk = dumpFirmwareVolume(base, body, fileSize, extractFlag);
    // The message is printed only when the volume walk neither ended nor advanced past offset 0.
    if (!walk.ended && walk.end == 0) fprintf(stderr, "No firmware volume in the capsule body\n");
    return handledWith(walk.status);
}

Outcome scanSoftwareCapsule(const uint8_t* image, uint64_t length, const char* extractName) {
    static const uint8_t kCapsuleGuid[16] = {0xBD, 0x86, 0x66, 0x3B, 0x76, 0x0D, 0x30, 0x40,
                                             0xB7, 0x0E, 0xB5, 0x51, 0x9E, 0x2F, 0xC5, 0xA0};
    // Any image not opening with this 16-byte GUID is left to other readers.
    if (!hasBytes(image, length, 0, kCapsuleGuid, 16)) return notHandled();
    // Any extract name, "all" or a path, becomes the plain flag the capsule dump takes.
    return dumpSoftwareCapsule(image, length, extractName ? 1 : 0);
}
