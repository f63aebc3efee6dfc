// bzip2 on several threads. A stream is "BZh" and a level digit, then blocks,
// each starting with the 48-bit magic 0x314159265359 and its CRC at any bit
// offset, then the end-of-stream magic 0x177245385090 with the combined CRC.
// A block moved to a byte boundary behind a stream header and closed with an
// end-of-stream marker that carries the block's own CRC is a stream of its
// own, which libbz2 decodes (checking the block's CRC) on any thread.
//
// Where blocks start is found by searching for the magics, and a magic may
// also occur inside compressed data. So a piece from one found magic to the
// next is decoded speculatively, and it is taken only when it starts where
// the block before it ended and its decoder ended exactly at the piece's end
// (a block that went on would have read the closing marker as data). The
// first block follows the stream header, so every taken block is a real one.
// Anything else (a false magic, a damaged block, a stream CRC that does not
// match) sends the stream to the one-thread decoder, which picks up where the
// output stands and reports faults as it always does.
#include "decompress/bz2parallel.h"
#include "decompress/streamout.h"
#include "core/bytes.h"
#include "core/runstate.h"

#include "decompress/stream.h"

#include <algorithm>
#include <bzlib.h>  // the status codes in messages
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

static const uint64_t kBlockMagic = 0x314159265359ull;
static const uint64_t kEndMagic = 0x177245385090ull;
// A block holds at most 900,000 symbols of at most 20 bits, and its tables;
// a piece longer than this is no single block.
static const uint64_t kMaxBlockBits = 8ull * 3 * 1024 * 1024;
// A decoded block is held up to this size; a larger one (long runs) is
// decoded again straight into the output when its turn comes.
static const uint64_t kHeldOutput = 2 * 1024 * 1024;
static const uint64_t kInPiece = 0x40000000;  // libbz2 counts are 32-bit
static const uint32_t kOutPiece = 0x100000;

static bool streamStartsAt(const uint8_t* base, uint64_t size, uint64_t at) {
    return fits(size, at, 4) && memcmp(base + at, "BZh", 3) == 0 && base[at + 3] >= '1' && base[at + 3] <= '9';
}

static const char* bzErrorText(int rc) {
    switch (rc) {
    case BZ_DATA_ERROR: return "the data is corrupt";
    case BZ_DATA_ERROR_MAGIC: return "not a bzip2 stream";
    case BZ_MEM_ERROR: return "out of memory";
    default: return "the decoder failed";
    }
}

// `n` (at most 57) bits from bit offset `bit`, most significant first; bits
// past the end read as zeros.
static uint64_t bitsAt(const uint8_t* d, uint64_t size, uint64_t bit, unsigned n) {
    uint64_t byte = bit >> 3, w = 0;
    for (unsigned i = 0; i < 8; i++) w = (w << 8) | (byte + i < size ? d[byte + i] : 0);
    return (w << (bit & 7)) >> (64 - n);
}

static bool bitsFit(uint64_t size, uint64_t bit, uint64_t n) { return bit <= size * 8 && n <= size * 8 - bit; }

// What follows a stream that ended at `end`: 0 nothing more (the end, or
// zeros), 1 another stream, 2 other bytes (reported, left alone).
static int afterStream(const uint8_t* base, uint64_t size, uint64_t end) {
    InputFeed in{base, size};
    if (end >= size || onlyZerosFrom(&in, end)) return 0;
    if (streamStartsAt(base, size, end)) return 1;
    fprintf(stderr, "BZ2: %llu bytes after the end of the stream were left alone\n",
            (unsigned long long)(size - end));
    return 2;
}

struct SerialEnd {
    int status = 0;         // 0, or 1 after the messages
    uint64_t next = 0;      // where the last decoded stream ended
    bool more = false;      // stopped after one stream with more behind it
};

// The one-thread decoder: streams from `start` (numbered from `stream`), the
// first `skip` bytes of output already written. With `oneStream` it stops
// after the first stream.
static SerialEnd serialStreams(const uint8_t* base, uint64_t size, uint64_t start, unsigned stream, uint64_t skip,
                               bool oneStream, const DecodeSink& sink) {
    SerialEnd end;
    StreamDecoder d;
    if (!startDecoder(&d, Codec::Bzip2)) {
        fprintf(stderr, "BZ2: the decoder cannot start\n");
        end.status = 1;
        return end;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kOutPiece]);
    InputFeed in{base, size, start, start};
    uint64_t consumed = start, streamStart = start;
    for (;;) {
        size_t used = 0, made = 0;
        Step step = decodeStep(&d, base + consumed, (size_t)std::min(size - consumed, kInPiece), buffer.get(),
                               kOutPiece, &used, &made, false);
        consumed += used;
        uint64_t from = made < skip ? made : skip;
        skip -= from;
        if (made > from && !sink.write(sink.context, buffer.get() + from, made - from)) {
            end.status = 1;
            break;
        }
        releaseConsumed(&in, consumed);
        if (step == Step::End) {
            end.next = consumed;
            if (consumed == size) break;
            if (oneStream) {
                end.more = true;
                break;
            }
            if (afterStream(base, size, consumed) != 1) break;
            if (!startDecoder(&d, Codec::Bzip2)) {
                fprintf(stderr, "BZ2: the decoder cannot start\n");
                end.status = 1;
                return end;
            }
            stream++;
            streamStart = consumed;
            continue;
        }
        if (step == Step::More) {
            // Room left over with all input taken: the stream ends early.
            if (consumed == size && made < kOutPiece) {
                fprintf(stderr, "BZ2: stream %u at 0x%llx is cut short; %s\n", stream,
                        (unsigned long long)streamStart, sink.writtenNote(sink.context).c_str());
                end.status = 1;
                break;
            }
            continue;
        }
        fprintf(stderr, "BZ2: stream %u at 0x%llx does not decode (%s); %s\n", stream,
                (unsigned long long)streamStart, bzErrorText(d.code), sink.writtenNote(sink.context).c_str());
        end.status = 1;
        break;
    }
    return end;
}

// A decoded block held until its turn: kHeldOutput bytes of room, reused
// from piece to piece so that held output costs no fresh pages.
struct Held {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t length = 0;
};

// One piece from a block magic to the next magic, decoded on its own.
struct Piece {
    uint64_t start = 0, end = 0;  // bit offsets
    int level = 9;
    bool started = false, done = false, cancelled = false;
    bool ok = false;              // decoded to exactly its end
    bool large = false;           // decoded to more than is held
    Held out;
};

// What one decoding thread keeps from piece to piece.
struct PieceDecoder {
    StreamDecoder d;
    std::vector<uint8_t> in;       // the block moved to a byte boundary, as a stream
    std::unique_ptr<uint8_t[]> scratch;
};

// Decodes bits [start, end) as one block of a stream of `level`. The output
// goes to `direct` when given, else into `out` up to kHeldOutput (beyond it
// only `large` is set). True when the block ended exactly at `end`.
static bool decodePiece(PieceDecoder* pd, const uint8_t* d, uint64_t size, uint64_t start, uint64_t end, int level,
                        Held* out, bool* large, const DecodeSink* direct) {
    if (end <= start || end - start < 80 || end - start > kMaxBlockBits || !bitsFit(size, start, end - start))
        return false;
    uint64_t bits = end - start, bytes = (bits + 7) / 8;
    std::vector<uint8_t>& in = pd->in;
    in.resize(4 + bytes + 11);
    in[0] = 'B';
    in[1] = 'Z';
    in[2] = 'h';
    in[3] = (uint8_t)('0' + level);
    uint64_t first = start >> 3;
    unsigned shift = start & 7;
    uint8_t* to = in.data() + 4;
    const uint8_t* from = d + first;
    if (shift == 0) {
        memcpy(to, from, bytes);
    } else {
        // bitsFit() puts every byte but the one after the last inside.
        for (uint64_t i = 0; i + 1 < bytes; i++) to[i] = (uint8_t)((from[i] << shift) | (from[i + 1] >> (8 - shift)));
        uint8_t next = first + bytes < size ? from[bytes] : 0;
        to[bytes - 1] = (uint8_t)((from[bytes - 1] << shift) | (next >> (8 - shift)));
    }
    if (bits & 7) to[bytes - 1] &= (uint8_t)(0xFF00 >> (bits & 7));
    memset(to + bytes, 0, 11);
    // The end-of-stream marker with the block's CRC as the stream's CRC.
    uint64_t crc = bitsAt(d, size, start + 48, 32);
    uint64_t at = 32 + bits;
    auto put = [&](uint64_t value, unsigned n) {
        for (unsigned i = 0; i < n; i++, at++)
            if ((value >> (n - 1 - i)) & 1) in[at >> 3] |= (uint8_t)(0x80 >> (at & 7));
    };
    put(kEndMagic, 48);
    put(crc, 32);
    uint64_t inLength = (at + 7) / 8;

    if (!startDecoder(&pd->d, Codec::Bzip2)) return false;
    if (!direct && !out->bytes) out->bytes.reset(new uint8_t[kHeldOutput]);
    uint64_t consumed = 0;
    for (;;) {
        // Held room first, then the scratch piece (direct output, or a block
        // larger than is held, which is decoded on only to prove it whole).
        bool held = !direct && out->length < kHeldOutput;
        if (!held && !pd->scratch) pd->scratch.reset(new uint8_t[kOutPiece]);
        uint8_t* room = held ? out->bytes.get() + out->length : pd->scratch.get();
        size_t roomSize = held ? (size_t)(kHeldOutput - out->length) : kOutPiece;
        size_t used = 0, made = 0;
        Step step = decodeStep(&pd->d, in.data() + consumed, (size_t)(inLength - consumed), room, roomSize, &used, &made,
                               true);
        consumed += used;
        if (held) out->length += made;
        else if (direct) {
            if (made && !direct->write(direct->context, room, made)) return false;
        } else if (made) {
            *large = true;
        }
        if (step == Step::End) return consumed == inLength;
        if (step == Step::Error) return false;
        if (made == 0 && used == 0) return false;  // ran out of input
    }
}

namespace {

// Counts what goes through to the real sink.
struct CountingSink {
    const DecodeSink* to;
    uint64_t bytes;
    bool failed = false;
    static bool write(void* context, const uint8_t* data, uint64_t length) {
        CountingSink* c = (CountingSink*)context;
        if (!c->to->write(c->to->context, data, length)) {
            c->failed = true;
            return false;
        }
        c->bytes += length;
        return true;
    }
};

struct Pool {
    const uint8_t* data;
    uint64_t size;
    std::mutex lock;
    std::condition_variable work, finished;
    std::deque<std::shared_ptr<Piece>> todo;
    bool stop = false;
    std::vector<std::thread> threads;
    std::vector<Held> spare;   // rooms of written pieces, for the next

    Pool(const uint8_t* d, uint64_t n) : data(d), size(n) {}
    void run() {
        PieceDecoder pd;
        for (;;) {
            std::shared_ptr<Piece> p;
            {
                std::unique_lock<std::mutex> g(lock);
                work.wait(g, [&] { return stop || !todo.empty(); });
                if (stop) return;
                p = todo.front();
                todo.pop_front();
                if (p->cancelled) {
                    p->done = true;
                    finished.notify_all();
                    continue;
                }
                p->started = true;
                if (!spare.empty()) {
                    p->out = std::move(spare.back());
                    spare.pop_back();
                }
            }
            bool large = false;
            p->out.length = 0;
            bool ok = decodePiece(&pd, data, size, p->start, p->end, p->level, &p->out, &large, nullptr);
            std::lock_guard<std::mutex> g(lock);
            p->ok = ok;
            p->large = large;
            p->done = true;
            finished.notify_all();
        }
    }
    void add(std::shared_ptr<Piece> p) {
        std::lock_guard<std::mutex> g(lock);
        todo.push_back(std::move(p));
        work.notify_one();
    }
    void wait(Piece* p) {
        std::unique_lock<std::mutex> g(lock);
        finished.wait(g, [&] { return p->done; });
    }
    // A piece written or dropped gives its room back.
    void retire(Piece* p) {
        std::lock_guard<std::mutex> g(lock);
        if (p->done && p->out.bytes) spare.push_back(std::move(p->out));
    }
    void cancel(Piece* p) {
        std::lock_guard<std::mutex> g(lock);
        p->cancelled = true;
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> g(lock);
            stop = true;
        }
        work.notify_all();
        for (auto& t : threads) t.join();
    }
};

// Finds the magics in order and makes a piece of each block magic up to the
// next magic.
struct Scanner {
    const uint8_t* d;
    uint64_t size;
    uint64_t byte = 0;        // next byte a magic may start in
    uint64_t minBit = 0;      // magics before this are not wanted
    int64_t lastBlock = -1;   // the block magic waiting for its end
    int level = 9;            // the level of the stream being scanned
    bool done = false;
    // For bytes 1 and 2 of a magic starting in some byte: which shifts of
    // which magic could start there (bits 0-7 block, 8-15 end of stream).
    std::vector<uint16_t> table;
    // The same as one bit for each pair (8 KiB, so the walk stays in cache).
    std::vector<uint64_t> any;

    Scanner(const uint8_t* data, uint64_t n) : d(data), size(n), table(65536, 0), any(1024, 0) {
        for (unsigned s = 0; s < 8; s++) {
            for (uint64_t magic : {kBlockMagic, kEndMagic}) {
                unsigned pair = (magic >> (24 + s)) & 0xFFFF;
                table[pair] |= (uint16_t)((magic == kBlockMagic ? 1u : 0x100u) << s);
                any[pair >> 6] |= 1ull << (pair & 63);
            }
        }
    }
    void restartAt(uint64_t streamStart) {
        byte = streamStart + 4;
        minBit = byte * 8;
        lastBlock = -1;
        level = streamStartsAt(d, size, streamStart) ? d[streamStart + 3] - '0' : 9;
        done = false;
    }
    // Scans on until at least one piece is made or the input ends.
    void step(std::vector<std::shared_ptr<Piece>>* made) {
        while (made->empty() && !done) {
            // A magic starting in byte p needs bytes up to p+6.
            uint64_t stopAt = size >= 7 ? size - 6 : 0;
            if (lastBlock >= 0) {
                uint64_t limit = ((uint64_t)lastBlock + kMaxBlockBits) / 8;
                if (limit < stopAt) stopAt = limit;
            }
            uint64_t p = byte;
            for (; p < stopAt; p++) {
                unsigned pair = ((unsigned)d[p + 1] << 8) | d[p + 2];
                if (!((any[pair >> 6] >> (pair & 63)) & 1)) continue;
                uint16_t m = table[pair];
                uint64_t w = 0;
                for (unsigned i = 0; i < 8; i++) w = (w << 8) | (p + i < size ? d[p + i] : 0);
                for (unsigned s = 0; s < 8; s++) {
                    bool block = (m >> s) & 1, eos = (m >> (8 + s)) & 1;
                    if (!block && !eos) continue;
                    uint64_t v = (w << s) >> 16, bit = p * 8 + s;
                    if (bit < minBit || !bitsFit(size, bit, 48)) continue;
                    if (block && v == kBlockMagic) found(bit, true, made);
                    else if (eos && v == kEndMagic) found(bit, false, made);
                }
                if (!made->empty()) {
                    p++;
                    break;
                }
            }
            byte = p;
            if (!made->empty()) return;
            if (lastBlock >= 0 && p < (size >= 7 ? size - 6 : 0)) {
                // No magic within the longest block: a piece that will not
                // decode, so that the stream goes to the one-thread decoder.
                auto piece = std::make_shared<Piece>();
                piece->start = (uint64_t)lastBlock;
                piece->end = (uint64_t)lastBlock + kMaxBlockBits + 8;
                piece->level = level;
                made->push_back(piece);
                lastBlock = -1;
                continue;
            }
            if (lastBlock >= 0) {
                auto piece = std::make_shared<Piece>();
                piece->start = (uint64_t)lastBlock;
                piece->end = size * 8;
                piece->level = level;
                made->push_back(piece);
                lastBlock = -1;
            }
            done = true;
        }
    }
    void found(uint64_t bit, bool block, std::vector<std::shared_ptr<Piece>>* made) {
        if (lastBlock >= 0 && bit <= (uint64_t)lastBlock) return;
        if (lastBlock >= 0) {
            auto piece = std::make_shared<Piece>();
            piece->start = (uint64_t)lastBlock;
            piece->end = bit;
            piece->level = level;
            made->push_back(piece);
        }
        if (block) {
            lastBlock = (int64_t)bit;
        } else {
            lastBlock = -1;
            uint64_t next = (bit + 80 + 7) / 8;
            if (streamStartsAt(d, size, next)) level = d[next + 3] - '0';
        }
    }
};

}  // namespace

int decodeBzip2Streams(const uint8_t* data, uint64_t size, unsigned threads, const DecodeSink& sink) {
    if (threads <= 1) return serialStreams(data, size, 0, 1, 0, false, sink).status;

    Pool pool(data, size);
    for (unsigned i = 0; i < threads; i++) pool.threads.emplace_back([&pool] { pool.run(); });
    const size_t inFlight = 2 * (size_t)threads + 1;
    Scanner scanner(data, size);
    scanner.restartAt(0);
    std::deque<std::shared_ptr<Piece>> pending;
    std::vector<std::shared_ptr<Piece>> made;
    auto scanOne = [&] {
        made.clear();
        scanner.step(&made);
        for (auto& p : made) {
            pending.push_back(p);
            pool.add(p);
        }
    };
    InputFeed in{data, size};
    std::unique_ptr<PieceDecoder> own;  // this thread's, for blocks larger than is held

    uint64_t streamStart = 0;
    unsigned stream = 1;
    for (;;) {
        // The stream at streamStart, block by block; `end` is where it ended.
        uint64_t end = 0, written = 0, pos = 0;
        unsigned blocks = 0;
        bool taken = false, badSum = false;
        if (streamStartsAt(data, size, streamStart)) {
            int level = data[streamStart + 3] - '0';
            pos = (streamStart + 4) * 8;
            uint32_t combined = 0;
            for (;;) {
                while (!pending.empty() && pending.front()->start < pos) {
                    pool.cancel(pending.front().get());
                    pending.pop_front();
                }
                if (bitsFit(size, pos, 80) && bitsAt(data, size, pos, 48) == kEndMagic) {
                    if (bitsAt(data, size, pos + 48, 32) == combined) {
                        end = (pos + 80 + 7) / 8;
                        taken = true;
                    } else {
                        badSum = true;
                    }
                    break;
                }
                if (!bitsFit(size, pos, 48) || bitsAt(data, size, pos, 48) != kBlockMagic) break;
                while ((pending.empty() || pending.back()->start < pos) && !scanner.done) scanOne();
                while (pending.size() < inFlight && !scanner.done) scanOne();
                while (!pending.empty() && pending.front()->start < pos) {
                    pool.cancel(pending.front().get());
                    pending.pop_front();
                }
                if (pending.empty() || pending.front()->start != pos) break;
                std::shared_ptr<Piece> p = pending.front();
                pool.wait(p.get());
                if (!p->ok || p->level != level) break;
                if (p->large) {
                    // Known to decode whole: straight into the output.
                    CountingSink count{&sink, 0};
                    DecodeSink direct{&count, CountingSink::write, nullptr};
                    bool large = false;
                    if (!own) own.reset(new PieceDecoder);
                    if (!decodePiece(own.get(), data, size, p->start, p->end, level, nullptr, &large, &direct)) {
                        if (!count.failed) fprintf(stderr, "BZ2: the decoder failed\n");
                        return 1;
                    }
                    written += count.bytes;
                } else if (p->out.length) {
                    if (!sink.write(sink.context, p->out.bytes.get(), p->out.length)) return 1;
                    written += p->out.length;
                }
                pool.retire(p.get());
                // The stream's CRC: every block's CRC into the rotated sum.
                combined = ((combined << 1) | (combined >> 31)) ^ (uint32_t)bitsAt(data, size, pos + 48, 32);
                pos = p->end;
                blocks++;
                pending.pop_front();
                releaseConsumed(&in, pos / 8);
            }
        }
        if (!taken) {
            // What is written is what the one-thread decoder makes of this
            // stream up to here; it decodes the stream again and goes on
            // from there, reporting any fault as it always does.
            if (g_run.debug)
                fprintf(stderr, "BZ2: stream %u goes on one thread from block %u\n", stream, blocks + 1);
            SerialEnd e = serialStreams(data, size, streamStart, stream, written, true, sink);
            if (e.status) {
                if (badSum)
                    fprintf(stderr, "BZ2: the CRC of stream %u does not match its blocks\n", stream);
                else if (pos)
                    fprintf(stderr, "BZ2: block %u of stream %u, at 0x%llx bit %u, does not decode\n", blocks + 1,
                            stream, (unsigned long long)(pos / 8), (unsigned)(pos & 7));
                return 1;
            }
            if (!e.more) return 0;
            end = e.next;
        }
        releaseConsumed(&in, end);
        if (afterStream(data, size, end) != 1) return 0;
        streamStart = end;
        stream++;
        if (scanner.byte < streamStart + 4) scanner.restartAt(streamStart);
    }
}
