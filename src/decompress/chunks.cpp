// One-shot decoders: a whole compressed stream in memory goes into one
// caller-supplied buffer of fixed size. The room is never grown.
#include "decompress/chunks.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <zlib.h>

// The room of the 32-bit calling convention; a negative count means none.
static uint32_t roomOf(const int32_t* outputLength) {
    return outputLength && *outputLength > 0 ? (uint32_t)*outputLength : 0;
}

uint8_t* decompressGZChunk(const uint8_t* input, uint32_t inputLength, uint8_t* output, int32_t* outputLength) {
    if (!input || !output || !outputLength) return nullptr;
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = inputLength;
    stream.next_out = output;
    stream.avail_out = roomOf(outputLength);
    if (inflateInit2(&stream, 31) != Z_OK) return nullptr;  // gzip wrapper, 32 KiB window
    int rc = inflate(&stream, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&stream);
        return nullptr;
    }
    int ended = inflateEnd(&stream);
    *outputLength = (int32_t)stream.total_out;
    return ended == Z_OK ? output : nullptr;
}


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

static uint8_t* decompressBytes(lzma_stream* stream, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                                int32_t* outputLength) {
    uint32_t room = roomOf(outputLength);
    stream->next_in = input;
    stream->avail_in = inputLength;
    stream->next_out = output;
    stream->avail_out = room;
    lzma_ret rc = lzma_code(stream, LZMA_RUN);
    // The decoder waits for further concatenated streams until told that the
    // input is complete; the finish also completes a stream that filled the
    // room exactly.
    if (rc == LZMA_OK) rc = lzma_code(stream, LZMA_FINISH);
    if (rc != LZMA_STREAM_END) {
        if (stream->avail_out == 0 && (rc == LZMA_OK || rc == LZMA_BUF_ERROR)) {
            fprintf(stderr, "OVERFLOW! Bufsize of %d isn't enough\n", (int32_t)room);
            return nullptr;
        }
        // Still waiting for input after the finish: the stream was cut short.
        if (rc == LZMA_OK) rc = LZMA_BUF_ERROR;
        fprintf(stderr, " Decoder error: %s (error code %u)\n", lzmaErrorText((int)rc), (unsigned)rc);
        return nullptr;
    }
    int32_t produced = (int32_t)(room - (uint32_t)stream->avail_out);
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
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_ret rc = lzma_auto_decoder(&stream, memoryLimit, LZMA_CONCATENATED);
    if (rc != LZMA_OK) {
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
    uint8_t* result = decompressBytes(&stream, input, inputLength, output, outputLength);
    lzma_end(&stream);
    return result;
}
