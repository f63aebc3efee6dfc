// One-shot decoders on the streaming decoder: a whole compressed stream in
// memory goes into one caller-supplied buffer of fixed size. The room is
// never grown.
#include "decompress/chunks.h"
#include "decompress/stream.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lzma.h>

// The room of the 32-bit calling convention; a negative count means none.
static uint32_t roomOf(const int32_t* outputLength) {
    return outputLength && *outputLength > 0 ? (uint32_t)*outputLength : 0;
}

uint8_t* decompressGZChunk(const uint8_t* input, uint32_t inputLength, uint8_t* output, int32_t* outputLength) {
    if (!input || !output || !outputLength) return nullptr;
    StreamDecoder d;
    if (!startDecoder(&d, Codec::Gzip)) return nullptr;
    uint32_t room = roomOf(outputLength);
    uint64_t used = 0, made = 0;
    // The whole member must fit the room: it decodes only when it ends there.
    for (;;) {
        size_t u = 0, m = 0;
        Step step = decodeStep(&d, input + used, inputLength - used, output + made, room - made, &u, &m, true);
        used += u;
        made += m;
        if (step == Step::End) break;
        if (step == Step::Error || (u == 0 && m == 0)) return nullptr;
    }
    *outputLength = (int32_t)made;
    return output;
}

static_assert(kLzmaCutShort == LZMA_BUF_ERROR, "liblzma's code for a stream cut short");

const char* lzmaErrorText(int code) {
    switch (code) {
    case LZMA_MEM_ERROR: return "Memory allocation failed";
    case LZMA_FORMAT_ERROR: return "The input is not in the .xz format";
    case LZMA_OPTIONS_ERROR: return "Unsupported compression options";
    case LZMA_DATA_ERROR: return "Compressed file is corrupt";
    case LZMA_BUF_ERROR: return "Compressed file is truncated or otherwise corrupt";
    default: return "Unknown error, possibly a bug";
    }
}

static uint8_t* decompressBytes(StreamDecoder* d, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                                int32_t* outputLength) {
    uint32_t room = roomOf(outputLength);
    uint64_t used = 0, made = 0;
    // The decoder waits for further concatenated streams until told that the
    // input is complete; the finish also completes a stream that filled the
    // room exactly.
    Step step = Step::More;
    for (bool finish = false;;) {
        size_t u = 0, m = 0;
        step = decodeStep(d, input + used, inputLength - used, output + made, room - made, &u, &m, finish);
        used += u;
        made += m;
        if (step != Step::More || d->code != LZMA_OK || finish) break;
        if (used == inputLength || made == room || (u == 0 && m == 0)) finish = true;
    }
    if (step != Step::End) {
        int rc = d->code;
        if (made == room && (rc == LZMA_OK || rc == LZMA_BUF_ERROR)) {
            fprintf(stderr, "OVERFLOW! Bufsize of %d isn't enough\n", (int32_t)room);
            return nullptr;
        }
        // Still waiting for input after the finish: the stream was cut short.
        if (rc == LZMA_OK) rc = LZMA_BUF_ERROR;
        fprintf(stderr, " Decoder error: %s (error code %u)\n", lzmaErrorText(rc), (unsigned)rc);
        return nullptr;
    }
    int32_t produced = (int32_t)made;
    if (g_run.comp) fprintf(stderr, "OK!  (%d bytes)\n", produced);
    *outputLength = produced;
    return output;
}

uint8_t* decompressXZChunk(const uint8_t* input, uint32_t inputLength, uint8_t* output, int32_t* outputLength) {
    // The dictionary size comes from the input (up to 4 GiB for raw LZMA);
    // xz streams use at most 1.5 GiB, so more than that is refused before it
    // is allocated.
    return decompressXZChunkLimited(input, inputLength, output, outputLength, 1600ull << 20);
}

uint8_t* decompressXZChunkLimited(const uint8_t* input, uint32_t inputLength, uint8_t* output, int32_t* outputLength,
                                  uint64_t memoryLimit) {
    if (!input || !output || !outputLength) return nullptr;
    StreamDecoder stream;
    DecoderOptions options;
    options.memoryLimit = memoryLimit;
    options.concatenated = true;
    if (!startDecoder(&stream, Codec::XzOrLzma, options)) {
        lzma_ret rc = (lzma_ret)stream.code;
        const char* text = rc == LZMA_MEM_ERROR       ? "Memory allocation failed"
                           : rc == LZMA_OPTIONS_ERROR ? "Unsupported decompressor flags"
                                                      : "Unknown error, possibly a bug";
        fprintf(stderr, "Error initializing the decoder: %s (error code %u)\n", text, (unsigned)rc);
        return nullptr;
    }
    if (g_run.debug) {
        int8_t b[3] = {0, 0, 0};
        for (uint32_t i = 0; i < 3 && i < inputLength; i++) b[i] = (int8_t)input[i];
        fprintf(stderr, "Decomp: 0x%x 0x%x 0x%x...\n", (int32_t)b[0], (int32_t)b[1], (int32_t)b[2]);
    }
    return decompressBytes(&stream, input, inputLength, output, outputLength);
}
