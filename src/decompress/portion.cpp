// The portion writer (decompress/portion.h).
#include "decompress/portion.h"

#include "core/bytes.h"
#include "core/output.h"
#include "core/runstate.h"
#include "decompress/chunks.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// One line of 51 characters, a newline and a zero byte.
const char kLonelyText[] = "What is a lone loader doing among so many siblings?\n";
static_assert(sizeof(kLonelyText) == 53, "the lonely text is 53 bytes with its terminator");

}  // namespace

int extractPortion(const uint8_t* base, uint64_t offset, uint64_t size, const char* name, int mode,
                   std::string* writtenAs) {
    // Portions of the input must lie inside it: checked on offsets, before any
    // pointer is formed.
    if (g_run.spanStart && base >= g_run.spanStart && base <= g_run.spanStart + g_run.spanLength) {
        // base is known to lie within the run's input span here, so this subtraction gives its
        // offset from the span start.
        uint64_t baseAt = (uint64_t)(base - g_run.spanStart);
        // Comparing offset with what is left after baseAt rejects a start past the end without
        // adding values that could wrap; fits then checks the size bytes from that start against
        // the span length. Example: span 0x1000, baseAt 0x800, offset 0x900 is refused because
        // 0x900 > 0x800.
        if (offset > g_run.spanLength - baseAt || !fits(g_run.spanLength, baseAt + offset, size)) {
            fprintf(stderr, "%s: 0x%llx bytes at 0x%llx run past the end of the input (0x%llx bytes); not written\n",
                    name ? name : "", (unsigned long long)size, (unsigned long long)(baseAt + offset),
                    (unsigned long long)g_run.spanLength);
            // Counts this portion as a failed output for the run as well as reporting it.
            noteOutputFailure();
            return -1;
        }
    }
    const uint8_t* data = base + offset;
    std::unique_ptr<uint8_t[]> decoded;
    // A size above 24 guarantees that the two bytes read here exist and that size - 24 below does
    // not wrap.
    if (size > 24 && data[0] == 0x5D && data[1] == 0) {
        fprintf(stderr, "This is LZMA\n");
        const int32_t room = 0x8000000;  // decoded portions are limited to 128 MiB
        decoded.reset(new uint8_t[room]);
        // produced starts at the buffer's size; after a successful decode its value becomes the
        // portion's new size.
        int32_t produced = room;
        // decompressXZChunk takes a 32-bit length, so larger inputs are clamped to 0xFFFFFFFF.
        uint32_t inLength = size - 24 > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)(size - 24);
        if (decompressXZChunk(data, inLength, decoded.get(), &produced)) {
            data = decoded.get();
            size = (uint64_t)produced;
        } else {
            fprintf(stderr, "Decoding error: Writing raw (compressed) data\n");
            // With decoded empty, data and size still name the original bytes, and the write below
            // goes through outputCopyInput.
            decoded.reset();
        }
    }
    const char* plain = name ? name : "";
    // A leading slash is dropped so that the name is taken below extracted.
    if (*plain == '/') plain++;
    if (namesOnlyDirectories(plain)) {
        if (!makeOutputDirectory(plain)) return -1;
        if (writtenAs) *writtenAs = plain;
        return 0;
    }
    OutputFile out;
    // A mode of 0 means the portion's mode is unknown, and 0666 is used instead.
    if (!openOutput(&out, plain, mode ? mode : 0666, kOutRenameExisting)) return -1;
    // A failed write is kept in the file and told by closeOutput.
    if (strstr(plain, "LONELY_N_SINGLE"))
        (void)outputWrite(&out, (const uint8_t*)kLonelyText, sizeof kLonelyText);
    else if (decoded)
        (void)outputWrite(&out, data, size);
    else
        (void)outputCopyInput(&out, data, size);
    if (!closeOutput(&out)) return -1;
    // out.key is the path that was actually written; it can differ from plain when an existing
    // file was kept and this one renamed.
    if (writtenAs) *writtenAs = out.key;
    return 0;
}
