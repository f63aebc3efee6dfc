// APFS images are named, not read: the volume label is shown under -v.
#include "apple/apple.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/runstate.h"

#include <cstdio>
#include <string>

Outcome handleAPFS_raw(const uint8_t* base, uint64_t fileSize) {
    printf("%s%s%s: Apple Proprietary Filesystem (APFS) raw image\n", red(), fileName, reset());
    const uint8_t* magic = bmhmemmem(base, fileSize, (const uint8_t*)"APSB", 4);
    if (!magic || g_Verbose == 0) return handledWith(0);
    uint64_t at = (uint64_t)(magic - base);
    if (at % 4096 != 32) return handledWith(0);
    // The volume name field is 256 bytes, 672 bytes after the magic.
    printf("\tLabel: %s\n", boundedText(base, fileSize, at + 672, 256).c_str());
    return handledWith(0);
}
