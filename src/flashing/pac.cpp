// Unisoc (Spreadtrum) PAC packages: a header and a table of file records.
#include "flashing/flashing.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"
#include "core/typecodes.h"
#include "driver/nested.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// The header holds a 22-unit UTF-16 version text at 0, the record count at 1076, a table offset at
// 1080 (which is printed), and the magic at 2116. The records are walked from 2124.
const uint64_t kVersionUnits = 22, kCountAt = 1076, kTableAt = 1080, kMagicAt = 2116, kFirstRecord = 2124;
const uint32_t kMagic = 0xFFFAFFFA;
const uint64_t kRecordBytes = 2580;
// Fields of a record; the last one read ends at 1556.
const uint64_t kPartitionAt = 4, kFileNameAt = 516, kNameUnits = 256;
// The sizes and offsets are split into a high word and a low word in separate places. Both UTF-16
// names are 256 units long, at 4 and 516.
const uint64_t kSizeHighAt = 1532, kOffsetHighAt = 1536, kSizeLowAt = 1540, kOffsetLowAt = 1552, kFieldsEnd = 1556;

bool selected(const char* extractName, const std::string& fileName) {
    if (!extractName) return false;
    // The name is matched case-insensitively as a prefix, so "boot" selects both "boot.img" and
    // "bootloader". An empty extract name matches every record.
    return strcmp(extractName, "all") == 0 || strncasecmp(extractName, fileName.c_str(), strlen(extractName)) == 0;
}

// The -v line of record `i` at `at`.
std::string recordLine(uint32_t i, uint64_t at, const std::string& partition, const std::string& name, uint64_t size,
                       uint64_t offset, bool empty, const char* description) {
    char text[4096];  // two names of 256 UTF-16 units, at most 3 bytes each in UTF-8, and the rest
    snprintf(text, sizeof text, "%s%d (@0x%llx):%s %s%s (%s%s%s) %llu bytes @0x%llx-0x%llx %s%s%s\n", boldUnderline(),
             (int)i, (unsigned long long)at, empty ? grey() : red(), partition.c_str(), reset(),
             empty ? grey() : cyan(), name.c_str(), reset(), (unsigned long long)size, (unsigned long long)offset,
             (unsigned long long)satAdd(offset, size), magenta(), description, reset());
    return text;
}

}  // namespace

Outcome handleUnisocPac(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!base || !fits(fileSize, 0, kFirstRecord)) {
        fprintf(stderr, "PAC: the header needs %llu bytes, the file has %llu\n", (unsigned long long)kFirstRecord,
                (unsigned long long)fileSize);
        return handledWith(1);
    }
    // A magic that does not match only warns, and the records are still read.
    if (le32(base + kMagicAt) != kMagic) fprintf(stderr, "Warning! Magic mismatch (not 0xfffafffa)\n");
    uint32_t count = le32(base + kCountAt);
    fprintf(stderr, "Spreadtrum/UniSoc Pac(ket): %d files at offset 0x%x%s\n", (int)count, le32(base + kTableAt),
            g_Verbose ? "" : " (-v to list)");
    if (g_Verbose) printf("Header: %s\n", UTF16toUTF8(base, kVersionUnits).c_str());

    int status = 0;
    uint64_t total = 0;
    uint64_t at = kFirstRecord;
    for (uint32_t i = 0; i < count; i++) {
        // The record must hold the fields read, and fit whole as its length says.
        uint32_t length = le32At(base, fileSize, at);
        if (!fits(fileSize, at, kFieldsEnd) || !fits(fileSize, at, length)) {
            fflush(stdout);
            fprintf(stderr, "Past EOF!\n");
            status = 1;
            break;
        }
        const uint8_t* r = base + at;
        std::string partition = UTF16toUTF8(r + kPartitionAt, kNameUnits);
        std::string name = UTF16toUTF8(r + kFileNameAt, kNameUnits);
        // For example, a high word of 1 and a low word of 0x10 give a size of 0x100000010.
        uint64_t size = (uint64_t)le32(r + kSizeHighAt) << 32 | le32(r + kSizeLowAt);
        uint64_t offset = (uint64_t)le32(r + kOffsetHighAt) << 32 | le32(r + kOffsetLowAt);
        // An offset of 0 marks the record as empty. Its data is neither detected nor written, and
        // its description stays "(empty)".
        bool empty = offset == 0;
        bool starts = offset < fileSize;              // some of the file's bytes are there
        bool whole = fits(fileSize, offset, size);    // all of them are

        const char* description = "(empty)";
        if (!empty) {
            description = "";
            if (starts) {
                int32_t type = 0;
                const char* text = "Unknown";
                // Because `starts` holds, fileSize - offset is at least 1, so detection sees only
                // the bytes that are present.
                uint64_t seen = whole ? size : fileSize - offset;
                detectImageType(base + offset, seen, &type, &text);
                // An unknown type leaves the description blank, not "Unknown".
                if (type != 0) description = text;
                if (type == kTypeELF || type == kTypePE) releaseInputPages(base + offset, seen);  // searched whole
            }
        }
        Component c = makeComponent(name, offset, size);
        if (!empty) c.format = description;
        bool wanted = !empty && size != 0 && selected(extractName, name);
        // While extracting, empty or zero-size records are marked listed, since there is nothing
        // to write. Other unmatched records are marked skipped.
        if (extractName && !wanted) c.fate = empty || size == 0 ? Fate::Listed : Fate::Skipped;  // nothing to write
        if (g_Verbose) {
            std::string line = recordLine(i, at, partition, name, size, offset, empty, description);
            // Without extraction, the verbose line is the component's report. When extracting, the
            // line is only printed, because the component is reported later by the write, by the
            // refusal, or at 712.
            if (!extractName) reportComponent(c, stdout, "%s", line.c_str());
            else fputs(line.c_str(), stdout);
        }

        // A record cut short is refused only when it was asked for. Otherwise it just warns, and
        // the status is unchanged.
        if (!empty && !whole) {
            fflush(stdout);
            if (wanted) {
                c.fate = Fate::Refused;
                c.reason = "runs past the end of the file";
                reportComponent(c, stderr, "%s%s past EOF - file is truncated", name.c_str(), warnMarker(" -"));
                status = 1;
            } else {
                fprintf(stderr, "%s%s past EOF - file is truncated", name.c_str(), warnMarker(" -"));
            }
        } else if (wanted) {
            bool written = writeInputFile(name.c_str(), base + offset, size, kPortionMode, kOutRenameExisting, &c.path);
            if (!reportWrite(c, written, c.path)) status = 1;
        }
        // This reports unmatched records that were not already reported through the verbose line.
        if (!wanted && (extractName || !g_Verbose)) reportComponent(c);  // listed or skipped, when not shown above

        total += size;
        // A length other than 2580 only warns, and the walk advances by the stated length. A
        // length below 1556 stops the walk after this record, so each step moves forward by at
        // least 1556 bytes.
        if (length != kRecordBytes) {
            fflush(stdout);
            fprintf(stderr, "Size of entry specified is %d - not %lu\n", (int)length, (unsigned long)kRecordBytes);
            if (length < kFieldsEnd) {
                fprintf(stderr, "PAC record %u at 0x%llx: a length of %u does not reach past its own fields; the walk stops\n",
                        i, (unsigned long long)at, length);
                status = 1;
                break;
            }
        }
        at += length;
    }
    if (g_run.debug) fprintf(stderr, "Total Files Size: %lld\n", (long long)total);
    return handledWith(status);
}
