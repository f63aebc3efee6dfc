// Firmware volumes found anywhere in an input: the first volume's GUID
// decides where the walk starts; volumes follow one another from there.
#include "firmware/firmware.h"

#include "core/bytes.h"
#include "core/runstate.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

const uint8_t kFFS2Guid[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                               0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
const uint8_t kFFS1Guid[16] = {0xD9, 0x54, 0x93, 0x7A, 0x68, 0x04, 0x4A, 0x44,
                               0x81, 0xCE, 0x0B, 0xF6, 0x17, 0xD8, 0x90, 0xDF};
const uint8_t kLzmaSectionGuid[16] = {0x98, 0x58, 0x4E, 0xEE, 0x14, 0x39, 0x59, 0x42,
                                      0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF};

// What the volume scan and the LZMA marker look for, in one pass over the
// image outside its last 16 bytes: the first firmware-file-system-2 GUID at 16
// bytes or more (a volume's zero vector precedes it), else the first version-1
// one, and whether the LZMA section GUID occurs.
constexpr uint64_t kNoHit = UINT64_MAX;
struct GuidScan {
    uint64_t ffs2 = kNoHit, ffs1 = kNoHit;
    bool lzma = false;
};

// First hit of `guid` in data[from, length), as an offset of the image (data starts at `pos`).
uint64_t firstHit(const uint8_t* data, uint64_t length, uint64_t from, uint64_t pos, const uint8_t* guid) {
    if (from >= length) return kNoHit;
    const uint8_t* hit = bmhmemmem(data + from, length - from, guid, 16);
    return hit ? pos + (uint64_t)(hit - data) : kNoHit;
}

// One piece of the image at offset `pos`; true once nothing more is needed.
bool scanPiece(const uint8_t* data, uint64_t length, uint64_t pos, bool volumes, GuidScan* s) {
    uint64_t from16 = pos < 16 ? 16 - pos : 0;
    if (volumes) {
        s->ffs2 = firstHit(data, length, from16, pos, kFFS2Guid);
        if (s->ffs2 != kNoHit) return true;  // decides whatever follows
        if (s->ffs1 == kNoHit) s->ffs1 = firstHit(data, length, from16, pos, kFFS1Guid);
    }
    if (!s->lzma) s->lzma = firstHit(data, length, 0, pos, kLzmaSectionGuid) != kNoHit;
    return false;
}

// Pieces overlap by 15 bytes so that a GUID across their border is found. A
// file is streamed through one window with pread, so that the mapping of a
// large input is never faulted in; other buffers are read in place.
GuidScan scanForGuids(const uint8_t* image, uint64_t length, bool volumes) {
    const uint64_t kPiece = 4 << 20, kOverlap = 15;
    GuidScan s;
    if (length <= 16) return s;
    uint64_t window = length - 16, pos = 0;
    int fd;
    uint64_t fileOffset;
    if (window > kPiece && inputFileAt(image, &fd, &fileOffset)) {
        std::vector<uint8_t> piece(kPiece);
        while (pos < window) {
            uint64_t want = window - pos < kPiece ? window - pos : kPiece, got = 0;
            while (got < want) {
                ssize_t r = pread(fd, piece.data() + got, (size_t)(want - got), (off_t)(fileOffset + pos + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                got += (uint64_t)r;
            }
            if (got < want) break;  // the file changed under us: the mapping finishes the scan
            if (scanPiece(piece.data(), got, pos, volumes, &s) || pos + got == window) return s;
            pos += got - kOverlap;
        }
    }
    while (pos < window) {
        uint64_t n = window - pos < kPiece ? window - pos : kPiece;
        if (scanPiece(image + pos, n, pos, volumes, &s) || pos + n == window) return s;
        pos += n - kOverlap;
    }
    return s;
}

}  // namespace

Outcome scanFirmwareVolumes(const uint8_t* image, uint64_t length, const char* extractName) {
    bool volumes = firmwareVolumeReaderBuilt();
    GuidScan scan = scanForGuids(image, length, volumes);
    if (volumes && (scan.ffs2 != kNoHit || scan.ffs1 != kNoHit)) {
        uint64_t offset = (scan.ffs2 != kNoHit ? scan.ffs2 : scan.ffs1) - 16;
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
    if (scan.lzma) fprintf(stderr, "LZMA detected\n");
    return notHandled();
}
