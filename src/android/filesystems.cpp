// File-system sniffers: ext2/3/4 and APFS images are named, not read.
#include "android/android.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

#include <cstdio>
#include <string>

int handleEXT(const uint8_t* base, uint64_t fileSize) {
    // The superblock begins at 1024, so a file under 2048 bytes returns 1 without a message. That
    // distinguishes it from the 2 returned for a missing magic.
    if (fileSize < 2048) return 1;
    if (le16(base + 1080) != 0xEF53) {
        fprintf(stderr, "Not an Ext filesystem (no 0xEF53 magic in superblock)\n");
        return 2;
    }
    uint32_t revision = le32(base + 1100);
    uint32_t compatible = le32(base + 1116), incompatible = le32(base + 1120);
    // The incompatible extents flag (0x40) means Ext4, otherwise the compatible journal flag (0x4)
    // means Ext3, and neither means Ext2.
    int generation = (incompatible & 0x40) ? 4 : (compatible & 0x4) ? 3 : 2;
    printf("Linux Ext%d filesystem image", generation);
    // Revision 0 superblocks have no volume name field, so the 16-byte name at 1144 is read only
    // for later revisions.
    if (revision != 0) printf(", Volume name: %s", boundedText(base, fileSize, 1144, 16).c_str());
    printf("\n");
    return 0;
}

int handleAPFS_raw(const uint8_t* base, uint64_t fileSize) {
    printf("%s%s%s: Apple Proprietary Filesystem (APFS) raw image\n", red(), fileName, reset());
    const uint8_t* magic = bmhmemmem(base, fileSize, (const uint8_t*)"APSB", 4);
    if (!magic || g_Verbose == 0) return 0;
    uint64_t at = (uint64_t)(magic - base);
    // Only the first "APSB" match is used, and only when it sits 32 bytes into a 4096-byte block,
    // where an APFS volume superblock keeps its magic. Any other match prints no label, and the
    // result is 0 either way.
    if (at % 4096 != 32) return 0;
    // The volume name field is 256 bytes, 672 bytes after the magic.
    printf("\tLabel: %s\n", boundedText(base, fileSize, at + 672, 256).c_str());
    return 0;
}
