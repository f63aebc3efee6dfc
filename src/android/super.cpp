// Dynamic-partition images (super.img): liblp geometry, metadata header and
// tables; lists groups and logical partitions, extracts partitions, and checks
// the arguments of a super-image repack.
#include "android/android.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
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
// Extent lengths and target offsets count 512-byte sectors; piecesOf scales both by this with
// satMul, so a huge value saturates instead of wrapping.
const uint64_t kSector = 512;
// One MiB: the largest single write made by writeRun and by the repack copy, and the size of the
// repack's reusable buffer.
const uint64_t kWritePiece = 0x100000;

// Names live in fixed 36-byte fields that need not hold a terminator.
const size_t kNameBytes = 36;

// Only bit 0 has a name, and it wins over any other bits set with it; any other non-zero set gives
// "?". Zero gives the empty string, so describePartition prints no comma after it.
const char* lpAttrsToText(uint32_t attributes) {
    if (attributes == 0) return "";
    if (attributes & 1) return "read-only";
    return "?";
}

// offset is absolute, from the start of the file: parseSuper adds the header's table-relative
// offset to the start of the tables.
struct TableRef {
    uint64_t offset;   // in the file
    uint32_t count;
};

// Writes [position, position + length) of the file at `at` of the output, in 1 MiB pieces.
bool writeRun(OutputFile* out, const uint8_t* base, uint64_t position, uint64_t length, uint64_t at) {
    // A zero length writes nothing and returns true. The first failed write stops the loop, and
    // pieces already written stay in the output.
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
    // at is the extent's target (entry offset 12) times 512, and bytes is sectors times 512, both
    // saturated. A zero extent keeps whatever its target field holds in at, and callers do not
    // read from it.
    uint64_t sectors, at, bytes;
    bool zero;
};

// Callers must already have checked that first + count stays within the extents table. For
// example, first 3 and count 2 read the entries at 72 and 96 bytes into the table.
std::vector<Piece> piecesOf(const uint8_t* table, uint32_t first, uint32_t count) {
    std::vector<Piece> pieces;
    // k is 64-bit, so first + count cannot wrap in 32 bits.
    for (uint64_t k = first; k < (uint64_t)first + count; k++) {
        const uint8_t* e = table + k * kExtentStride;
        uint64_t sectors = le64(e);
        pieces.push_back({sectors, satMul(le64(e + 12), kSector), satMul(sectors, kSector), le32(e + 8) == 1});
    }
    return pieces;
}

// Where the metadata of slot 0 lies: its header and the tables it describes.
struct SuperLayout {
    // Every offset here is absolute in the file. Only the first block-device entry is used.
    uint64_t hdrOff = 0;
    uint16_t major = 0, minor = 0;
    uint32_t blockSize = 0;
    TableRef partitions{}, extents{}, groups{};
    uint64_t blockDeviceOff = 0;
};

// Reads the geometry and the metadata header; 0, or the status to end with
// after saying why (6: not a super image, 1: its header or tables are cut).
int parseSuper(const uint8_t* base, uint64_t fileSize, SuperLayout* l) {
    int32_t type = 0;
    const uint8_t* geometry = detectImageType(base, fileSize, &type, nullptr);
    printf("MMapped: %p, imgMeta %p\n", (const void*)base, (const void*)geometry);
    uint64_t geoOff = geometry ? (uint64_t)(geometry - base) : 0;
    // The geometry must be found by detectImageType, carry the "gDla" magic, and have all 52 bytes
    // that are read before the file ends.
    if (type != kTypeSuper || !geometry || !hasBytes(base, fileSize, geoOff, "gDla", 4) || !fits(fileSize, geoOff, kGeometrySize)) {
        fprintf(stderr, "Not a super..\n");
        return 6;
    }
    // The slot count is only printed; only the first metadata copy after the geometry is read.
    uint32_t slots = le32(geometry + 44);
    l->blockSize = le32(geometry + 48);
    fprintf(stderr, "liblp dynamic partition (super.img) - Blocksize 0x%x, %d slots\n", l->blockSize, (int)slots);

    // The header is looked for one block after the geometry, then two. For example, geometry at
    // 0x1000 with block size 0x1000 tries 0x2000, then 0x3000.
    if (hasBytes(base, fileSize, geoOff + l->blockSize, "0PLA", 4)) l->hdrOff = geoOff + l->blockSize;
    else if (hasBytes(base, fileSize, geoOff + 2 * (uint64_t)l->blockSize, "0PLA", 4)) l->hdrOff = geoOff + 2 * (uint64_t)l->blockSize;
    else {
        fprintf(stderr, "Can't find LpMetadataHeader magic in the next block, or after it (@0x%x)!\n", l->blockSize);
        return 1;
    }
    // 128 bytes covers every descriptor read below, the last at 116.
    if (!fits(fileSize, l->hdrOff, kHeaderFieldsSize)) {
        fprintf(stderr, "LpMetadataHeader @0x%llx is cut off by the end of the file\n", (unsigned long long)l->hdrOff);
        return 1;
    }
    const uint8_t* header = base + l->hdrOff;
    l->major = le16(header + 4);
    l->minor = le16(header + 6);
    // The header's length is told by the minor version, not by its size field.
    uint64_t tables = l->hdrOff + (l->minor == 2 ? 256 : 128);
    // Each table descriptor holds a table-relative offset and then an entry count (80/84, 92/96,
    // 104/108). For the block devices only the offset at 116 is taken.
    l->partitions = TableRef{tables + le32(header + 80), le32(header + 84)};
    l->extents = TableRef{tables + le32(header + 92), le32(header + 96)};
    l->groups = TableRef{tables + le32(header + 104), le32(header + 108)};
    l->blockDeviceOff = tables + le32(header + 116);
    // These checks let printSuperHeader, describePartition and doSuper read any entry in the
    // tables without further bounds checks. The count-times-stride products are computed in 64
    // bits.
    if (!fits(fileSize, l->partitions.offset, l->partitions.count * kPartitionStride) ||
        !fits(fileSize, l->extents.offset, l->extents.count * kExtentStride) ||
        !fits(fileSize, l->groups.offset, l->groups.count * kGroupStride) ||
        !fits(fileSize, l->blockDeviceOff, kBlockDeviceSize)) {
        fprintf(stderr, "LpMetadataHeader @0x%llx: its tables run past the end of the file\n", (unsigned long long)l->hdrOff);
        return 1;
    }
    return 0;
}

// The header and block device lines; 0, or 11 when a repack meets a truncated image.
int printSuperHeader(const uint8_t* base, uint64_t fileSize, const SuperLayout& l, const char* repackLabel) {
    // The partitions offset printed here is the raw table-relative field, not the absolute one.
    printf("LP MD Header @0x%lx, version %hd.%hd, with %d logical partitions @0x%x ", (unsigned long)l.hdrOff,
           (short)l.major, (short)l.minor, (int)l.partitions.count, le32(base + l.hdrOff + 80));
    const uint8_t* blockDevice = base + l.blockDeviceOff;
    // Block-device entry: first sector at 0, device size at 16, partition name at 24.
    uint64_t firstSector = le64(blockDevice);
    uint64_t deviceSize = le64(blockDevice + 16);
    printf("on block device of %s, at partition %s, first sector: 0x%llx\n", sizeToKB(deviceSize, 1).c_str(),
           fieldText(blockDevice + 24, kNameBytes).c_str(), (unsigned long long)firstSector);
    // Any mismatch warns, whether the device is larger or smaller than the file. A repack stops
    // here with 11, before any partition is listed.
    if (deviceSize != fileSize) {
        fprintf(stderr, "%sWarning - Image is truncated! Block device specifies %lld bytes, but file size is only %lld%s\n",
                warnPrefix(), (long long)deviceSize, (long long)fileSize, reset());
        if (repackLabel) {
            fprintf(stderr, "Repacking is doomed to fail - aborting\n");
            return 11;
        }
    }
    printf("Partitions @0x%lx in %d group%s:\n", (unsigned long)l.partitions.offset, (int)l.groups.count,
           l.groups.count == 1 ? "" : "s");
    return 0;
}

// One logical partition as its extents say: where it starts, its bytes and its pieces.
struct Partition {
    // position is the byte offset of the first extent; bytes is the total of all extents' sectors
    // times 512.
    std::string name;
    uint64_t position = 0, bytes = 0;
    std::vector<Piece> pieces;
};

// Prints the partition's description up to its closing parenthesis; false
// when its extents lie outside the extents table (the line is ended then).
bool describePartition(const uint8_t* base, uint64_t fileSize, const SuperLayout& l, const uint8_t* entry, Partition* p) {
    // Partition entry: name in the first 36 bytes, attributes at 36, first extent at 40, extent
    // count at 44 (group index at 48).
    uint32_t attributes = le32(entry + 36), firstExtent = le32(entry + 40), extentCount = le32(entry + 44);
    const char* attrText = lpAttrsToText(attributes);
    printf("\t\t%sName%s: %s%s%s (%s%s", boldUnderline(), reset(), cyan(), p->name.c_str(), reset(), attrText,
           *attrText ? ", " : "");
    // With no extents, pieces stays empty and position and bytes stay 0. Extracting such a
    // partition writes an empty file.
    if (extentCount == 0) {
        printf(" empty)");
        return true;
    }
    // The sum is widened to 64 bits so a large first index cannot wrap past the check.
    if ((uint64_t)firstExtent + extentCount > l.extents.count) {
        printf("extents %u-%llu lie outside the extents table of %u entries)", firstExtent,
               (unsigned long long)firstExtent + extentCount - 1, l.extents.count);
        printf("\n");
        return false;
    }
    // Each extent is read at its own sector; the partition is the extents one
    // after the other.
    uint64_t sectors = 0;
    // inFile turns false when any linear extent leaves the file; zero extents never affect it.
    // contiguous turns false at any zero extent or any gap between neighbours.
    bool inFile = true, contiguous = true;
    p->pieces = piecesOf(base + l.extents.offset, firstExtent, extentCount);
    const std::vector<Piece>& pieces = p->pieces;
    for (size_t k = 0; k < pieces.size(); k++) {
        const Piece& piece = pieces[k];
        sectors = satAdd(sectors, piece.sectors);
        if (!piece.zero && (piece.sectors > UINT64_MAX / kSector || !fits(fileSize, piece.at, piece.bytes)))
            inFile = false;
        // Example: an extent at 0x100000 of 0x800 sectors (0x100000 bytes) keeps contiguous only
        // if the next one starts at 0x200000.
        if (k > 0 && (piece.zero || pieces[k - 1].zero || pieces[k - 1].at + pieces[k - 1].bytes != piece.at))
            contiguous = false;
    }
    // position comes from the first extent even when that extent is a zero extent.
    p->position = pieces[0].at;
    p->bytes = satMul(sectors, kSector);
    const char* description = "(image truncated - won't try fs detection)";
    if (inFile && !pieces[0].zero) {
        description = "?";
        int32_t innerType = 0;
        // A contiguous partition is probed over all its bytes; otherwise only its first extent is
        // probed, since that is the only run known to be laid out in order.
        detectImageType(base + p->position, contiguous ? p->bytes : pieces[0].bytes, &innerType, &description);
    }
    printf("%s, @0x%llx spanning %d extents of %s)", description, (unsigned long long)p->position, (int)extentCount,
           sizeToKB(sectors, kSector).c_str());
    return true;
}

// Writes the partition as <name>.img and ends its line; false when it could
// not be written (the line is left open then, as the run ends).
bool extractPartition(const uint8_t* base, uint64_t fileSize, const Partition& p, Component* c) {
    // Flushes the pending description line so it appears before anything the output code prints.
    fflush(nullptr);
    std::string outName = p.name + ".img";
    OutputFile out;
    if (!openOutput(&out, outName.c_str(), 0666)) return reportWrite(*c, false, "");
    // An extent that runs past the end of the file: write what is there.
    uint64_t at = 0, held = 0;
    for (const Piece& piece : p.pieces) {
        // have is the part of a linear extent that is present in the file. For example, an extent
        // starting 0x100 bytes before the end with 0x1000 bytes writes only 0x100.
        uint64_t have = piece.zero || piece.at >= fileSize ? 0 : std::min(piece.bytes, fileSize - piece.at);
        writeRun(&out, base, piece.at, have, at);
        // Zero extents count as held because they stay holes; a linear extent counts only what was
        // copied.
        held += piece.zero ? piece.bytes : have;
        // The output position always moves by the whole extent, so later extents land at their
        // proper offsets even after a cut one.
        at = satAdd(at, piece.bytes);
    }
    // Zero extents at the end are holes.
    if (held == p.bytes) (void)outputSetSize(&out, p.bytes);  // a failure is told by closeOutput
    if (!closeOutput(&out)) return reportWrite(*c, false, "");
    c->fate = Fate::Written;
    c->path = out.key;
    if (held < p.bytes)
        reportComponent(*c, stdout, " - extracted (only 0x%llx of its 0x%llx bytes are in the file)\n",
                        (unsigned long long)held, (unsigned long long)p.bytes);
    else
        reportComponent(*c, stdout, " - extracted\n");
    return true;
}

}  // namespace

Outcome doSuper(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* repackLabel) {
    SuperLayout l;
    // A non-zero status from parsing or from the header check ends the run with that status.
    if (int rc = parseSuper(base, fileSize, &l)) return handledWith(rc);
    if (int rc = printSuperHeader(base, fileSize, l, repackLabel)) return handledWith(rc);

    // Partitions in table order, grouped by their group index.
    std::vector<std::pair<uint32_t, uint32_t>> byGroup;
    for (uint32_t p = 0; p < l.partitions.count; p++) {
        uint32_t group = le32(base + l.partitions.offset + p * kPartitionStride + 48);
        if (group < l.groups.count) byGroup.push_back({group, p});
    }
    std::sort(byGroup.begin(), byGroup.end());

    // The name "all" selects every partition; otherwise only partitions with exactly that name are
    // selected.
    bool all = extractName && strcmp(extractName, "all") == 0;
    int matches = 0;
    size_t next = 0;
    for (uint32_t g = 0; g < l.groups.count; g++) {
        const uint8_t* group = base + l.groups.offset + g * kGroupStride;
        printf("\t%sGroup %d%s: %s%s%s", boldUnderline(), (int)g, reset(), blue(), fieldText(group, kNameBytes).c_str(), reset());
        if (le32(group + 36) & 1) printf(" (slot-suffixed)");
        printf("\n");
        // Because byGroup is sorted, each group's partitions are consecutive, and next only moves
        // forward across all groups.
        for (; next < byGroup.size() && byGroup[next].first == g; next++) {
            const uint8_t* entry = base + l.partitions.offset + byGroup[next].second * kPartitionStride;
            Partition p;
            p.name = fieldText(entry, kNameBytes);
            // A match is counted before describing, so a partition with unusable extents still
            // satisfies the repack check.
            if (repackLabel && p.name == repackLabel) matches++;
            bool described = describePartition(base, fileSize, l, entry, &p);
            Component c = makeComponent(p.name, p.position, p.bytes);
            bool wanted = extractName && (all || p.name == extractName);
            // describePartition has already ended the line. A wanted partition is Refused; with an
            // extract name given, every other partition is Skipped.
            if (!described) {
                if (wanted) c.fate = Fate::Refused, c.reason = "its extents lie outside the extents table";
                else if (extractName) c.fate = Fate::Skipped;
                reportComponent(c);
                continue;
            }
            if (wanted) {
                // A failed extraction ends the run with 1, and the remaining partitions are not
                // listed.
                if (!extractPartition(base, fileSize, p, &c)) return handledWith(1);
                continue;
            }
            if (extractName) c.fate = Fate::Skipped;
            reportComponent(c, stdout, "\n");
        }
    }
    // Reached only after every group is listed. Status 5 tells the repack that its first label is
    // absent.
    if (repackLabel && matches == 0) {
        fprintf(stderr, "Couldn't find '%s' in super.img to repack..\n", repackLabel);
        return handledWith(5);
    }
    return handledWith(0);
}

namespace {

// The partition named `label` in slot 0's metadata, as pieces; false when the
// metadata cannot be read or holds no such partition.
bool findPartition(const uint8_t* base, uint64_t fileSize, const std::string& label, std::vector<Piece>* pieces) {
    int32_t type = 0;
    // Finds slot 0's header one or two blocks after the geometry, as parseSuper does, but prints
    // nothing.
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
        // The first entry with a matching name wins.
        if (fieldText(entry, kNameBytes) != label) continue;
        uint32_t first = le32(entry + 40), count = le32(entry + 44);
        // Extents outside the table make the lookup fail; the caller reports this as the partition
        // not being found.
        if ((uint64_t)first + count > extents.count) return false;
        *pieces = piecesOf(base + extents.offset, first, count);
        return true;
    }
    return false;
}

// label is the text before '=', path the text after it; size comes from stat when the arguments
// are checked.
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
    // The reference image and the output are stat'ed so that reusing an input as the output can be
    // refused before O_TRUNC empties it.
    bool refKnown = stat(arguments[0], &refStat) == 0, outExists = stat(outPath, &outStat) == 0;
    for (int i = 1; i < argumentCount; i++) {
        const char* equals = strchr(arguments[i], '=');
        Replacement r;
        // repackSuper has already checked that every argument holds '='.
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
        // Writing over a replacement file would truncate it before it is read.
        if (outExists && st.st_dev == outStat.st_dev && st.st_ino == outStat.st_ino) {
            fprintf(stderr, "%s: this file is also one of the inputs; choose another name for the output\n", outPath);
            return 1;
        }
        r.size = (uint64_t)st.st_size;
        // Only linear extents can take data. Zero extents add no room and receive nothing.
        uint64_t room = 0;
        for (const Piece& piece : r.pieces) {
            if (piece.zero) continue;
            if (piece.sectors > UINT64_MAX / kSector || !fits(fileSize, piece.at, piece.bytes)) {
                fprintf(stderr, "Partition %s lies outside the image - nothing written\n", r.label.c_str());
                return 11;
            }
            room += piece.bytes;
        }
        // Example: 0x200000 bytes of room and a 0x300000-byte file give 12. The output has not
        // been opened yet, so nothing is written.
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
    // The whole reference image is copied first; the replacements then overwrite their extents in
    // place.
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
            // Each piece takes what is left of the file, and the rest of the piece is zeros.
            // Example: a 0x180000-byte extent with 0x100000 bytes left reads 1 MiB, then writes a
            // second piece of 0x80000 zero bytes.
            for (uint64_t done = 0; ok && done < extent.bytes;) {
                uint64_t n = std::min(kWritePiece, extent.bytes - done), got = 0;
                uint64_t want = std::min(n, left);
                while (got < want) {
                    ssize_t k = read(in, piece.data() + got, (size_t)(want - got));
                    // An interrupted read is retried; end of file or another error stops filling
                    // this piece.
                    if (k < 0 && errno == EINTR) continue;
                    if (k <= 0) break;
                    got += (uint64_t)k;
                }
                // The file now holds fewer bytes than stat reported when it was checked.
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
    // A short-file message has already been printed; perror adds a system error only when errno is
    // set.
    if (!ok && errno) perror(outPath);
    // A close error counts only if everything before it succeeded. A failed run leaves the partial
    // repacked.img in place.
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
    // Without any label=file argument there is nothing to do, and the function returns 0.
    if (argumentCount <= 1) {
        fprintf(stderr, "No arguments - can't tell how to repack\n");
        return 0;
    }
    std::string firstLabel;
    // Every argument is checked before anything is listed; only the first label is passed to
    // doSuper as the repack label.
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
    // The listing stops the repack with 11 on a truncated image or with 5 when the first label is
    // missing.
    Outcome listed = doSuper(base, fileSize, nullptr, firstLabel.c_str());
    if (listed.status != 0) return listed.status;
    // Checks each remaining label and file size, then writes repacked.img.
    return writeRepackedSuper(base, fileSize, argumentCount, arguments);
}
