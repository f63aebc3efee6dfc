// Zowie box firmware packages: "IMAGEWTY", a package header and 1024-byte
// file headers.
#include "flashing/flashing.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"

#include <cstdio>
#include <string>

namespace {

// The recorded total size is a 64-bit field at 24, and the image count is a 32-bit field at 60.
// The header checked up front ends at 64.
const uint64_t kSizeAt = 24, kCountAt = 60, kHeaderEnd = 64;
// File headers lie back to back from 1032, so header i starts at 1032 + 1024 * i; i = 2 gives
// 3080.
const uint64_t kFirstFile = 1032, kFileHeader = 1024;
// File header fields.
const uint64_t kLabelWidth = 28, kNameAt = 28, kNameWidth = 256, kListedAt = 284, kLengthAt = 292, kOffsetAt = 300;

}  // namespace

Outcome handleZowie(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    // fileName may be null, in which case an empty name is printed.
    fprintf(stderr, "%s%s%s: Zowie Box\n", red(), fileName ? fileName : "", reset());
    if (!base || !fits(fileSize, 0, kHeaderEnd)) {
        fprintf(stderr, "Zowie: the header needs %llu bytes, the file has %llu\n", (unsigned long long)kHeaderEnd,
                (unsigned long long)fileSize);
        return handledWith(1);
    }
    int64_t recorded = (int64_t)le64(base + kSizeAt);
    // Any mismatch, larger or smaller, prints the truncation warning. Processing continues using
    // the actual fileSize.
    if ((uint64_t)recorded != fileSize)
        fprintf(stderr, "Warning - File is truncated (%lld reported, but only %lld found!\n", (long long)recorded,
                (long long)fileSize);
    uint32_t count = le32(base + kCountAt);
    printf("Zowie of %lld bytes with %d images:\n", (long long)recorded, (int)count);
    // The loop covers count - 1 headers: a count of 3 visits headers 0 and 1, and a count below 2
    // lists nothing.
    if (count < 2) return handledWith(0);

    int status = 0;
    for (uint32_t i = 0; i < count - 1; i++) {
        uint64_t at = kFirstFile + (uint64_t)i * kFileHeader;
        if (!fits(fileSize, at, kFileHeader)) {
            fflush(stdout);
            fprintf(stderr, "Zowie file header %u at 0x%llx runs past the end of the file (%llu bytes); %u of %u listed\n",
                    i, (unsigned long long)at, (unsigned long long)fileSize, i, count - 1);
            status = 1;
            break;
        }
        const uint8_t* h = base + at;
        std::string label = fieldText(h, kLabelWidth), name = fieldText(h + kNameAt, kNameWidth);
        // The listed size is only displayed, while length decides the bounds check and the bytes
        // written; the two fields may differ.
        uint64_t listed = le64(h + kListedAt), length = le64(h + kLengthAt), offset = le64(h + kOffsetAt);
        Component c = makeComponent(name, offset, length);
        // In listing mode nothing is bounds-checked, and the line goes out through
        // reportComponent.
        if (!extractName) {
            reportComponent(c, stdout, "%s, FileName: %s, 0x%llx-0x%llx (0x%llx = %lld bytes)\n", label.c_str(),
                            name.c_str(), (unsigned long long)offset, (unsigned long long)satAdd(offset, listed),
                            (unsigned long long)listed, (long long)listed);
            continue;
        }
        printf("%s, FileName: %s, 0x%llx-0x%llx (0x%llx = %lld bytes)\n", label.c_str(), name.c_str(),
               (unsigned long long)offset, (unsigned long long)satAdd(offset, listed), (unsigned long long)listed,
               (long long)listed);
        // Only extraction checks that the data lies within the file; an overrun gives status 1 and
        // the loop continues.
        if (!fits(fileSize, offset, length)) {
            fflush(stdout);
            c.fate = Fate::Refused;
            c.reason = "runs past the end of the file";
            reportComponent(c, stderr, "%s: 0x%llx bytes at 0x%llx run past the end of the file (%llu bytes); not written\n",
                            name.c_str(), (unsigned long long)length, (unsigned long long)offset,
                            (unsigned long long)fileSize);
            status = 1;
        } else {
            bool written = writeInputFile(name.c_str(), base + offset, length, kPortionMode, kOutRenameExisting, &c.path);
            // reportWrite returning false marks the run as failed.
            if (!reportWrite(c, written, c.path)) status = 1;
        }
    }
    return handledWith(status);
}
