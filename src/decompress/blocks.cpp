// Whole-block decoders on the streaming decoder.
#include "decompress/blocks.h"
#include "decompress/stream.h"

#include <climits>
#include <lzma.h>

namespace {

// Starts `d` and hands it the whole input and room in one call.
Step decodeOnce(StreamDecoder* d, Codec codec, const DecoderOptions& options, const uint8_t* input,
                uint64_t inputLength, uint8_t* output, uint64_t outputLength, size_t* made) {
    // The count of input bytes used is not reported to callers.
    size_t used = 0;
    *made = 0;
    if (!startDecoder(d, codec, options)) return Step::Error;
    // One call with the final flag set, so the decoder must finish from this input and room alone.
    return decodeStep(d, input, (size_t)inputLength, output, (size_t)outputLength, &used, made, true);
}

}  // namespace

int64_t decodeLZ4Block(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t room,
                       const uint8_t* dictionary, uint64_t dictionaryLength, std::string* why) {
    StreamDecoder d;
    DecoderOptions options;
    // blockSize and wholeBlock bound the output to the caller's room.
    options.blockSize = room;
    options.wholeBlock = true;
    options.dictionary = dictionary;
    options.dictionaryLength = dictionaryLength;
    size_t made = 0;
    if (decodeOnce(&d, Codec::Lz4Block, options, input, inputLength, output, room, &made) == Step::End) return (int64_t)made;
    if (why) *why = d.message;
    // The library's negative code passes through; any other failure becomes -1, so a failure is
    // always negative.
    return d.code < 0 ? d.code : -1;
}

bool decodeLZ4Prefix(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputLength) {
    // Lengths above INT_MAX are refused before any decoding.
    if (inputLength > INT_MAX || outputLength > INT_MAX) return false;
    // Nothing is wanted, so the input is not read.
    if (outputLength == 0) return true;
    StreamDecoder d;
    DecoderOptions options;
    options.blockSize = outputLength;
    size_t made = 0;
    Step step = decodeOnce(&d, Codec::Lz4Block, options, input, inputLength, output, outputLength, &made);
    // Success needs the full outputLength; a block that ends short fails.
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
    size_t made = 0;
    Step step = decodeOnce(&d, Codec::MicroLzma, options, input, inputLength, output, outputLength, &made);
    // More with LZMA_OK and a full output means the room ran out before the stream's end, which is
    // accepted, since only outputLength bytes are wanted.
    return (step == Step::End || (step == Step::More && d.code == LZMA_OK)) && made == outputLength;
}
