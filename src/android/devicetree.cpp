// Device-tree containers: flattened trees (FDT), Android DTBO images,
// Samsung DTBH tables and DHTB-signed payloads.
#include "android/android.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "decompress/portion.h"
#include "core/runstate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

static const uint8_t kFdtMagic[4] = {0xd0, 0x0d, 0xfe, 0xed};
static const uint8_t kDtboMagic[4] = {0xd7, 0xb7, 0xab, 0x1e};

// Reads the run-wide debug flag; only the DTBO and FDT branches of handleDT print their "Found"
// lines when it is set.
static bool isDebug() { return g_run.debug; }

// End offsets are reported as 32-bit values and never past the data.
static uint32_t endWithin(uint64_t end, uint64_t bufferSize) {
    // Example: an end of 0x1_0000_0010 within a larger buffer is reported as 0xFFFFFFFF, and an
    // end of 0x900 in a 0x800-byte buffer is reported as 0x800.
    if (end > bufferSize) end = bufferSize;
    return end > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)end;
}

// Lists (and extracts) the trees of a DTBH table of which `available` bytes
// are present. Returns the table's length: the end of the tree with the
// greatest offset. *status becomes 1 when something to extract was not written.
static uint64_t dumpDTBH(const uint8_t* table, uint64_t available, uint64_t tableOffset, int extractFlag, int* status) {
    uint32_t count = le32(table + 8);
    // The 12 bytes before the first entry are the header, and each entry takes 32 bytes. The
    // caller checks that 12 bytes are present, so this never underflows. Example: 100 bytes
    // available gives (100 - 12) / 32 = 2 entries.
    uint64_t room = (available - 12) / 32;
    // A declared count larger than the room is cut down to the entries that fit, so the loop reads
    // no entry past the data.
    uint64_t listed = count < room ? count : room;
    if (count > room)
        fprintf(stderr, "DTBH table declares %u trees, but only %llu entries fit in the data\n", count,
                (unsigned long long)room);
    uint64_t greatestOffset = 0, sizeThere = 0;
    bool any = false;
    for (uint64_t i = 0; i < listed; i++) {
        // Each entry is read as seven little-endian words at +0 to +24. Bytes 28 to 31 of an entry
        // are not read.
        const uint8_t* e = table + 12 + 32 * i;
        uint32_t chip = le32(e), platform = le32(e + 4), subtype = le32(e + 8);
        uint32_t rev = le32(e + 12), revEnd = le32(e + 16), offset = le32(e + 20), size = le32(e + 24);
        fprintf(stderr, "\tTree@0x%x (0x%x bytes): Chip:0x%x Platform:0x%x subtype:0x%x hw_rev:0x%x-0x%x",
                (unsigned)(offset + tableOffset), size, chip, platform, subtype, rev, revEnd);
        bool inside = fits(available, offset, size);
        char name[96];
        snprintf(name, sizeof name, "dt.platform_0x%x_subType_0x%x_rev_0x%x-0x%x", platform, subtype, rev, revEnd);
        // A tree that does not fit still gets a component, anchored at the table start with its
        // declared size, so the report can name and refuse it without pointing past the data.
        Component tree = componentAt(name, table + (inside ? offset : 0), size);
        if (!inside) {
            printf(" - runs past the end of the data");
            // Single trees are extracted only when the table starts the buffer. A table found
            // deeper inside is instead written whole as "dtbh" after the loop.
            if (extractFlag && tableOffset == 0) {
                *status = 1;
                tree.fate = Fate::Refused;
                tree.reason = "runs past the end of the data";
            }
            reportComponent(tree);
        } else if (extractFlag && tableOffset == 0) {
            // Flushing first keeps the tree's listing line ahead of anything the write prints.
            fflush(stdout);
            std::string as;
            bool written = reportWrite(tree, writeOutputFile(name, table + offset, size, 0644, kOutDefault, &as), as);
            if (!written) *status = 1;
            printf(written ? " - extracted" : " - extraction failed?");
        } else {
            reportComponent(tree);
        }
        printf("\n");
        // The table's length is taken from the entry with the greatest offset, not the greatest
        // end. Example: entries (offset 0x100, size 0x80) and (0x40, 0x200) give 0x180, although
        // the second tree ends at 0x240. With no entries the length is 0.
        if (!any || offset > greatestOffset) {
            greatestOffset = offset;
            sizeThere = size;
            any = true;
        }
    }
    uint64_t length = greatestOffset + sizeThere;
    if (extractFlag && tableOffset != 0) {
        // A table whose computed length passes the data is not written. The length is still
        // returned, and the caller clamps it.
        if (length > available) {
            fflush(stdout);
            fprintf(stderr, "DTBH table of 0x%llx bytes runs past the end of the data (0x%llx bytes); not extracted\n",
                    (unsigned long long)length, (unsigned long long)available);
            *status = 1;
            return length;
        }
        std::string as;
        if (!reportWrite(componentAt("dtbh", table, length), writeOutputFile("dtbh", table, length, 0644, kOutDefault, &as),
                         as)) {
            *status = 1;
            // On a failed write 0 is returned, so handleDT reports the table's own position as its
            // end.
            return 0;
        }
        fprintf(stderr, "Written dtbh to extracted/dtbh (you may apply tarvok again on it, to extract individual "
                        "trees)\n");
    }
    return length;
}

uint32_t handleDT(const uint8_t* base, uint64_t bufferSize, uint64_t startOffset, uint64_t endOffset, int extractFlag,
                  int* status) {
    int ignored = 0;
    // The local stands in for a null status pointer, so the writes to *status below need no null
    // checks.
    if (!status) status = &ignored;
    // An endOffset of 0 limits the range to the single byte at startOffset.
    uint64_t end = endOffset ? endOffset : startOffset + 1;
    if (end > bufferSize) end = bufferSize;
    // This rejects ranges in which the scan below would test no position, for example an end of 10
    // with a start of 6.
    if (!base || end < 4 || end - 4 <= startOffset) {
        fprintf(stderr, " Unable to locate device tree\n");
        return 0;
    }
    // Every byte position is tried in turn, and the first structure recognised ends the search. At
    // each position, DTBO is tested first, then DTBH, then FDT. Positions in the last four bytes
    // before end are never tested.
    for (uint64_t p = startOffset; p < end - 4; p++) {
        const uint8_t* at = base + p;
        // The first-byte test is a cheap filter before memcmp. fits is checked so that the
        // big-endian total size at +4 can be read.
        if (at[0] == kDtboMagic[0] && memcmp(at, kDtboMagic, 4) == 0 && fits(bufferSize, p, 8)) {
            uint32_t total = be32(at + 4);
            if (isDebug())
                fprintf(stderr, "Found DTBO @0x%x-0x%x\n", (unsigned)p, (unsigned)(p + total));
            if (extractFlag) {
                if (!fits(bufferSize, p, total)) {
                    fprintf(stderr, "DTBO @0x%llx: its 0x%x bytes run past the end of the data; not extracted\n",
                            (unsigned long long)p, total);
                    *status = 1;
                } else if (extractPortion(base, p, total, "dtbo", 0) != 0) {
                    *status = 1;
                }
            }
            return endWithin(p + total, bufferSize);
        }
        if (at[0] == 'D' && memcmp(at, "DTBH", 4) == 0 && fits(bufferSize, p, 12)) {
            fprintf(stderr, "Found Samsung DTBH @0x%x with %d trees\n", (unsigned)p, (int)le32(at + 8));
            // The table is given everything from p to the end of the buffer, not just to the end
            // of the range, so its trees may lie past the scanned range.
            return endWithin(p + dumpDTBH(at, bufferSize - p, p, extractFlag, status), bufferSize);
        }
        if (at[0] == kFdtMagic[0] && memcmp(at, kFdtMagic, 4) == 0 && fits(bufferSize, p, 8)) {
            uint32_t total = be32(at + 4);
            if (isDebug()) fprintf(stderr, "Found DT - %d bytes@0x%x\n", (int)total, (unsigned)p);
            if (extractFlag) {
                // Everything to the end of the range: trees that follow go along.
                std::string as;
                // The whole rest of the range from p is written, not just the header's total. The
                // returned end still uses total.
                if (!reportWrite(componentAt("devicetree.dtb", at, end - p),
                                 writeOutputFile("devicetree.dtb", at, end - p, 0600, kOutDefault, &as), as))
                    *status = 1;
            }
            return endWithin(p + total, bufferSize);
        }
    }
    fprintf(stderr, " Unable to locate device tree\n");
    return 0;
}

Outcome handleDTBO(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!base || fileSize < 32) {
        fprintf(stderr, "DTBO header truncated: the file has %llu bytes, the header needs 32\n",
                (unsigned long long)fileSize);
        return handledWith(1);
    }
    // These header fields are big-endian words at +4, +16, +24 and +28 of the 32-byte header. The
    // entry table follows at offset 32.
    uint32_t total = be32(base + 4), count = be32(base + 16), pageSize = be32(base + 24), version = be32(base + 28);
    fprintf(stderr, "DTBO version %d, with %d entries over %d bytes (Page size: 0x%x)%s\n", (int)version, (int)count,
            (int)total, pageSize, g_Verbose ? "" : " (-v to list)");
    bool extracting = extractName != nullptr;
    int verbose = g_Verbose + (extracting ? 1 : 0);  // extracting lists as -v does
    const char* extractedText = extracting ? "extracted " : "";
    // The count is read as signed, so a count with the top bit set becomes negative and the loop
    // lists nothing.
    int64_t declared = (int32_t)count;
    // Example: a 200-byte file has room for (200 - 32) / 32 = 5 entries, and a larger declared
    // count is cut to 5 with status 1.
    uint64_t room = (fileSize - 32) / 32;
    int status = 0;
    if (declared > 0 && (uint64_t)declared > room) {
        fprintf(stderr, "DTBO entry table runs past the end of the file: %d entries declared, %llu fit\n",
                (int)declared, (unsigned long long)room);
        declared = (int64_t)room;
        status = 1;
    }
    for (int64_t i = 0; i < declared; i++) {
        const uint8_t* e = base + 32 + 32 * i;
        uint32_t size = be32(e), offset = be32(e + 4), id = be32(e + 8), rev = be32(e + 12);
        if (verbose)
            printf("\t%d: @0x%x-0x%x (0x%x) ID: 0x%x Rev: %d", (int)i, offset, offset + size, size, id, (int)rev);
        char name[32];
        snprintf(name, sizeof name, "DeviceTree%d.dtb", (int)i);
        Component c = makeComponent(name, offset, size);
        // An entry that does not fit in the file is refused and skipped. The remaining entries are
        // still processed, and the final status is 1.
        if (!fits(fileSize, offset, size)) {
            c.fate = Fate::Refused;
            c.reason = "runs past the end of the file";
            reportComponent(c, stdout, " - runs past the end of the file, skipped\n");
            status = 1;
            continue;
        }
        if (extracting) {
            fflush(stdout);
            std::string path;
            if (!reportWrite(c, writeOutputFile(name, base + offset, size, 0644, kOutDefault, &path), path)) {
                perror("Error saving part");
                // A failed write stops the whole listing at once, unlike a bad entry.
                return handledWith(1);
            }
        } else {
            reportComponent(c);
        }
        // A missing FDT magic at the entry's offset prints the " ?" marker even when not verbose.
        // A good entry prints OK only when listing.
        if (!hasBytes(base, fileSize, offset, kFdtMagic, 4))
            printf(" - %s ?\n", extractedText);
        else if (verbose)
            printf(" - %sOK\n", extractedText);
    }
    return handledWith(status);
}

Outcome handleDHTB(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!base) return handledWith(1);
    // A buffer under 72 bytes returns 2, which is distinct from the 1 returned for a null buffer.
    // The last field read here is the eight bytes at +64.
    if (fileSize < 72) return handledWith(2);
    uint32_t payloadLength = le32(base + 60);
    fprintf(stderr, "%s%s%s: DHTB - Payload size: 0x%llx signature@0x%x, FileSize 0x%llx", red(), fileName, reset(),
            (unsigned long long)le64(base + 48), 512 + payloadLength, (unsigned long long)le64(base + 64));
    if (!extractName) {
        fprintf(stderr, "\n");
        return handledWith(0);
    }
    // Without this check, a payload length from the header could make the write read past the
    // mapped file.
    if (!fits(fileSize, 512, payloadLength)) {
        fprintf(stderr, " - the payload (0x%x bytes at 0x200) runs past the end of the file (0x%llx bytes); not "
                        "extracted\n",
                payloadLength, (unsigned long long)fileSize);
        return handledWith(1);
    }
    // The payload is named after the input file, not after the path typed.
    std::string name = baseNameWithout(fileName, "");
    std::string path;
    if (!reportWrite(makeComponent(name, 512, payloadLength),
                     extractPortion(base, 512, payloadLength, name.c_str(), 0, &path) == 0, path)) {
        fprintf(stderr, " - %sextraction failed%s\n", failMarker(), reset());
        return handledWith(1);
    }
    fprintf(stderr, " - %s%s%s\n", bold(), " \xE2\x9C\x93  - Extracted", reset());
    return handledWith(0);
}

Outcome handleDTBH(const uint8_t* base, uint64_t fileSize, int extractFlag) {
    int status = 0;
    (void)handleDT(base, fileSize, 0, fileSize, extractFlag, &status);  // the table's end is no status
    return handledWith(status);
}
