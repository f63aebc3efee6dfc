// Huawei update files: entries of a 100-byte header (magic 55 AA 5A A5,
// header length at 4, data size at 24, name at 60) and their data, one after
// the other, each aligned to 4 bytes of the file.
#include "flashing/flashing.h"

#include "core/bytes.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"

#include <cstdio>
#include <string>

namespace {

// Huawei update file: entries chained one after the other from the first magic.
int walkHuaweiUpdate(const uint8_t* image, uint64_t length, uint64_t start, const char* extractName, int64_t startOffset) {
    fprintf(stderr, "Huawei update image detected\n");
    uint64_t pos = start;
    for (;;) {
        if (!hasBytes(image, length, pos, "\x55\xAA\x5A\xA5", 4)) return 0;
        if (!fits(length, pos, 100)) {
            fprintf(stderr, "Premature end of file! (0x%llx > 0x%llx)\n", (unsigned long long)(pos + 100),
                    (unsigned long long)length);
            return 0;
        }
        const uint8_t* e = image + pos;
        uint32_t headerLength = le32(e + 4), dataSize = le32(e + 24);
        std::string name = fieldText(e + 60, 32);
        uint64_t dataAt = pos + headerLength;
        uint64_t next = dataAt + dataSize;
        Component c = makeComponent(name, dataAt, dataSize);
        if (!extractName) {
            reportComponent(c, stdout, "0x%llx: Name: %s (%u bytes) Date: %s Time: %s (0x%x, 0x%x)\n",
                            (unsigned long long)pos, name.c_str(), dataSize, fieldText(e + 28, 16).c_str(),
                            fieldText(e + 44, 16).c_str(), le32(e + 92), le32(e + 96));
        } else {
            printf("0x%llx: Name: %s (%u bytes) Date: %s Time: %s (0x%x, 0x%x)\n", (unsigned long long)pos,
                   name.c_str(), dataSize, fieldText(e + 28, 16).c_str(), fieldText(e + 44, 16).c_str(), le32(e + 92),
                   le32(e + 96));
            // Only what the image holds is written; a short entry is reported below.
            uint64_t have = dataAt >= length ? 0 : (next > length ? length - dataAt : dataSize);
            OutputFile out;
            if (!openOutput(&out, name.c_str(), 0644)) {
                reportWrite(c, false, "");
                return 1;
            }
            bool written = outputWrite(&out, image + dataAt, have);
            if (!closeOutput(&out) || !written) {
                c.fate = Fate::Failed;
                c.reason = "not written";
                reportComponent(c, stderr, "Underflow!\n");
                return 1;
            }
            if (next > length) {
                c.fate = Fate::Failed;
                c.reason = "cut short by the end of the image";
                reportComponent(c);
            } else {
                c.fate = Fate::Written;
                c.path = out.key;
                reportComponent(c);
            }
        }
        if (next > length) {
            fprintf(stderr, "Premature end of file! (0x%llx > 0x%llx)\n", (unsigned long long)next,
                    (unsigned long long)length);
            // An entry cut short was written only in part: not done.
            if (extractName) fprintf(stderr, "%s: only 0x%llx of 0x%x bytes written\n", name.c_str(),
                                        (unsigned long long)(dataAt >= length ? 0 : length - dataAt), dataSize);
            return extractName ? 1 : 0;
        }
        if (g_run.debug) printf("MP NOW @0x%lx\n", (unsigned long)next);
        // Entries are aligned to 4 bytes counted from the start of the file.
        uint64_t inFile = (uint64_t)startOffset + next;
        next += (4 - inFile % 4) % 4;
        if (next <= pos) {
            fprintf(stderr, "Huawei update entry at 0x%llx does not advance; stopping\n", (unsigned long long)pos);
            return 0;
        }
        pos = next;
    }
}

}  // namespace

Outcome scanHuaweiUpdate(const uint8_t* image, uint64_t length, const char* extractName, int64_t startOffset) {
    const uint8_t* h = bmhmemmem(image, length < 256 ? length : 256, (const uint8_t*)"\x55\xAA\x5A\xA5", 4);
    if (!h) return notHandled();
    return handledWith(walkHuaweiUpdate(image, length, (uint64_t)(h - image), extractName, startOffset));
}
