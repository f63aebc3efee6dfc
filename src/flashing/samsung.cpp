// Samsung containers: TZAR and TA archives, SPKG packages inside SBOOT
// bootloader images, and the baseband (modem) table of contents.
#include "flashing/flashing.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"
#include "decompress/blocks.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>

namespace {

// TZAR and TA: a 16-byte header (magic, count at 12), then records of
// name length, data size, name, data.
const uint64_t kArchiveHeader = 16, kCountAt = 12, kRecordHead = 8;
// handleTA hands the whole file to handleTZAR when its first word equals either of these values.
const uint32_t kTzarMagic1 = 0x0052214D, kTzarMagic2 = 0x006374DC;
// Above this many records the archive is taken to be LZ4-compressed.
const uint32_t kPlainRecordLimit = 100;
// This is both the size of the anonymous mapping the probe decodes into and the output capacity
// passed to the decoder.
const uint64_t kProbeRoom = 0xC800000;  // 200 MiB

// SPKG: magic, payload size at 4, name length at 12, name from 20.
const uint64_t kSpkgSizeAt = 4, kSpkgNameLengthAt = 12, kSpkgNameAt = 20, kSpkgAlign = 16;
// handleSamsungSBoot skips an SPKG header whose name length exceeds this, and the scan goes on
// past that hit.
const uint32_t kSpkgNameLimit = 64;

// Baseband TOC: 32-byte entries from 0.
const uint64_t kTocEntry = 32, kTocNameWidth = 12;

// The LZ4 probe of an archive that claims too many records: reports what a
// single-block decode of everything after the magic gives.
void probeCompressed(const uint8_t* base, uint64_t fileSize, uint32_t count) {
    fprintf(stderr, "This is a Samsung TZAR archive, but it ..is likely compressed (%d files). \n", (int)count);
    // Zero pages until written: "BYTES" never shows memory the decoder left alone.
    void* room = mmap(nullptr, kProbeRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // If the mapping fails, the probe only reports and returns; handleTZAR still walks the records
    // with the same count.
    if (room == MAP_FAILED) {
        perror("mmap");
        return;
    }
    // The input is everything after the first four bytes, capped at INT_MAX. headerFits has
    // already ensured at least 16 bytes, so the subtraction cannot wrap: a 16-byte file gives 12
    // input bytes.
    uint64_t inLength = fileSize - 4 > (uint64_t)INT_MAX ? (uint64_t)INT_MAX : fileSize - 4;
    const signed char* out = (const signed char*)room;
    // What follows the header taken as one LZ4 block: the bytes it made, or
    // the library's negative result.
    std::string why;
    // The decoder's result is narrowed to int. A negative value means failure, and `why` then
    // carries the reason printed below.
    int result = (int)decodeLZ4Block(base + 4, inLength, (uint8_t*)room, kProbeRoom, nullptr, 0, &why);
    if (result < 0) fprintf(stderr, "Error: %s\n", why.c_str());
    // The first four output bytes are printed as signed chars widened to int, so any byte above
    // 0x7F shows sign-extended, for example ffffff80.
    fprintf(stderr, "BYTES: %d 0x%x, 0x%x, 0x%x 0x%x \n", result, (int)out[0], (int)out[1], (int)out[2], (int)out[3]);
    // Once the mapping exists, it is released on every path.
    munmap(room, kProbeRoom);
}

// Lists (and extracts from) the records of a TZAR or TA archive. `what`
// names the archive in messages.
int walkRecords(const uint8_t* base, uint64_t fileSize, uint32_t count, const char* extractName, const char* what) {
    int status = 0;
    bool matched = false;
    // Records start right after the 16-byte header. Each next record starts exactly where the
    // previous record's data ends, with no padding between them.
    uint64_t at = kArchiveHeader;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t nameLength = le32At(base, fileSize, at), size = le32At(base, fileSize, at + 4);
        // The data follows the 8-byte head and the name. For example, a record at 16 with a 5-byte
        // name has its data at 29.
        uint64_t dataAt = satAdd(satAdd(at, kRecordHead), nameLength);
        // Both the record head and its data must lie inside the file. Otherwise the walk stops
        // with status 1, and the message says that i of count records were listed.
        if (!fits(fileSize, at, kRecordHead) || !fits(fileSize, dataAt, size)) {
            // Flushing stdout first makes the partial listing appear before the error on stderr.
            fflush(stdout);
            fprintf(stderr, "%s record %u at 0x%llx runs past the end of the file (%llu bytes); %u of %u records listed\n",
                    what, i, (unsigned long long)at, (unsigned long long)fileSize, i, count);
            status = 1;
            break;
        }
        std::string name = fieldText(base + at + kRecordHead, nameLength);
        Component c = makeComponent(name, dataAt, size);
        printf("\t%s%s%s, %d bytes", red(), name.c_str(), reset(), (int)size);
        // "all" selects every record; any other extractName selects each record whose name
        // contains it as a substring. Every matching record is written, and an existing file is
        // kept under a renamed entry.
        if (extractName && (strcmp(extractName, "all") == 0 || name.find(extractName) != std::string::npos)) {
            if (writeInputFile(name.c_str(), base + dataAt, size, kPortionMode, kOutRenameExisting, &c.path)) {
                c.fate = Fate::Written;
                reportComponent(c, stdout, " - Extracted");
            } else {
                c.fate = Fate::Failed;
                c.reason = "not written";
                reportComponent(c);
                status = 1;
            }
            // matched is set even when the write fails, so "Nothing extracted" appears only when
            // no name matched at all.
            matched = true;
        } else {
            // Records that do not match are marked Skipped only when an extraction was requested;
            // a plain listing keeps the fate makeComponent gave.
            if (extractName) c.fate = Fate::Skipped;
            reportComponent(c);
        }
        printf("\n");
        at = dataAt + size;
    }
    // The warning does not change status: a request that matches nothing still returns 0 unless a
    // record overran the file.
    if (extractName && !matched) {
        fflush(stdout);
        fprintf(stderr, "%sNothing extracted\n", warnPrefix());
    }
    return status;
}

// Returns true when the 16-byte header fits; otherwise it reports the size under the given archive
// name.
bool headerFits(uint64_t fileSize, const char* what) {
    if (fits(fileSize, 0, kArchiveHeader)) return true;
    fprintf(stderr, "%s: %llu bytes, shorter than the %llu-byte header\n", what, (unsigned long long)fileSize,
            (unsigned long long)kArchiveHeader);
    return false;
}

}  // namespace

Outcome handleTZAR(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    // A null base or a file shorter than the header is handled with status 1, so no other reader
    // tries it.
    if (!base || !headerFits(fileSize, "TZAR archive")) return handledWith(1);
    uint32_t count = le32(base + kCountAt);
    // More than 100 records only triggers the LZ4 probe. The records are still walked afterwards
    // with the same count, normally ending at the overrun check.
    if (count > kPlainRecordLimit) probeCompressed(base, fileSize, count);
    fprintf(stderr, "TZAR archive - with %d files:\n", (int)count);
    return handledWith(walkRecords(base, fileSize, count, extractName, "TZAR"));
}

Outcome handleTA(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!base || !headerFits(fileSize, "TA archive")) return handledWith(1);
    // A TA file carrying a TZAR magic is handled entirely as TZAR, probe included, even without
    // verbose mode or extraction.
    uint32_t magic = le32(base);
    if (magic == kTzarMagic1 || magic == kTzarMagic2) return handleTZAR(base, fileSize, extractName);
    uint32_t count = le32(base + kCountAt);
    printf("--Samsung TA (TZAR) archive with %d files\n", (int)count);
    // Without verbose mode or an extraction request, only the count line is printed and status is
    // 0; the records are not checked.
    if (!g_Verbose && !extractName) return handledWith(0);
    return handledWith(walkRecords(base, fileSize, count, extractName, "TA"));
}

Outcome handleSamsungSBoot(const uint8_t* base, uint64_t fileSize, int extractFlag) {
    // Input too small to hold the magic counts as handled with status 0, not as an error.
    if (!base || fileSize < 4) return handledWith(0);
    int status = 0;  // 1 when a package asked for was not written
    // The loop ends once fewer than 4 bytes remain after `from`, or when the search finds no
    // further magic.
    for (uint64_t from = 0; fileSize - from >= 4;) {
        const uint8_t* hit = bmhmemmem(base + from, fileSize - from, (const uint8_t*)"SPKG", 4);
        if (!hit) return handledWith(status);
        uint64_t at = (uint64_t)(hit - base);
        // `from` is moved past the hit before any check, so every continue makes progress. Because
        // the scan never jumps over a payload, a magic inside a payload is examined too.
        from = at + 4;
        // Only 16-byte-aligned hits count. A hit at 0x1008 is reported and ignored, while one at
        // 0x1010 is parsed.
        if (at % kSpkgAlign != 0) {
            fprintf(stderr, "Got SPKG @0x%x, but not aligned - ignoring\n", (unsigned)at);
            continue;
        }
        // The fixed header up to the name start must fit before the size and name-length words are
        // read.
        if (!fits(fileSize, at, kSpkgNameAt)) {
            fprintf(stderr, "SPKG@0x%x: the header runs past the end of the image - ignoring\n", (unsigned)at);
            continue;
        }
        uint32_t nameLength = le32(base + at + kSpkgNameLengthAt);
        if (nameLength > kSpkgNameLimit) {
            fprintf(stderr, "SPKG name length greater than I expected (%d?) - this might be bogus, malformed, or - you "
                            "could tell Q about it - but I won't handle it\n",
                    (int)nameLength);
            continue;
        }
        uint32_t size = le32(base + at + kSpkgSizeAt);
        // The payload follows the name directly, with no alignment. For example, a header at 0x100
        // with an 8-byte name puts the payload at 0x11C.
        uint64_t payloadAt = at + kSpkgNameAt + nameLength;
        // The name is read with fileSize as its bound because its fit has not been checked yet;
        // the payload check comes afterwards.
        std::string name = boundedText(base, fileSize, at + kSpkgNameAt, nameLength);
        if (!fits(fileSize, payloadAt, size)) {
            Component c = makeComponent(name, payloadAt, size);
            // An overrun counts as a failure (Refused, status 1) only when extracting; a plain
            // listing just notes it as Listed.
            c.fate = extractFlag ? Fate::Refused : Fate::Listed;
            if (extractFlag) c.reason = "runs past the end of the image";
            reportComponent(c, stderr, "SPKG@0x%x: %s (%d bytes) runs past the end of the image (%llu bytes) - ignoring\n",
                            (unsigned)at, name.c_str(), (int)size, (unsigned long long)fileSize);
            if (extractFlag) status = 1;
            continue;
        }
        const uint8_t* payload = base + payloadAt;
        fprintf(stderr, "SPKG@0x%x: %s (%d bytes)", (unsigned)at, name.c_str(), (int)size);
        // The payload is classified only by its first four bytes. The non-ELF branch prints the
        // payload's first word, read within `size`.
        if (hasBytes(payload, size, 0, "\x7F" "ELF", 4))
            fprintf(stderr, "- ELF payload");
        else
            fprintf(stderr, "- Unknown payload - 0x%x", le32At(payload, size, 0));
        Component c = makeComponent(name, payloadAt, size);
        // extractFlag selects every package whose payload fits; there is no selection by name
        // here.
        if (extractFlag) {
            fprintf(stderr, " - Extracting\n");
            if (writeInputFile(name.c_str(), payload, size, kPortionMode, kOutRenameExisting, &c.path)) {
                c.fate = Fate::Written;
            } else {
                c.fate = Fate::Failed;
                c.reason = "not written";
                status = 1;
            }
        } else {
            fprintf(stderr, "\n");
        }
        // Each package that fits is reported once, after its write outcome is known.
        reportComponent(c);
    }
    return handledWith(status);
}

Outcome handleSamsungTOC(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    fprintf(stderr, "Samsung baseband package file\n");
    int status = 0;
    // Entries are 32 bytes apart from offset 0, with no count limit. The loop ends only at an end
    // entry or at the file's end.
    for (uint64_t at = 0;; at += kTocEntry) {
        // Reaching the end of the file before an end entry gives status 1, even after every entry
        // was listed. A null base takes the same path on the first entry.
        if (!base || !fits(fileSize, at, kTocEntry)) {
            fflush(stdout);
            fprintf(stderr, "TOC entry at 0x%llx runs past the end of the file (%llu bytes): the table has no end entry\n",
                    (unsigned long long)at, (unsigned long long)fileSize);
            return handledWith(1);
        }
        const uint8_t* e = base + at;
        // An entry whose first name byte is zero ends the table, except at offset 0, so the first
        // entry is always listed.
        if (at > 0 && e[0] == 0) break;
        std::string name = fieldText(e, kTocNameWidth);
        // Offsets and sizes are relative to the file start. An entry with start 0x400 and size
        // 0x200 covers bytes 0x400 through 0x5FF.
        uint32_t offset = le32(e + 12), size = le32(e + 20);
        printf("%s: start 0x%x, loaded@0x%x, size 0x%x CRC 0x%x, Entry#0x%x\n", name.c_str(), offset, le32(e + 16), size,
               le32(e + 24), le32(e + 28));
        Component c = makeComponent(name, offset, size);
        // In listing mode every entry is reported without checking that its data fits.
        if (!extractName) {
            reportComponent(c);
            continue;
        }
        if (!fits(fileSize, offset, size)) {
            fflush(stdout);
            c.fate = Fate::Refused;
            c.reason = "runs past the end of the file";
            reportComponent(c, stderr, "%s: 0x%x bytes at 0x%x run past the end of the file (%llu bytes); not written\n",
                            name.c_str(), size, offset, (unsigned long long)fileSize);
            status = 1;
        } else if (!writeInputFile(name.c_str(), base + offset, size, 0644, kOutRenameExisting, &c.path)) {
            c.fate = Fate::Failed;
            c.reason = "not written";
            reportComponent(c);
            status = 1;
        } else {
            c.fate = Fate::Written;
            reportComponent(c);
        }
    }
    return handledWith(status);
}

// SBOOT images are told apart by their first words: a branch over the header
// at 16 and 20, and the header length at 0.
Outcome scanSamsungSBoot(const uint8_t* image, uint64_t length, const char* extractName) {
    uint32_t w0 = le32At(image, length, 0), w8 = le32At(image, length, 8);
    uint32_t w16 = le32At(image, length, 16), w20 = le32At(image, length, 20);
    // Only the presence of extractName matters: handleSamsungSBoot writes every package regardless
    // of the name's content.
    int extractFlag = extractName ? 1 : 0;
    // First layout: header length 0x18 at 0, a zero word at 8, and the two instruction words at 16
    // and 20.
    if (w0 == 0x18 && w8 == 0 && w16 == 0x14000002 && w20 == 0x14000000)
        return handleSamsungSBoot(image, length, extractFlag);
    // This line is printed for every image that fails the first layout, including those that then
    // match the second one.
    printf("INst: 0x%x, 0x%x, 0x%x\n", w0, w16, w20);
    // The second layout does not examine the word at 8.
    if (w0 == 0xB0 && w16 == 0x14000004 && w20 == 0) {
        printf("SBOOT\n");
        return handleSamsungSBoot(image, length, extractFlag);
    }
    // Any other image is left to the other readers.
    return notHandled();
}
