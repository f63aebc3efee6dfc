// Puffing (deflate bits to puff records), huffing (back) and PUF1 patches.
// Both directions work on one record at a time with small fixed buffers; the
// puffed old data is produced on demand for the bsdiff reads that need it.
#include "android/puffin.h"
#include "android/payloadops.h"
#include "core/qproto.h"
#include "core/bytes.h"

#include <algorithm>
#include <cstring>

namespace puffin {

namespace {

// closeRun's long form stores n - 128 in two bytes, so the longest run is 0xFFFF + 128 = 65663
// literals. puffBody closes a run at this count and opens a new one for the next literal.
const uint64_t kMaxRun = 65663;      // longest literal run record
// huffRecords rejects a metadata record longer than this. The record's two-byte length field holds
// the metadata length minus one.
const uint64_t kMaxMetadata = 339;   // longest block metadata
// The amount of puff output that callers ask of one puffStep call. A step can overshoot it by up
// to one record, because records are never split.
const uint64_t kPuffPiece = 64 << 10;

// Per RFC 1951, length symbols 257 to 285 (indexed by sym - 257) have these base lengths, with
// kLengthExtra as their extra bits. kDistBase and kDistExtra do the same for distance symbols 0 to
// 29. The huffer searches these same tables backwards to encode copies.
const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which the code-length code lengths are transmitted.
const uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Reverses the low `length` bits; for example, code 0b110 with length 3 gives 0b011. Deflate sends
// Huffman codes from their top bit into an LSB-first stream, so both the tables and the writer use
// reversed codes.
uint32_t reverseBits(uint32_t code, unsigned length) {
    uint32_t r = 0;
    for (unsigned i = 0; i < length; i++, code >>= 1) r = (r << 1) | (code & 1);
    return r;
}

// Canonical codes (RFC 1951) of a set of code lengths, bit-reversed for
// LSB-first packing. False when the lengths over-subscribe the code space;
// incomplete codes are fine.
bool canonicalCodes(const uint8_t* lengths, unsigned n, uint16_t* codes, unsigned* maxBits) {
    // Counts the codes of each length. Every entry of `lengths` must be at most 15, since it
    // indexes this array. The callers' lengths come from 3-bit fields, from code-length symbols
    // below 16, or from the fixed set.
    unsigned count[16] = {0};
    for (unsigned i = 0; i < n; i++) count[lengths[i]]++;
    // Unused symbols (length 0) must take no code space and must not shift the first code of
    // length 1.
    count[0] = 0;
    // `left` is the number of unused codes at the current length: it doubles at each level and
    // loses one per code of that length. For lengths {1,1,1}, level 1 gives 2 - 3 = -1, so the set
    // is rejected.
    int left = 1;
    *maxBits = 0;
    for (unsigned len = 1; len <= 15; len++) {
        left = left * 2 - (int)count[len];
        if (left < 0) return false;
        // maxBits ends as the longest used length, or stays 0 when every length is zero.
        if (count[len]) *maxBits = len;
    }
    uint32_t next[16] = {0};
    // next[len] is the first canonical code of each length. For lengths {2,1,3,3}: next[1]=0,
    // next[2]=(0+1)<<1=2 and next[3]=(2+1)<<1=6. Symbol 1 then gets 0, symbol 0 gets 10, and
    // symbols 2 and 3 get 110 and 111, each stored reversed.
    for (unsigned len = 1, code = 0; len <= 15; len++) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    // Codes of one length go out in symbol order. Symbols of length 0 get 0, so every user must
    // check the length before sending or matching a code.
    for (unsigned i = 0; i < n; i++)
        codes[i] = lengths[i] ? (uint16_t)reverseBits(next[lengths[i]]++, lengths[i]) : 0;
    return true;
}

// Decoding table: indexed by the next maxBits bits, gives symbol | length << 16
// (0 where no code matches).
struct Table {
    // Holds 2^maxBits entries. A zero entry can never be a real code, because every real entry has
    // a length of at least 1 in its upper half.
    std::vector<uint32_t> e;
    unsigned maxBits = 0;
};

// n must not exceed 320, the size of `codes`. The callers pass 19, 30, 288, or at most 286 and 30
// for the two halves of a dynamic table.
bool buildTable(const uint8_t* lengths, unsigned n, Table* t) {
    uint16_t codes[320];
    if (!canonicalCodes(lengths, n, codes, &t->maxBits)) return false;
    // When all lengths are zero, maxBits is 0 and the table has one zero entry, so any decode with
    // it fails as an invalid code.
    t->e.assign((size_t)1 << t->maxBits, 0);
    for (unsigned s = 0; s < n; s++) {
        unsigned len = lengths[s];
        if (!len) continue;
        // A code of length len fills every slot whose low len bits equal the reversed code,
        // stepping by 2^len. A peek of maxBits bits therefore finds the symbol whatever bits
        // follow; for example, a 2-bit code 01 in a 3-bit table fills slots 1 and 5.
        for (size_t i = codes[s]; i < t->e.size(); i += (size_t)1 << len) t->e[i] = s | (len << 16);
    }
    return true;
}

// The fixed code lengths of deflate block type 1: 8 bits for literals 0 to 143, 9 for 144 to 255,
// 7 for 256 to 279, 8 for 280 to 287, and 5 bits for each of the 30 distance symbols.
void fixedLengths(uint8_t* lit, uint8_t* dist) {
    for (unsigned i = 0; i < 288; i++) lit[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    for (unsigned i = 0; i < 30; i++) dist[i] = 5;
}

// Built once, it serves both directions. Puffing uses the decoding tables; huffing copies the
// codes and lengths into an Encoder when a fixed block starts.
struct FixedTables {
    Table lit, dist;
    uint16_t litCodes[288], distCodes[30];
    uint8_t litLengths[288], distLengths[30];
    FixedTables() {
        fixedLengths(litLengths, distLengths);
        // Distance codes 30 and 31 have bit patterns but no meaning: they stay
        // empty in the table, so decoding one is an error.
        buildTable(litLengths, 288, &lit);
        buildTable(distLengths, 30, &dist);
        unsigned m;
        // These lengths give the same canonical codes as the tables above. The return values are
        // not checked because the fixed sets are never over-subscribed.
        canonicalCodes(litLengths, 288, litCodes, &m);
        canonicalCodes(distLengths, 30, distCodes, &m);
    }
};

const FixedTables& fixedTables() {
    // A function-local static, built on first use; C++ makes that first construction thread-safe.
    static const FixedTables t;
    return t;
}

// Bits of a window of bytes, LSB first; bits past the end read as 0.
struct BitReader {
    const uint8_t* data = nullptr;
    uint64_t bytes = 0;
    // pos can lie anywhere inside the window's first byte, because a deflate extent starts at an
    // arbitrary bit.
    uint64_t pos = 0;   // bits consumed, counted from bit 0 of data
    // Every reader checks left() before moving pos, so pos never passes bytes * 8 and this never
    // wraps.
    uint64_t left() const { return bytes * 8 - pos; }
    // Returns the next n bits (at most 32) without consuming them. With 8 whole bytes ahead it
    // loads them little-endian, otherwise it gathers what remains, so missing bits read as zero.
    // After the shift by up to 7, at least 57 valid bits remain.
    uint32_t peek(unsigned n) const {
        uint64_t at = pos >> 3;
        uint64_t v = 0;
        if (at + 8 <= bytes) v = le64(data + at);
        else
            for (uint64_t i = 0; at + i < bytes; i++) v |= (uint64_t)data[at + i] << (8 * i);
        v >>= (pos & 7);
        return n >= 32 ? (uint32_t)v : (uint32_t)(v & ((1ull << n) - 1));
    }
};

// Puffs one deflate window, resumable between records.
struct Puffer {
    BitReader r;
    // inBlock means a fixed or dynamic block body is being decoded. stopped means the window is
    // used up, and puffStep appends nothing more after that.
    bool inBlock = false, stopped = false;
    // These point at the fixed tables or at ownLit/ownDist, and are set again by each block start.
    const Table* lit = nullptr;
    const Table* dist = nullptr;
    Table ownLit, ownDist;
    // The length of the end-of-block code (symbol 256): 7 for fixed blocks, and taken from the
    // table for dynamic ones. Near the window's end it replaces maxBits as the peek width.
    unsigned eobLength = 0;
    // Counts puff bytes from the start of the extent, not from the start of `out`. startPuffer can
    // set it to a mark's offset so that a restart keeps the same numbering.
    uint64_t produced = 0;   // puff bytes so far
    // Block starts, for restarting part-way: (bit position, puff offset),
    // at least markSpacing puff bytes apart.
    std::vector<std::pair<uint64_t, uint64_t>>* marks = nullptr;
    // A mark is taken at a block start when no mark exists yet, or when at least this many puff
    // bytes came since the last one.
    uint64_t markSpacing = 0;
    // Block extents (fixed and dynamic only) and a stop after the final block.
    std::vector<Extent>* blocks = nullptr;
    uint64_t blockStart = 0;
    bool blockFixedOrDynamic = false;
    // stopAtFinal makes puffStep stop after the block that had the final bit. deflateBlocks uses
    // it to walk one stream inside larger data.
    bool stopAtFinal = false, sawFinal = false;
};

void putBe16(std::vector<uint8_t>& out, uint64_t v) {
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

// Literal run record for n bytes already at out[at + 3 ...]; `at` has three
// bytes of room for the header.
void closeRun(std::vector<uint8_t>& out, size_t at, uint64_t n) {
    // With n == 0, the three reserved bytes are dropped. With n ≤ 127, one byte n - 1 is written
    // (never 0x7F) and the literals move two bytes left. Otherwise the run gets 0x7F and n - 128
    // big-endian; for example, n = 200 gives 7F 00 48. huffRecords reads exactly these two forms.
    if (n == 0) {
        out.resize(at);
    } else if (n <= 127) {
        out[at] = (uint8_t)(n - 1);
        memmove(&out[at + 1], &out[at + 3], n);
        out.resize(out.size() - 2);
    } else {
        out[at] = 0x7F;
        out[at + 1] = (uint8_t)((n - 128) >> 8);
        out[at + 2] = (uint8_t)(n - 128);
    }
}

// Kept out of line and marked cold so the string building stays off the decoding loops.
[[gnu::noinline, gnu::cold]] bool fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
}

// Entry 0 means no code matches the peeked bits. The length test catches a code that needs more
// bits than the window still holds; callers pass peekBits no larger than what is left.
inline bool decodeSymbol(BitReader& r, const Table& t, unsigned peekBits, unsigned* symbol, std::string* error) {
    uint32_t entry = t.e.empty() ? 0 : t.e[r.peek(peekBits)];
    unsigned len = entry >> 16;
    if (!entry) [[unlikely]]
        return fail(error, "invalid Huffman code at bit " + std::to_string(r.pos));
    if (len > r.left()) [[unlikely]]
        return fail(error, "deflate data ends inside a code");
    r.pos += len;
    *symbol = entry & 0xFFFF;
    return true;
}

// n may be 0 (a stored block's padding on a byte boundary), which gives 0 and leaves pos
// unchanged.
inline bool readBits(BitReader& r, unsigned n, uint32_t* v, std::string* error) {
    if (r.left() < n) [[unlikely]]
        return fail(error, "deflate data ends inside a block");
    *v = r.peek(n);
    r.pos += n;
    return true;
}

// Reads a dynamic block's tables and appends its metadata record.
bool readDynamicHeader(Puffer& p, uint8_t headerByte, std::vector<uint8_t>& out, std::string* error) {
    BitReader& r = p.r;
    uint32_t hlit, hdist, hclen;
    // Per RFC 1951: HLIT (literal/length codes minus 257), HDIST (distance codes minus 1) and
    // HCLEN (code-length codes minus 4).
    if (!readBits(r, 5, &hlit, error) || !readBits(r, 5, &hdist, error) || !readBits(r, 4, &hclen, error)) return false;
    // Caps the codes at 286 literal/length and 30 distance, so symbols 286, 287 and distance 30,
    // 31 never get codes. The length arrays below rely on this bound.
    if (hlit >= 30 || hdist >= 30) {
        *error = "dynamic block declares too many codes";
        return false;
    }
    // The n 3-bit lengths come in kClOrder order. `stored` keeps them in transmitted order for the
    // metadata record, and clLengths puts them by symbol for the table.
    unsigned n = hclen + 4;
    uint8_t clLengths[19] = {0}, stored[19] = {0};
    for (unsigned i = 0; i < n; i++) {
        uint32_t v;
        if (!readBits(r, 3, &v, error)) return false;
        stored[i] = (uint8_t)v;
        clLengths[kClOrder[i]] = (uint8_t)v;
    }
    Table cl;
    // maxBits 0 means no code-length symbol has a code, so no table could follow.
    if (!buildTable(clLengths, 19, &cl) || cl.maxBits == 0) {
        *error = "invalid code-length code";
        return false;
    }
    // The literal/length and distance lengths are read as one sequence, so a repeat may run from
    // the first part into the second.
    unsigned total = hlit + 257 + hdist + 1, count = 0;
    // 320 holds the largest total of 286 + 30. `symbols` keeps one byte per code-length symbol: 0
    // to 15 for a plain length, 16 to 19 for symbol 16 with extra 0 to 3, 20 to 27 for symbol 17,
    // and 28 to 155 for symbol 18. huffDynamicHeader reads this back.
    uint8_t lengths[320] = {0}, symbols[320];
    unsigned k = 0;
    while (count < total) {
        unsigned sym;
        if (r.left() == 0) {
            *error = "deflate data ends inside a block";
            return false;
        }
        // Peeks no more bits than remain, so a short code at the very end of the window still
        // decodes.
        if (!decodeSymbol(r, cl, (unsigned)std::min<uint64_t>(cl.maxBits, r.left()), &sym, error)) return false;
        uint32_t extra = 0;
        unsigned repeat = 0;
        uint8_t value = 0;
        if (sym < 16) {
            lengths[count++] = (uint8_t)sym;
            symbols[k++] = (uint8_t)sym;
            continue;
        }
        if (sym == 16) {
            if (count == 0) {
                *error = "dynamic table repeats a length before the first";
                return false;
            }
            if (!readBits(r, 2, &extra, error)) return false;
            // Symbol 16 repeats the previous length 3 to 6 times.
            repeat = 3 + extra;
            value = lengths[count - 1];
            symbols[k++] = (uint8_t)(16 + extra);
        } else if (sym == 17) {
            // Symbol 17 writes 3 to 10 zero lengths; `value` stays 0.
            if (!readBits(r, 3, &extra, error)) return false;
            repeat = 3 + extra;
            symbols[k++] = (uint8_t)(20 + extra);
        } else {
            // Symbol 18 writes 11 to 138 zero lengths.
            if (!readBits(r, 7, &extra, error)) return false;
            repeat = 11 + extra;
            symbols[k++] = (uint8_t)(28 + extra);
        }
        // Keeps the memset inside the declared total, and so inside `lengths`.
        if (repeat > total - count) {
            *error = "dynamic table repeats past its end";
            return false;
        }
        memset(lengths + count, value, repeat);
        count += repeat;
    }
    // Record length = header byte, hlit, hdist and hclen (4 bytes), the nibble bytes and k
    // symbols, stored as length minus one. For example, hclen 14 gives n 18 and 9 nibble bytes;
    // with k 40 that is 53 bytes, written as 52.
    uint64_t length = 4 + (n + 1) / 2 + k;
    putBe16(out, length - 1);
    out.push_back(headerByte);
    out.push_back((uint8_t)hlit);
    out.push_back((uint8_t)hdist);
    out.push_back((uint8_t)hclen);
    // Packs two 3-bit lengths per byte, the first in the high nibble. An odd n leaves the last low
    // nibble 0.
    for (unsigned i = 0; i < n; i += 2) out.push_back((uint8_t)((stored[i] << 4) | (i + 1 < n ? stored[i + 1] : 0)));
    out.insert(out.end(), symbols, symbols + k);
    if (!buildTable(lengths, hlit + 257, &p.ownLit) || !buildTable(lengths + hlit + 257, hdist + 1, &p.ownDist)) {
        *error = "dynamic block has an over-subscribed code";
        return false;
    }
    p.lit = &p.ownLit;
    p.dist = &p.ownDist;
    // If symbol 256 has no code, this is 0, and puffBody then fails near the window's end instead
    // of peeking zero bits.
    p.eobLength = lengths[256];
    return true;
}

// Starts the next block: writes its metadata and, for a stored block, the
// whole block.
bool startBlock(Puffer& p, std::vector<uint8_t>& out, std::string* error) {
    BitReader& r = p.r;
    // The mark is taken before the header is read, so restarting at it decodes the header again.
    // It stores the bit position in the window and the puff offset.
    if (p.marks && (p.marks->empty() || p.produced - p.marks->back().second >= p.markSpacing))
        p.marks->push_back({r.pos, p.produced});
    // The block's start bit, kept for the extent that puffBody lists at the block's end.
    p.blockStart = r.pos;
    uint32_t final = 0, type = 0;
    if (!readBits(r, 1, &final, error) || !readBits(r, 2, &type, error)) return false;
    // Sticky: once a final block was seen, the flag stays set for the rest of the walk.
    p.sawFinal = p.sawFinal || final;
    p.blockFixedOrDynamic = type == 1 || type == 2;
    size_t before = out.size();
    if (type == 0) {
        // The padding's value is kept in the header byte, OR-ed in unmasked.
        unsigned padBits = (unsigned)((8 - (r.pos & 7)) & 7);
        uint32_t pad = 0, len = 0, nlen = 0;
        if (!readBits(r, padBits, &pad, error) || !readBits(r, 16, &len, error) || !readBits(r, 16, &nlen, error)) return false;
        // NLEN must be the ones' complement of LEN.
        if ((len ^ nlen) != 0xFFFF) {
            *error = "stored block length check fails";
            return false;
        }
        // The stored bytes must all lie in the window.
        if (r.left() / 8 < len) {
            *error = "stored block runs past the deflate data";
            return false;
        }
        // The length field 0 means a one-byte metadata record, the header byte.
        putBe16(out, 0);
        out.push_back((uint8_t)((final << 7) | pad));
        // The stored bytes become one literal run; LEN ≤ 65535 always fits kMaxRun. An empty
        // stored block has no run at all.
        if (len > 0) {
            size_t at = out.size();
            out.resize(at + 3);
            out.insert(out.end(), r.data + r.pos / 8, r.data + r.pos / 8 + len);
            closeRun(out, at, len);
            r.pos += (uint64_t)len * 8;
        }
        // FF 81 is the end-of-block record. Long copy records also start with FF, but their second
        // byte is at most 0x80 (258 - 130), so 0x81 cannot be confused with them.
        out.push_back(0xFF);
        out.push_back(0x81);
        // A stored block is puffed whole here, so inBlock stays false and the next step starts a
        // new block.
        p.produced += out.size() - before;
        return true;
    }
    // Header byte: the final flag in bit 7 and the block type in bits 5 and 6.
    uint8_t headerByte = (uint8_t)((final << 7) | (type << 5));
    if (type == 1) {
        putBe16(out, 0);
        out.push_back(headerByte);
        p.lit = &fixedTables().lit;
        p.dist = &fixedTables().dist;
        p.eobLength = 7;
    } else if (type == 2) {
        if (!readDynamicHeader(p, headerByte, out, error)) return false;
    } else {
        *error = "invalid block type 3";
        return false;
    }
    p.inBlock = true;
    p.produced += out.size() - before;
    return true;
}

// Decodes body records of the current block until at least `want` bytes
// were appended or the block ended.
bool puffBody(Puffer& p, std::vector<uint8_t>& out, uint64_t want, std::string* error) {
    BitReader& r = p.r;
    const Table& lit = *p.lit;
    const Table& dist = *p.dist;
    size_t start = out.size();
    while (out.size() - start < want) {
        // Grows the buffer geometrically whenever the room left might not hold a full run with its
        // header and one following record.
        if (out.capacity() - out.size() < kMaxRun + 16) out.reserve(std::max(2 * out.capacity(), out.size() + kMaxRun + 16));
        size_t at = out.size();
        // Reserves the run header's three bytes; closeRun shrinks or drops them.
        out.resize(at + 3);
        uint64_t n = 0;
        unsigned sym = 0;
        for (;;) {
            unsigned peekBits = lit.maxBits;
            if (r.left() < peekBits) {
                // Near the end of the window, as many bits as the end-of-block code takes.
                peekBits = p.eobLength;
                if (peekBits == 0 || r.left() < peekBits) {
                    *error = "deflate data ends inside a block";
                    return false;
                }
            }
            if (!decodeSymbol(r, lit, peekBits, &sym, error)) return false;
            // Symbols from 256 up end the run: 256 is the end of the block, and 257 to 285 are
            // copy lengths.
            if (sym >= 256) break;
            out.push_back((uint8_t)sym);
            if (++n == kMaxRun) break;
        }
        closeRun(out, at, n);
        // The run was closed at kMaxRun with a literal as the last symbol, so there is no end or
        // copy to handle; the loop opens the next run.
        if (sym < 256) continue;   // run full: the next literal opens a new one
        if (sym == 256) {
            out.push_back(0xFF);
            out.push_back(0x81);
            p.inBlock = false;
            // Records the block's extent in window bits, from its header to just after its
            // end-of-block code.
            if (p.blocks && p.blockFixedOrDynamic) p.blocks->push_back({p.blockStart, r.pos - p.blockStart});
            break;
        }
        // Symbols 286 and 287 have no meaning as lengths.
        if (sym > 285) {
            *error = "invalid length symbol " + std::to_string(sym);
            return false;
        }
        uint32_t extra;
        if (!readBits(r, kLengthExtra[sym - 257], &extra, error)) return false;
        unsigned length = kLengthBase[sym - 257] + extra;
        // A dynamic block whose distance lengths are all zero has an empty distance table, so it
        // cannot hold copies.
        if (dist.maxBits == 0) {
            *error = "copy in a block without distance codes";
            return false;
        }
        unsigned dsym;
        if (r.left() == 0) {
            *error = "deflate data ends inside a block";
            return false;
        }
        if (!decodeSymbol(r, dist, (unsigned)std::min<uint64_t>(dist.maxBits, r.left()), &dsym, error)) return false;
        // Keeps the index into kDistBase and kDistExtra inside their 30 entries.
        if (dsym >= 30) {
            *error = "invalid distance symbol";
            return false;
        }
        if (!readBits(r, kDistExtra[dsym], &extra, error)) return false;
        unsigned distance = kDistBase[dsym] + extra;
        // Lengths 3 to 129 become one byte 0x80 | (length - 3), that is 80 to FE. Lengths 130 to
        // 258 become FF followed by length - 130. Then distance - 1 follows big-endian; for
        // example, length 10 at distance 100 gives 87 00 63.
        if (length <= 129) {
            out.push_back((uint8_t)(0x80 | (length - 3)));
        } else {
            out.push_back(0xFF);
            out.push_back((uint8_t)(length - 130));
        }
        putBe16(out, distance - 1);
    }
    // Only the body records appended here are counted; startBlock counts the header records
    // itself.
    p.produced += out.size() - start;
    return true;
}

// Appends records until at least `want` bytes were appended or the window is
// used up (p.stopped).
bool puffStep(Puffer& p, std::vector<uint8_t>& out, uint64_t want, std::string* error) {
    size_t start = out.size();
    while (!p.stopped && out.size() - start < want) {
        if (!p.inBlock) {
            // Fewer than 8 bits left, or the final block done when walking
            // one stream: this window is finished.
            if (p.r.left() < 8 || (p.stopAtFinal && p.sawFinal)) {
                p.stopped = true;
                break;
            }
            if (!startBlock(p, out, error)) return false;
            continue;
        }
        // Asks for only the rest of `want`, so a long block body is puffed in pieces across calls.
        if (!puffBody(p, out, want - (out.size() - start), error)) return false;
    }
    return true;
}

// The window of a deflate extent: bytes floor(o/8) to ceil(e/8)-1.
uint64_t windowStart(const Extent& d) { return d.offset / 8; }
// For example, offset 13 and length 30 end at bit 43: the window is bytes 1 to 5, that is (43 + 7)
// / 8 - 13 / 8 = 5 bytes, and decoding starts at bit 13 % 8 = 5 of it.
uint64_t windowBytes(const Extent& d) { return (d.end() + 7) / 8 - d.offset / 8; }

// Resets the read position and block flags only. Tables, marks, the block list and markSpacing
// stay as they are, and `produced` continues from the given puff offset.
void startPuffer(Puffer& p, const uint8_t* window, uint64_t bytes, uint64_t bit, uint64_t produced) {
    p.r.data = window;
    p.r.bytes = bytes;
    p.r.pos = bit;
    p.inBlock = p.stopped = p.sawFinal = false;
    p.produced = produced;
}

// After a window is used up: every byte of it must have been read from.
bool puffFinished(const Puffer& p, size_t index, std::string* error) {
    // The decoder must stop inside the window's last byte: ceil(pos / 8) must equal the window
    // size. If it stops earlier, the extent claims bytes the deflate does not use.
    if ((p.r.pos + 7) / 8 != p.r.bytes) {
        *error = "deflate " + std::to_string(index) + " ends before its extent";
        return false;
    }
    return true;
}

// ---- huffing ----

// Bits written LSB first; whole bytes collect in `out`.
struct BitWriter {
    // `acc` holds fewer than 32 pending bits between calls. With k ≤ 32 per put, the sum stays
    // below 64 bits, so each put may take at most 32 bits.
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    unsigned n = 0;
    // Counts every bit written, both flushed and pending, from the start of the output. The
    // huffers compare it with the bit positions of deflate extents.
    uint64_t bit = 0;   // bits written in all
    void put(uint32_t v, unsigned k) {
        acc |= (uint64_t)v << n;
        n += k;
        bit += k;
        if (n >= 32) {
            for (int i = 0; i < 4; i++) out.push_back((uint8_t)(acc >> (8 * i)));
            acc >>= 32;
            n -= 32;
        }
    }
    // Moves whole pending bytes out, leaving fewer than 8 bits in `acc`.
    void flushBytes() {
        while (n >= 8) {
            out.push_back((uint8_t)acc);
            acc >>= 8;
            n -= 8;
        }
    }
    // When the output is byte-aligned, the bytes are appended directly. Otherwise each byte passes
    // through put, shifted into the pending bits.
    void putBytes(const uint8_t* p, uint64_t k) {
        flushBytes();
        if (n == 0) {
            out.insert(out.end(), p, p + k);
            bit += 8 * k;
        } else {
            for (uint64_t i = 0; i < k; i++) put(p[i], 8);
        }
    }
};

struct Encoder {
    // kBetween expects a block metadata record, and kBody is a fixed or dynamic body. kStoredBody
    // is a stored block before its one run, and kStoredEnd is a stored block after it, waiting for
    // the end-of-block record.
    enum State { kBetween, kBody, kStoredBody, kStoredEnd } state = kBetween;
    uint16_t litCodes[288], distCodes[30];
    uint8_t litLengths[288], distLengths[30];
};

// Both functions return the last index whose base is at most the value: length 10 gives index 7,
// length 11 gives index 8, and 258 gives 28. Callers pass lengths 3 to 258 and distances 1 to
// 32768, so the loops stop.
uint8_t lengthSymbol(unsigned length) {
    unsigned i = 28;
    while (kLengthBase[i] > length) i--;
    return (uint8_t)i;
}
uint8_t distanceSymbol(unsigned distance) {
    unsigned i = 29;
    while (kDistBase[i] > distance) i--;
    return (uint8_t)i;
}

// Writes a dynamic table from its metadata bytes.
bool huffDynamicHeader(Encoder& enc, BitWriter& w, const uint8_t* m, uint64_t length, std::string* error) {
    // The caller has already written the header byte m[0]'s bits. Here m[1] to m[3] become HLIT,
    // HDIST and HCLEN, then come the nibble lengths and the code-length symbol bytes
    // readDynamicHeader made.
    if (length < 4) {
        *error = "dynamic block metadata is too short";
        return false;
    }
    unsigned hlit = m[1], hdist = m[2], hclen = m[3];
    // m[3] is a full byte, while HCLEN has only 4 bits, so larger values must be refused here.
    if (hlit >= 30 || hdist >= 30 || hclen > 15) {
        *error = "dynamic block metadata declares too many codes";
        return false;
    }
    unsigned n = hclen + 4, nibbleBytes = (n + 1) / 2;
    if (length < 4 + nibbleBytes) {
        *error = "dynamic block metadata is too short";
        return false;
    }
    w.put(hlit, 5);
    w.put(hdist, 5);
    w.put(hclen, 4);
    uint8_t clLengths[19] = {0};
    for (unsigned i = 0; i < n; i++) {
        // Unpacks the lengths high nibble first, as readDynamicHeader packed them.
        uint8_t v = (uint8_t)((i % 2 == 0) ? m[4 + i / 2] >> 4 : m[4 + i / 2] & 15);
        // The length goes out in 3 bits, so a nibble above 7 cannot be sent.
        if (v > 7) {
            *error = "dynamic block metadata has a code-length length above 7";
            return false;
        }
        clLengths[kClOrder[i]] = v;
        w.put(v, 3);
    }
    uint16_t clCodes[19];
    unsigned maxBits;
    if (!canonicalCodes(clLengths, 19, clCodes, &maxBits)) {
        *error = "invalid code-length code";
        return false;
    }
    unsigned total = hlit + 257 + hdist + 1, count = 0;
    uint8_t lengths[320] = {0};
    uint64_t at = 4 + nibbleBytes;
    // Stops at the end of the metadata or when all lengths are known. The check after the loop
    // requires both to happen together.
    for (; at < length && count < total; at++) {
        unsigned b = m[at], sym, extraBits = 0, extra = 0, repeat = 1;
        uint8_t value = 0;
        if (b < 16) {
            sym = b;
            value = (uint8_t)b;
        } else if (b < 20) {
            if (count == 0) {
                *error = "dynamic table repeats a length before the first";
                return false;
            }
            sym = 16, extraBits = 2, extra = b - 16, repeat = 3 + extra, value = lengths[count - 1];
        } else if (b < 28) {
            sym = 17, extraBits = 3, extra = b - 20, repeat = 3 + extra;
        } else if (b < 156) {
            sym = 18, extraBits = 7, extra = b - 28, repeat = 11 + extra;
        } else {
            *error = "dynamic table byte " + std::to_string(b) + " is invalid";
            return false;
        }
        // A code-length symbol can only be sent if the code-length code gives it a code.
        if (clLengths[sym] == 0) {
            *error = "dynamic table uses a code-length symbol without a code";
            return false;
        }
        if (repeat > total - count) {
            *error = "dynamic table repeats past its end";
            return false;
        }
        w.put(clCodes[sym], clLengths[sym]);
        if (extraBits) w.put(extra, extraBits);
        memset(lengths + count, value, repeat);
        count += repeat;
    }
    if (count != total || at != length) {
        *error = "dynamic block metadata does not hold its table exactly";
        return false;
    }
    // The lengths beyond hlit + 257 and hdist + 1 are cleared, so no code is sent for symbols the
    // block does not declare. Zero lengths do not change the canonical codes of the others.
    memcpy(enc.litLengths, lengths, hlit + 257);
    memset(enc.litLengths + hlit + 257, 0, 288 - (hlit + 257));
    memcpy(enc.distLengths, lengths + hlit + 257, hdist + 1);
    memset(enc.distLengths + hdist + 1, 0, 30 - (hdist + 1));
    if (!canonicalCodes(enc.litLengths, 288, enc.litCodes, &maxBits) ||
        !canonicalCodes(enc.distLengths, 30, enc.distCodes, &maxBits)) {
        *error = "dynamic block has an over-subscribed code";
        return false;
    }
    return true;
}

// Huffs complete records from p[0, length). *used receives the bytes taken;
// records cut by the end of the buffer are left for later.
bool huffRecords(Encoder& enc, BitWriter& w, const uint8_t* p, uint64_t length, uint64_t* used, std::string* error) {
    // Record kinds: a block metadata record (in kBetween), a literal run (first byte below 0x80),
    // a copy (80 to FE, or FF with a length byte) and the end of a block (FF 81). When a record is
    // cut by the end of the buffer, the loop breaks with *used at its start, and the state stays
    // consistent for the rest.
    uint64_t at = 0;
    // Sets *used to the offset of the failing record, and adds that offset to the message.
    auto fail = [&](const std::string& why) {
        *error = why + " at puff byte " + std::to_string(at);
        *used = at;
        return false;
    };
    while (at < length) {
        uint64_t left = length - at;
        const uint8_t* q = p + at;
        if (enc.state == Encoder::kBetween) {
            if (left < 2) break;
            // m is the metadata length; the record takes 2 + m bytes.
            uint64_t m = (uint64_t)be16(q) + 1;
            if (m > kMaxMetadata) return fail("block metadata is too long");
            if (left < 2 + m) break;
            const uint8_t* md = q + 2;
            unsigned final = md[0] >> 7, type = (md[0] >> 5) & 3;
            if (type == 3) return fail("invalid block type 3");
            // The block header bits are written before the checks below. After a failure the
            // writer's content is no longer used by any caller.
            w.put(final, 1);
            w.put(type, 2);
            if (type != 2 && m != 1) return fail("stored or fixed block metadata is not one byte");
            if (type == 0) {
                // room is the number of bits to the next byte boundary, which the padding fills.
                // For example, with w.bit = 13, room is 3, and the padding must be below 8.
                unsigned room = (unsigned)((8 - (w.bit & 7)) & 7);
                unsigned pad = md[0] & 31;
                if (pad >> room) return fail("stored block padding does not fit");
                w.put(pad, room);
                enc.state = Encoder::kStoredBody;
            } else if (type == 1) {
                const FixedTables& f = fixedTables();
                memcpy(enc.litCodes, f.litCodes, sizeof enc.litCodes);
                memcpy(enc.litLengths, f.litLengths, sizeof enc.litLengths);
                memcpy(enc.distCodes, f.distCodes, sizeof enc.distCodes);
                memcpy(enc.distLengths, f.distLengths, sizeof enc.distLengths);
                enc.state = Encoder::kBody;
            } else {
                if (!huffDynamicHeader(enc, w, md, m, error)) {
                    *used = at;
                    return false;
                }
                enc.state = Encoder::kBody;
            }
            at += 2 + m;
            continue;
        }
        uint8_t b = q[0];
        if (b < 0x80) {
            // A 0x7F first byte means the long form, with a 16-bit count of n - 128 after it.
            uint64_t head = b == 0x7F ? 3 : 1;
            if (left < head) break;
            uint64_t n = b == 0x7F ? (uint64_t)be16(q + 1) + 128 : (uint64_t)b + 1;
            if (left < head + n) break;
            const uint8_t* lits = q + head;
            // A stored block's single run becomes LEN, NLEN and the bytes themselves, so it must
            // not exceed 65535 bytes.
            if (enc.state == Encoder::kStoredBody) {
                if (n > 0xFFFF) return fail("stored block longer than 65535 bytes");
                w.put((uint32_t)n, 16);
                w.put((uint32_t)n ^ 0xFFFF, 16);
                w.putBytes(lits, n);
                enc.state = Encoder::kStoredEnd;
            } else if (enc.state == Encoder::kBody) {
                for (uint64_t i = 0; i < n; i++) {
                    unsigned len = enc.litLengths[lits[i]];
                    if (!len) return fail("literal without a code");
                    w.put(enc.litCodes[lits[i]], len);
                }
            } else {
                // A stored block can hold only one run, since the puffer writes all of a stored
                // block's bytes as one.
                return fail("stored block holds two literal runs");
            }
            at += head + n;
            continue;
        }
        // Copies and the end of a block.
        unsigned length;
        uint64_t recordBytes;
        if (b == 0xFF) {
            if (left < 2) break;
            if (q[1] == 0x81) {
                // A stored block without a run (LEN 0) writes LEN 0 and NLEN FFFF here. In
                // kStoredEnd these fields were already written with the run, and nothing more is
                // needed.
                if (enc.state == Encoder::kStoredBody) {
                    w.put(0, 16);
                    w.put(0xFFFF, 16);
                } else if (enc.state == Encoder::kBody) {
                    if (!enc.litLengths[256]) return fail("end of block without a code");
                    w.put(enc.litCodes[256], enc.litLengths[256]);
                }
                enc.state = Encoder::kBetween;
                at += 2;
                continue;
            }
            // The second byte of a long copy is at most 0x80, for length 258; 0x81 was handled as
            // the end of a block.
            if (q[1] > 0x81) return fail("copy length above 258");
            length = q[1] + 130u;
            recordBytes = 4;
        } else {
            length = (b & 0x7F) + 3u;
            recordBytes = 3;
        }
        // Refuses a copy in any stored or between state, even before checking that the record is
        // complete.
        if (enc.state != Encoder::kBody) return fail("copy in a stored block");
        if (left < recordBytes) break;
        // The distance - 1 field is the record's last two bytes, big-endian.
        unsigned distance = be16(q + recordBytes - 2) + 1u;
        if (distance > 32768) return fail("copy distance above 32768");
        unsigned ls = lengthSymbol(length), ds = distanceSymbol(distance);
        // The dynamic table must give codes to both the length symbol and the distance symbol.
        if (!enc.litLengths[257 + ls] || !enc.distLengths[ds]) return fail("copy without a code");
        w.put(enc.litCodes[257 + ls], enc.litLengths[257 + ls]);
        // Extra bits hold the offset from the symbol's base. For example, length 11 uses symbol
        // index 8 (base 11) with one extra bit set to 0.
        if (kLengthExtra[ls]) w.put(length - kLengthBase[ls], kLengthExtra[ls]);
        w.put(enc.distCodes[ds], enc.distLengths[ds]);
        if (kDistExtra[ds]) w.put(distance - kDistBase[ds], kDistExtra[ds]);
        at += recordBytes;
    }
    *used = at;
    return true;
}

// ---- the puffed layout of a stream ----

// Bytes in the puffed stream between the end of deflate i-1 (prevEnd, bits)
// and the start of deflate i.
uint64_t gapBytes(uint64_t prevEnd, uint64_t start, bool first) {
    // Counts bytes from the one where deflate i-1 ended to the one where deflate i starts,
    // counting a partial start byte. For example, prevEnd 20 and start 40 give (47 / 8) - 2 = 3
    // gap bytes (bytes 2, 3 and 4). If deflate i starts right where i-1 ended mid-byte, no gap
    // byte is counted.
    if (!first && prevEnd == start && start % 8) return 0;
    return (start + 7) / 8 - prevEnd / 8;
}

// The value of gap or tail byte `j` of the source: the bits of it that lie
// outside the deflates on either side.
uint8_t gapByte(uint8_t v, uint64_t j, uint64_t prevEnd, bool hasNext, uint64_t nextStart) {
    // In the byte where the next deflate starts, only the bits below its start are kept. In the
    // byte where the previous one ended, the bits above its end are shifted down. For example,
    // prevEnd 20 gives byte 2 shifted right by 4. One byte can be both.
    if (hasNext && j == nextStart / 8 && nextStart % 8) v &= (uint8_t)((1u << (nextStart % 8)) - 1);
    if (j == prevEnd / 8 && prevEnd % 8) v >>= prevEnd % 8;
    return v;
}

// Reads one protobuf field. The key is a varint holding field << 3 | type. Varints (type 0) land
// in *value. Fixed64 and fixed32 (types 1 and 5) are skipped, leaving *value untouched.
// Length-delimited fields (type 2) set *value to their length and *bytes to their content. All
// other types are refused.
bool readProtoField(const uint8_t* p, uint64_t n, uint64_t* at, uint32_t* field, uint32_t* type, uint64_t* value,
                    const uint8_t** bytes, std::string* error) {
    uint32_t count;
    uint64_t key = decodeVarInt(p + *at, n - *at, &count);
    if (!count) {
        *error = "patch header is corrupt";
        return false;
    }
    *at += count;
    *field = (uint32_t)(key >> 3);
    *type = (uint32_t)(key & 7);
    *bytes = nullptr;
    switch (*type) {
    case 0:
        *value = decodeVarInt(p + *at, n - *at, &count);
        if (!count) break;
        *at += count;
        return true;
    case 1:
    case 5: {
        uint64_t size = *type == 1 ? 8 : 4;
        if (!fits(n, *at, size)) break;
        *at += size;
        return true;
    }
    case 2:
        *value = decodeVarInt(p + *at, n - *at, &count);
        if (!count || !fits(n, *at + count, *value)) break;
        *bytes = p + *at + count;
        *at += count + *value;
        return true;
    default: break;
    }
    *error = "patch header is corrupt";
    return false;
}

// Field 1 is the offset and field 2 the length, both varints; fields of other types are skipped. A
// missing field keeps the Extent's earlier value.
bool readExtentMessage(const uint8_t* p, uint64_t n, Extent* e, std::string* error) {
    for (uint64_t at = 0; at < n;) {
        uint32_t field, type;
        uint64_t value = 0;
        const uint8_t* bytes;
        if (!readProtoField(p, n, &at, &field, &type, &value, &bytes, error)) return false;
        if (type != 0) continue;
        if (field == 1) e->offset = value;
        else if (field == 2) e->length = value;
    }
    return true;
}

// Field 1 lists deflate extents in bits, field 2 lists puff extents (turned into bytes here), and
// field 3 is the puffed length.
bool readStreamInfo(const uint8_t* p, uint64_t n, StreamInfo* info, std::string* error) {
    for (uint64_t at = 0; at < n;) {
        uint32_t field, type;
        uint64_t value = 0;
        const uint8_t* bytes;
        if (!readProtoField(p, n, &at, &field, &type, &value, &bytes, error)) return false;
        if ((field == 1 || field == 2) && type == 2) {
            Extent e;
            if (!readExtentMessage(bytes, value, &e, error)) return false;
            if (field == 2) {
                // Puffs are given in bits; they are whole bytes.
                if (e.offset % 8 || e.length % 8) {
                    *error = "patch header gives a puff extent that is not whole bytes";
                    return false;
                }
                e.offset /= 8;
                e.length /= 8;
            }
            (field == 1 ? info->deflates : info->puffs).push_back(e);
        } else if (field == 3 && type == 0) {
            info->puffLength = value;
        }
    }
    return true;
}

}  // namespace

// Appends the records of one deflate extent to `out`. The extent is checked to lie inside `size`
// bytes without overflowing, and saturating multiplication keeps size * 8 from wrapping.
bool puffDeflate(const uint8_t* data, uint64_t size, Extent d, std::vector<uint8_t>* out, std::string* error) {
    if (d.offset > UINT64_MAX - d.length || !fits(satMul(size, 8), d.offset, d.length)) {
        *error = "deflate extent lies outside the data";
        return false;
    }
    Puffer p;
    startPuffer(p, data + windowStart(d), windowBytes(d), d.offset % 8, 0);
    // Runs until the window is used up: all blocks are puffed until fewer than 8 bits remain.
    while (!p.stopped)
        if (!puffStep(p, *out, kPuffPiece, error)) return false;
    return puffFinished(p, 0, error);
}

// The puff must end exactly at the end of a record, and outside any block. *bits receives the
// exact bit count before the last partial byte is padded with zero bits.
bool huffPuff(const uint8_t* puff, uint64_t length, std::vector<uint8_t>* out, uint64_t* bits, std::string* error) {
    Encoder enc;
    BitWriter w;
    uint64_t used = 0;
    if (!huffRecords(enc, w, puff, length, &used, error)) return false;
    if (used != length || enc.state != Encoder::kBetween) {
        *error = "puff ends inside a " + std::string(used != length ? "record" : "block");
        return false;
    }
    *bits = w.bit;
    w.flushBytes();
    if (w.n) w.out.push_back((uint8_t)w.acc);
    out->insert(out->end(), w.out.begin(), w.out.end());
    return true;
}

// Walks one deflate stream from bitOffset to the end of its final block. The window runs to the
// end of the data, because the stream's length is not known. Extents and *endBit are given in bits
// from the start of `data`.
bool deflateBlocks(const uint8_t* data, uint64_t size, uint64_t bitOffset, std::vector<Extent>* blocks,
                   uint64_t* endBit, std::string* error) {
    if (bitOffset / 8 > size) {
        *error = "deflate start lies outside the data";
        return false;
    }
    Puffer p;
    std::vector<Extent> found;
    p.blocks = &found;
    p.stopAtFinal = true;
    startPuffer(p, data + bitOffset / 8, size - bitOffset / 8, bitOffset % 8, 0);
    // The puff output is thrown away after each step; only the block list and the end bit are
    // kept.
    std::vector<uint8_t> scratch;
    while (!p.stopped) {
        scratch.clear();
        if (!puffStep(p, scratch, kPuffPiece, error)) return false;
    }
    if (!p.sawFinal) {
        *error = "deflate stream has no final block";
        return false;
    }
    // The puffer counts bits from the window's first byte, so its positions are moved by that
    // byte's bit offset. For example, bitOffset 13 gives base 8, and the puffer starts at bit 5.
    uint64_t base = bitOffset / 8 * 8;
    for (Extent& e : found) blocks->push_back({e.offset + base, e.length});
    *endBit = base + p.r.pos;
    return true;
}

// Checks the header's layout against data of `size` bytes. Deflates and puffs must pair up, the
// deflates must be ordered and inside the data, each puff must sit where puffStream would put it,
// and the total must match.
bool checkStreamInfo(const StreamInfo& info, uint64_t size, std::string* error) {
    if (info.deflates.size() != info.puffs.size()) {
        *error = "patch header lists " + std::to_string(info.deflates.size()) + " deflates but " +
                 std::to_string(info.puffs.size()) + " puffs";
        return false;
    }
    uint64_t prevEnd = 0, puffEnd = 0, bits = satMul(size, 8);
    for (size_t i = 0; i < info.deflates.size(); i++) {
        const Extent& d = info.deflates[i];
        const Extent& q = info.puffs[i];
        if (d.offset < prevEnd) {
            *error = "patch header lists deflates out of order or overlapping";
            return false;
        }
        if (!fits(bits, d.offset, d.length)) {
            *error = "deflate " + std::to_string(i) + " lies outside the data (" + std::to_string(size) + " bytes)";
            return false;
        }
        // Each puff must start at the previous puff's end plus the gap bytes; the second test
        // keeps q.end() from wrapping.
        if (q.offset != satAdd(puffEnd, gapBytes(prevEnd, d.offset, i == 0)) || q.offset > UINT64_MAX - q.length) {
            *error = "puff " + std::to_string(i) + " is not where its deflate puts it";
            return false;
        }
        prevEnd = d.end();
        puffEnd = q.end();
    }
    // The tail runs from the byte where the last deflate ended (a partial byte included) to the
    // end of the data. Without deflates, the puffed data is the data itself.
    uint64_t want = info.deflates.empty() ? size : satAdd(puffEnd, size - prevEnd / 8);
    if (info.puffLength != want) {
        *error = "patch header gives a puffed size of " + std::to_string(info.puffLength) + " bytes, the layout " +
                 std::to_string(want);
        return false;
    }
    // A puff record takes at most 16 bytes per deflate byte (a 4-byte copy in
    // 2 bits); anything larger cannot come from this data.
    if (info.puffLength > satAdd(satMul(size, 20), 4096)) {
        *error = "patch header gives a puffed size that " + std::to_string(size) + " bytes cannot have";
        return false;
    }
    return true;
}

// Builds the whole puffed stream in memory: for each deflate, the gap bytes before it and then its
// puff, and at the end the tail. It also fills in the StreamInfo describing that layout, which
// checkStreamInfo accepts for the same data.
bool puffStream(const uint8_t* data, uint64_t size, const std::vector<Extent>& deflates, std::vector<uint8_t>* puffed,
                StreamInfo* info, std::string* error) {
    info->deflates = deflates;
    info->puffs.clear();
    uint64_t prevEnd = 0;
    for (size_t i = 0; i < deflates.size(); i++) {
        const Extent& d = deflates[i];
        if (d.offset < prevEnd || !fits(satMul(size, 8), d.offset, d.length)) {
            *error = "deflate " + std::to_string(i) + " is out of order or outside the data";
            return false;
        }
        // The gap starts at the byte where the previous deflate ended, or at byte 0 before the
        // first.
        uint64_t from = prevEnd / 8, n = gapBytes(prevEnd, d.offset, i == 0);
        for (uint64_t j = from; j < from + n; j++) puffed->push_back(gapByte(data[j], j, prevEnd, true, d.offset));
        uint64_t at = puffed->size();
        if (!puffDeflate(data, size, d, puffed, error)) {
            *error = "deflate " + std::to_string(i) + ": " + *error;
            return false;
        }
        info->puffs.push_back({at, puffed->size() - at});
        prevEnd = d.end();
    }
    for (uint64_t j = prevEnd / 8; j < size; j++) puffed->push_back(gapByte(data[j], j, prevEnd, false, 0));
    info->puffLength = puffed->size();
    return true;
}

// ---- streaming huffer ----

struct HuffStream {
    StreamInfo info;
    Sink sink;
    // For example, with two deflates, segments 0 to 4 are gap 0, deflate 0, gap 1, deflate 1 and
    // the tail.
    size_t seg = 0;     // 2i: the gap before deflate i, 2i+1: deflate i, 2n: the tail
    uint64_t pos = 0;   // puffed bytes taken
    // Holds at most the bytes of one record cut at the end of an input piece, plus the next
    // piece's part of this extent until they are huffed.
    std::vector<uint8_t> pending;   // an extent's bytes not yet huffed (a cut record)
    Encoder enc;
    BitWriter w;
    // The bytes handed to the sink so far.
    uint64_t written = 0;
    size_t count() const { return info.deflates.size(); }
    // The puffed offset where the current segment ends.
    uint64_t segEnd() const {
        if (seg == 2 * count()) return info.puffLength;
        return seg % 2 == 0 ? info.puffs[seg / 2].offset : info.puffs[seg / 2].end();
    }
};

namespace {

// Hands only whole bytes to the sink; bits not yet filling a byte stay in the writer.
bool flushTo(HuffStream* h, std::string* error) {
    if (h->w.out.empty()) return true;
    if (!h->sink(h->w.out.data(), h->w.out.size(), error)) return false;
    h->written += h->w.out.size();
    h->w.out.clear();
    return true;
}

// Closes the current segment when all its bytes were taken.
bool closeSegment(HuffStream* h, std::string* error) {
    // A deflate segment must end with no cut record, outside any block, and exactly at its
    // extent's end bit. A gap segment must leave the writer at the next deflate's start bit. w.bit
    // counts from the start of the target, so these are absolute positions.
    size_t i = h->seg / 2;
    if (h->seg % 2 == 1) {
        if (!h->pending.empty() || h->enc.state != Encoder::kBetween) {
            *error = "puff of deflate " + std::to_string(i) + " ends inside a " +
                     (h->pending.empty() ? "block" : "record");
            return false;
        }
        if (h->w.bit != h->info.deflates[i].end()) {
            *error = "deflate " + std::to_string(i) + " huffs to " + std::to_string(h->w.bit - h->info.deflates[i].offset) +
                     " bits, its extent has " + std::to_string(h->info.deflates[i].length);
            return false;
        }
    } else if (h->w.bit != h->info.deflates[i].offset) {
        *error = "deflate " + std::to_string(i) + " does not start where its extent does";
        return false;
    }
    h->seg++;
    return true;
}

}  // namespace

// The caller owns the result and releases it through huffEnd or huffAbandon.
HuffStream* huffBegin(const StreamInfo& info, const Sink& sink) {
    HuffStream* h = new HuffStream;
    h->info = info;
    h->sink = sink;
    return h;
}

void huffAbandon(HuffStream* h) { delete h; }

// Takes the puffed target in order, in pieces of any size, and turns each segment back into its
// bits. Whole bytes reach the sink once at least 1 MiB has collected, and at huffEnd.
bool huffFeed(HuffStream* h, const uint8_t* data, uint64_t length, std::string* error) {
    while (length > 0) {
        // Also closes empty segments, such as a zero-byte gap between adjacent deflates, before
        // taking input for the next one.
        while (h->seg < 2 * h->count() && h->pos == h->segEnd())
            if (!closeSegment(h, error)) return false;
        uint64_t end = h->segEnd();
        // Only possible in the tail, once puffLength bytes were taken.
        if (h->pos >= end) {
            *error = "puffed data runs past its size (" + std::to_string(h->info.puffLength) + " bytes)";
            return false;
        }
        // Never takes input across a segment's end, so each piece is handled by one kind of
        // segment.
        uint64_t take = std::min(length, end - h->pos);
        if (h->seg % 2 == 1) {
            // Records are huffed straight from the input; only one cut by the
            // end of the piece is kept for the next.
            const uint8_t* from = data;
            uint64_t n = take;
            // A record cut at the end of the last piece is completed here from this piece.
            // Otherwise the records are huffed from the input without copying.
            if (!h->pending.empty()) {
                h->pending.insert(h->pending.end(), data, data + take);
                from = h->pending.data();
                n = h->pending.size();
            }
            uint64_t used = 0;
            if (!huffRecords(h->enc, h->w, from, n, &used, error)) {
                *error = "deflate " + std::to_string(h->seg / 2) + ": " + *error;
                return false;
            }
            // Keeps the unhuffed remainder: the input bytes are copied when nothing was pending,
            // and otherwise the huffed part of `pending` is removed.
            if (h->pending.empty()) h->pending.assign(data + used, data + take);
            else h->pending.erase(h->pending.begin(), h->pending.begin() + (long)used);
        } else {
            // Gap and tail bytes: each is the bits of one byte outside the deflates.
            size_t i = h->seg / 2;
            bool hasNext = i < h->count();
            uint64_t prevEnd = i > 0 ? h->info.deflates[i - 1].end() : 0;
            uint64_t segStart = i > 0 ? h->info.puffs[i - 1].end() : 0;
            uint64_t nextStart = hasNext ? h->info.deflates[i].offset : UINT64_MAX;
            for (uint64_t k = 0; k < take;) {
                // Gap bytes map one-to-one onto source bytes, starting at the byte where the
                // previous deflate ended.
                uint64_t j = prevEnd / 8 + (h->pos + k - segStart);
                // lo to hi are the bits of byte j that lie outside both neighbouring deflates.
                uint64_t lo = std::max(j * 8, prevEnd), hi = std::min(j * 8 + 8, nextStart);
                // When the byte lies wholly in the gap and the writer is byte-aligned, the bytes
                // are copied as they are. The copy goes up to the byte where the next deflate
                // starts, and when that start is byte-aligned it reaches exactly the segment's
                // end.
                if (lo == j * 8 && hi == j * 8 + 8 && h->w.n % 8 == 0) {
                    // Whole bytes up to the last one (which may be cut by the next deflate).
                    uint64_t whole = take - k;
                    if (hasNext) whole = std::min(whole, nextStart / 8 - j);
                    h->w.putBytes(data + k, whole);
                    k += whole;
                    continue;
                }
                // A partial byte writes only its hi - lo bits. For example, after prevEnd 20 the
                // first gap byte puts its low 4 bits, which gapByte had shifted down on the
                // puffing side.
                h->w.put(data[k] & ((1u << (hi - lo)) - 1), (unsigned)(hi - lo));
                k++;
            }
        }
        h->pos += take;
        data += take;
        length -= take;
        // Flushes at 1 MiB so the writer's buffer stays bounded.
        if (h->w.out.size() >= (1u << 20) && !flushTo(h, error)) return false;
    }
    return true;
}

// Closes the segments that end here, checks that all puffed bytes came and that the output ends on
// a byte boundary, then flushes. It frees h on every path, so h must not be used afterwards.
bool huffEnd(HuffStream* h, uint64_t* written, std::string* error) {
    bool ok = true;
    while (ok && h->seg < 2 * h->count() && h->pos == h->segEnd()) ok = closeSegment(h, error);
    if (ok && (h->seg != 2 * h->count() || h->pos != h->info.puffLength)) {
        *error = "puffed data ends early (" + std::to_string(h->pos) + " of " + std::to_string(h->info.puffLength) + " bytes)";
        ok = false;
    }
    h->w.flushBytes();
    if (ok && h->w.n) {
        *error = "rebuilt data ends inside a byte";
        ok = false;
    }
    ok = ok && flushTo(h, error);
    *written = h->written;
    delete h;
    return ok;
}

// ---- the puffed source, on demand ----

namespace {

// Up to 8 decoders can be kept at different deflates or positions, so interleaved reads do not
// restart each other.
const size_t kCursors = 8;
// When a cursor's buffer reaches 2 MiB, all but its last quarter (512 KiB) is dropped. That keeps
// recent bytes for reads slightly behind the front.
const uint64_t kCursorKeep = 2u << 20;   // puff bytes a cursor holds
// Restart points are at least 256 KiB of puff output apart, which bounds how far a backward read
// must puff again.
const uint64_t kMarkSpacing = 256u << 10;

struct Cursor {
    // SIZE_MAX means the cursor holds no deflate.
    size_t extent = SIZE_MAX;
    Puffer p;
    std::vector<uint8_t> owned;   // the window, when it is not in one piece of the source
    std::vector<uint8_t> buf;     // puff bytes [bufStart, bufStart + buf.size()) of the extent
    uint64_t bufStart = 0;
    std::vector<std::pair<uint64_t, uint64_t>> marks;
    // The PuffedSource clock value at the cursor's last use; the smallest value is replaced first,
    // and never-used cursors have 0.
    uint64_t lastUse = 0;
    // Set once the window was checked to end where the decoder stopped.
    bool checked = false;
};

}  // namespace

struct PuffedSource {
    Source source;
    StreamInfo info;
    Cursor cursors[kCursors];
    uint64_t clock = 0;
    // Counts all puff bytes produced by every cursor, including bytes puffed again after restarts.
    uint64_t work = 0, workLimit = 0;   // puff bytes produced, and the most allowed
    std::vector<bool> verified;          // deflates puffed to their end and found to match
};

PuffedSource* puffedOpen(const Source& source, const StreamInfo& info) {
    PuffedSource* p = new PuffedSource;
    p->source = source;
    p->info = info;
    // Reads far out of order could puff the same data again and again.
    p->workLimit = satAdd(satMul(info.puffLength, 16), 1ull << 30);
    p->verified.assign(info.deflates.size(), false);
    return p;
}

void puffedClose(PuffedSource* p) { delete p; }

namespace {

// Uses the source's span when the window is in one piece, and otherwise gathers a copy of up to 16
// MiB. The extent is set only after success, so a failed open leaves the cursor free. Puff offsets
// then count from the extent's puff start.
bool openCursor(PuffedSource* ps, Cursor& c, size_t i, std::string* error) {
    const Extent& d = ps->info.deflates[i];
    uint64_t at = windowStart(d), bytes = windowBytes(d);
    c.extent = SIZE_MAX;
    const uint8_t* window = ps->source.span ? ps->source.span(at, bytes) : nullptr;
    c.owned.clear();
    if (!window) {
        if (bytes > (16u << 20)) {
            *error = "deflate " + std::to_string(i) + " spans source extents and is too large to gather";
            return false;
        }
        c.owned.resize(bytes);
        if (!ps->source.read(at, c.owned.data(), bytes)) {
            *error = "source data cannot be read";
            return false;
        }
        window = c.owned.data();
    }
    c.extent = i;
    c.marks.clear();
    c.checked = false;
    c.p.marks = &c.marks;
    c.p.markSpacing = kMarkSpacing;
    startPuffer(c.p, window, bytes, d.offset % 8, 0);
    c.buf.clear();
    c.bufStart = 0;
    return true;
}

// Makes the cursor hold puff byte `rel` of its extent.
bool advanceCursor(PuffedSource* ps, Cursor& c, uint64_t rel, std::string* error) {
    const uint64_t puffLength = ps->info.puffs[c.extent].length;
    // For a read behind the buffer, upper_bound finds the first mark past rel, and the mark before
    // it is the last block start at or before rel. The first mark is at puff offset 0, so one
    // always exists.
    if (rel < c.bufStart) {
        // Back to the last block start at or before rel.
        auto it = std::upper_bound(c.marks.begin(), c.marks.end(), rel,
                                   [](uint64_t v, const std::pair<uint64_t, uint64_t>& m) { return v < m.second; });
        const auto mark = *(it - 1);   // marks[0] is the extent's start
        // Marks past the restart point are dropped; puffing forward again records them anew.
        c.marks.erase(it, c.marks.end());
        startPuffer(c.p, c.p.r.data, c.p.r.bytes, mark.first, mark.second);
        // The restart point's own mark is removed because startBlock pushes it again: the previous
        // mark is at least markSpacing behind, or no mark is left.
        c.marks.pop_back();   // the restarted block records it again
        c.buf.clear();
        c.bufStart = mark.second;
    }
    // Puffs forward until rel lies inside the buffer.
    while (rel >= c.bufStart + c.buf.size()) {
        if (c.p.stopped) {
            *error = "deflate " + std::to_string(c.extent) + " puffs to " + std::to_string(c.bufStart + c.buf.size()) +
                     " bytes, its puff extent has " + std::to_string(puffLength);
            return false;
        }
        // Trims the buffer before appending, so it stays near kCursorKeep plus one step.
        if (c.buf.size() >= kCursorKeep) {
            uint64_t drop = c.buf.size() - kCursorKeep / 4;
            c.buf.erase(c.buf.begin(), c.buf.begin() + (long)drop);
            c.bufStart += drop;
        }
        size_t before = c.buf.size();
        if (!puffStep(c.p, c.buf, kPuffPiece, error)) {
            *error = "deflate " + std::to_string(c.extent) + ": " + *error;
            return false;
        }
        ps->work += c.buf.size() - before;
        if (ps->work > ps->workLimit) {
            *error = "patch reads the old data too far out of order";
            return false;
        }
        uint64_t have = c.bufStart + c.buf.size();
        // The extent must never puff past its puff length, and once stopped it must equal that
        // length exactly.
        if (have > puffLength || (c.p.stopped && have != puffLength)) {
            *error = "deflate " + std::to_string(c.extent) + " puffs to " + (have > puffLength ? "more than " : "") +
                     std::to_string(have) + " bytes, its puff extent has " + std::to_string(puffLength);
            return false;
        }
        // The first time the cursor reaches the end, the window is checked, and the deflate counts
        // as verified for puffedVerify.
        if (c.p.stopped && !c.checked) {
            if (!puffFinished(c.p, c.extent, error)) return false;
            c.checked = true;
            ps->verified[c.extent] = true;
        }
    }
    return true;
}

// Copies puff bytes of extent i from `rel` on; *n receives the count.
bool readPuff(PuffedSource* ps, size_t i, uint64_t rel, uint8_t* out, uint64_t want, uint64_t* n, std::string* error) {
    // A cursor holding rel; else the one of this extent closest behind it
    // (puffing on from there); else any of this extent (restarting at a block).
    Cursor* best = nullptr;
    // bestEnd is the buffered end of the cursor chosen so far.
    uint64_t bestEnd = 0;
    for (Cursor& c : ps->cursors) {
        if (c.extent != i) continue;
        uint64_t end = c.bufStart + c.buf.size();
        if (rel >= c.bufStart && rel < end) {
            best = &c;
            break;
        }
        // Takes the first cursor of the extent seen. It is replaced by one whose buffer starts at
        // or before rel when the chosen one starts past rel, or when this one's buffered end lies
        // further on.
        if (!best || (rel >= c.bufStart && (best->bufStart > rel || end > bestEnd))) {
            best = &c;
            bestEnd = end;
        }
    }
    // No cursor holds this deflate, so the least recently used one is reopened on it.
    if (!best) {
        best = &ps->cursors[0];
        for (Cursor& c : ps->cursors)
            if (c.lastUse < best->lastUse) best = &c;
        if (!openCursor(ps, *best, i, error)) return false;
    }
    best->lastUse = ++ps->clock;
    if (!advanceCursor(ps, *best, rel, error)) return false;
    // Copies only what the buffer holds from rel on; puffedRead loops for the rest.
    uint64_t from = rel - best->bufStart;
    *n = std::min(want, best->buf.size() - from);
    memcpy(out, best->buf.data() + from, *n);
    return true;
}

}  // namespace

// Each turn serves one part of the read. Bytes inside a deflate's puff come from a cursor. Gap and
// tail bytes are read straight from the source, with their edge bytes reduced to the bits outside
// the deflates, as puffStream made them.
bool puffedRead(PuffedSource* ps, uint64_t offset, uint8_t* out, uint64_t length, std::string* error) {
    const StreamInfo& info = ps->info;
    if (!fits(info.puffLength, offset, length)) {
        *error = "read outside the puffed old data";
        return false;
    }
    while (length > 0) {
        // The last deflate whose puff starts at or before offset.
        auto it = std::upper_bound(info.puffs.begin(), info.puffs.end(), offset,
                                   [](uint64_t v, const Extent& e) { return v < e.offset; });
        // i is the number of puffs starting at or before offset, so puffs[i - 1] is the last of
        // them.
        size_t i = (size_t)(it - info.puffs.begin());   // deflates before offset
        uint64_t n = 0;
        // The offset lies inside that puff when it is before the puff's end; otherwise it lies in
        // the gap that follows.
        if (i > 0 && offset < info.puffs[i - 1].end()) {
            if (!readPuff(ps, i - 1, offset - info.puffs[i - 1].offset, out, length, &n, error)) return false;
        } else {
            bool hasNext = i < info.puffs.size();
            uint64_t segEnd = hasNext ? info.puffs[i].offset : info.puffLength;
            uint64_t prevEnd = i > 0 ? info.deflates[i - 1].end() : 0;
            uint64_t segStart = i > 0 ? info.puffs[i - 1].end() : 0;
            // Reads no further than the start of the next puff, or the end of the puffed data.
            n = std::min(length, segEnd - offset);
            // Gap bytes map one-to-one onto source bytes from the byte where the previous deflate
            // ended.
            uint64_t j = prevEnd / 8 + (offset - segStart);
            if (!ps->source.read(j, out, n)) {
                *error = "source data cannot be read";
                return false;
            }
            uint64_t nextStart = hasNext ? info.deflates[i].offset : 0;
            // Only a gap's first and last source bytes can be shared with a deflate. gapByte
            // changes a byte only when j is such a byte, so these calls leave whole bytes
            // unchanged.
            out[0] = gapByte(out[0], j, prevEnd, hasNext, nextStart);
            if (n > 1) out[n - 1] = gapByte(out[n - 1], j + n - 1, prevEnd, hasNext, nextStart);
        }
        offset += n;
        out += n;
        length -= n;
    }
    return true;
}

// Puffs every deflate that no read followed to its end, throwing the output away, and applies the
// same length and window-end checks as advanceCursor. Cursor 0 is used for this.
bool puffedVerify(PuffedSource* ps, std::string* error) {
    std::vector<uint8_t> scratch;
    for (size_t i = 0; i < ps->info.deflates.size(); i++) {
        if (ps->verified[i]) continue;
        Cursor& c = ps->cursors[0];
        if (!openCursor(ps, c, i, error)) return false;
        uint64_t length = ps->info.puffs[i].length;
        // Stops as soon as the output passes the expected length, so a wrong deflate cannot puff
        // on without end.
        while (!c.p.stopped && c.p.produced <= length) {
            scratch.clear();
            if (!puffStep(c.p, scratch, kPuffPiece, error)) {
                *error = "deflate " + std::to_string(i) + ": " + *error;
                return false;
            }
        }
        if (c.p.produced != length) {
            *error = "deflate " + std::to_string(i) + " puffs to " + (c.p.produced > length ? "more than " : "") +
                     std::to_string(c.p.produced) + " bytes, its puff extent has " + std::to_string(length);
            return false;
        }
        if (!puffFinished(c.p, i, error)) return false;
        // The cursor's buffer was not filled during this walk, so the cursor is freed instead of
        // being left to answer reads.
        c.extent = SIZE_MAX;
        ps->verified[i] = true;
    }
    return true;
}

// A PUF1 patch starts with "PUF1" and a big-endian 32-bit header size, followed by that many bytes
// of protobuf header. In it, field 2 is the source layout, field 3 the target layout, and field 4
// the inner patch type. The inner patch follows the header.
bool readPatchHeader(const uint8_t* patch, uint64_t length, PatchHeader* h, std::string* error) {
    if (!hasBytes(patch, length, 0, "PUF1", 4)) {
        *error = "patch does not start with PUF1";
        return false;
    }
    // length < 8 is tested first, so length - 8 cannot wrap.
    if (length < 8 || be32(patch + 4) > length - 8) {
        *error = "patch header runs past the patch";
        return false;
    }
    uint64_t size = be32(patch + 4);
    const uint8_t* p = patch + 8;
    for (uint64_t at = 0; at < size;) {
        uint32_t field, type;
        uint64_t value = 0;
        const uint8_t* bytes;
        if (!readProtoField(p, size, &at, &field, &type, &value, &bytes, error)) return false;
        if ((field == 2 || field == 3) && type == 2) {
            if (!readStreamInfo(bytes, value, field == 2 ? &h->src : &h->dst, error)) return false;
        } else if (field == 4 && type == 0) {
            h->type = value;
        }
    }
    // The inner patch starts right after the 8-byte prefix and the header.
    h->innerAt = 8 + size;
    h->innerLength = length - h->innerAt;
    return true;
}

// Checks the header and both layouts, runs the inner bsdiff over the puffed old data and writes
// its output through the huffer into the sink. It then verifies every source deflate, finishes the
// huffer, and compares the bytes written with targetSize.
bool applyPatch(const uint8_t* patch, uint64_t length, const Source& source, uint64_t targetSize, const Sink& sink,
                std::string* error) {
    PatchHeader h;
    if (!readPatchHeader(patch, length, &h, error)) return false;
    if (h.type != 0) {
        *error = "inner patch type " + std::to_string(h.type) + " is not bsdiff and is not applied";
        return false;
    }
    std::string why;
    if (!checkStreamInfo(h.src, source.size, &why)) {
        *error = "source: " + why;
        return false;
    }
    if (!checkStreamInfo(h.dst, targetSize, &why)) {
        *error = "target: " + why;
        return false;
    }
    const uint8_t* inner = patch + h.innerAt;
    // The bsdiff header keeps the new data's size in the 64-bit little-endian value at byte 24,
    // with the top bit as its sign. That size must be the puffed target's length. A shorter inner
    // patch skips this check and is left to applyBsdiffWith.
    if (h.innerLength >= 32 && (le64(inner + 24) & 0x7FFFFFFFFFFFFFFFull) != h.dst.puffLength) {
        *error = "inner patch makes " + std::to_string(le64(inner + 24) & 0x7FFFFFFFFFFFFFFFull) +
                 " bytes, the puffed target has " + std::to_string(h.dst.puffLength);
        return false;
    }
    PuffedSource* old = puffedOpen(source, h.src);
    HuffStream* out = huffBegin(h.dst, sink);
    payload::BsdiffIo io;
    io.oldLength = h.src.puffLength;
    // The callbacks capture `old` and `out` by reference, so both must live until applyBsdiffWith
    // returns.
    io.readOld = [&](uint64_t offset, uint8_t* data, uint64_t n, std::string* e) { return puffedRead(old, offset, data, n, e); };
    io.write = [&](const uint8_t* data, uint64_t n, std::string* e) { return huffFeed(out, data, n, e); };
    // Deflates the patch never read from are puffed too: the whole header
    // must match the old data.
    bool ok = payload::applyBsdiffWith(inner, h.innerLength, io, error) && puffedVerify(old, error);
    // The puffed source is no longer needed once bsdiff and verification are done, whichever way
    // they ended.
    puffedClose(old);
    uint64_t written = 0;
    if (!ok) {
        // On failure the huffer is freed without a final flush; pieces already handed to the sink
        // stay written.
        huffAbandon(out);
        return false;
    }
    // huffEnd frees `out` on both outcomes.
    if (!huffEnd(out, &written, error)) return false;
    if (written != targetSize) {
        *error = "patched data is " + std::to_string(written) + " bytes, its destination " + std::to_string(targetSize);
        return false;
    }
    return true;
}

}  // namespace puffin
