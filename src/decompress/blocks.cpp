// Whole-block decoders on the streaming decoder.
#include "decompress/blocks.h"
#include "decompress/stream.h"

#include <climits>
#include <lzma.h>

bool decodeLZ4Prefix(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputLength) {
    if (inputLength > INT_MAX || outputLength > INT_MAX) return false;
    if (outputLength == 0) return true;
    StreamDecoder d;
    DecoderOptions options;
    options.blockSize = outputLength;
    if (!startDecoder(&d, Codec::Lz4Block, options)) return false;
    size_t used = 0, made = 0;
    Step step = decodeStep(&d, input, (size_t)inputLength, output, (size_t)outputLength, &used, &made, true);
    return step == Step::End && made == outputLength;
}

bool decodeMicroLZMA(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputLength,
                     uint32_t dictionaryLimit) {
    if (outputLength == 0) return true;
    StreamDecoder d;
    DecoderOptions options;
    options.compressedSize = inputLength;
    options.blockSize = outputLength;
    options.dictionaryLimit = dictionaryLimit;
    if (!startDecoder(&d, Codec::MicroLzma, options)) return false;
    size_t used = 0, made = 0;
    Step step = decodeStep(&d, input, (size_t)inputLength, output, (size_t)outputLength, &used, &made, true);
    return (step == Step::End || (step == Step::More && d.code == LZMA_OK)) && made == outputLength;
}
