// xz files (and anything else liblzma's automatic decoder takes): decoded in
// one go into a room of a fixed multiple of the input.
#include "decompress/decompress.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int handleXZ(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    fprintf(stderr, "%s%s%s: XZ\n", red(), fileName, reset());
    uint8_t b[3] = {0, 0, 0};
    for (uint64_t i = 0; i < 3 && i < fileSize; i++) b[i] = base[i];
    fprintf(stderr, "%x %x %x...\n", (unsigned)b[0], (int32_t)(int8_t)b[1], (int32_t)(int8_t)b[2]);
    if (!extractName) return 0;

    // 100 times the input up to 20 MiB, 20 times above; the room is a signed
    // 32-bit count.
    uint64_t factor = fileSize <= 0x1400000 ? 100 : 20;
    if (fileSize > 0x7FFFFFFF / factor) {
        fprintf(stderr, "XZ: an input of %llu bytes needs a room of %llu times its size, beyond the decoder's 2 GiB; not decompressed\n",
                (unsigned long long)fileSize, (unsigned long long)factor);
        return 1;
    }
    int32_t room = (int32_t)(factor * fileSize);

    const uint8_t* start = base;
    uint64_t length = fileSize;
    if (const char* skipText = g_run.xzSkip) {
        char* end = nullptr;
        errno = 0;
        long long skip = strtoll(skipText, &end, 10);
        if (errno || end == skipText || skip < 0 || (uint64_t)skip > fileSize) {
            fprintf(stderr, "XZ: N=%s is not an offset inside the input (%llu bytes)\n", skipText,
                    (unsigned long long)fileSize);
            return 1;
        }
        start += skip;
        length -= (uint64_t)skip;
    }

    uint8_t* buffer = (uint8_t*)malloc(room ? (size_t)room : 1);
    if (!buffer) {
        perror("malloc");
        return 1;
    }
    int32_t produced = room;
    if (!decompressXZChunk(start, (uint32_t)length, buffer, &produced)) {
        fprintf(stderr, "Decomp error: %d\n", 0);
        free(buffer);
        return 1;
    }
    std::string name = baseNameWithout(fileName, ".xz");
    int rc = writeToFile(name.c_str(), buffer, (uint64_t)produced, 0);
    free(buffer);
    if (rc != 0) return rc;
    fprintf(stderr, "Written to %s/%s\n", "extracted", name.c_str());
    return 0;
}
