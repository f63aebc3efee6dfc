// Intel flash partition tables ("$FPT"): 32-byte entries of name, offset
// (from the table) and size after a 32-byte header.
#include "firmware/firmware.h"

#include "core/bytes.h"
#include "core/output.h"
#include "core/report.h"
#include "decompress/portion.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Intel flash partition table: entry offsets count from the table. 0, or 1
// when an entry asked for was not written.
int doFlashPartitionTable(const uint8_t* image, uint64_t length, uint64_t fpt, int extractFlag) {
    int status = 0;
    printf("Got $FPT @0x@%x\n", (unsigned)fpt);
    uint32_t count = le32At(image, length, fpt + 4);
    for (uint32_t j = 0; j < count; j++) {
        uint64_t at = fpt + 32 + 32ull * j;
        if (!fits(length, at, 32)) {
            fprintf(stderr, "$FPT: entry %u lies past the end of the image; stopping\n", j);
            status = 1;
            break;
        }
        const uint8_t* e = image + at;
        char n[9];
        for (int k = 0; k < 8; k++) n[k] = (char)e[k];
        n[8] = 0;
        char shown[8];
        for (int k = 0; k < 8; k++) shown[k] = k >= 4 && e[k] == 0xFF ? 0 : (char)e[k];
        uint32_t offset = le32(e + 8), size = le32(e + 12);
        printf("\tPartition %d: %c%c%c%c%c%c%c%c\tOffset %x Size: %x  %x %x %x %x\n", (int)j, shown[0], shown[1],
               shown[2], shown[3], shown[4], shown[5], shown[6], shown[7], offset, size, le32(e + 16), le32(e + 20),
               le32(e + 24), le32(e + 28));
        if (!extractFlag || offset == 0xFFFFFFFF) {
            reportComponent(makeComponent(std::string(shown, strnlen(shown, 8)), fpt + offset, size));
            continue;
        }
        for (int k = 0; k < 8; k++)
            if ((uint8_t)n[k] == 0xFF) n[k] = 0;
        uint64_t where = fpt + offset;  // 64 bits: an offset near 4 GiB does not wrap to the start
        Component c = makeComponent(n, where, size);
        if (!fits(length, where, size)) {
            c.fate = Fate::Refused;
            c.reason = "lies outside the image";
            reportComponent(c, stderr, "$FPT: partition %s lies outside the image; not written\n", n);
            status = 1;
            continue;
        }
        std::string path;
        if (!reportWrite(c, extractPortion(image, where, size, n, 0, &path) == 0, path)) status = 1;
    }
    return status;
}

}  // namespace

Outcome scanFlashPartitionTable(const uint8_t* image, uint64_t length, const char* extractName) {
    const uint8_t* f = bmhmemmem(image, length < 65536 ? length : 65536, (const uint8_t*)"$FPT", 4);
    if (!f) return notHandled();
    return handledWith(doFlashPartitionTable(image, length, (uint64_t)(f - image), extractName ? 1 : 0));
}
