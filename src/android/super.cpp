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
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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

// Writes [position, position + length) of the file at `at` of the output, in 1 MiB pieces.
bool writeRun(OutputFile* out, const uint8_t* base, uint64_t position, uint64_t length, uint64_t at) {
    for (uint64_t done = 0; done < length;) {
        uint64_t piece = std::min(kWritePiece, length - done);
        if (!outputWriteAt(out, base + position + done, piece, at + done)) return false;
        done += piece;
    }
    return true;
}

// One extent: its sectors, where they lie in the image (linear extents), or
// zeros (zero extents, target type 1).
struct Piece {
    uint64_t sectors, at, bytes;
    bool zero;
};

std::vector<Piece> piecesOf(const uint8_t* table, uint32_t first, uint32_t count) {
    std::vector<Piece> pieces;
    for (uint64_t k = first; k < (uint64_t)first + count; k++) {
        const uint8_t* e = table + k * kExtentStride;
        uint64_t sectors = le64(e);
        pieces.push_back({sectors, satMul(le64(e + 12), kSector), satMul(sectors, kSector), le32(e + 8) == 1});
    }
    return pieces;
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
    uint64_t deviceSize = le64(blockDevice + 16);
    printf("on block device of %s, at partition %s, first sector: 0x%llx\n", sizeToKB(deviceSize, 1).c_str(),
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
            std::vector<Piece> pieces;
            if (extentCount == 0) {
                printf(" empty)");
            } else if ((uint64_t)firstExtent + extentCount > extents.count) {
                printf("extents %u-%llu lie outside the extents table of %u entries)", firstExtent,
                       (unsigned long long)firstExtent + extentCount - 1, extents.count);
                printf("\n");
                continue;
            } else {
                // Each extent is read at its own sector; the partition is the
                // extents one after the other.
                uint64_t sectors = 0;
                bool inFile = true, contiguous = true;
                pieces = piecesOf(base + extents.offset, firstExtent, extentCount);
                for (size_t k = 0; k < pieces.size(); k++) {
                    const Piece& piece = pieces[k];
                    sectors = satAdd(sectors, piece.sectors);
                    if (!piece.zero && (piece.sectors > UINT64_MAX / kSector || !fits(fileSize, piece.at, piece.bytes)))
                        inFile = false;
                    if (k > 0 && (piece.zero || pieces[k - 1].zero || pieces[k - 1].at + pieces[k - 1].bytes != piece.at))
                        contiguous = false;
                }
                position = pieces[0].at;
                bytes = satMul(sectors, kSector);
                const char* description = "(image truncated - won't try fs detection)";
                if (inFile && !pieces[0].zero) {
                    description = "?";
                    int32_t innerType = 0;
                    detectImageType(base + position, contiguous ? bytes : pieces[0].bytes, &innerType, &description);
                }
                printf("%s, @0x%llx spanning %d extents of %s)", description, (unsigned long long)position,
                       (int)extentCount, sizeToKB(sectors, kSector).c_str());
            }

            if (extractName && (all || name == extractName)) {
                fflush(nullptr);
                std::string outName = name + ".img";
                OutputFile out;
                if (!openOutput(&out, outName.c_str(), 0666)) return 1;
                // An extent that runs past the end of the file: write what is there.
                uint64_t at = 0, held = 0;
                for (const Piece& piece : pieces) {
                    uint64_t have = piece.zero || piece.at >= fileSize ? 0 : std::min(piece.bytes, fileSize - piece.at);
                    writeRun(&out, base, piece.at, have, at);
                    held += piece.zero ? piece.bytes : have;
                    at = satAdd(at, piece.bytes);
                }
                // Zero extents at the end are holes.
                if (held == bytes) (void)outputSetSize(&out, bytes);  // a failure is told by closeOutput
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

namespace {

// The partition named `label` in slot 0's metadata, as pieces; false when the
// metadata cannot be read or holds no such partition.
bool findPartition(const uint8_t* base, uint64_t fileSize, const std::string& label, std::vector<Piece>* pieces) {
    int32_t type = 0;
    const uint8_t* geometry = detectImageType(base, fileSize, &type, nullptr);
    if (type != kTypeSuper || !geometry) return false;
    uint64_t geoOff = (uint64_t)(geometry - base);
    if (!fits(fileSize, geoOff, kGeometrySize)) return false;
    uint32_t blockSize = le32(geometry + 48);
    uint64_t hdrOff = geoOff + blockSize;
    if (!hasBytes(base, fileSize, hdrOff, "0PLA", 4)) hdrOff = geoOff + 2 * (uint64_t)blockSize;
    if (!hasBytes(base, fileSize, hdrOff, "0PLA", 4) || !fits(fileSize, hdrOff, kHeaderFieldsSize)) return false;
    const uint8_t* header = base + hdrOff;
    uint64_t tables = hdrOff + (le16(header + 6) == 2 ? 256 : 128);
    TableRef partitions{tables + le32(header + 80), le32(header + 84)};
    TableRef extents{tables + le32(header + 92), le32(header + 96)};
    if (!fits(fileSize, partitions.offset, partitions.count * kPartitionStride) ||
        !fits(fileSize, extents.offset, extents.count * kExtentStride))
        return false;
    for (uint32_t p = 0; p < partitions.count; p++) {
        const uint8_t* entry = base + partitions.offset + p * kPartitionStride;
        if (fieldText(entry, kNameBytes) != label) continue;
        uint32_t first = le32(entry + 40), count = le32(entry + 44);
        if ((uint64_t)first + count > extents.count) return false;
        *pieces = piecesOf(base + extents.offset, first, count);
        return true;
    }
    return false;
}

struct Replacement {
    std::string label, path;
    std::vector<Piece> pieces;
    uint64_t size = 0;
};

// Writes repacked.img: the reference image, then each named partition's
// extents overwritten with its file and zero-filled after it. Metadata is
// left as it is. Nothing is written when a file does not fit.
int writeRepackedSuper(const uint8_t* base, uint64_t fileSize, int argumentCount, char** arguments) {
    const char* outPath = "repacked.img";
    std::vector<Replacement> replacements;
    struct stat refStat {}, outStat {};
    bool refKnown = stat(arguments[0], &refStat) == 0, outExists = stat(outPath, &outStat) == 0;
    for (int i = 1; i < argumentCount; i++) {
        const char* equals = strchr(arguments[i], '=');
        Replacement r;
        r.label.assign(arguments[i], (size_t)(equals - arguments[i]));
        r.path = equals + 1;
        if (!findPartition(base, fileSize, r.label, &r.pieces)) {
            fprintf(stderr, "Couldn't find '%s' in super.img to repack..\n", r.label.c_str());
            return 5;
        }
        struct stat st;
        if (stat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            fprintf(stderr, "Unable to open %s for repacking as %s into %s\n", r.path.c_str(), r.label.c_str(), arguments[0]);
            return 5;
        }
        if (outExists && st.st_dev == outStat.st_dev && st.st_ino == outStat.st_ino) {
            fprintf(stderr, "%s: this file is also one of the inputs; choose another name for the output\n", outPath);
            return 1;
        }
        r.size = (uint64_t)st.st_size;
        uint64_t room = 0;
        for (const Piece& piece : r.pieces) {
            if (piece.zero) continue;
            if (piece.sectors > UINT64_MAX / kSector || !fits(fileSize, piece.at, piece.bytes)) {
                fprintf(stderr, "Partition %s lies outside the image - nothing written\n", r.label.c_str());
                return 11;
            }
            room += piece.bytes;
        }
        if (r.size > room) {
            fprintf(stderr, "%s (%llu bytes) does not fit partition %s (%llu bytes) - nothing written\n", r.path.c_str(),
                    (unsigned long long)r.size, r.label.c_str(), (unsigned long long)room);
            return 12;
        }
        replacements.push_back(r);
    }
    if (refKnown && outExists && refStat.st_dev == outStat.st_dev && refStat.st_ino == outStat.st_ino) {
        fprintf(stderr, "%s: this file is also one of the inputs; choose another name for the output\n", outPath);
        return 1;
    }

    // Like the boot-image repack, the new image is written in the current
    // directory under a fixed name: it is the user's output, not an extracted part.
    int fd = open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(outPath);
        return 1;
    }
    fchmod(fd, 0644);
    bool ok = true;
    for (uint64_t done = 0; ok && done < fileSize; done += kWritePiece)
        ok = pwriteAll(fd, base + done, std::min(kWritePiece, fileSize - done), done) == 0;
    std::vector<uint8_t> piece(kWritePiece);
    for (const Replacement& r : replacements) {
        int in = open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            perror(r.path.c_str());
            ok = false;
            break;
        }
        uint64_t left = r.size;
        for (const Piece& extent : r.pieces) {
            if (extent.zero) continue;
            for (uint64_t done = 0; ok && done < extent.bytes;) {
                uint64_t n = std::min(kWritePiece, extent.bytes - done), got = 0;
                uint64_t want = std::min(n, left);
                while (got < want) {
                    ssize_t k = read(in, piece.data() + got, (size_t)(want - got));
                    if (k < 0 && errno == EINTR) continue;
                    if (k <= 0) break;
                    got += (uint64_t)k;
                }
                if (got < want) {
                    fprintf(stderr, "%s: shorter than it was (%llu bytes)\n", r.path.c_str(), (unsigned long long)r.size);
                    ok = false;
                    break;
                }
                std::fill(piece.begin() + (long)got, piece.begin() + (long)n, 0);
                left -= got;
                ok = pwriteAll(fd, piece.data(), n, extent.at + done) == 0;
                done += n;
            }
        }
        close(in);
    }
    if (!ok && errno) perror(outPath);
    if (close(fd) != 0 && ok) {
        perror(outPath);
        ok = false;
    }
    if (!ok) return 1;
    printf("Repacked image to %s\n", outPath);
    return 0;
}

}  // namespace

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
    int rc = doSuper(base, fileSize, nullptr, firstLabel.c_str());
    if (rc != 0) return rc;
    return writeRepackedSuper(base, fileSize, argumentCount, arguments);
}
