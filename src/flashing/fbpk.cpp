// Qualcomm FBPK packages (versions 1 and 2) and FBPT partition tables.
#include "flashing/flashing.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"
#include "core/typecodes.h"
#include "driver/nested.h"
#include "firmware/guids.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Version 1: header, then a chain of entries at absolute offsets.
const uint64_t kV1NameAt = 8, kV1CountAt = 76, kV1TotalAt = 80, kV1FirstEntry = 84;
// Each version-1 entry has its name in bytes 4-39, a 32-bit data size at 40, the absolute offset
// of the next entry at 48, and its data from 56. The package header holds its name in bytes 8-75,
// the entry count at 76 and the declared total size at 80, and the first entry starts at 84.
const uint64_t kV1EntryNameAt = 4, kV1EntryNameWidth = 36, kV1EntrySizeAt = 40, kV1EntryNextAt = 48,
               kV1EntryDataAt = 56;
// Version 2: header, then a table of fixed-size entries.
const uint64_t kV2CountAt = 104, kV2TotalAt = 108, kV2FirstEntry = 116, kV2EntryBytes = 104;
// Each 104-byte version-2 entry holds a 76-byte name, a 64-bit data offset at 76 and a 64-bit size
// at 84, so its fields end at 92. Entry i sits at 116 + 104*i; for example, entry 3 is at 428.
const uint64_t kV2EntryNameWidth = 76, kV2EntryOffsetAt = 76, kV2EntrySizeAt = 84;
// The first page of a version-2 entry is skipped when bytes 1024-1025 of its
// data spell the start of its name.
const uint64_t kV2Page = 4096, kV2MarkAt = 1024;
// FBPT: standalone (136-byte rows from 64) and inside an FBPK v1 entry
// (124-byte rows from 60, a signature at 56).
const uint64_t kPtVersionAt = 4, kPtLunAt = 8, kPtCountAt = 16;
// Standalone row i starts at 64 + 136*i; for example, row 2 is at 336. Its first 32-bit word is
// printed as the partition's byte count.
const uint64_t kPtRowsAt = 64, kPtRowBytes = 136;
// Embedded row i starts at 60 + 124*i; for example, row 2 is at 308. The 60-byte header reach also
// covers the signature word at 56-59.
const uint64_t kEmbeddedSigAt = 56, kEmbeddedRowsAt = 60, kEmbeddedRowBytes = 124;
// The name runs from 12 to 48 and the type from 48 to 85. The GUID text takes the rest of the row:
// 39 bytes in an embedded row and 51 in a standalone one.
const uint64_t kRowNameAt = 12, kRowNameWidth = 36, kRowTypeAt = 48, kRowTypeWidth = 37, kRowGuidAt = 85;

bool selected(const char* extractName, const std::string& name) {
    // A null name never selects. "all" selects every entry, and any other name must match exactly,
    // with case counted.
    return extractName && (strcmp(extractName, "all") == 0 || name == extractName);
}

// The partition type's name, or its GUID text when the table has none.
std::string typeText(const uint8_t* row) {
    std::string guid = fieldText(row + kRowTypeAt, kRowTypeWidth);
    // When the type text is not a GUID known to isWellKnownGUID, the null result makes the raw
    // text be printed instead.
    const char* name = isWellKnownGUID(guid.c_str());
    return name ? name : guid;
}

// " - FBPT ..." and its partitions, for an FBPT inside a version-1 entry of
// `avail` bytes (what of its data the file holds). False when the table
// does not fit there (reported).
bool listEmbeddedFBPT(const uint8_t* data, uint64_t avail, uint64_t entryAt, const std::string& entryName) {
    // The header must reach the rows at 60, which covers the count at 16 and the signature at 56,
    // before any of them is read. The newline ends the entry line that the caller left open.
    if (!fits(avail, 0, kEmbeddedRowsAt)) {
        printf("\n");
        fflush(stdout);
        fprintf(stderr, "FBPK entry %s at 0x%llx: its FBPT header runs past the entry's data (%llu bytes)\n",
                entryName.c_str(), (unsigned long long)entryAt, (unsigned long long)avail);
        return false;
    }
    // The count comes from the table itself and is not trusted. Each row is checked against
    // `avail` before it is read.
    uint32_t count = le32(data + kPtCountAt);
    printf(" - FBPT v%d, LUN %d, with %d partitions, Sig 0x%x:\n", (int)le32(data + kPtVersionAt),
           (int)le32(data + kPtLunAt), (int)count, le32(data + kEmbeddedSigAt));
    for (uint32_t i = 0; i < count; i++) {
        uint64_t at = kEmbeddedRowsAt + (uint64_t)i * kEmbeddedRowBytes;
        // A row cut off by the end of the data stops the listing at that row. The caller then
        // marks the whole walk as failed.
        if (!fits(avail, at, kEmbeddedRowBytes)) {
            fflush(stdout);
            fprintf(stderr, "FBPK entry %s at 0x%llx: FBPT partition %u at 0x%llx runs past the entry's data (%llu bytes)\n",
                    entryName.c_str(), (unsigned long long)entryAt, i, (unsigned long long)at,
                    (unsigned long long)avail);
            return false;
        }
        const uint8_t* row = data + at;
        printf("\t%d: %s (%s, %s)\n", (int)i, fieldText(row + kRowNameAt, kRowNameWidth).c_str(), typeText(row).c_str(),
               fieldText(row + kRowGuidAt, kEmbeddedRowBytes - kRowGuidAt).c_str());
    }
    return true;
}

// Ends an entry's line with the reason it was not written.
void printNotWritten(const char* reason) { printf(" %s %s%s\n", warnPrefix(), reason, reset()); }
// One text serves both as the note printed on the entry line and as the reason stored in its
// component.
const char kPastTheEnd[] = "data runs past the end of the file";

}  // namespace

Outcome handleFBPK(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern) {
    // A null buffer or a missing magic fails the run. Any version word other than 1 is handed to
    // the version-2 reader.
    if (!base) return handledWith(1);
    if (!hasBytes(base, fileSize, 0, "FBPK", 4)) {
        fprintf(stderr, "Not FBPK!\n");
        return handledWith(1);
    }
    if (le32At(base, fileSize, 4) != 1) return handleFBPK2(base, fileSize, extractName, findPattern);

    printf("QCom \"FBPK\" (v1) image detected\n");
    // The whole 84-byte header must be present before the name, count and total are read.
    if (!fits(fileSize, 0, kV1FirstEntry)) {
        fflush(stdout);
        fprintf(stderr, "FBPK: the header needs %llu bytes, the file has %llu\n", (unsigned long long)kV1FirstEntry,
                (unsigned long long)fileSize);
        return handledWith(1);
    }
    uint32_t total = le32(base + kV1TotalAt);
    printf("Name: %s, with %d entries spanning %u (0x%x) bytes\n",
           fieldText(base + kV1NameAt, kV1CountAt - kV1NameAt).c_str(), (int)le32(base + kV1CountAt), total, total);
    // A declared total that differs from the file size only warns. The walk still goes on and the
    // status is unchanged.
    if (total != fileSize) {
        fflush(stdout);
        fprintf(stderr, "%sWarning: Reported size (%u) doesn't match actual (%d) - File is probably truncated or malformed!%s\n",
                warnPrefix(), total, (int)fileSize, reset());
    }

    int status = 0, extracted = 0;
    // The walk follows each entry's next offset. It ends when that offset reaches the end of the
    // file, or on a bad header or a chain that does not move forward.
    for (uint64_t at = kV1FirstEntry; at < fileSize;) {
        if (!fits(fileSize, at, kV1EntryDataAt)) {
            fflush(stdout);
            fprintf(stderr, "FBPK entry at 0x%llx: its header runs past the end of the file (%llu bytes)\n",
                    (unsigned long long)at, (unsigned long long)fileSize);
            status = 1;
            break;
        }
        const uint8_t* e = base + at;
        std::string name = fieldText(e + kV1EntryNameAt, kV1EntryNameWidth);
        uint32_t size = le32(e + kV1EntrySizeAt);
        uint64_t next = le32(e + kV1EntryNextAt);
        uint64_t dataAt = at + kV1EntryDataAt;
        // Data that starts past the end leaves a smaller `avail`. For example, a size of 0x1000
        // with only 0x800 bytes left gives whole = false and seen = 0x800, so detection and any
        // embedded table use only those 0x800 bytes.
        uint64_t avail = remainingFrom(fileSize, dataAt);
        bool whole = size <= avail;
        const uint8_t* data = base + dataAt;
        uint64_t seen = whole ? size : avail;

        int32_t type = 0;
        const char* description = "Unknown";
        detectImageType(data, seen, &type, &description);
        if (type == kTypeELF || type == kTypePE) releaseInputPages(data, seen);  // searched whole
        printf("0x%x: %s%s%s (%s, %d bytes)", (unsigned)at, red(), name.c_str(), reset(), description, (int)size);
        // An entry that holds an FBPT is listed with its partitions and is never written, even
        // when its name is selected, so it does not count toward `extracted`.
        if (hasBytes(data, seen, 0, "FBPT", 4)) {
            if (!listEmbeddedFBPT(data, seen, at, name)) {
                status = 1;
                break;
            }
        } else if (selected(extractName, name)) {
            Component c = makeComponent(name, dataAt, size);
            c.format = description;
            // A selected entry whose data is cut short is refused rather than written in part, and
            // the run fails.
            if (!whole) {
                printNotWritten(kPastTheEnd);
                fflush(stdout);
                c.fate = Fate::Refused;
                c.reason = kPastTheEnd;
                reportComponent(c, stderr, "%s: %u bytes at 0x%llx run past the end of the file (%llu bytes); not written\n",
                                name.c_str(), size, (unsigned long long)dataAt, (unsigned long long)fileSize);
                status = 1;
            } else if (writeInputFile(name.c_str(), data, size, 0644, kOutRenameExisting, &c.path)) {
                c.fate = Fate::Written;
                reportComponent(c, stdout, " - %sExtracted%s\n", bold(), reset());
                extracted++;
            } else {
                c.fate = Fate::Failed;
                c.reason = strerror(errno);
                printNotWritten(c.reason.c_str());
                reportComponent(c);
                status = 1;
            }
        } else {
            Component c = makeComponent(name, dataAt, size);
            c.format = description;
            // The fate is set to skipped only when extraction was asked. A plain listing keeps
            // whatever makeComponent gave.
            if (extractName) c.fate = Fate::Skipped;
            reportComponent(c, stdout, "\n");
        }
        // An end-of-chain offset at or past the file size ends the walk normally and leaves the
        // status unchanged.
        if (next >= fileSize) break;
        // Requiring every next offset to be strictly greater than the current one means the walk
        // always terminates. Without it, an entry pointing at itself or backwards would loop
        // forever.
        if (next <= at) {
            fflush(stdout);
            fprintf(stderr, "FBPK entry %s at 0x%llx: the next entry (0x%llx) does not follow it; the walk stops\n",
                    name.c_str(), (unsigned long long)at, (unsigned long long)next);
            status = 1;
            break;
        }
        at = next;
    }
    // Extracting nothing only warns; it does not change the status returned.
    if (extractName && extracted == 0) {
        fflush(stdout);
        fprintf(stderr, "%sNothing extracted\n", warnPrefix());
    }
    return handledWith(status);
}

Outcome handleFBPK2(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern) {
    printf("QCom \"FBPK\" (v2) image detected\n");
    // A null buffer is reported with the same header-size message as a short file.
    if (!base || !fits(fileSize, 0, kV2FirstEntry)) {
        fflush(stdout);
        fprintf(stderr, "FBPK v2: the header needs %llu bytes, the file has %llu\n", (unsigned long long)kV2FirstEntry,
                (unsigned long long)fileSize);
        return handledWith(1);
    }
    uint32_t count = le32(base + kV2CountAt);
    if (g_Verbose) printf("%d entries (total size: 0x%x)\n", (int)count, le32(base + kV2TotalAt));
    // A search pattern takes over the run: the entries are not walked, and the result is always 0.
    if (findPattern) {
        doFind(base, fileSize, findPattern);
        return handledWith(0);
    }
    // An extract name that starts with '0' goes to doExtract instead of being matched against
    // entry names. Because of this, no entry whose name begins with '0' can be picked by name
    // here.
    if (extractName && extractName[0] == '0') return handledWith(doExtract(base, fileSize, extractName));
    // Entry lines are printed only when extracting or in verbose mode. Otherwise each component is
    // still reported, but with no stream.
    bool listing = extractName || g_Verbose;

    int status = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t at = kV2FirstEntry + (uint64_t)i * kV2EntryBytes;
        if (!fits(fileSize, at, kV2EntryBytes)) {
            fflush(stdout);
            fprintf(stderr, "FBPK v2 entry %u at 0x%llx: the table (%u entries) runs past the end of the file (%llu bytes)\n",
                    i, (unsigned long long)at, count, (unsigned long long)fileSize);
            status = 1;
            break;
        }
        const uint8_t* e = base + at;
        std::string name = fieldText(e, kV2EntryNameWidth);
        uint64_t offset = le64(e + kV2EntryOffsetAt), size = le64(e + kV2EntrySizeAt);
        if (listing)
            printf("%d: %s%s%s (0x%llx bytes @offset: 0x%llx)", (int)i, cyan(), name.c_str(), reset(),
                   (unsigned long long)size, (unsigned long long)offset);
        Component c = makeComponent(name, offset, size);
        if (selected(extractName, name)) {
            // A selected entry whose 64-bit range leaves the file is refused. The walk continues
            // with the next entry, but the run fails.
            if (!fits(fileSize, offset, size)) {
                printNotWritten(kPastTheEnd);
                fflush(stdout);
                c.fate = Fate::Refused;
                c.reason = kPastTheEnd;
                reportComponent(c, stderr, "%s: 0x%llx bytes at 0x%llx run past the end of the file (%llu bytes); not written\n",
                                name.c_str(), (unsigned long long)size, (unsigned long long)offset,
                                (unsigned long long)fileSize);
                status = 1;
                continue;
            }
            const uint8_t* data = base + offset;
            // When the name is shorter than two characters, the missing characters are NUL. They
            // are then compared against the data bytes at 1024-1025.
            char start[2] = {name.size() > 0 ? name[0] : '\0', name.size() > 1 ? name[1] : '\0'};
            // For example, the name "boot" with data bytes 'B','o' at 1024-1025 and a size of at
            // least 4096 skips the first 4096 bytes. The size check keeps both marker bytes inside
            // the checked range and keeps size - skip from going below zero.
            uint64_t skip = size >= kV2Page && tolower(data[kV2MarkAt]) == tolower((uint8_t)start[0]) &&
                                    tolower(data[kV2MarkAt + 1]) == tolower((uint8_t)start[1])
                                ? kV2Page
                                : 0;
            if (writeInputFile(name.c_str(), data + skip, size - skip, 0644, kOutRenameExisting, &c.path)) {
                c.fate = Fate::Written;
                reportComponent(c, stdout, " - %sExtracted%s\n", bold(), reset());
            } else {
                c.fate = Fate::Failed;
                c.reason = strerror(errno);
                printNotWritten(c.reason.c_str());
                reportComponent(c);
                status = 1;
            }
        } else {
            if (extractName) c.fate = Fate::Skipped;
            reportComponent(c, listing ? stdout : nullptr, "\n");
        }
    }
    return handledWith(status);
}

Outcome handleFBPT(const uint8_t* base, uint64_t fileSize) {
    // A null buffer is treated the same as a buffer that lacks the magic.
    if (!base || !hasBytes(base, fileSize, 0, "FBPT", 4)) {
        fprintf(stderr, "Not FBPT!\n");
        return handledWith(1);
    }
    // Twenty bytes reach the end of the count at 16, which also covers the version at 4 and the
    // LUN at 8.
    if (!fits(fileSize, 0, kPtCountAt + 4)) {
        fprintf(stderr, "FBPT: the header needs %llu bytes, the file has %llu\n", (unsigned long long)(kPtCountAt + 4),
                (unsigned long long)fileSize);
        return handledWith(1);
    }
    uint32_t count = le32(base + kPtCountAt);
    printf("FBPT v%d for LUN %d, %d Partitions\n", (int)le32(base + kPtVersionAt), (int)le32(base + kPtLunAt), (int)count);
    for (uint32_t i = 0; i < count; i++) {
        uint64_t at = kPtRowsAt + (uint64_t)i * kPtRowBytes;
        // The first row that does not fit fails the run. Rows already printed stay printed.
        if (!fits(fileSize, at, kPtRowBytes)) {
            fflush(stdout);
            fprintf(stderr, "FBPT partition %u at 0x%llx: the table (%u partitions) runs past the end of the file (%llu bytes)\n",
                    i, (unsigned long long)at, count, (unsigned long long)fileSize);
            return handledWith(1);
        }
        const uint8_t* row = base + at;
        printf("\t%d: %s%s%s (%s, %s) - 0x%x bytes\n", (int)i, cyan(), fieldText(row + kRowNameAt, kRowNameWidth).c_str(),
               reset(), typeText(row).c_str(), fieldText(row + kRowGuidAt, kPtRowBytes - kRowGuidAt).c_str(), le32(row));
    }
    return handledWith(0);
}
