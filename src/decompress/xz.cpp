// xz files (and anything else liblzma's automatic decoder takes, concatenated
// streams included): decoded in bounded pieces straight into the output, so
// neither the ratio nor the size of the output is limited. The blocks of
// multi-block files decode on every core.
#include "decompress/decompress.h"
#include "decompress/cores.h"
#include "decompress/xzahead.h"
#include "decompress/streamout.h"
#include "decompress/stream.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <lzma.h>
#include <memory>
#include <string>

static const uint64_t kInPiece = 0x4000000;  // 64 MiB of input at a time
static const uint32_t kOutPiece = 0x100000;  // 1 MiB of output at a time
// The dictionary size comes from the input; the largest an xz stream can use
// is 1.5 GiB, so more than that is refused before it is allocated.
static const uint64_t kMemoryLimit = 1600ull << 20;

// 0, or 1 after the decoder's messages.
static int decodeXZ(const uint8_t* start, uint64_t length, StreamOutput* out) {
    StreamDecoder d;
    DecoderOptions options;
    options.memoryLimit = kMemoryLimit;
    options.wholeInput = start;
    options.wholeLength = length;
    options.threads = decoderThreads();
    if (!startDecoder(&d, Codec::XzOrLzma, options)) {
        lzma_ret rc = (lzma_ret)d.code;
        const char* text = rc == LZMA_MEM_ERROR       ? "Memory allocation failed"
                           : rc == LZMA_OPTIONS_ERROR ? "Unsupported decompressor flags"
                                                      : "Unknown error, possibly a bug";
        fprintf(stderr, "Error initializing the decoder: %s (error code %u)\n", text, (unsigned)rc);
        return 1;
    }
    if (g_run.debug) {
        int8_t b[3] = {0, 0, 0};
        for (uint64_t i = 0; i < 3 && i < length; i++) b[i] = (int8_t)start[i];
        fprintf(stderr, "Decomp: 0x%x 0x%x 0x%x...\n", (int32_t)b[0], (int32_t)b[1], (int32_t)b[2]);
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kOutPiece]);
    InputFeed in{start, length};
    uint64_t consumed = 0;
    int status = 0;
    for (;;) {
        // The decoder waits for further concatenated streams until told that
        // the input is complete.
        uint64_t piece = std::min(length - consumed, kInPiece);
        size_t used = 0, made = 0;
        Step step = decodeStep(&d, start + consumed, (size_t)piece, buffer.get(), kOutPiece, &used, &made,
                               consumed + piece == length);
        consumed += used;
        if (!streamWrite(out, buffer.get(), made)) {
            status = 1;
            break;
        }
        releaseConsumed(&in, consumed);
        if (step == Step::End) break;
        if (step == Step::More && d.code == LZMA_OK) continue;
        lzma_ret rc = (lzma_ret)d.code;
        fprintf(stderr, " Decoder error: %s (error code %u)\n", lzmaErrorText((int)rc), (unsigned)rc);
        fprintf(stderr, "Decomp error: %d\n", 0);
        if (rc == LZMA_MEMLIMIT_ERROR)
            fprintf(stderr, "XZ: decoding needs %llu MiB of memory, more than the %llu MiB allowed\n",
                    (unsigned long long)(decoderMemoryNeeded(&d) >> 20), (unsigned long long)(kMemoryLimit >> 20));
        if (out->written) fprintf(stderr, "XZ: %s before the fault\n", streamWrittenNote(out).c_str());
        status = 1;
        break;
    }
    if (status == 0 && g_run.comp) fprintf(stderr, "OK!  (%lld bytes)\n", (long long)out->written);
    return status;
}

Outcome handleXZ(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    fprintf(stderr, "%s%s%s: XZ\n", red(), fileName, reset());
    uint8_t b[3] = {0, 0, 0};
    for (uint64_t i = 0; i < 3 && i < fileSize; i++) b[i] = base[i];
    fprintf(stderr, "%x %x %x...\n", (unsigned)b[0], (int32_t)(int8_t)b[1], (int32_t)(int8_t)b[2]);
    std::string name = baseNameWithout(fileName ? fileName : "", ".xz");
    if (!extractName) {
        reportStreamListed(name, 0);
        return handledWith(0);
    }

    const uint8_t* start = base;
    uint64_t length = fileSize;
    if (const char* skipText = g_run.xzSkip) {
        char* end = nullptr;
        errno = 0;
        long long skip = strtoll(skipText, &end, 10);
        if (errno || end == skipText || skip < 0 || (uint64_t)skip > fileSize) {
            fprintf(stderr, "XZ: N=%s is not an offset inside the input (%llu bytes)\n", skipText,
                    (unsigned long long)fileSize);
            Component c = makeComponent(name, 0, 0);
            c.fate = Fate::Failed, c.reason = "N= is not an offset inside the input";
            reportComponent(c);
            return handledWith(1);
        }
        start += skip;
        length -= (uint64_t)skip;
    }

    StreamOutput out;
    out.name = name;
    out.mode = 0644;
    out.flags = kOutMayBeDevice;
    // An output that cannot be opened gives the system's error number.
    return handledWith(finishStreamReporting(&out, decodeXZ(start, length, &out)));
}
