// bzip2 files: no length is recorded, so the output room is a fixed multiple
// of the input; a stream that decodes to more is cut at the room.
#include "decompress/decompress.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstdlib>

int handleBZ2(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    fprintf(stderr, "%s%s%s: BZ2\n", red(), fileName, reset());
    if (!extractName) return 0;
    // The room is a signed 32-bit count.
    if (fileSize > 0x7FFFFFFF / 14) {
        fprintf(stderr, "BZ2: an input of %llu bytes needs a room of 14 times its size, beyond the decoder's 2 GiB; not decompressed\n",
                (unsigned long long)fileSize);
        return 1;
    }
    int32_t room = (int32_t)(14 * fileSize);
    uint8_t* buffer = (uint8_t*)malloc(room ? (size_t)room : 1);
    if (!buffer) {
        perror("malloc");
        return 1;
    }
    int32_t produced = room;
    if (!decompressBZChunk(base, (uint32_t)fileSize, buffer, &produced)) {
        fprintf(stderr, "BZ2: the stream is corrupt or truncated; nothing written\n");
        free(buffer);
        return 1;
    }
    int rc = writeToFile("decompressed", buffer, (uint64_t)produced, 0);
    free(buffer);
    if (rc != 0) return rc;
    fprintf(stderr, "Written to %s/decompressed\n", "extracted");
    return 0;
}
