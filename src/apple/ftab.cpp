// RTKit firmware tables ("rkosftab": a header and a table of tagged images)
// and Darwin symbol cache headers.
#include "apple/apple.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstring>

namespace {

// The "rkosftab" magic is looked for only within the first 80 bytes.
const uint64_t kFTABWindow = 80;
// The image count is printed but never bounds the table.
const uint64_t kFTABCountAt = 8;    // from the magic
const uint64_t kFTABEntriesAt = 16; // from the magic
// Each entry holds a 4-character tag, then little-endian 32-bit words at +4 (offset), +8 (size)
// and +12, where a nonzero +12 word prints "!?!".
const uint64_t kFTABEntrySize = 16;

// The symbol cache header holds the version at +4, a count at +8 and the entry count at +12.
// Entries of 56 bytes follow it.
const uint64_t kSymHeaderSize = 24;
const uint64_t kSymEntrySize = 56;
// The name is 12 bytes at entry offset 24.
const uint64_t kSymNameWidth = 12;

}  // namespace

Outcome handleFTAB(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    const uint8_t* magic = bmhmemmem(base, fileSize < kFTABWindow ? fileSize : kFTABWindow, (const uint8_t*)"rkosftab", 8);
    if (!magic) {
        fprintf(stderr, "Not an FTAB\n");
        return handledWith(1);
    }
    uint64_t m = (uint64_t)(magic - base);
    // The header must reach the first entry, which also covers the 4-byte count at +8.
    if (!fits(fileSize, m, kFTABEntriesAt)) {
        fprintf(stderr, "FTAB header runs past the end of the file (%llu bytes)\n", (unsigned long long)fileSize);
        return handledWith(1);
    }
    printf("%s%s%s: AAPL RTKit FTAB File with %d images\n", red(), fileName, reset(), (int32_t)le32(magic + kFTABCountAt));

    // The table has no count of its own: it ends where the first image
    // begins, or at the first entry not wholly in the buffer.
    uint64_t at = m + kFTABEntriesAt;
    // The first entry's image offset, read as signed, is taken as the end of the table. For
    // example, with the magic at 0x20 and the first image at 0x70, entries sit at 0x30, 0x40, 0x50
    // and 0x60, giving 4 entries. An offset of 0x80000000 or more reads as negative and yields no
    // entries.
    int64_t end = fits(fileSize, at, kFTABEntrySize) ? (int32_t)le32(base + at + 4) : 0;
    // Without -v or extraction, the loop still runs, but it only does the "!?!" check.
    bool listing = extractName || g_Verbose;
    int status = 0;
    for (; (int64_t)at < end && fits(fileSize, at, kFTABEntrySize); at += kFTABEntrySize) {
        const uint8_t* e = base + at;
        // The NUL-terminated tag becomes both the component name and the output file name.
        char tag[5] = {0};
        memcpy(tag, e, 4);
        uint32_t offset = le32(e + 4), size = le32(e + 8);
        Component c = makeComponent(tag, offset, size);
        if (listing) printf("%c%c%c%c\t@0x%x-0x%x (0x%x bytes)", e[0], e[1], e[2], e[3], offset, offset + size, size);
        if (extractName) {
            // An image outside the file is refused and sets status 1, and the next entries are
            // still processed.
            if (!fits(fileSize, offset, size)) {
                c.fate = Fate::Refused;
                c.reason = "lies outside the file";
                reportComponent(c, stderr, "%s: image at 0x%x (0x%x bytes) lies outside the file (%llu bytes); not written\n",
                                tag, offset, size, (unsigned long long)fileSize);
                status = 1;
            } else {
                // Images come out unchanged, named by their tag; "Extracted"
                // only once they are.
                fflush(stdout);
                if (writeOutputFile(tag, base + offset, size, 0666, kOutRenameExisting, &c.path)) {
                    c.fate = Fate::Written;
                    reportComponent(c, stdout, " - Extracted");
                } else {
                    c.fate = Fate::Failed;
                    c.reason = "not written";
                    reportComponent(c);
                    status = 1;
                }
            }
        } else if (listing) {
            reportComponent(c);
        }
        if (listing) printf("\n");
        if (le32(e + 12) != 0) fprintf(stderr, "!?!\n");
    }
    // The status is 1 if any image was refused or failed to be written.
    return handledWith(status);
}

Outcome handleSymCache(const uint8_t* base, uint64_t fileSize) {
    if (!fits(fileSize, 0, kSymHeaderSize)) {
        fprintf(stderr, "Darwin symbol cache too short for its header (%llu bytes)\n", (unsigned long long)fileSize);
        return handledWith(1);
    }
    // Only the entry count at +12 bounds the loop. The value at +8 is printed after it.
    uint32_t n = le32(base + 12);
    printf("Darwin symbol cache (version %d) with %d/%d entries\n", (int32_t)le32(base + 4), (int32_t)n,
           (int32_t)le32(base + 8));
    for (uint64_t i = 0; i < n; i++) {
        uint64_t at = kSymHeaderSize + kSymEntrySize * i;
        // Entries printed before a truncated one stay printed. The flush puts them ahead of the
        // stderr message, and the status becomes 1.
        if (!fits(fileSize, at, kSymEntrySize)) {
            fflush(stdout);
            fprintf(stderr, "File truncated at entry %d!\n", (int32_t)i);
            return handledWith(1);
        }
        const uint8_t* e = base + at;
        std::string name = fieldText(e + 24, kSymNameWidth);
        printf("%d: %s %lld Size: %d Gen: %d, %d ,%d,%d\n", (int32_t)i, name.c_str(), (long long)le64(e + 16),
               (int32_t)le32(e + 36), (int32_t)le32(e + 40), (int32_t)le32(e + 44), (int32_t)le32(e + 48),
               (int32_t)le32(e + 52));
    }
    // This is the offset just past the last entry. For example, 3 entries give 24 + 56 × 3 = 192.
    printf("NOW AT offset : %lld/%lld\n", (long long)(kSymHeaderSize + kSymEntrySize * n), (long long)fileSize);
    return handledWith(0);
}
