// Firmware volumes found anywhere in an input: the first volume's GUID, as
// the shared pass over the input found it, decides where the walk starts;
// volumes follow one another from there.
#include "firmware/firmware.h"

#include "core/bytes.h"
#include "core/inputpass.h"
#include "core/runstate.h"

#include <cstdio>

namespace {

const uint8_t kFFS2Guid[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                               0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
const uint8_t kFFS1Guid[16] = {0xD9, 0x54, 0x93, 0x7A, 0x68, 0x04, 0x4A, 0x44,
                               0x81, 0xCE, 0x0B, 0xF6, 0x17, 0xD8, 0x90, 0xDF};
const uint8_t kLzmaSectionGuid[16] = {0x98, 0x58, 0x4E, 0xEE, 0x14, 0x39, 0x59, 0x42,
                                      0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF};

}  // namespace

// The first firmware-file-system-2 GUID at 16 bytes or more (a volume's zero
// vector precedes it) decides, else the first version-1 one; the LZMA section
// GUID is only noted. None is looked for in the image's last 16 bytes.
VolumeSearch addVolumeNeedles(uint64_t length, InputPass* pass) {
    VolumeSearch v;
    if (length <= 16) return v;
    auto add = [&](const uint8_t* guid, uint64_t from) {
        pass->needles.push_back(Needle{guid, 16, from, length - 16});
        return (int)pass->needles.size() - 1;
    };
    if (firmwareVolumeReaderBuilt()) {
        v.ffs2 = add(kFFS2Guid, 16);
        v.ffs1 = add(kFFS1Guid, 16);
    }
    v.lzma = add(kLzmaSectionGuid, 0);
    return v;
}

namespace {

uint64_t hitOf(const InputPass& pass, int needle) { return needle < 0 ? kNoHit : pass.needles[(size_t)needle].first; }

}  // namespace

bool volumeScanTakes(const VolumeSearch& v, const InputPass& pass) {
    return hitOf(pass, v.ffs2) != kNoHit || hitOf(pass, v.ffs1) != kNoHit;
}

bool volumeScanSettled(const VolumeSearch& v, const InputPass& pass) {
    if (hitOf(pass, v.ffs2) != kNoHit) return true;  // decides whatever follows
    return v.ffs2 < 0 && (v.lzma < 0 || hitOf(pass, v.lzma) != kNoHit);
}

Outcome scanFirmwareVolumes(const uint8_t* image, uint64_t length, const char* extractName, const VolumeSearch& v,
                            const InputPass& pass) {
    uint64_t ffs2 = hitOf(pass, v.ffs2), ffs1 = hitOf(pass, v.ffs1);
    if (ffs2 != kNoHit || ffs1 != kNoHit) {
        uint64_t offset = (ffs2 != kNoHit ? ffs2 : ffs1) - 16;
        fprintf(stderr, "UEFI firmware image detected at offset 0x%lx\n", (unsigned long)offset);
        int status = 0;
        for (;;) {
            VolumeWalk walk = dumpFirmwareVolume(image, offset, length, extractName ? 1 : 0);
            if (walk.status) status = walk.status;
            uint64_t next = walk.end;
            // A volume that does not advance ends the walk.
            if (walk.ended || next == 0 || next >= length || next <= offset) break;
            offset = next;
        }
        return handledWith(status);
    }
    if (hitOf(pass, v.lzma) != kNoHit) fprintf(stderr, "LZMA detected\n");
    return notHandled();
}
