// gzip files: identified from the member header and the trailer's length,
// decoded in one go into a buffer of that length.
#include "decompress/decompress.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstdlib>

static const char* systemToText(uint8_t system) {
    switch (system) {
    case 0: return "unspecified";
    case 1: return "Amiga (Whoa!)";
    case 2: return "VMS (are those still around?)";
    case 3: return "UNIX";
    case 7: return "Mac";
    case 11: return "NT";
    case 255: return nullptr;
    default: return "unknown";
    }
}

int handleGZ(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!base) return 1;
    // Ten bytes of member header and eight of trailer at the least.
    if (fileSize < 18) {
        fprintf(stderr, "%s%s%s: GZip - truncated, only %llu bytes\n", red(), fileName, reset(),
                (unsigned long long)fileSize);
        return 1;
    }
    uint32_t isize = le32(base + fileSize - 4);
    const char* system = systemToText(base[9]);
    fprintf(stderr, "%s%s%s: GZip - %lld bytes %sed into %lld bytes", red(), fileName, reset(), (long long)isize,
            base[2] == 8 ? "deflat" : "compress", (long long)fileSize);
    if (system) fprintf(stderr, ", from %s", system);
    fprintf(stderr, "\n");
    if (!extractName) return 0;

    // The trailer's length is trusted only as far as deflate could expand
    // the input (1032:1); no stream can fill more than that.
    uint64_t room = isize;
    uint64_t limit = fileSize > (UINT64_MAX - 1024) / 1032 ? UINT64_MAX : fileSize * 1032 + 1024;
    if (room > limit) room = limit;
    if (fileSize > 0xFFFFFFFFull) {
        fprintf(stderr, "GZip: an input of %llu bytes is beyond the decoder's 4 GiB limit; not decompressed\n",
                (unsigned long long)fileSize);
        return 1;
    }
    if (room > 0x7FFFFFFF) {
        fprintf(stderr, "GZip: %llu bytes do not fit the decoder's 2 GiB room; not decompressed\n",
                (unsigned long long)room);
        return 1;
    }
    uint8_t* buffer = (uint8_t*)malloc(room ? room : 1);
    if (!buffer) {
        perror("malloc");
        return 1;
    }
    int32_t produced = (int32_t)room;
    if (!decompressGZChunk(base, (uint32_t)fileSize, buffer, &produced)) {
        free(buffer);
        return 1;
    }
    int rc = extractPortion(buffer, 0, (uint64_t)produced, "decompressed", 0);
    free(buffer);
    return rc == 0 ? 0 : 1;
}
