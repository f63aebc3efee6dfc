// The one streaming decoder: every codec the formats meet behind one step
// function. It is fed bounded pieces of input and fills bounded pieces of
// output, so no caller's memory follows the size of what it decodes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

enum class Codec {
    Deflate,     // raw deflate (zip members)
    Zlib,        // deflate in the zlib wrapper
    Gzip,        // one gzip member; resetDecoder() starts the next
    Bzip2,
    Xz,          // .xz streams only
    XzOrLzma,    // .xz or .lzma (the "alone" format), as the data says
    Lzma1,       // raw LZMA1, its 5 bytes of properties given apart
    Zstd,        // frames one after the other; End after each frame
    Brotli,
    Lz4Frame,
    Lz4Block,    // one block, handed whole: a prefix of the size given, or the whole block (wholeBlock)
    MicroLzma,   // EROFS clusters: LZMA1 without a header, both sizes given
};

struct DecoderOptions {
    uint64_t memoryLimit = UINT64_MAX;   // xz/LZMA: the dictionary comes from the input
    bool concatenated = false;           // xz: further streams may follow the first
    const uint8_t* properties = nullptr; // LZMA1: 5 bytes
    uint64_t blockSize = 0;              // LZ4 block, MicroLZMA: the bytes it decodes to
    // LZ4 block: decoded whole, to at most blockSize bytes (`made` says how
    // many); a block that holds more is corrupt. Without it exactly the
    // first blockSize bytes are decoded, however many the block holds.
    bool wholeBlock = false;
    // LZ4 block: the output just before it, which a linked block copies
    // from (its last 64 KiB count).
    const uint8_t* dictionary = nullptr;
    uint64_t dictionaryLength = 0;
    uint64_t compressedSize = 0;         // MicroLZMA: the bytes of input
    uint32_t dictionaryLimit = 0;        // MicroLZMA: the largest dictionary allowed
    // xz or LZMA over a whole input in memory, concatenated streams: an .xz
    // input decodes its blocks on `threads` threads (xzahead.h).
    const uint8_t* wholeInput = nullptr;
    uint64_t wholeLength = 0;
    unsigned threads = 1;
};

enum class Step {
    More,    // progress made, or none possible without more input or room
    End,     // the stream (or, for zstd, a frame) ended
    Error,   // the data is corrupt or the decoder refused it: see code/message
};

struct DecoderState;
struct StreamDecoder {
    Codec codec = Codec::Deflate;
    DecoderState* state = nullptr;
    int code = 0;           // the library's own result of the last call
    std::string message;    // why it failed to start or to decode (the library's words; may be empty)
    StreamDecoder() = default;
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;
};

// False with `message` (and `code`) when the decoder cannot start.
[[nodiscard]] bool startDecoder(StreamDecoder* d, Codec codec, const DecoderOptions& options = {});
// Decodes from `in` into `out`; `used` and `made` give what was taken and
// made. `inputEnds`: nothing follows `in` (xz and LZ4 blocks need to know).
// Lengths of any size are taken; a call uses at most 1 GiB of each.
Step decodeStep(StreamDecoder* d, const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength, size_t* used,
                size_t* made, bool inputEnds);
// The memory an xz/LZMA decoder that stopped at its limit needed.
uint64_t decoderMemoryNeeded(StreamDecoder* d);
// Starts over for the next stream of the same codec (a gzip member).
void resetDecoder(StreamDecoder* d);

// Takes each decoded piece in order; false stops the decoding.
using PieceSink = std::function<bool(const uint8_t* data, size_t length)>;

// What decodeAll saw: how it ended, the input it used and the bytes it made.
struct DecodeRun {
    Step step = Step::More;   // More: the input ended first (cut short)
    bool stopped = false;     // the sink said stop
    uint64_t consumed = 0, produced = 0;
};
// Decodes one stream from `data` into `sink`, in pieces of at most `piece`
// bytes. `onInput`, when given, sees every input byte once, just before the
// decoder does (for a hash of the data). Zstd: frames are decoded until the
// input ends.
DecodeRun decodeAll(StreamDecoder* d, const uint8_t* data, uint64_t length, const PieceSink& sink, size_t piece = 1u << 20,
                    const std::function<void(const uint8_t*, size_t)>& onInput = {});
// Decodes one stream from `data` straight into `out`, at most `room` bytes;
// `stopped` when the stream holds more than that.
DecodeRun decodeInto(StreamDecoder* d, const uint8_t* data, uint64_t length, uint8_t* out, uint64_t room);
