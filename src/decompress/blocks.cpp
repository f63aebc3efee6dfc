// Whole-block decoders over liblz4 and liblzma.
#include "decompress/blocks.h"

#include <climits>
#include <lz4.h>
#include <lzma.h>

bool decodeLZ4Prefix(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputLength) {
    if (inputLength > INT_MAX || outputLength > INT_MAX) return false;
    if (outputLength == 0) return true;
    int n = LZ4_decompress_safe_partial((const char*)input, (char*)output, (int)inputLength, (int)outputLength,
                                        (int)outputLength);
    return n == (int)outputLength;
}

bool decodeMicroLZMA(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputLength,
                     uint32_t dictionaryLimit) {
    if (outputLength == 0) return true;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_microlzma_decoder(&s, inputLength, outputLength, 1, dictionaryLimit) != LZMA_OK) return false;
    s.next_in = input;
    s.avail_in = (size_t)inputLength;
    s.next_out = output;
    s.avail_out = (size_t)outputLength;
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    bool whole = (r == LZMA_STREAM_END || r == LZMA_OK) && s.avail_out == 0;
    lzma_end(&s);
    return whole;
}
