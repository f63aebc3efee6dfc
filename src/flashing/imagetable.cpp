// IMGDATA splash-image tables: a header (count at 12), then 40-byte entries
// of name, dimensions and the offset and size of each picture.
#include "flashing/flashing.h"

#include "core/bytes.h"
#include "core/output.h"
#include "core/report.h"
#include "decompress/portion.h"
#include "core/runstate.h"

#include <cstdio>
#include <string>

namespace {

// IMGDATA! splash-image table: entries are written whether or not extraction
// was asked. 0, or 1 when an entry was not written.
int dumpImageTable(const uint8_t* image, uint64_t length) {
    int status = 0;
    uint32_t count = le32At(image, length, 12);
    printf("Image Data detected\n");
    printf("%d images detected, %d, %d %d\n", (int)count, (int)le32At(image, length, 8),
           (int)le32At(image, length, 16), (int)le32At(image, length, 20));
    for (uint32_t i = 0; i < count; i++) {
        uint64_t at = 24 + 40ull * i;
        if (!fits(length, at, 40)) {
            fprintf(stderr, "Image table: entry %u lies past the end of the image; stopping\n", i);
            status = 1;
            break;
        }
        const uint8_t* e = image + at;
        std::string name = fieldText(e, 16);
        uint32_t offset = le32(e + 32), size = le32(e + 36);
        printf("Image: %d\tName: %16s\tDimensions: %5dx%-5d Unknowns: %5d %5d Offset: %7x Size: %7x\n", (int)i,
               name.c_str(), (int)le32(e + 20), (int)le32(e + 16), (int)le32(e + 24), (int)le32(e + 28), offset, size);
        Component c = makeComponent(name, offset, size);
        if (!fits(length, offset, size)) {
            c.fate = Fate::Refused;
            c.reason = "lies outside the image";
            reportComponent(c, stderr, "Image table: %s lies outside the image; not written\n", name.c_str());
            status = 1;
            continue;
        }
        std::string path;
        if (!reportWrite(c, extractPortion(image, offset, size, name.c_str(), 0, &path) == 0, path)) status = 1;
    }
    return status;
}

}  // namespace

Outcome scanImageTable(const uint8_t* image, uint64_t length) {
    if (!hasBytes(image, length, 0, "IMGDATA!", 8)) return notHandled();
    return handledWith(dumpImageTable(image, length));
}
