// Dynamic-partition images (super.img): liblp geometry, metadata header and
// tables; lists groups and logical partitions, extracts partitions, and checks
// the arguments of a super-image repack.
#include "android/android.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"
#include "driver/nested.h"
#include "core/typecodes.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const uint64_t kGeometrySize = 52;        // fields read: up to the block size at 48
const uint64_t kHeaderFieldsSize = 128;   // table descriptors end at 128
const uint64_t kPartitionStride = 52;
const uint64_t kExtentStride = 24;
const uint64_t kGroupStride = 48;
const uint64_t kBlockDeviceSize = 64;
const uint64_t kSector = 512;
const uint64_t kWritePiece = 0x100000;

// Names live in fixed 36-byte fields that need not hold a terminator.
const size_t kNameBytes = 36;

const char* lpAttrsToText(uint32_t attributes) {
    if (attributes == 0) return "";
    if (attributes & 1) return "read-only";
    return "?";
}

struct TableRef {
    uint64_t offset;   // in the file
    uint32_t count;
};

// Writes what the file holds of [position, position + length) in 1 MiB pieces.
bool writeRun(OutputFile* out, const uint8_t* base, uint64_t position, uint64_t length) {
    for (uint64_t done = 0; done < length;) {
        uint64_t piece = std::min(kWritePiece, length - done);
        if (!outputWrite(out, base + position + done, piece)) return false;
        done += piece;
    }
    return true;
}

}  // namespace

int doSuper(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* repackLabel) {
    int32_t type = 0;
    const uint8_t* geometry = detectImageType(base, fileSize, &type, nullptr);
    printf("MMapped: %p, imgMeta %p\n", (const void*)base, (const void*)geometry);
    uint64_t geoOff = geometry ? (uint64_t)(geometry - base) : 0;
    if (type != kTypeSuper || !geometry || !hasBytes(base, fileSize, geoOff, "gDla", 4) || !fits(fileSize, geoOff, kGeometrySize)) {
        fprintf(stderr, "Not a super..\n");
        return 6;
    }
    uint32_t slots = le32(geometry + 44);
    uint32_t blockSize = le32(geometry + 48);
    fprintf(stderr, "liblp dynamic partition (super.img) - Blocksize 0x%x, %d slots\n", blockSize, (int)slots);

    uint64_t hdrOff;
    if (hasBytes(base, fileSize, geoOff + blockSize, "0PLA", 4)) hdrOff = geoOff + blockSize;
    else if (hasBytes(base, fileSize, geoOff + 2 * (uint64_t)blockSize, "0PLA", 4)) hdrOff = geoOff + 2 * (uint64_t)blockSize;
    else {
        fprintf(stderr, "Can't find LpMetadataHeader magic in the next block, or after it (@0x%x)!\n", blockSize);
        return 1;
    }
    if (!fits(fileSize, hdrOff, kHeaderFieldsSize)) {
        fprintf(stderr, "LpMetadataHeader @0x%llx is cut off by the end of the file\n", (unsigned long long)hdrOff);
        return 1;
    }
    const uint8_t* header = base + hdrOff;
    uint16_t major = le16(header + 4), minor = le16(header + 6);
    // The header's length is told by the minor version, not by its size field.
    uint64_t tables = hdrOff + (minor == 2 ? 256 : 128);
    TableRef partitions{tables + le32(header + 80), le32(header + 84)};
    TableRef extents{tables + le32(header + 92), le32(header + 96)};
    TableRef groups{tables + le32(header + 104), le32(header + 108)};
    uint64_t blockDeviceOff = tables + le32(header + 116);
    if (!fits(fileSize, partitions.offset, partitions.count * kPartitionStride) ||
        !fits(fileSize, extents.offset, extents.count * kExtentStride) ||
        !fits(fileSize, groups.offset, groups.count * kGroupStride) || !fits(fileSize, blockDeviceOff, kBlockDeviceSize)) {
        fprintf(stderr, "LpMetadataHeader @0x%llx: its tables run past the end of the file\n", (unsigned long long)hdrOff);
        return 1;
    }

    printf("LP MD Header @0x%lx, version %hd.%hd, with %d logical partitions @0x%x ", (unsigned long)hdrOff, (short)major,
           (short)minor, (int)partitions.count, le32(header + 80));
    const uint8_t* blockDevice = base + blockDeviceOff;
    uint64_t firstSector = le64(blockDevice);
    uint32_t alignment = le32(blockDevice + 8);
    uint64_t deviceSize = le64(blockDevice + 16);
    printf("on block device of %s, at partition %s, first sector: 0x%llx\n", sizeToKB(deviceSize, 1),
           fieldText(blockDevice + 24, kNameBytes).c_str(), (unsigned long long)firstSector);
    if (deviceSize != fileSize) {
        fprintf(stderr, "%sWarning - Image is truncated! Block device specifies %lld bytes, but file size is only %lld%s\n",
                warnPrefix(), (long long)deviceSize, (long long)fileSize, reset());
        if (repackLabel) {
            fprintf(stderr, "Repacking is doomed to fail - aborting\n");
            return 11;
        }
    }
    printf("Partitions @0x%lx in %d group%s:\n", (unsigned long)partitions.offset, (int)groups.count,
           groups.count == 1 ? "" : "s");

    // Partitions are laid out one after the other from the first logical
    // sector, each start rounded up to the alignment (4096 means 1 MiB; 0 means
    // no rounding). startOf[k] is where a partition whose first extent is k
    // starts; sectorSum[k] the sectors of extents 0..k-1 (wrapping sums, so
    // differences are exact).
    uint64_t align = alignment == 4096 ? 0x100000 : alignment;
    std::vector<uint64_t> startOf(extents.count + 1ull), sectorSum(extents.count + 1ull);
    startOf[0] = satMul(firstSector, kSector);
    for (uint64_t k = 0; k < extents.count; k++) {
        uint64_t sectors = le64(base + extents.offset + k * kExtentStride);
        startOf[k + 1] = roundUp(satAdd(startOf[k], satMul(sectors, kSector)), align);
        sectorSum[k + 1] = sectorSum[k] + sectors;
    }

    // Partitions in table order, grouped by their group index.
    std::vector<std::pair<uint32_t, uint32_t>> byGroup;
    for (uint32_t p = 0; p < partitions.count; p++) {
        uint32_t group = le32(base + partitions.offset + p * kPartitionStride + 48);
        if (group < groups.count) byGroup.push_back({group, p});
    }
    std::sort(byGroup.begin(), byGroup.end());

    bool all = extractName && strcmp(extractName, "all") == 0;
    int matches = 0;
    size_t next = 0;
    for (uint32_t g = 0; g < groups.count; g++) {
        const uint8_t* group = base + groups.offset + g * kGroupStride;
        printf("\t%sGroup %d%s: %s%s%s", boldUnderline(), (int)g, reset(), blue(), fieldText(group, kNameBytes).c_str(), reset());
        if (le32(group + 36) & 1) printf(" (slot-suffixed)");
        printf("\n");
        for (; next < byGroup.size() && byGroup[next].first == g; next++) {
            const uint8_t* entry = base + partitions.offset + byGroup[next].second * kPartitionStride;
            std::string name = fieldText(entry, kNameBytes);
            uint32_t attributes = le32(entry + 36), firstExtent = le32(entry + 40), extentCount = le32(entry + 44);
            const char* attrText = lpAttrsToText(attributes);
            printf("\t\t%sName%s: %s%s%s (%s%s", boldUnderline(), reset(), cyan(), name.c_str(), reset(), attrText,
                   *attrText ? ", " : "");
            if (repackLabel && name == repackLabel) matches++;

            uint64_t position = 0, bytes = 0;
            if (extentCount == 0) {
                printf(" empty)");
            } else if ((uint64_t)firstExtent + extentCount > extents.count) {
                printf("extents %u-%llu lie outside the extents table of %u entries)", firstExtent,
                       (unsigned long long)firstExtent + extentCount - 1, extents.count);
                printf("\n");
                continue;
            } else {
                uint64_t sectors = sectorSum[firstExtent + extentCount] - sectorSum[firstExtent];
                position = startOf[firstExtent];
                bytes = satMul(sectors, kSector);
                const char* description = "(image truncated - won't try fs detection)";
                if (sectors <= UINT64_MAX / kSector && fits(fileSize, position, bytes)) {
                    description = "?";
                    int32_t innerType = 0;
                    detectImageType(base + position, bytes, &innerType, &description);
                }
                printf("%s, @0x%llx spanning %d extents of %s)", description, (unsigned long long)position,
                       (int)extentCount, sizeToKB(sectors, kSector));
            }

            if (extractName && (all || name == extractName)) {
                fflush(nullptr);
                std::string outName = name + ".img";
                OutputFile out;
                if (!openOutput(&out, outName.c_str(), 0666)) return 1;
                // A partition that runs past the end of the file: write what is there.
                uint64_t held = position >= fileSize ? 0 : std::min(bytes, fileSize - position);
                writeRun(&out, base, position, held);
                if (!closeOutput(&out)) return 1;
                printf(" - extracted");
                if (held < bytes)
                    printf(" (only 0x%llx of its 0x%llx bytes are in the file)", (unsigned long long)held,
                           (unsigned long long)bytes);
            }
            printf("\n");
        }
    }
    if (repackLabel && matches == 0) {
        fprintf(stderr, "Couldn't find '%s' in super.img to repack..\n", repackLabel);
        return 5;
    }
    return 0;
}

int repackSuper(const uint8_t* base, uint64_t fileSize, int argumentCount, char** arguments) {
    if (argumentCount <= 1) {
        fprintf(stderr, "No arguments - can't tell how to repack\n");
        return 0;
    }
    std::string firstLabel;
    for (int i = 1; i < argumentCount; i++) {
        const char* argument = arguments[i];
        const char* equals = strchr(argument, '=');
        if (!equals) {
            fprintf(stderr, "Malformed repack argument '%s' - expected _label_=_file_\n", argument);
            return 3;
        }
        std::string label(argument, (size_t)(equals - argument));
        const char* file = equals + 1;
        if (access(file, R_OK) != 0) {
            fprintf(stderr, "Unable to open %s for repacking as %s into %s\n", file, label.c_str(), arguments[0]);
            return 5;
        }
        if (i == 1) firstLabel = label;
    }
    return doSuper(base, fileSize, nullptr, firstLabel.c_str());
}
