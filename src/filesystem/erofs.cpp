// EROFS, the read-only file system of Android partitions: superblock at 1024,
// inodes addressed by 32-byte slots (nid) from the metadata block, file data
// flat, flat with an inline tail, in chunks, or compressed in clusters (LZ4,
// MicroLZMA) mapped by per-inode cluster indexes. Every structure is checked
// against the image before it is read; the tree is handed to the shared
// listing and extraction layer.
#include "filesystem/filesystem.h"

#include "core/bytes.h"
#include "core/runstate.h"
#include "decompress/blocks.h"
#include "filesystem/ahead.h"
#include "filesystem/tree.h"

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

const uint64_t kSuperOffset = 1024;
const uint32_t kMagic = 0xE0F5E1E2;

// Superblock fields, from its start.
enum : uint64_t {
    kSbBlockBits = 12, kSbRootNid = 14, kSbBuildTime = 24, kSbMetaBlock = 40, kSbXattrBlock = 44,
    kSbIncompat = 80, kSbSize = 128,
};

// Incompatible features.
enum : uint32_t {
    kLz4ZeroPadding = 0x1,
    kBigPcluster = 0x2,  // also: compression configurations follow the superblock
    kChunkedFiles = 0x4,
    kDeviceTable = 0x8,
    kTailPacking = 0x10,
};
const uint32_t kKnownIncompat = 0x1F;

enum Layout : unsigned { kFlatPlain = 0, kCompressedLegacy = 1, kFlatInline = 2, kCompressedCompact = 3, kChunkBased = 4 };

// Per-inode compression advice.
enum : unsigned { kCompacted2B = 0x1, kBigPcluster1 = 0x2, kBigPcluster2 = 0x4, kInlinePcluster = 0x8 };
// Logical cluster types.
enum : unsigned { kPlain = 0, kHead = 1, kNonHead = 2 };
const uint32_t kCblkCnt = 0x800;  // in a NONHEAD delta: the pcluster's block count

const unsigned kAlgLZ4 = 0, kAlgLZMA = 1;
const uint32_t kLzmaDictionaryLimit = 8u << 20;

// An extent is decoded whole in memory; larger ones are refused.
const uint64_t kMaxExtent = 64ull << 20;
// Directories and link targets are read whole.
const uint64_t kMaxDirectory = 256ull << 20;
const uint64_t kMaxLink = 4095;
const size_t kMaxDepth = 1024;

struct Volume {
    const uint8_t* base = nullptr;
    uint64_t size = 0;
    unsigned blockBits = 0;
    uint64_t blockSize = 0;
    uint64_t metaStart = 0, xattrStart = 0;
    uint64_t rootNid = 0;
    uint32_t incompat = 0;
    int64_t buildTime = 0;
    // Input bytes read since the mapping's pages were last given back.
    mutable uint64_t unreleased = 0;
    // Bytes of file and directory data this run may still decode. Several
    // entries can share one inode or one cluster, so what an image yields is
    // bounded by its size only through this.
    mutable uint64_t budget = 0;
    // The write-behind window of compressed files, kept from file to file.
    mutable std::vector<uint8_t> window;
};

bool fail(std::string* reason, const std::string& text) {
    if (reason) *reason = text;
    return false;
}

bool spend(const Volume& v, uint64_t bytes, std::string* reason) {
    if (bytes > v.budget)
        return fail(reason, "more data than an image of this size can hold (" + std::to_string(bytes) +
                                " bytes past the limit of 256 times the image)");
    v.budget -= bytes;
    return true;
}

// File data is read once: every 32 MiB read, the input's pages are given
// back (they come back from the page cache if met again), so memory does
// not grow with the image.
void consumed(const Volume& v, uint64_t length) {
    v.unreleased += length;
    if (v.unreleased < (32ull << 20)) return;
    releaseInputPages(v.base, v.size);
    v.unreleased = 0;
}

struct Inode {
    uint64_t nid = 0, pos = 0;
    unsigned isize = 0, xattrSize = 0, layout = 0;
    uint32_t mode = 0, uid = 0, gid = 0, links = 1;
    uint64_t size = 0;
    int64_t mtime = 0;
    uint32_t u = 0;  // raw block address, compressed block count or chunk format
    uint64_t dataStart() const { return pos + isize + xattrSize; }
};

bool readInode(const Volume& v, uint64_t nid, Inode* ino, std::string* reason) {
    uint64_t pos = satAdd(v.metaStart, satMul(nid, 32));
    if (!fits(v.size, pos, 32)) return fail(reason, "inode " + std::to_string(nid) + " lies outside the image");
    const uint8_t* p = v.base + pos;
    uint16_t format = le16(p);
    ino->nid = nid;
    ino->pos = pos;
    ino->layout = (format >> 1) & 7;
    uint16_t xattrCount = le16(p + 2);
    ino->xattrSize = xattrCount ? 12 + 4 * (xattrCount - 1) : 0;
    ino->mode = le16(p + 4);
    if (format & 1) {
        if (!fits(v.size, pos, 64)) return fail(reason, "inode " + std::to_string(nid) + " lies outside the image");
        ino->isize = 64;
        ino->size = le64(p + 8);
        ino->u = le32(p + 16);
        ino->uid = le32(p + 24);
        ino->gid = le32(p + 28);
        ino->mtime = (int64_t)le64(p + 32);
        ino->links = le32(p + 44);
    } else {
        ino->isize = 32;
        ino->size = le32(p + 8);
        ino->u = le32(p + 16);
        ino->uid = le16(p + 24);
        ino->gid = le16(p + 26);
        ino->mtime = v.buildTime;
        ino->links = le16(p + 6);
    }
    if (ino->layout > kChunkBased)
        return fail(reason, "inode " + std::to_string(nid) + " has an unknown data layout " + std::to_string(ino->layout));
    if (!fits(v.size, pos, (uint64_t)ino->isize + ino->xattrSize))
        return fail(reason, "inode " + std::to_string(nid) + ": its attributes run past the end of the image");
    return true;
}

// security.selinux of an inode (inline or shared attribute), "" when absent.
std::string selinuxOf(const Volume& v, const Inode& ino) {
    if (ino.xattrSize < 12) return "";
    uint64_t start = ino.pos + ino.isize, end = start + ino.xattrSize;
    unsigned shared = v.base[start + 4];
    auto match = [&](uint64_t at, uint64_t limit, uint64_t* next) -> std::string {
        *next = limit;
        if (!fits(limit, at, 4)) return "";
        unsigned nameLength = v.base[at], index = v.base[at + 1], valueSize = le16(v.base + at + 2);
        uint64_t total = roundUp(4 + nameLength + valueSize, 4);
        if (!fits(limit, at, 4 + nameLength + valueSize)) return "";
        *next = at + total;
        if (index == 6 && nameLength == 7 && memcmp(v.base + at + 4, "selinux", 7) == 0) {
            return fieldText(v.base + at + 4 + nameLength, valueSize);
        }
        return "";
    };
    uint64_t at = start + 12;
    for (unsigned i = 0; i < shared && fits(end, at, 4); i++, at += 4) {
        uint64_t entry = satAdd(v.xattrStart, satMul(le32(v.base + at), 4)), next;
        std::string found = match(entry, v.size, &next);
        if (!found.empty()) return found;
    }
    while (fits(end, at, 4)) {
        uint64_t next;
        std::string found = match(at, end, &next);
        if (!found.empty()) return found;
        if (next <= at) break;
        at = next;
    }
    return "";
}

// Receives a file's data in order of offsets; pieces never overlap. Parts a
// layout leaves as holes are not passed.
using Sink = std::function<bool(uint64_t offset, const uint8_t* data, uint64_t length, std::string* reason)>;

// Passes stored bytes of the image on in pieces of at most 4 MiB, so that
// the pages of a large file are given back while it is written.
bool passStored(const Volume& v, const Sink& sink, uint64_t offset, uint64_t at, uint64_t length, std::string* reason) {
    const uint64_t piece = 4ull << 20;
    for (uint64_t done = 0; done < length;) {
        uint64_t n = length - done < piece ? length - done : piece;
        if (!sink(offset + done, v.base + at + done, n, reason)) return false;
        consumed(v, n);
        done += n;
    }
    return true;
}

// Flat layouts: whole blocks from the raw block address, and for the inline
// layout the tail after the inode.
bool readFlat(const Volume& v, const Inode& ino, const Sink& sink, std::string* reason) {
    uint64_t inBlocks = ino.size, tail = 0;
    if (ino.layout == kFlatInline) {
        tail = ino.size % v.blockSize;
        inBlocks = ino.size - tail;
    }
    if (inBlocks) {
        uint64_t at = satMul(ino.u, v.blockSize);
        if (!fits(v.size, at, inBlocks)) return fail(reason, "data blocks lie outside the image");
        if (!passStored(v, sink, 0, at, inBlocks, reason)) return false;
    }
    if (tail) {
        uint64_t at = ino.dataStart();
        if (!fits(v.size, at, tail)) return fail(reason, "inline data runs past the end of the image");
        if (at % v.blockSize + tail > v.blockSize) return fail(reason, "inline data crosses a block boundary");
        if (!sink(inBlocks, v.base + at, tail, reason)) return false;
    }
    return true;
}

// Chunk-based: a table of 4-byte block addresses, or of 8-byte indexes with
// a device number; an address of all ones is a hole.
bool readChunked(const Volume& v, const Inode& ino, const Sink& sink, std::string* reason) {
    unsigned format = ino.u & 0xFFFF;
    unsigned chunkBits = v.blockBits + (format & 0x1F);
    if (chunkBits > 40) return fail(reason, "chunk size out of range");
    bool indexes = format & 0x20;
    uint64_t unit = indexes ? 8 : 4;
    uint64_t chunkSize = 1ull << chunkBits;
    uint64_t chunks = pagesOf(ino.size, chunkSize);
    uint64_t table = roundUp(ino.dataStart(), unit);
    if (!fits(v.size, table, satMul(chunks, unit))) return fail(reason, "chunk table runs past the end of the image");
    for (uint64_t i = 0; i < chunks; i++) {
        const uint8_t* e = v.base + table + i * unit;
        uint32_t block = indexes ? le32(e + 4) : le32(e);
        if (block == 0xFFFFFFFF) continue;
        if (indexes && le16(e + 2) != 0) return fail(reason, "chunk " + std::to_string(i) + " lies on another device");
        uint64_t offset = i * chunkSize;
        uint64_t length = ino.size - offset < chunkSize ? ino.size - offset : chunkSize;
        uint64_t at = satMul(block, v.blockSize);
        if (!fits(v.size, at, length)) return fail(reason, "chunk " + std::to_string(i) + " lies outside the image");
        if (!passStored(v, sink, offset, at, length, reason)) return false;
    }
    return true;
}

// --- compressed files --------------------------------------------------------

struct ClusterMap {
    const Volume* v;
    const Inode* ino;
    bool compact;
    unsigned advise = 0, algorithm = 0, lbits = 0;
    uint64_t lsize = 0, total = 0;
    uint64_t indexBase = 0;           // legacy: first index; compact: first pack byte
    uint64_t initial4B = 0, count2B = 0;
    uint64_t tailSize = 0;            // tail-packed pcluster
};

struct Lcluster {
    unsigned type = 0;
    uint32_t clusterofs = 0;
    uint32_t pblk = 0;     // heads
    uint32_t delta0 = 0;   // non-heads: distance back to the head
    uint32_t cblkcnt = 0;  // non-heads: the pcluster's block count, when marked
    uint64_t nextPack = 0; // first byte after this index's pack
};

bool loadLegacy(const ClusterMap& z, uint64_t lcn, Lcluster* m, std::string* reason) {
    uint64_t pos = satAdd(z.indexBase, satMul(lcn, 8));
    if (!fits(z.v->size, pos, 8)) return fail(reason, "cluster index outside the image");
    const uint8_t* p = z.v->base + pos;
    m->nextPack = pos + 8;
    m->type = le16(p) & 3;
    m->cblkcnt = 0;
    if (m->type == kNonHead) {
        m->clusterofs = (uint32_t)z.lsize;
        m->delta0 = le16(p + 4);
        if (m->delta0 & kCblkCnt) {
            if (!(z.advise & kBigPcluster1)) return fail(reason, "block count in a cluster index without big clusters");
            m->cblkcnt = m->delta0 & ~kCblkCnt;
            m->delta0 = 1;
        }
    } else if (m->type == kPlain || m->type == kHead) {
        m->clusterofs = le16(p + 2);
        m->pblk = le32(p + 4);
        if (m->clusterofs >= z.lsize) return fail(reason, "cluster offset out of range");
    } else {
        return fail(reason, "unknown cluster type " + std::to_string(m->type));
    }
    return true;
}

// One value of a compacted pack: `bits`-wide fields, the low lbits the
// offset or delta, the next two the type.
unsigned packedValue(const uint8_t* pack, unsigned bits, unsigned i, unsigned lbits, unsigned* type) {
    unsigned at = bits * i;
    uint32_t v = le32(pack + at / 8) >> (at & 7);
    *type = (v >> lbits) & 3;
    return v & ((1u << lbits) - 1);
}

bool loadCompact(const ClusterMap& z, uint64_t lcn, Lcluster* m, std::string* reason) {
    if (lcn >= z.total) return fail(reason, "cluster index past the end of the file");
    uint64_t pos = z.indexBase;
    unsigned shift;
    uint64_t rest = lcn;
    if (rest < z.initial4B) {
        shift = 2;
    } else {
        pos += z.initial4B * 4;
        rest -= z.initial4B;
        if (rest < z.count2B) {
            shift = 1;
        } else {
            pos += z.count2B * 2;
            rest -= z.count2B;
            shift = 2;
        }
    }
    pos += rest << shift;
    unsigned count = shift == 2 ? 2 : 16;
    if (shift == 1 && z.lbits != 12) return fail(reason, "2-byte cluster indexes need 4 KiB clusters");
    uint64_t packBytes = (uint64_t)count << shift;
    uint64_t pack = pos / packBytes * packBytes;
    if (!fits(z.v->size, pack, packBytes)) return fail(reason, "cluster index outside the image");
    const uint8_t* in = z.v->base + pack;
    unsigned bits = (unsigned)((packBytes - 4) * 8 / count);
    int i = (int)((pos - pack) >> shift);
    m->nextPack = pack + packBytes;
    m->cblkcnt = 0;
    unsigned type;
    unsigned lo = packedValue(in, bits, (unsigned)i, z.lbits, &type);
    m->type = type;
    bool big = z.advise & kBigPcluster1;
    if (type == kNonHead) {
        m->clusterofs = (uint32_t)z.lsize;
        if (lo & kCblkCnt) {
            if (!big) return fail(reason, "block count in a cluster index without big clusters");
            m->cblkcnt = lo & ~kCblkCnt;
            m->delta0 = 1;
        } else if (i + 1 != (int)count) {
            m->delta0 = lo;
        } else {
            // The last value of a pack holds the distance forward; the one
            // back follows from the value before it.
            unsigned prevType;
            unsigned prev = packedValue(in, bits, (unsigned)(i - 1), z.lbits, &prevType);
            if (prevType != kNonHead) prev = 0;
            else if (prev & kCblkCnt) prev = 1;
            m->delta0 = prev + 1;
        }
        return true;
    }
    if (type != kPlain && type != kHead) return fail(reason, "unknown cluster type " + std::to_string(type));
    m->clusterofs = lo;
    m->delta0 = 0;
    // The pack stores the block of its first head; count the blocks taken
    // by the clusters before this one.
    uint32_t blocks = 0;
    if (!big) {
        blocks = 1;
        while (i > 0) {
            --i;
            unsigned t;
            unsigned d = packedValue(in, bits, (unsigned)i, z.lbits, &t);
            if (t == kNonHead) i -= (int)d;
            if (i >= 0) ++blocks;
        }
    } else {
        while (i > 0) {
            --i;
            unsigned t;
            unsigned d = packedValue(in, bits, (unsigned)i, z.lbits, &t);
            if (t == kNonHead) {
                if (d & kCblkCnt) {
                    --i;
                    blocks += d & ~kCblkCnt;
                    continue;
                }
                if (d < 2) return fail(reason, "bad distance in a cluster index");
                i -= (int)d - 2;
                continue;
            }
            ++blocks;
        }
    }
    m->pblk = le32(in + packBytes - 4) + blocks;
    return true;
}

bool loadLcluster(const ClusterMap& z, uint64_t lcn, Lcluster* m, std::string* reason) {
    return z.compact ? loadCompact(z, lcn, m, reason) : loadLegacy(z, lcn, m, reason);
}

// Decoded extents gather here, in file order, and go out 1 MiB at a time:
// a file's clusters are small, its writes need not be. A file decoded ahead
// has its extents decoded straight into their place in its image.
struct ExtentBuffer {
    static const uint64_t kWindow = 1 << 20;
    std::vector<uint8_t>& data;
    FileImage* image = nullptr;
    uint64_t start = 0, filled = 0;
    bool flush(const Sink& sink, std::string* reason) {
        if (image) return true;
        if (filled && !sink(start, data.data(), filled, reason)) return false;
        start += filled;
        filled = 0;
        return true;
    }
    // Where `length` bytes of the file at `offset` go.
    uint8_t* room(const Sink& sink, uint64_t offset, uint64_t length, std::string* reason) {
        if (image) return image->room(offset, length, reason);
        if (filled && (offset != start + filled || filled + length > kWindow) && !flush(sink, reason)) return nullptr;
        if (!filled) start = offset;
        uint64_t need = filled + length < kWindow ? kWindow : filled + length;
        if (data.size() < need) data.resize(need);
        return data.data() + filled;
    }
};

// Decodes one extent: `length` bytes of file data from the pcluster at
// [at, at+plen) with algorithm `alg` (plain: stored as is).
bool decodeExtent(const ClusterMap& z, bool plain, uint64_t at, uint64_t plen, uint64_t offset, uint64_t length,
                  const Sink& sink, ExtentBuffer& buffer, std::string* reason) {
    const Volume& v = *z.v;
    if (!fits(v.size, at, plen)) return fail(reason, "compressed data lies outside the image");
    const uint8_t* src = v.base + at;
    consumed(v, plen);
    if (plain) {
        if (length > plen) return fail(reason, "stored cluster shorter than its extent");
        uint8_t* to = buffer.room(sink, offset, length, reason);
        if (!to) return false;
        memcpy(to, src, length);
        buffer.filled += length;
        return true;
    }
    if (length > kMaxExtent) return fail(reason, "extent of " + std::to_string(length) + " bytes is too large");
    uint64_t margin = 0;
    if (z.algorithm == kAlgLZMA || (v.incompat & kLz4ZeroPadding)) {
        // The compressed bytes end the pcluster; zeros pad its start.
        uint64_t limit = plen < v.blockSize ? plen : v.blockSize;
        uint64_t word;
        while (margin + 8 <= limit && (memcpy(&word, src + margin, 8), word == 0)) margin += 8;
        while (margin < limit && src[margin] == 0) margin++;
        if (margin >= plen) return fail(reason, "empty compressed cluster");
    }
    uint8_t* to = buffer.room(sink, offset, length, reason);
    if (!to) return false;
    bool ok = z.algorithm == kAlgLZ4 ? decodeLZ4Prefix(src + margin, plen - margin, to, length)
                                     : decodeMicroLZMA(src + margin, plen - margin, to, length, kLzmaDictionaryLimit);
    if (!ok)
        return fail(reason, std::string(z.algorithm == kAlgLZ4 ? "LZ4" : "LZMA") + " data at " + std::to_string(at) +
                                " does not decode");
    buffer.filled += length;
    return true;
}

bool readCompressed(const Volume& v, const Inode& ino, const Sink& sink, FileImage* image, std::string* reason) {
    if (ino.size == 0) return true;
    ClusterMap z;
    z.v = &v;
    z.ino = &ino;
    z.compact = ino.layout == kCompressedCompact;
    uint64_t header = roundUp(ino.dataStart(), 8);
    bool hasHeader = z.compact || (v.incompat & (kBigPcluster | kTailPacking));
    if (hasHeader) {
        if (!fits(v.size, header, 8)) return fail(reason, "compression header outside the image");
        const uint8_t* h = v.base + header;
        z.tailSize = le16(h + 2);
        z.advise = le16(h + 4);
        z.algorithm = h[6] & 15;
        z.lbits = v.blockBits + (h[7] & 7);
    } else {
        z.lbits = v.blockBits;
    }
    if (z.algorithm != kAlgLZ4 && z.algorithm != kAlgLZMA)
        return fail(reason, "unknown compression algorithm " + std::to_string(z.algorithm));
    if (z.compact && !(z.advise & kBigPcluster1) != !(z.advise & kBigPcluster2))
        return fail(reason, "inconsistent big-cluster flags");
    if (z.lbits > 20) return fail(reason, "cluster size out of range");
    z.lsize = 1ull << z.lbits;
    z.total = pagesOf(ino.size, z.lsize);
    if (z.compact) {
        if (z.lbits + 2 > 16) return fail(reason, "cluster size out of range for compacted indexes");
        z.indexBase = header + 8;
        z.initial4B = (32 - z.indexBase % 32) / 4;
        if (z.initial4B == 8) z.initial4B = 0;
        if ((z.advise & kCompacted2B) && z.initial4B < z.total) z.count2B = (z.total - z.initial4B) / 16 * 16;
        // Every index takes at least two bytes.
        if (!fits(v.size, z.indexBase, satMul(z.total, 2))) return fail(reason, "cluster indexes run past the end of the image");
    } else {
        z.indexBase = header + 16;
        if (!fits(v.size, z.indexBase, satMul(z.total, 8))) return fail(reason, "cluster indexes run past the end of the image");
    }

    // Heads in order: each extent runs from its head to the next head (or
    // the end of the file).
    struct Head {
        bool valid = false;
        bool plain = false;
        uint64_t start = 0;
        uint64_t lcn = 0;
        uint32_t pblk = 0;
        uint64_t blocks = 1;  // pcluster size in clusters
        bool blocksKnown = false;
    } pending;
    ExtentBuffer buffer{v.window, image};
    uint64_t tailPos = 0;

    auto emit = [&](const Head& h, uint64_t end, bool isTail) -> bool {
        if (end <= h.start) return fail(reason, "extents out of order at offset " + std::to_string(h.start));
        uint64_t at, plen;
        if (isTail) {
            at = tailPos;
            plen = z.tailSize;
            if (plen == 0 || at % v.blockSize + plen > v.blockSize) return fail(reason, "bad tail-packed cluster");
        } else {
            at = satMul(h.pblk, v.blockSize);
            plen = h.plain ? z.lsize : satMul(h.blocks, z.lsize);
        }
        return decodeExtent(z, h.plain, at, plen, h.start, end - h.start, sink, buffer, reason);
    };

    Lcluster m;
    for (uint64_t lcn = 0; lcn < z.total; lcn++) {
        if (!loadLcluster(z, lcn, &m, reason)) return false;
        if (lcn + 1 == z.total) tailPos = m.nextPack;
        if (m.type == kNonHead) {
            if (lcn == 0) return fail(reason, "file begins inside an extent");
            if (pending.valid && ((lcn + 1) << z.lbits) - pending.start > kMaxExtent)
                return fail(reason, "extent at offset " + std::to_string(pending.start) + " is too large");
            if (pending.valid && !pending.blocksKnown && lcn == pending.lcn + 1) {
                if (pending.plain || !(z.advise & kBigPcluster1)) {
                    pending.blocks = 1;
                } else if (m.cblkcnt) {
                    pending.blocks = m.cblkcnt;
                } else {
                    return fail(reason, "cluster block count missing at cluster " + std::to_string(lcn));
                }
                pending.blocksKnown = true;
            }
            continue;
        }
        uint64_t start = (lcn << z.lbits) | m.clusterofs;
        if (lcn == 0 && m.clusterofs != 0) return fail(reason, "file begins inside an extent");
        if (start > ino.size) return fail(reason, "extent starts past the end of the file");
        // A head at the very end of the file only marks where the last extent stops.
        if (start == ino.size) break;
        if (pending.valid) {
            if (!pending.blocksKnown) pending.blocks = 1;
            if (!emit(pending, start, false)) return false;
        }
        pending = Head{};
        pending.valid = true;
        pending.plain = m.type == kPlain;
        pending.start = start;
        pending.lcn = lcn;
        pending.pblk = m.pblk;
        if (pending.plain || !(z.advise & kBigPcluster1)) pending.blocksKnown = true;
    }
    if (!pending.valid) return fail(reason, "no extent");
    if (pending.start >= ino.size) return fail(reason, "extent starts past the end of the file");
    if (!pending.blocksKnown) pending.blocks = 1;
    return emit(pending, ino.size, (z.advise & kInlinePcluster) != 0) && buffer.flush(sink, reason);
}

bool isCompressed(const Inode& ino) { return ino.layout == kCompressedLegacy || ino.layout == kCompressedCompact; }

// A file's data into `sink`; a compressed file decoded ahead goes into `image`.
bool readData(const Volume& v, const Inode& ino, const Sink& sink, std::string* reason, FileImage* image = nullptr) {
    switch (ino.layout) {
    case kFlatPlain:
    case kFlatInline: return readFlat(v, ino, sink, reason);
    case kChunkBased: return readChunked(v, ino, sink, reason);
    case kCompressedLegacy:
    case kCompressedCompact: return readCompressed(v, ino, sink, image, reason);
    }
    return fail(reason, "unknown data layout");
}

// The whole data of a small file (directory, link target), holes as zeros.
bool readWhole(const Volume& v, const Inode& ino, uint64_t limit, std::vector<uint8_t>* out, std::string* reason) {
    if (ino.size > limit) return fail(reason, "size " + std::to_string(ino.size) + " is too large");
    bool compressed = isCompressed(ino);
    // Stored data cannot be longer than the image.
    if (!compressed && ino.size > v.size) return fail(reason, "size " + std::to_string(ino.size) + " is larger than the image");
    if (!spend(v, ino.size, reason)) return false;
    out->assign(ino.size, 0);
    return readData(v, ino, [&](uint64_t offset, const uint8_t* data, uint64_t length, std::string* why) {
        if (!fits(out->size(), offset, length)) return fail(why, "data past the end of the file");
        memcpy(out->data() + offset, data, length);
        return true;
    }, reason);
}

struct Child {
    std::string name;
    uint64_t nid;
};

// Directory blocks: 12-byte entries (nid, name offset, type) then the
// names; the first entry's name offset gives the number of entries.
bool readDirectory(const Volume& v, const Inode& ino, std::vector<Child>* children, std::string* reason) {
    std::vector<uint8_t> data;
    if (!readWhole(v, ino, kMaxDirectory, &data, reason)) return false;
    for (uint64_t block = 0; block < data.size(); block += v.blockSize) {
        uint64_t length = data.size() - block < v.blockSize ? data.size() - block : v.blockSize;
        const uint8_t* p = data.data() + block;
        if (length < 12) return fail(reason, "directory block too short");
        uint32_t first = le16(p + 8);
        if (first < 12 || first % 12 || first > length) return fail(reason, "bad directory block");
        uint32_t count = first / 12;
        for (uint32_t i = 0; i < count; i++) {
            uint32_t nameStart = le16(p + 12 * i + 8);
            uint32_t nameEnd = i + 1 < count ? le16(p + 12 * (i + 1) + 8) : (uint32_t)length;
            if (nameStart < first || nameEnd > length || nameEnd <= nameStart) return fail(reason, "bad directory entry");
            std::string name((const char*)p + nameStart, strnlen((const char*)p + nameStart, nameEnd - nameStart));
            if (name == "." || name == "..") continue;
            if (name.empty() || name.find('/') != std::string::npos) return fail(reason, "bad name in directory");
            children->push_back(Child{name, le64(p + 12 * i)});
        }
    }
    return true;
}

std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

}  // namespace

bool erofsSuperblock(const uint8_t* base, uint64_t size, ErofsInfo* info) {
    if (!fits(size, kSuperOffset, kSbSize) || le32(base + kSuperOffset) != kMagic) return false;
    const uint8_t* sb = base + kSuperOffset;
    info->blockBits = sb[kSbBlockBits];
    info->rootNid = le16(sb + kSbRootNid);
    info->metaBlock = le32(sb + kSbMetaBlock);
    info->incompat = le32(sb + kSbIncompat);
    return true;
}

Outcome handleEROFS(const uint8_t* base, uint64_t size, const char* extractName, int extractFlag) {
    // The identification line as it has always been.
    fprintf(stderr, "Huawei EROFS (not handled yet)\n");
    ErofsInfo info;
    if (!erofsSuperblock(base, size, &info)) {
        fprintf(stderr, "EROFS: the superblock is cut off\n");
        return handledWith(1);
    }
    const uint8_t* sb = base + kSuperOffset;
    if (info.blockBits < 9 || info.blockBits > 16) {
        fprintf(stderr, "EROFS: block size 2^%u is not supported\n", info.blockBits);
        return handledWith(1);
    }
    if (info.incompat & ~kKnownIncompat) {
        fprintf(stderr, "EROFS: unsupported features 0x%x\n", info.incompat & ~kKnownIncompat);
        return handledWith(1);
    }
    Volume v;
    v.base = base;
    v.size = size;
    v.blockBits = info.blockBits;
    v.blockSize = 1ull << info.blockBits;
    v.rootNid = info.rootNid;
    v.incompat = info.incompat;
    v.buildTime = (int64_t)le64(sb + kSbBuildTime);
    v.metaStart = (uint64_t)info.metaBlock << info.blockBits;
    v.xattrStart = (uint64_t)le32(sb + kSbXattrBlock) << info.blockBits;
    v.budget = satAdd(satMul(size, 256), 256ull << 20);

    FsWalk walk = fsBegin("EROFS", extractName, extractFlag, g_Verbose);
    // The second thread's own copy: its window and its count of input read.
    // (Only the walk's thread charges the budget.)
    Volume worker = v;
    FsAhead ahead(walk);
    ahead.start();

    struct Pending {
        std::string path;
        uint64_t nid;
        size_t depth;
    };
    std::vector<Pending> stack{Pending{"", v.rootNid, 0}};
    std::set<uint64_t> directoriesSeen;
    while (!stack.empty()) {
        Pending item = stack.back();
        stack.pop_back();
        Inode ino;
        std::string reason;
        if (!readInode(v, item.nid, &ino, &reason)) {
            ahead.fault(item.path, reason);
            continue;
        }
        FsEntry entry;
        entry.path = item.path;
        entry.mode = ino.mode;
        entry.uid = ino.uid;
        entry.gid = ino.gid;
        entry.size = ino.size;
        entry.mtime = ino.mtime;
        entry.inode = ino.nid;
        entry.links = ino.links;
        if (walk.verbose >= 2) entry.selinux = selinuxOf(v, ino);
        uint32_t type = ino.mode & 0170000;
        if (item.path.empty() && type != 0040000) {
            ahead.fault("", "the root is not a directory");
            break;
        }
        if (type == 0120000) {
            std::vector<uint8_t> target;
            if (!readWhole(v, ino, kMaxLink, &target, &reason)) {
                ahead.fault(item.path, "link target: " + reason);
                continue;
            }
            entry.linkTarget.assign(target.begin(), target.end());
        }
        if (type == 0100000) {
            uint64_t fileSize = ino.size;
            std::string why;
            // Stored files too: the second thread takes the faults of reading
            // their pages, this one writes them in one piece.
            if (ahead.takes(entry) && spend(v, fileSize, &why)) {
                ahead.entry(entry, nullptr, [&worker, ino](FileImage& image, std::string* r) {
                    return readData(worker, ino, [&image](uint64_t offset, const uint8_t* data, uint64_t length,
                                                          std::string* r2) { return image.put(offset, data, length, r2); },
                                    r, &image);
                });
                continue;
            }
            ahead.entry(entry, [&v, ino, fileSize](OutputFile* out, std::string* why) {
                if (!spend(v, fileSize, why)) return false;
                return readData(v, ino, [&](uint64_t offset, const uint8_t* data, uint64_t length, std::string* r) {
                    if (!fits(fileSize, offset, length)) return fail(r, "data past the end of the file");
                    if (!outputWriteAt(out, data, length, offset)) return fail(r, "write failed");
                    return true;
                }, why);
            });
            continue;
        }
        ahead.entry(entry, nullptr);
        if (type != 0040000) continue;
        if (!directoriesSeen.insert(ino.nid).second) {
            ahead.fault(item.path, "directory met twice (a loop)");
            continue;
        }
        if (!fsWants(walk, item.path)) continue;
        if (item.depth >= kMaxDepth) {
            ahead.fault(item.path, "directories nested too deep");
            continue;
        }
        std::vector<Child> children;
        if (!readDirectory(v, ino, &children, &reason)) ahead.fault(item.path, reason);
        for (size_t i = children.size(); i-- > 0;)
            stack.push_back(Pending{join(item.path, children[i].name), children[i].nid, item.depth + 1});
    }
    ahead.finish();
    return fsEnd(walk);
}
