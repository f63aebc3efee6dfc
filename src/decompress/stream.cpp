// The one streaming decoder over zlib, bzip2, liblzma, zstd, Brotli and lz4.
#include "decompress/stream.h"
#include "core/room.h"
#include "decompress/xzahead.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <brotli/decode.h>
#include <bzlib.h>
#include <cstdlib>
#include <cstring>
#include <lz4.h>
#include <lz4frame.h>
#include <lzma.h>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <zlib.h>
#include <zstd.h>

namespace {
// Each decodeStep call is capped at 1 GiB of input and of output, so the lengths fit the 32-bit
// uInt and unsigned fields of z_stream and bz_stream.
const size_t kCall = 1u << 30;   // zlib and bzip2 count in 32 bits

// liblzma allocates the dictionary a stream names afresh for every stream
// (64 MiB at xz's preset 9), and its threaded decoder a buffer for every
// block's output; memory that large comes straight from the system, so each
// stream of a run of small ones (payload operations, PBZX chunks) or each
// block would fault in fresh pages. Large blocks freed are kept (a few, of
// bounded size together) for the next request of the same size.
const size_t kLargeBlock = 1u << 20;
// Together with kSpareBytes, this bounds the pool to at most four held blocks and at most 256 MiB
// in total.
const size_t kSpareBlocks = 4;
const uint64_t kSpareBytes = 256ull << 20;
// blocks holds freed large blocks waiting for a request of the same size; lent records each large
// block currently handed out, so lzmaFree can tell a pooled block from a small malloc one.
struct SparePool {
    std::mutex lock;
    std::vector<std::pair<void*, size_t>> blocks;   // oldest first
    std::unordered_map<void*, size_t> lent;          // large blocks in use, and their sizes
};
SparePool& sparePool() {
    static SparePool* pool = new SparePool;   // outlives every decoder, also at exit (held blocks stay reachable)
    return *pool;
}
}  // namespace

struct DecoderState {
    z_stream z{};
    bz_stream bz{};
    lzma_stream lz = LZMA_STREAM_INIT;
    ZSTD_DStream* zs = nullptr;
    BrotliDecoderState* br = nullptr;
    LZ4F_dctx* lz4 = nullptr;
    // LZ4 blocks: the input gathered until it ends, then the decoded block handed out.
    std::vector<uint8_t> blockIn, blockOut;
    size_t blockOutAt = 0;
    bool blockDone = false;
    uint64_t blockSize = 0;
    DecoderOptions options;
    bool started = false;
};

// Requests below 1 MiB go straight to malloc, and a zero-byte request is rounded up to one byte so
// that a non-null pointer comes back. A count times size that overflows returns nullptr, which
// liblzma sees as out of memory.
static void* lzmaAlloc(void*, size_t count, size_t size) {
    if (size && count > SIZE_MAX / size) return nullptr;
    size_t n = count * size;
    if (n < kLargeBlock) return malloc(n ? n : 1);
    SparePool& pool = sparePool();
    void* p = nullptr;
    {
        std::lock_guard<std::mutex> g(pool.lock);
        // The search starts from the newest block and takes only an exact size match. For example,
        // two xz streams in a row that each need a 64 MiB dictionary get the same block back.
        for (size_t i = pool.blocks.size(); i-- > 0;) {
            if (pool.blocks[i].second != n) continue;
            p = pool.blocks[i].first;
            pool.blocks.erase(pool.blocks.begin() + (long)i);
            break;
        }
    }
    // The lock is not held while new memory is obtained, and it is taken again only to record the
    // loan.
    if (!p) p = newRoom(n).release();   // freed with free(), in huge pages where the system has them
    if (p) {
        std::lock_guard<std::mutex> g(pool.lock);
        pool.lent[p] = n;
    }
    return p;
}

// A block found in lent goes to the back of blocks. The oldest blocks are then dropped from the
// front until at most four remain and their sizes total at most 256 MiB. Example: a fifth 64 MiB
// block makes 320 MiB, so the oldest is dropped and 256 MiB stays held. Any pointer not in lent
// came from malloc and is freed directly.
static void lzmaFree(void*, void* p) {
    if (!p) return;
    SparePool& pool = sparePool();
    std::vector<void*> drop;
    {
        std::lock_guard<std::mutex> g(pool.lock);
        auto it = pool.lent.find(p);
        if (it != pool.lent.end()) {
            pool.blocks.push_back({p, it->second});
            pool.lent.erase(it);
            // Clearing p keeps the block, which now belongs to the pool, from being freed by the
            // free(p) below.
            p = nullptr;
            uint64_t total = 0;
            for (auto& b : pool.blocks) total += b.second;
            while (pool.blocks.size() > kSpareBlocks || total > kSpareBytes) {
                total -= pool.blocks.front().second;
                drop.push_back(pool.blocks.front().first);
                pool.blocks.erase(pool.blocks.begin());
            }
        }
    }
    // Both frees happen after the lock is released.
    free(p);
    for (void* d : drop) free(d);
}

const lzma_allocator kSpareAllocator{lzmaAlloc, lzmaFree, nullptr};

// liblzma's decoders take their memory through the spare blocks.
static void useSpareBlocks(DecoderState& s) { s.lz.allocator = &kSpareAllocator; }

// This does nothing unless the library state was set up, so calling it twice, or after a failed
// start, frees nothing twice. Lz4Block owns only vectors, which go with the DecoderState itself.
static void endState(Codec codec, DecoderState* s) {
    if (!s->started) return;
    switch (codec) {
    case Codec::Deflate:
    case Codec::Zlib:
    case Codec::Gzip: inflateEnd(&s->z); break;
    case Codec::Bzip2: BZ2_bzDecompressEnd(&s->bz); break;
    case Codec::Xz:
    case Codec::XzOrLzma:
    case Codec::Lzma1:
    case Codec::MicroLzma: lzma_end(&s->lz); break;
    case Codec::Zstd: ZSTD_freeDStream(s->zs); break;
    case Codec::Brotli: BrotliDecoderDestroyInstance(s->br); break;
    case Codec::Lz4Frame: LZ4F_freeDecompressionContext(s->lz4); break;
    case Codec::Lz4Block: break;
    }
    s->started = false;
}

StreamDecoder::~StreamDecoder() {
    if (!state) return;
    endState(codec, state);
    delete state;
}

// Any earlier state is ended and replaced, and code and message are cleared, so one StreamDecoder
// can be started again for each stream. The result is whether the codec's state came up.
bool startDecoder(StreamDecoder* d, Codec codec, const DecoderOptions& options) {
    if (d->state) {
        endState(d->codec, d->state);
        delete d->state;
    }
    d->codec = codec;
    d->state = new DecoderState;
    d->code = 0;
    d->message.clear();
    DecoderState& s = *d->state;
    s.options = options;
    switch (codec) {
    case Codec::Deflate:
    case Codec::Zlib:
    case Codec::Gzip:
        // Negative window bits select raw deflate, MAX_WBITS the zlib wrapper, and 16 + MAX_WBITS
        // gzip only.
        d->code = inflateInit2(&s.z, codec == Codec::Deflate ? -MAX_WBITS : codec == Codec::Zlib ? MAX_WBITS : 16 + MAX_WBITS);
        s.started = d->code == Z_OK;
        break;
    case Codec::Bzip2:
        // The two zeros select bzlib's normal memory mode with no verbosity.
        d->code = BZ2_bzDecompressInit(&s.bz, 0, 0);
        s.started = d->code == BZ_OK;
        break;
    case Codec::Xz:
    case Codec::XzOrLzma: {
        uint32_t flags = options.concatenated ? LZMA_CONCATENATED : 0;
        useSpareBlocks(s);
        // With the whole input in memory, the .xz/.lzma start goes through startXzDecoder, which
        // can decode blocks on options.threads threads.
        if (codec == Codec::XzOrLzma && options.wholeInput)
            d->code = startXzDecoder(&s.lz, options.wholeInput, options.wholeLength, options.memoryLimit, options.threads);
        else
            d->code = codec == Codec::Xz ? lzma_stream_decoder(&s.lz, options.memoryLimit, flags)
                                     : lzma_auto_decoder(&s.lz, options.memoryLimit, flags);
        s.started = d->code == LZMA_OK;
        break;
    }
    case Codec::Lzma1: {
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        // The 5 property bytes fill filters[0].options with memory from malloc, which is released
        // below once lzma_raw_decoder has set up its own state.
        if (!options.properties || lzma_properties_decode(&filters[0], nullptr, options.properties, 5) != LZMA_OK) {
            d->code = LZMA_OPTIONS_ERROR;
            d->message = "LZMA properties not valid";
            // This returns early with its own message, so the generic message below is not used,
            // and started stays false.
            return false;
        }
        useSpareBlocks(s);
        d->code = lzma_raw_decoder(&s.lz, filters);
        free(filters[0].options);
        s.started = d->code == LZMA_OK;
        break;
    }
    case Codec::Zstd:
        s.zs = ZSTD_createDStream();
        s.started = s.zs != nullptr;
        // When initialisation fails the stream is freed here, and started stays false so endState
        // does not free it again.
        if (s.zs && ZSTD_isError(ZSTD_initDStream(s.zs))) {
            ZSTD_freeDStream(s.zs);
            s.started = false;
        }
        break;
    case Codec::Brotli:
        s.br = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        s.started = s.br != nullptr;
        break;
    case Codec::Lz4Frame:
        s.started = !LZ4F_isError(LZ4F_createDecompressionContext(&s.lz4, LZ4F_VERSION));
        break;
    case Codec::MicroLzma:
        useSpareBlocks(s);
        // The 1 declares blockSize to be the exact decoded size, and dictionaryLimit bounds the
        // dictionary.
        d->code = lzma_microlzma_decoder(&s.lz, options.compressedSize, options.blockSize, 1, options.dictionaryLimit);
        s.started = d->code == LZMA_OK;
        break;
    case Codec::Lz4Block:
        s.blockSize = options.blockSize;
        // No library state is set up for Lz4Block; it starts only when blockSize fits in an int,
        // because the LZ4 block functions take int sizes.
        s.started = options.blockSize <= (uint64_t)INT_MAX;
        break;
    }
    if (!s.started && d->message.empty()) d->message = "decoder cannot start";
    return s.started;
}

// Meaningful only for the xz and LZMA codecs, whose lzma_stream this reads.
uint64_t decoderMemoryNeeded(StreamDecoder* d) {
    DecoderState& s = *d->state;
    if (s.options.wholeInput) return xzMemoryNeeded(&s.lz, s.options.wholeInput, s.options.wholeLength, s.options.memoryLimit);
    return lzma_memusage(&s.lz);
}

// Only the zlib family, zstd and LZ4 frames have a reset here; for other codecs this does nothing,
// and startDecoder must be called again.
void resetDecoder(StreamDecoder* d) {
    DecoderState& s = *d->state;
    switch (d->codec) {
    case Codec::Deflate:
    case Codec::Zlib:
    case Codec::Gzip: inflateReset(&s.z); break;
    case Codec::Zstd: ZSTD_DCtx_reset(s.zs, ZSTD_reset_session_only); break;
    case Codec::Lz4Frame: LZ4F_resetDecompressionContext(s.lz4); break;
    default: break;
    }
}

// One call's input and room, and where it says what it used and made.
struct Piece {
    const uint8_t* in;
    size_t inLength;
    uint8_t* out;
    size_t outLength;
    // These point at the caller's counters, which each step function sets to the input taken and
    // the output made.
    size_t* used;
    size_t* made;
    bool inputEnds;
};

static Step failWith(StreamDecoder* d, int code, const std::string& why) {
    d->code = code;
    d->message = why;
    return Step::Error;
}

static Step stepInflate(StreamDecoder* d, DecoderState& s, const Piece& p) {
    s.z.next_in = const_cast<Bytef*>(p.in);
    s.z.avail_in = (uInt)p.inLength;
    s.z.next_out = p.out;
    s.z.avail_out = (uInt)p.outLength;
    int rc = inflate(&s.z, Z_NO_FLUSH);
    d->code = rc;
    *p.used = p.inLength - s.z.avail_in;
    *p.made = p.outLength - s.z.avail_out;
    if (rc == Z_STREAM_END) return Step::End;
    // zlib returns Z_BUF_ERROR when no progress was possible; it is treated as More, and runEnds
    // tells a stall from a short input.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return Step::More;
    return failWith(d, rc, s.z.msg ? s.z.msg : "");
}

static Step stepBzip2(StreamDecoder* d, DecoderState& s, const Piece& p) {
    s.bz.next_in = (char*)p.in;
    s.bz.avail_in = (unsigned)p.inLength;
    s.bz.next_out = (char*)p.out;
    s.bz.avail_out = (unsigned)p.outLength;
    int rc = BZ2_bzDecompress(&s.bz);
    d->code = rc;
    *p.used = p.inLength - s.bz.avail_in;
    *p.made = p.outLength - s.bz.avail_out;
    if (rc == BZ_STREAM_END) return Step::End;
    // Any other bzip2 result, including a parameter or data error, ends the stream as an error.
    if (rc == BZ_OK) return Step::More;
    return failWith(d, rc, "bzip2 error " + std::to_string(rc));
}

static Step stepLzma(StreamDecoder* d, DecoderState& s, const Piece& p) {
    s.lz.next_in = p.in;
    s.lz.avail_in = p.inLength;
    s.lz.next_out = p.out;
    s.lz.avail_out = p.outLength;
    // LZMA_FINISH tells liblzma that no input follows this piece.
    lzma_ret rc = lzma_code(&s.lz, p.inputEnds ? LZMA_FINISH : LZMA_RUN);
    d->code = rc;
    *p.used = p.inLength - s.lz.avail_in;
    *p.made = p.outLength - s.lz.avail_out;
    if (rc == LZMA_STREAM_END) return Step::End;
    // LZMA_BUF_ERROR means no progress was possible; like Z_BUF_ERROR above, runEnds decides what
    // it means.
    if (rc == LZMA_OK || rc == LZMA_BUF_ERROR) return Step::More;
    return failWith(d, rc, "");
}

static Step stepZstd(StreamDecoder* d, DecoderState& s, const Piece& p) {
    ZSTD_inBuffer i{p.in, p.inLength, 0};
    ZSTD_outBuffer o{p.out, p.outLength, 0};
    size_t rc = ZSTD_decompressStream(s.zs, &o, &i);
    *p.used = i.pos;
    *p.made = o.pos;
    // zstd errors are size_t values that do not fit the int code, so -1 is stored and the error
    // name carries the detail.
    if (ZSTD_isError(rc)) return failWith(d, -1, ZSTD_getErrorName(rc));
    d->code = 0;
    // A result of 0 means the current frame is fully decoded and flushed.
    return rc == 0 ? Step::End : Step::More;
}

static Step stepBrotli(StreamDecoder* d, DecoderState& s, const Piece& p) {
    size_t availIn = p.inLength, availOut = p.outLength;
    const uint8_t* nextIn = p.in;
    uint8_t* nextOut = p.out;
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(s.br, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    d->code = rc;
    *p.used = p.inLength - availIn;
    *p.made = p.outLength - availOut;
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) return Step::End;
    if (rc == BROTLI_DECODER_RESULT_ERROR)
        return failWith(d, rc, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s.br)));
    // A need for more input or more output room both come back as More.
    return Step::More;
}

static Step stepLz4Frame(StreamDecoder* d, DecoderState& s, const Piece& p) {
    size_t inSize = p.inLength, outSize = p.outLength;
    // LZ4F_decompress reads inSize and outSize as capacities and writes back the bytes it took and
    // made.
    size_t rc = LZ4F_decompress(s.lz4, p.out, &outSize, p.in, &inSize, nullptr);
    *p.used = inSize;
    *p.made = outSize;
    if (LZ4F_isError(rc)) return failWith(d, (int)rc, LZ4F_getErrorName(rc));
    d->code = 0;
    return rc == 0 ? Step::End : Step::More;
}

// One LZ4 block into `out`, which holds blockSize bytes: the bytes made, or
// the library's negative result.
static int decodeLz4Block(const DecoderState& s, const uint8_t* in, size_t inLength, uint8_t* out) {
    // With blockSize 0 and no wholeBlock there is nothing to decode, and 0 equals the expected
    // size in stepLz4Block.
    if (s.blockSize == 0 && !s.options.wholeBlock) return 0;
    const uint64_t window = 0x10000;   // how far back a block may copy
    uint64_t dictionaryLength = 0;
    const char* dictionary = nullptr;
    if (s.options.dictionary) {
        // Only the last 64 KiB of the dictionary are passed. Example: a 100000-byte dictionary
        // starts at byte 34464 with length 65536.
        dictionaryLength = std::min(s.options.dictionaryLength, window);
        dictionary = (const char*)s.options.dictionary + (s.options.dictionaryLength - dictionaryLength);
    }
    const char* src = (const char*)in;
    // startDecoder refused any blockSize above INT_MAX, so this conversion keeps the value.
    int room = (int)s.blockSize;
    if (s.options.wholeBlock)
        return LZ4_decompress_safe_usingDict(src, (char*)out, (int)inLength, room, dictionary, (int)dictionaryLength);
    // The partial decoder stops once room bytes are made, so a block holding more still yields
    // exactly its first blockSize bytes.
    return LZ4_decompress_safe_partial_usingDict(src, (char*)out, (int)inLength, room, room, dictionary,
                                                 (int)dictionaryLength);
}

// A block that does not decode: the library's result and its name for it.
static Step lz4BlockFailed(StreamDecoder* d, int n) {
    // A non-negative result here is a block that made fewer bytes than blockSize.
    if (n >= 0) return failWith(d, n, "the block holds only " + std::to_string(n) + " bytes");
    return failWith(d, n, LZ4F_getErrorName((LZ4F_errorCode_t)(ptrdiff_t)n));
}

// Three paths: the whole block in one call with room enough decodes straight into out; otherwise
// input is gathered across calls into blockIn and decoded into blockOut when it ends; after that,
// later calls hand blockOut out piece by piece.
static Step stepLz4Block(StreamDecoder* d, DecoderState& s, const Piece& p) {
    const uint8_t* in = p.in;
    size_t inLength = p.inLength;
    uint8_t* out = p.out;
    size_t outLength = p.outLength;
    size_t* used = p.used;
    size_t* made = p.made;
    bool inputEnds = p.inputEnds;
    bool whole = s.options.wholeBlock;
    // The whole block at once into room enough: decoded in place.
    if (!s.blockDone && s.blockIn.empty() && inputEnds && outLength >= s.blockSize) {
        if (inLength > (size_t)INT_MAX) return failWith(d, -1, "block too large");
        int n = decodeLz4Block(s, in, inLength, out);
        // Without wholeBlock, anything but exactly blockSize bytes counts as failure.
        if (n < 0 || (!whole && n != (int)s.blockSize)) return lz4BlockFailed(d, n);
        *used = inLength;
        *made = (size_t)n;
        s.blockDone = true;
        return Step::End;
    }
    if (!s.blockDone) {
        s.blockIn.insert(s.blockIn.end(), in, in + inLength);
        *used = inLength;
        // Until the input ends, every byte is taken and copied, and nothing is made.
        if (!inputEnds) return Step::More;
        if (s.blockIn.size() > (size_t)INT_MAX) return failWith(d, -1, "block too large");
        s.blockOut.resize((size_t)s.blockSize);
        int n = decodeLz4Block(s, s.blockIn.data(), s.blockIn.size(), s.blockOut.data());
        // The gathered input is no longer needed once decoded.
        s.blockIn = {};
        if (n < 0 || (!whole && n != (int)s.blockSize)) return lz4BlockFailed(d, n);
        s.blockOut.resize((size_t)n);
        s.blockDone = true;
    }
    // Example: a 100-byte block handed out with 40 bytes of room comes as 40, 40 and 20 bytes, and
    // End comes only with the last piece.
    size_t n = std::min(outLength, s.blockOut.size() - s.blockOutAt);
    if (n) memcpy(out, s.blockOut.data() + s.blockOutAt, n);
    s.blockOutAt += n;
    *made = n;
    return s.blockOutAt == s.blockOut.size() ? Step::End : Step::More;
}

Step decodeStep(StreamDecoder* d, const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength, size_t* used,
                size_t* made, bool inputEnds) {
    DecoderState& s = *d->state;
    // A call takes at most kCall of each; the input ends only with its last piece.
    if (inLength > kCall) {
        inLength = kCall;
        inputEnds = false;
    }
    *used = *made = 0;
    Piece p{in, inLength, out, std::min(outLength, kCall), used, made, inputEnds};
    switch (d->codec) {
    case Codec::Deflate:
    case Codec::Zlib:
    case Codec::Gzip: return stepInflate(d, s, p);
    case Codec::Bzip2: return stepBzip2(d, s, p);
    case Codec::Xz:
    case Codec::XzOrLzma:
    case Codec::Lzma1:
    case Codec::MicroLzma: return stepLzma(d, s, p);
    case Codec::Zstd: return stepZstd(d, s, p);
    case Codec::Brotli: return stepBrotli(d, s, p);
    case Codec::Lz4Frame: return stepLz4Frame(d, s, p);
    case Codec::Lz4Block: return stepLz4Block(d, s, p);
    }
    // Reached only with a codec value outside the enumeration.
    return failWith(d, -1, "no decoder");
}

// Whether a run stops after a step, with how it ended in `run`.
static bool runEnds(StreamDecoder* d, Step step, size_t used, size_t made, uint64_t length, DecodeRun* run) {
    // An error ends the run at once, whatever the step used or made.
    if (step == Step::Error) {
        run->step = step;
        return true;
    }
    // Zstd frames follow one another until the input ends.
    if (step == Step::End && !(d->codec == Codec::Zstd && run->consumed < length)) {
        run->step = step;
        return true;
    }
    // A call that neither took nor made anything cannot progress; with all input consumed that is
    // a short stream (More), otherwise the decoder is stuck.
    if (used == 0 && made == 0) {
        // The input ended before the stream did, or the decoder is stuck.
        if (run->consumed == length) run->step = Step::More;
        else d->message = "the stream makes no progress", run->step = Step::Error;
        return true;
    }
    return false;
}

// Each turn feeds up to feedPiece bytes from consumed onward, decodes into buffer, hands what was
// made to the sink, and asks runEnds whether to stop; input the decoder left is offered again on
// the next turn.
DecodeRun decodeAll(StreamDecoder* d, const uint8_t* data, uint64_t length, const PieceSink& sink, size_t piece,
                    const std::function<void(const uint8_t*, size_t)>& onInput) {
    // Hashed input goes in small pieces, still in cache when decoded.
    const uint64_t feedPiece = onInput ? (1u << 18) : kCall;
    std::vector<uint8_t> buffer(piece);
    DecodeRun run;
    uint64_t seen = 0;   // input handed to onInput
    for (;;) {
        uint64_t fed = std::min(length - run.consumed, feedPiece);
        // seen keeps re-offered bytes from being hashed twice. Example: 256 KiB fed, 100 KiB used;
        // next turn the piece ends 100 KiB past seen, so only those 100 KiB are passed on.
        if (onInput && run.consumed + fed > seen) {
            onInput(data + seen, (size_t)(run.consumed + fed - seen));
            seen = run.consumed + fed;
        }
        size_t used = 0, made = 0;
        Step step = decodeStep(d, data + run.consumed, (size_t)fed, buffer.data(), buffer.size(), &used, &made,
                               run.consumed + fed == length);
        run.consumed += used;
        run.produced += made;
        // The sink gets each piece before runEnds judges the step, so the output of the final step
        // is delivered too.
        if (made && !sink(buffer.data(), made)) {
            run.stopped = true;
            run.step = step;
            return run;
        }
        if (runEnds(d, step, used, made, length, &run)) return run;
    }
}

// Output goes directly to out; once room is full, each further call gets a single spare byte, and
// any byte made there shows the stream holds more. Example: room 10, stream of 12 bytes: 10 are
// produced, then one lands in spill and the run ends stopped with produced 10.
DecodeRun decodeInto(StreamDecoder* d, const uint8_t* data, uint64_t length, uint8_t* out, uint64_t room) {
    DecodeRun run;
    uint8_t spill = 0;   // where a byte past the room would go
    for (;;) {
        uint64_t fed = std::min(length - run.consumed, kCall);
        bool full = run.produced == room;
        size_t used = 0, made = 0;
        Step step = decodeStep(d, data + run.consumed, (size_t)fed, full ? &spill : out + run.produced,
                               full ? 1 : (size_t)std::min(room - run.produced, kCall), &used, &made,
                               run.consumed + fed == length);
        run.consumed += used;
        // The spilled byte is not counted in produced.
        if (full && made) {
            run.stopped = true;
            run.step = step;
            return run;
        }
        run.produced += made;
        if (runEnds(d, step, used, made, length, &run)) return run;
    }
}
