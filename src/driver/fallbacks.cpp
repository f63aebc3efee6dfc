// Raw scans for inputs no handler took: markers that are not at offset 0,
// or formats told apart by their first words. The first that matches decides.
#include "android/android.h"
#include "archive/archive.h"
#include "driver/driver.h"
#include "firmware/firmware.h"
#include "vendor/vendor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const uint8_t kCapsuleGuid[16] = {0xBD, 0x86, 0x66, 0x3B, 0x76, 0x0D, 0x30, 0x40,
                                  0xB7, 0x0E, 0xB5, 0x51, 0x9E, 0x2F, 0xC5, 0xA0};
const uint8_t kFFS2Guid[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                               0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
const uint8_t kFFS1Guid[16] = {0xD9, 0x54, 0x93, 0x7A, 0x68, 0x04, 0x4A, 0x44,
                               0x81, 0xCE, 0x0B, 0xF6, 0x17, 0xD8, 0x90, 0xDF};
const uint8_t kLzmaSectionGuid[16] = {0x98, 0x58, 0x4E, 0xEE, 0x14, 0x39, 0x59, 0x42,
                                      0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF};

// IMGDATA! splash-image table: entries are written whether or not extraction was asked.
[[noreturn]] void doImageTable(const uint8_t* image, uint64_t length) {
    uint32_t count = le32At(image, length, 12);
    printf("Image Data detected\n");
    printf("%d images detected, %d, %d %d\n", (int)count, (int)le32At(image, length, 8),
           (int)le32At(image, length, 16), (int)le32At(image, length, 20));
    for (uint32_t i = 0; i < count; i++) {
        uint64_t at = 24 + 40ull * i;
        if (!fits(length, at, 40)) {
            fprintf(stderr, "Image table: entry %u lies past the end of the image; stopping\n", i);
            break;
        }
        const uint8_t* e = image + at;
        std::string name = fieldText(e, 16);
        uint32_t offset = le32(e + 32), size = le32(e + 36);
        printf("Image: %d\tName: %16s\tDimensions: %5dx%-5d Unknowns: %5d %5d Offset: %7x Size: %7x\n", (int)i,
               name.c_str(), (int)le32(e + 20), (int)le32(e + 16), (int)le32(e + 24), (int)le32(e + 28), offset, size);
        if (!fits(length, offset, size)) {
            fprintf(stderr, "Image table: %s lies outside the image; not written\n", name.c_str());
            continue;
        }
        extractPortion(image, offset, size, name.c_str(), 0);
    }
    endRun(0);
}

// Huawei update file: entries chained one after the other from the first magic.
int doHuaweiUpdate(const uint8_t* image, uint64_t length, uint64_t start, const FallbackInput& in) {
    fprintf(stderr, "Huawei update image detected\n");
    uint64_t pos = start;
    for (;;) {
        if (!hasBytes(image, length, pos, "\x55\xAA\x5A\xA5", 4)) return 0;
        if (!fits(length, pos, 100)) {
            fprintf(stderr, "Premature end of file! (0x%llx > 0x%llx)\n", (unsigned long long)(pos + 100),
                    (unsigned long long)length);
            endRun(0);
        }
        const uint8_t* e = image + pos;
        uint32_t headerLength = le32(e + 4), dataSize = le32(e + 24);
        std::string name = fieldText(e + 60, 32);
        printf("0x%llx: Name: %s (%u bytes) Date: %s Time: %s (0x%x, 0x%x)\n", (unsigned long long)pos, name.c_str(),
               dataSize, fieldText(e + 28, 16).c_str(), fieldText(e + 44, 16).c_str(), le32(e + 92), le32(e + 96));
        uint64_t dataAt = pos + headerLength;
        uint64_t next = dataAt + dataSize;
        if (in.extractName) {
            // Only what the image holds is written; a short entry is reported below.
            uint64_t have = dataAt >= length ? 0 : (next > length ? length - dataAt : dataSize);
            OutputFile out;
            if (!openOutput(&out, name.c_str(), 0644)) endRun(1);
            if (!outputWrite(&out, image + dataAt, have)) fprintf(stderr, "Underflow!\n");
            closeOutput(&out);
        }
        if (next > length) {
            fprintf(stderr, "Premature end of file! (0x%llx > 0x%llx)\n", (unsigned long long)next,
                    (unsigned long long)length);
            endRun(0);
        }
        if (g_run.debug) printf("MP NOW @0x%lx\n", (unsigned long)next);
        // Entries are aligned to 4 bytes counted from the start of the file.
        uint64_t inFile = (uint64_t)in.startOffset + next;
        next += (4 - inFile % 4) % 4;
        if (next <= pos) {
            fprintf(stderr, "Huawei update entry at 0x%llx does not advance; stopping\n", (unsigned long long)pos);
            return 0;
        }
        pos = next;
    }
}

// Intel flash partition table.
int doFlashPartitionTable(const uint8_t* image, uint64_t length, uint64_t fpt, int extractFlag) {
    printf("Got $FPT @0x@%x\n", (unsigned)fpt);
    uint32_t count = le32At(image, length, fpt + 4);
    for (uint32_t j = 0; j < count; j++) {
        uint64_t at = fpt + 32 + 32ull * j;
        if (!fits(length, at, 32)) {
            fprintf(stderr, "$FPT: entry %u lies past the end of the image; stopping\n", j);
            break;
        }
        const uint8_t* e = image + at;
        char n[9];
        for (int k = 0; k < 8; k++) n[k] = (char)e[k];
        n[8] = 0;
        char shown[8];
        for (int k = 0; k < 8; k++) shown[k] = k >= 4 && e[k] == 0xFF ? 0 : (char)e[k];
        uint32_t offset = le32(e + 8), size = le32(e + 12);
        printf("\tPartition %d: %c%c%c%c%c%c%c%c\tOffset %x Size: %x  %x %x %x %x\n", (int)j, shown[0], shown[1],
               shown[2], shown[3], shown[4], shown[5], shown[6], shown[7], offset, size, le32(e + 16), le32(e + 20),
               le32(e + 24), le32(e + 28));
        if (!extractFlag || offset == 0xFFFFFFFF) continue;
        for (int k = 0; k < 8; k++)
            if ((uint8_t)n[k] == 0xFF) n[k] = 0;
        uint32_t where = (uint32_t)fpt + offset;
        if (!fits(length, where, size)) {
            fprintf(stderr, "$FPT: partition %s lies outside the image; not written\n", n);
            continue;
        }
        extractPortion(image, where, size, n, 0);
    }
    return 0;
}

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

int runFallbacks(const uint8_t* image, uint64_t length, const FallbackInput& in) {
    int extractFlag = in.extractName ? 1 : 0;

    if (hasBytes(image, length, 0, "IMGDATA!", 8)) doImageTable(image, length);

    if (findSparseImage(image, length, in.extractName) != -1) endRun(0);

    if (const uint8_t* h = bmhmemmem(image, length < 256 ? length : 256, (const uint8_t*)"\x55\xAA\x5A\xA5", 4))
        return doHuaweiUpdate(image, length, (uint64_t)(h - image), in);

    if (hasBytes(image, length, 0, kCapsuleGuid, 16)) {
        int status = dumpSoftwareCapsule(image, length, extractFlag);
        if (status != -1) return status;
    }

    bool volumes = firmwareVolumeReaderBuilt();
    GuidScan scan = scanForGuids(image, length, volumes);
    if (volumes && (scan.ffs2 != kNoHit || scan.ffs1 != kNoHit)) {
        uint64_t offset = (scan.ffs2 != kNoHit ? scan.ffs2 : scan.ffs1) - 16;
        fprintf(stderr, "UEFI firmware image detected at offset 0x%lx\n", (unsigned long)offset);
        for (;;) {
            uint64_t next = dumpFirmwareVolume(image, offset, length, extractFlag);
            if (next == 0 || next >= length || next <= offset) break;  // a volume that does not advance ends the walk
            offset = next;
        }
        return 0;
    }

    if (scan.lzma) fprintf(stderr, "LZMA detected\n");

    if (const uint8_t* f = bmhmemmem(image, length < 65536 ? length : 65536, (const uint8_t*)"$FPT", 4))
        return doFlashPartitionTable(image, length, (uint64_t)(f - image), extractFlag);

    uint32_t w0 = le32At(image, length, 0), w8 = le32At(image, length, 8);
    uint32_t w16 = le32At(image, length, 16), w20 = le32At(image, length, 20);
    if (w0 == 0x18 && w8 == 0 && w16 == 0x14000002 && w20 == 0x14000000 &&
        handleSamsungSBoot(image, length, extractFlag) != -1)
        endRun(0);
    printf("INst: 0x%x, 0x%x, 0x%x\n", w0, w16, w20);
    if (w0 == 0xB0 && w16 == 0x14000004 && w20 == 0) {
        printf("SBOOT\n");
        if (handleSamsungSBoot(image, length, extractFlag) != -1) endRun(0);
    }

    // Empty: no byte of data at all (the bytes after the last whole word count too).
    bool empty = !holdsData(image, length);
    for (uint64_t i = length / 8 * 8; empty && i < length; i++) empty = image[i] == 0;
    if (empty) {
        fprintf(stderr, "%s%s%s: empty\n", red(), fileName, reset());
        return 0;
    }
    if (tryPartialZip(image, length, in.extractName) == 0) return 0;
    fprintf(stderr, "%s%s%s: not a recognized image. Sorry\n", red(), fileName, reset());
    return 0;
}
