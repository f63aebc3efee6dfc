// Zstandard files: identified by name only; extraction decodes every frame
// (skippable frames passed over, content checksums verified by the library)
// in bounded pieces straight into the output.
#include "decompress/decompress.h"
#include "decompress/streamout.h"
#include "decompress/stream.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <zstd.h>

static const uint64_t kInPiece = 0x4000000;  // 64 MiB of input at a time

static bool frameStartsAt(const uint8_t* base, uint64_t size, uint64_t at) {
    if (!fits(size, at, 4)) return false;
    uint32_t magic = le32(base + at);
    return magic == ZSTD_MAGICNUMBER || (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

static int decodeFrames(const uint8_t* base, uint64_t fileSize, StreamOutput* out) {
    StreamDecoder d;
    if (!startDecoder(&d, Codec::Zstd)) {
        fprintf(stderr, "Zstandard: the decoder cannot start\n");
        return 1;
    }
    // Output in pieces of 1 MiB: fewer decoder calls and writes than one
    // block (128 KiB) at a time.
    size_t outPiece = std::max<size_t>(ZSTD_DStreamOutSize(), 1u << 20);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[outPiece]);
    InputFeed in{base, fileSize};
    uint64_t consumed = 0;
    uint64_t frameStart = 0;
    unsigned frameNumber = 1;
    bool frameDone = false;    // right after a frame was completed and flushed
    bool full = false;         // the last call filled the output: more may wait
    int status = 0;
    for (;;) {
        if (frameDone) {
            // A frame is complete: another may follow; zero bytes (padding)
            // end the stream quietly.
            if (consumed == fileSize || onlyZerosFrom(&in, consumed)) break;
            if (!frameStartsAt(base, fileSize, consumed)) {
                fprintf(stderr, "Zstandard: %llu bytes after the end of the stream were left alone\n",
                        (unsigned long long)(fileSize - consumed));
                break;
            }
            frameNumber++;
            frameStart = consumed;
            frameDone = false;
        }
        uint64_t piece = std::min(fileSize - consumed, kInPiece);
        if (piece == 0 && !full) {
            fprintf(stderr, "Zstandard: frame %u at 0x%llx is cut short; %s\n", frameNumber,
                    (unsigned long long)frameStart, streamWrittenNote(out).c_str());
            status = 1;
            break;
        }
        size_t used = 0, made = 0;
        Step step = decodeStep(&d, base + consumed, (size_t)piece, buffer.get(), outPiece, &used, &made, piece == fileSize - consumed);
        consumed += used;
        if (step == Step::Error) {
            fprintf(stderr, "Zstandard: frame %u at 0x%llx does not decode (%s); %s\n", frameNumber,
                    (unsigned long long)frameStart, d.message.c_str(), streamWrittenNote(out).c_str());
            status = 1;
            break;
        }
        if (!streamWrite(out, buffer.get(), made)) {
            status = 1;
            break;
        }
        releaseConsumed(&in, consumed);
        frameDone = step == Step::End;
        full = made == outPiece;
    }
    return status;
}

Outcome handleZstandard(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!extractName) fprintf(stderr, "%s%s%s: ZStandard compressed archive (not yet)", red(), fileName, reset());
    fprintf(stderr, "\n");
    if (!extractName) {
        reportStreamListed("decompressed", 0);
        return handledWith(0);
    }
    StreamOutput out;
    out.name = "decompressed";
    out.mode = 0666;
    out.flags = kOutRenameExisting;
    return handledWith(finishStream(&out, decodeFrames(base, fileSize, &out)));
}
