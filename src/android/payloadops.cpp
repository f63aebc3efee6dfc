// Building blocks of OTA payload operations. Every decoder is pulled in
// pieces of a fixed size, so the memory an operation needs does not follow
// the size of its output.
#include "android/payloadops.h"
#include "core/bytes.h"
#include "core/output.h"

#include "decompress/stream.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace payload {

namespace {

const uint64_t kFeed = 1u << 30;       // input handed to a decoder at a time
const uint64_t kHashedFeed = 1u << 18; // the same when the input is hashed: still in cache when decoded
const uint64_t kPiece = 1u << 20;      // bytes decoded or copied at a time
const uint64_t kDigest = 32;

// bsdiff numbers: 64-bit sign and magnitude, little-endian.
int64_t offtin(const uint8_t* p) {
    uint64_t magnitude = le64(p) & 0x7FFFFFFFFFFFFFFFull;
    return (p[7] & 0x80) ? -(int64_t)magnitude : (int64_t)magnitude;
}

// Wraps one EVP SHA-256 context that lives until destruction. start must come before add; after
// finish, start makes it ready for a new hash, as writeHashTree does once per block.
struct Digest {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Digest() { EVP_MD_CTX_free(ctx); }
    void start() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    // Splits the input into kFeed pieces, so no single EVP_DigestUpdate call is handed more than 1
    // GiB.
    void add(const void* data, uint64_t length) {
        const uint8_t* p = (const uint8_t*)data;
        while (length > 0) {
            size_t n = (size_t)std::min<uint64_t>(length, kFeed);
            EVP_DigestUpdate(ctx, p, n);
            p += n;
            length -= n;
        }
    }
    std::string finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, out, &n);
        return std::string((const char*)out, n);
    }
};

// Tree-relative positions mapped through a list of extents.
bool atExtents(int fd, const std::vector<Extent>& extents, uint64_t offset, uint8_t* data, uint64_t length, bool write) {
    for (const Extent& e : extents) {
        uint64_t bytes = satMul(e.count, kBlock);
        if (offset >= bytes) {
            offset -= bytes;
            continue;
        }
        // A transfer is limited to the rest of the current extent, and any remainder goes on to
        // the next one.
        uint64_t n = std::min(length, bytes - offset);
        uint64_t at = e.start * kBlock + offset;
        if (write) {
            if (pwriteAll(fd, data, n, at) != 0) return false;
        } else {
            for (uint64_t done = 0; done < n;) {
                ssize_t r = pread(fd, data + done, n - done, (off_t)(at + done));
                if (r <= 0) return false;
                done += (uint64_t)r;
            }
        }
        data += n;
        length -= n;
        // Later extents are used from their first byte.
        offset = 0;
        if (length == 0) return true;
    }
    return length == 0;
}

}  // namespace

// State behind a Stream. in and inLength are the whole compressed input, inPos is how much of it
// has been handed out, and feed and feedLeft are the handed-out piece not yet consumed. failed is
// sticky. When inputHash is set, every piece is hashed as it is handed out, so the hash sees the
// input in order.
struct Decoder {
    StreamKind kind = kRaw;
    StreamDecoder codec;
    const uint8_t* in = nullptr;
    uint64_t inLength = 0, inPos = 0;
    bool ended = false, failed = false;
    uint64_t feedLeft = 0;
    const uint8_t* feed = nullptr;
    Sha256* inputHash = nullptr;

    // The next piece of input, when the last one is used up.
    void refill() {
        // A new piece is taken only once the current one is fully consumed. Example: 600 KiB of
        // hashed input is handed out as 256, 256 and 88 KiB.
        if (feedLeft == 0 && inPos < inLength) {
            feed = in + inPos;
            feedLeft = std::min(inLength - inPos, inputHash ? kHashedFeed : kFeed);
            inPos += feedLeft;
            if (inputHash) sha256Add(inputHash, feed, feedLeft);
        }
    }
    // True once every piece has been handed out and consumed.
    bool inputDone() const { return feedLeft == 0 && inPos >= inLength; }
};

Stream::~Stream() { delete d; }

const char* streamKindName(StreamKind kind) {
    switch (kind) {
    case kBzip2: return "bzip2";
    case kXz: return "xz";
    case kZstd: return "zstd";
    case kBrotli: return "Brotli";
    default: return "raw";
    }
}

// Sets s->d before the codec starts, so the Stream destructor frees the Decoder even when
// startDecoder fails and false is returned. Raw streams need no codec.
bool openStream(Stream* s, StreamKind kind, const uint8_t* data, uint64_t length, Sha256* inputHash) {
    s->d = new Decoder;
    Decoder& d = *s->d;
    d.kind = kind;
    d.in = data;
    d.inLength = length;
    d.inputHash = inputHash;
    switch (kind) {
    case kBzip2: return startDecoder(&d.codec, Codec::Bzip2);
    case kXz: return startDecoder(&d.codec, Codec::XzOrLzma);
    case kZstd: return startDecoder(&d.codec, Codec::Zstd);
    case kBrotli: return startDecoder(&d.codec, Codec::Brotli);
    default: return true;
    }
}

// Hashes the input not yet handed out, so the hash covers the whole input even when decoding stops
// early. Moving inPos to the end keeps refill from hashing those bytes a second time.
void streamHashRest(Stream* s) {
    Decoder& d = *s->d;
    if (d.inputHash && d.inPos < d.inLength) sha256Add(d.inputHash, d.in + d.inPos, d.inLength - d.inPos);
    d.inPos = d.inLength;
}

// True only after a clean end; a failed stream never counts as ended.
bool streamEnded(const Stream* s) { return s->d && s->d->ended && !s->d->failed; }

// Produces up to want bytes. A shorter count means the stream ended or failed; on failure, failed
// is set and error gets a message. fail keeps the first message only, so the earliest cause is the
// one reported.
uint64_t readStream(Stream* s, uint8_t* out, uint64_t want, std::string* error) {
    Decoder& d = *s->d;
    uint64_t produced = 0;
    auto fail = [&](const std::string& why) {
        d.failed = true;
        if (error->empty()) *error = std::string(streamKindName(d.kind)) + " data " + why;
    };
    while (produced < want && !d.ended && !d.failed) {
        d.refill();
        // A single decode step gets at most kFeed bytes of room.
        uint64_t room = std::min(want - produced, kFeed);
        uint64_t before = produced;
        uint64_t feedBefore = d.feedLeft;
        // Raw data is copied straight from the input, and it ends once all the input is consumed.
        if (d.kind == kRaw) {
            uint64_t n = std::min(room, d.feedLeft);
            memcpy(out + produced, d.feed, n);
            d.feed += n;
            d.feedLeft -= n;
            produced += n;
            if (d.inputDone()) d.ended = true;
        } else {
            size_t used = 0, made = 0;
            // The last argument tells the codec that no input follows this piece, so it can report
            // a stream that is cut short.
            Step step = decodeStep(&d.codec, d.feed, (size_t)d.feedLeft, out + produced, (size_t)room, &used, &made,
                                   d.inPos >= d.inLength);
            produced += made;
            d.feed += used;
            d.feedLeft -= used;
            if (step == Step::Error) {
                fail(d.kind == kXz ? "is corrupt (xz error " + std::to_string(d.codec.code) + ")"
                                   : "is corrupt (" + d.codec.message + ")");
            } else if (step == Step::End) {
                // zstd: another frame may follow while input is left.
                if (d.kind != kZstd || d.inputDone()) d.ended = true;
            }
        }
        // Input used up without output or an end: the stream was cut short.
        if (!d.ended && !d.failed && produced == before && d.feedLeft == feedBefore && d.inputDone()) fail("ends early");
    }
    return produced;
}

// Sums with saturation, so huge counts give UINT64_MAX instead of wrapping. Size checks then
// reject that value.
uint64_t extentBytes(const std::vector<Extent>& extents) {
    uint64_t total = 0;
    for (const Extent& e : extents) total = satAdd(total, satMul(e.count, kBlock));
    return total;
}

bool extentsInside(const std::vector<Extent>& extents, uint64_t size) {
    for (const Extent& e : extents)
        if (e.start > UINT64_MAX / kBlock || !fits(size, e.start * kBlock, satMul(e.count, kBlock))) return false;
    return true;
}

// Writes through w->extents in order, resuming at w->index and w->within, so successive calls lay
// data out contiguously. overflow is set when data is left after the last extent; I/O errors store
// errno in w->error instead. Bytes written before a failure remain on disk and are counted in
// written.
bool writeExtents(ExtentWriter* w, const uint8_t* data, uint64_t length, bool* overflow) {
    *overflow = false;
    while (length > 0) {
        if (w->index >= w->extents->size()) {
            *overflow = true;
            return false;
        }
        const Extent& e = (*w->extents)[w->index];
        uint64_t room = e.count * kBlock - w->within;
        // An extent that is full, or has a count of 0, is passed over.
        if (room == 0) {
            w->index++;
            w->within = 0;
            continue;
        }
        uint64_t n = std::min(room, length);
        if (pwriteAll(w->fd, data, n, e.start * kBlock + w->within) != 0) {
            w->error = errno;
            return false;
        }
        w->within += n;
        w->written += n;
        data += n;
        length -= n;
    }
    return true;
}

bool zeroExtents(int fd, const std::vector<Extent>& extents, int* error) {
    // A single 1 MiB buffer of zeros, shared by every call, is the source of each written piece.
    static const std::vector<uint8_t> zeros(kPiece, 0);
    for (const Extent& e : extents) {
        uint64_t at = e.start * kBlock, bytes = e.count * kBlock;
#ifdef FALLOC_FL_PUNCH_HOLE
        // A hole reads as zeros and takes no space; where the file system
        // cannot punch one, zeros are written.
        if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)at, (off_t)bytes) == 0) continue;
#endif
        for (uint64_t done = 0; done < bytes;) {
            uint64_t n = std::min(kPiece, bytes - done);
            if (pwriteAll(fd, zeros.data(), n, at + done) != 0) {
                *error = errno;
                return false;
            }
            done += n;
        }
    }
    return true;
}

bool readSource(const SourceView& v, uint64_t offset, uint8_t* out, uint64_t length) {
    if (!fits(v.length, offset, length)) return false;
    for (const Extent& e : *v.extents) {
        if (length == 0) break;
        uint64_t bytes = e.count * kBlock;
        if (offset >= bytes) {
            offset -= bytes;
            continue;
        }
        uint64_t n = std::min(length, bytes - offset);
        memcpy(out, v.image + e.start * kBlock + offset, n);
        out += n;
        length -= n;
        offset = 0;
    }
    return length == 0;
}

// Connects applyBsdiffWith to a source view and an ExtentWriter. Their failures become the
// messages that applyBsdiffWith reports through error.
bool applyBsdiff(const uint8_t* patch, uint64_t patchLength, const SourceView& old, ExtentWriter* w,
                 std::string* error) {
    BsdiffIo io;
    io.oldLength = old.length;
    io.readOld = [&](uint64_t offset, uint8_t* out, uint64_t length, std::string* why) {
        if (readSource(old, offset, out, length)) return true;
        *why = "source data cannot be read";
        return false;
    };
    io.write = [&](const uint8_t* data, uint64_t n, std::string* why) {
        bool overflow;
        if (writeExtents(w, data, n, &overflow)) return true;
        *why = overflow ? "patched data exceeds its destination" : std::string("write: ") + strerror(w->error);
        return false;
    };
    return applyBsdiffWith(patch, patchLength, io, error);
}

// The 32-byte header holds a magic, then the control length, diff length and new size at offsets
// 8, 16 and 24. BSDIFF40 means all three streams are bzip2. With BSDF2, bytes 5 to 7 pick each
// stream's compressor: 0 raw, 1 bzip2, 2 Brotli. The extra stream is the rest of the patch after
// the control and diff data.
bool applyBsdiffWith(const uint8_t* patch, uint64_t patchLength, const BsdiffIo& io, std::string* error) {
    const uint64_t kHeader = 32;
    if (patchLength < kHeader) {
        *error = "patch header is cut off";
        return false;
    }
    StreamKind kinds[3] = {kBzip2, kBzip2, kBzip2};
    if (memcmp(patch, "BSDF2", 5) == 0) {
        for (int i = 0; i < 3; i++) {
            uint8_t k = patch[5 + i];
            if (k > 2) {
                *error = "patch names an unknown compressor (" + std::to_string(k) + ")";
                return false;
            }
            kinds[i] = k == 0 ? kRaw : k == 1 ? kBzip2 : kBrotli;
        }
    } else if (memcmp(patch, "BSDIFF40", 8) != 0) {
        *error = "patch has neither the BSDIFF40 nor the BSDF2 magic";
        return false;
    }
    int64_t ctrlLength = offtin(patch + 8), diffLength = offtin(patch + 16), newSize = offtin(patch + 24);
    // Negative lengths are rejected, and the control and diff data must fit after the header. The
    // extra stream therefore starts at or before the patch end.
    if (ctrlLength < 0 || diffLength < 0 || newSize < 0 ||
        !fits(patchLength, kHeader, satAdd((uint64_t)ctrlLength, (uint64_t)diffLength))) {
        *error = "patch header is corrupt";
        return false;
    }
    uint64_t diffAt = kHeader + (uint64_t)ctrlLength, extraAt = diffAt + (uint64_t)diffLength;
    Stream ctrl, diff, extra;
    if (!openStream(&ctrl, kinds[0], patch + kHeader, (uint64_t)ctrlLength) ||
        !openStream(&diff, kinds[1], patch + diffAt, (uint64_t)diffLength) ||
        !openStream(&extra, kinds[2], patch + extraAt, patchLength - extraAt)) {
        *error = "cannot start a decoder";
        return false;
    }
    std::vector<uint8_t> piece(kPiece), oldPiece(kPiece);
    int64_t newPos = 0, oldPos = 0;
    auto put = [&](const uint8_t* data, uint64_t n) { return io.write(data, n, error); };
    // Each control triple (add, copy, seek) adds add diff bytes to old bytes at oldPos, appends
    // copy extra bytes verbatim, then moves oldPos by seek. Example: (3, 2, -1) with oldPos 10
    // writes diff[0..2]+old[10..12] and two extra bytes, then oldPos ends at 13-1 = 12.
    while (newPos < newSize) {
        uint8_t control[24];
        if (readStream(&ctrl, control, 24, error) != 24) {
            if (error->empty()) *error = "control data ends early";
            return false;
        }
        int64_t add = offtin(control), copy = offtin(control + 8), seek = offtin(control + 16);
        // A seek may have moved oldPos anywhere: the add run must not carry it past the range.
        int64_t oldEnd;
        // The bounds are written as subtractions so they cannot overflow: add, then copy, must
        // each fit in what remains of newSize.
        if (add < 0 || copy < 0 || add > newSize - newPos || copy > newSize - newPos - add ||
            __builtin_add_overflow(oldPos, add, &oldEnd)) {
            *error = "patch control data is corrupt";
            return false;
        }
        for (int64_t done = 0; done < add;) {
            uint64_t n = (uint64_t)std::min<int64_t>((int64_t)kPiece, add - done);
            if (readStream(&diff, piece.data(), n, error) != n) {
                if (error->empty()) *error = "diff data ends early";
                return false;
            }
            // Old bytes outside the old data add nothing.
            int64_t from = oldPos + done, lo = std::max<int64_t>(from, 0);
            int64_t hi = std::min<int64_t>(from + (int64_t)n, (int64_t)std::min<uint64_t>(io.oldLength, INT64_MAX));
            if (hi > lo) {
                if (!io.readOld((uint64_t)lo, oldPiece.data(), (uint64_t)(hi - lo), error)) return false;
                // uint8_t arithmetic makes each sum wrap modulo 256.
                for (int64_t i = lo; i < hi; i++) piece[(size_t)(i - from)] += oldPiece[(size_t)(i - lo)];
            }
            if (!put(piece.data(), n)) return false;
            done += (int64_t)n;
        }
        newPos += add;
        oldPos += add;
        for (int64_t done = 0; done < copy;) {
            uint64_t n = (uint64_t)std::min<int64_t>((int64_t)kPiece, copy - done);
            if (readStream(&extra, piece.data(), n, error) != n) {
                if (error->empty()) *error = "extra data ends early";
                return false;
            }
            if (!put(piece.data(), n)) return false;
            done += (int64_t)n;
        }
        newPos += copy;
        // seek may be negative or lead outside the old data, because the add loop clips to the old
        // range. Only overflow is rejected.
        if (__builtin_add_overflow(oldPos, seek, &oldPos)) {
            *error = "patch control data is corrupt";
            return false;
        }
    }
    // Each stream must end where the patch has it end: a cut patch whose
    // data happened to suffice is still not applied.
    for (Stream* s : {&ctrl, &diff, &extra}) {
        uint8_t more;
        // A leftover byte, or a stream that has not reported its end, rejects the patch even
        // though newSize bytes were written.
        if (readStream(s, &more, 1, error) != 0 || !streamEnded(s)) {
            if (error->empty()) *error = "patch data does not end where its streams do";
            return false;
        }
    }
    return true;
}

// Incremental hash handle. sha256Begin creates it, sha256Add and sha256AddFile feed it, and
// sha256End finishes it and frees it.
struct Sha256 {
    Digest d;
};

Sha256* sha256Begin() {
    Sha256* h = new Sha256;
    h->d.start();
    return h;
}

void sha256Add(Sha256* h, const void* data, uint64_t length) { h->d.add(data, length); }

std::string sha256End(Sha256* h) {
    std::string digest = h->d.finish();
    delete h;
    return digest;
}

// Reads in kPiece chunks and resumes after short reads. It fails on a read error or on end of file
// before length bytes; bytes already added stay in the hash.
bool sha256AddFile(Sha256* h, int fd, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> piece(kPiece);
    while (length > 0) {
        size_t want = (size_t)std::min<uint64_t>(length, kPiece);
        ssize_t n = pread(fd, piece.data(), want, (off_t)offset);
        if (n <= 0) return false;
        h->d.add(piece.data(), (uint64_t)n);
        offset += (uint64_t)n;
        length -= (uint64_t)n;
    }
    return true;
}

std::string sha256(const uint8_t* data, uint64_t length) {
    Digest d;
    d.start();
    d.add(data, length);
    return d.finish();
}

// Works the same way with a hash of its own; digest is left untouched on failure.
bool sha256OfFile(int fd, uint64_t offset, uint64_t length, std::string* digest) {
    Digest d;
    d.start();
    std::vector<uint8_t> piece(kPiece);
    while (length > 0) {
        size_t want = (size_t)std::min<uint64_t>(length, kPiece);
        ssize_t n = pread(fd, piece.data(), want, (off_t)offset);
        if (n <= 0) return false;
        d.add(piece.data(), (uint64_t)n);
        offset += (uint64_t)n;
        length -= (uint64_t)n;
    }
    *digest = d.finish();
    return true;
}

// Hashes the first v.length bytes seen through the extents. digest is set even when the extents
// are shorter than v.length, and the false result reports that case.
bool sha256OfSource(const SourceView& v, std::string* digest) {
    Digest d;
    d.start();
    uint64_t left = v.length;
    for (const Extent& e : *v.extents) {
        uint64_t n = std::min(left, e.count * kBlock);
        d.add(v.image + e.start * kBlock, n);
        left -= n;
    }
    *digest = d.finish();
    return left == 0;
}

// Lower-case hex, high nibble first: byte 0xA5 gives "a5".
std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Builds a salted SHA-256 tree over the data extents. Each block is hashed with the salt in front,
// and the digests are packed into blocks whose tail is zero-filled; the blocks of one level then
// become the input of the next. A data size of at most one block gives no levels and writes
// nothing.
bool writeHashTree(int fd, const std::vector<Extent>& dataExtents, const std::vector<Extent>& treeExtents,
                   const std::string& salt, std::string* error) {
    // Level sizes, leaves first; the device stores them top level first.
    std::vector<uint64_t> levels;
    // Each block below contributes 32 bytes, rounded up to whole blocks, and the loop stops after
    // the first level that fits in one block.
    for (uint64_t size = extentBytes(dataExtents); size > kBlock;) {
        uint64_t level = roundUp(satMul((size + kBlock - 1) / kBlock, kDigest), kBlock);
        levels.push_back(level);
        size = level;
    }
    uint64_t total = 0;
    for (uint64_t l : levels) total = satAdd(total, l);
    if (extentBytes(treeExtents) < total) {
        *error = "its hash tree extent (" + std::to_string(extentBytes(treeExtents)) + " bytes) is smaller than the tree (" +
                 std::to_string(total) + " bytes)";
        return false;
    }
    std::vector<uint64_t> levelAt(levels.size());
    // Lays levels out top first. Example: with sizes L0, L1 and L2, levelAt[2] is 0, levelAt[1] is
    // L2 and levelAt[0] is L2+L1.
    for (size_t i = levels.size(), at = 0; i-- > 0;) {
        levelAt[i] = at;
        at += levels[i];
    }
    Digest d;
    std::vector<uint8_t> block(kBlock), hashes(kBlock);
    for (size_t level = 0; level < levels.size(); level++) {
        // Blocks hashed: the data for the leaves, the level below otherwise.
        uint64_t blocks = level == 0 ? extentBytes(dataExtents) / kBlock : levels[level - 1] / kBlock;
        uint64_t filled = 0, outAt = levelAt[level];
        for (uint64_t b = 0; b < blocks; b++) {
            bool read = level == 0 ? atExtents(fd, dataExtents, b * kBlock, block.data(), kBlock, false)
                                   : atExtents(fd, treeExtents, levelAt[level - 1] + b * kBlock, block.data(), kBlock, false);
            if (!read) {
                *error = "its data cannot be read back";
                return false;
            }
            d.start();
            d.add(salt.data(), salt.size());
            d.add(block.data(), kBlock);
            std::string digest = d.finish();
            memcpy(hashes.data() + filled, digest.data(), kDigest);
            filled += kDigest;
            // A block of hashes is written when it is full or after the level's last hash, with
            // the rest padded with zeros.
            if (filled == kBlock || b + 1 == blocks) {
                std::fill(hashes.begin() + (long)filled, hashes.end(), 0);
                if (!atExtents(fd, treeExtents, outAt, hashes.data(), kBlock, true)) {
                    *error = std::string("its hash tree cannot be written: ") + strerror(errno);
                    return false;
                }
                outAt += kBlock;
                filled = 0;
            }
        }
    }
    return true;
}

}  // namespace payload
