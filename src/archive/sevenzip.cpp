// 7-Zip archives: the signature header and the first layer of the header
// database, far enough to report how the header itself is packed; then the
// members, listed and extracted through libarchive (libarchive.cpp).
#include "archive/archive.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"
#include "decompress/chunks.h"
#include "decompress/stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Property IDs.
constexpr uint8_t kEnd = 0x00, kHeader = 0x01, kPackInfo = 0x06, kUnpackInfo = 0x07, kSize = 0x09, kCRC = 0x0A,
                  kFolder = 0x0B, kCodersUnpackSize = 0x0C, kEncodedHeader = 0x17;
constexpr uint64_t kSignatureHeader = 32;
// A packed header larger than this is not unpacked.
constexpr uint64_t kUnpackLimit = 256ull << 20;

// Reads inside the next header; every read checks that it lies inside.
struct Cursor {
    const uint8_t* base;
    uint64_t end;  // end of the next header (inside the file)
    uint64_t at;
    bool cut = false;

    bool need(uint64_t n) {
        if (!cut && fits(end, at, n)) return true;
        if (!cut)
            fprintf(stderr, "7-Zip header field @0x%llx is cut off by the end of the header (0x%llx)\n",
                    (unsigned long long)at, (unsigned long long)end);
        cut = true;
        return false;
    }
    uint8_t byte() { return need(1) ? base[at++] : 0; }
    uint8_t peek() { return need(1) ? base[at] : 0; }
    uint64_t number() {
        if (!need(1)) return 0;
        int n = 1;
        for (uint8_t mask = 0x80; mask && (base[at] & mask); mask >>= 1) n++;
        if (!need((uint64_t)n)) return 0;
        int length = 0;
        uint64_t v = get7ZNumber(base + at, &length);
        at += (uint64_t)length;
        return v;
    }
    void skip(uint64_t n) {
        if (need(n)) at += n;
    }
};

// The packed header through the raw LZMA1 decoder with the coder's
// properties (five bytes, nothing else); the decoded length, or -1.
long long decodeRawLzma(const uint8_t* props, uint64_t propsSize, const uint8_t* packed, uint64_t packedSize,
                        uint64_t unpackSize) {
    StreamDecoder d;
    DecoderOptions options;
    options.properties = props;
    if (propsSize != 5 || !startDecoder(&d, Codec::Lzma1, options)) return -1;
    // Decoded in pieces and counted: the declared size is a bound, never an
    // allocation. The input is never said to end, as the data may carry no
    // end mark.
    std::vector<uint8_t> out(64 * 1024);
    uint64_t consumed = 0, produced = 0;
    while (produced < unpackSize) {
        size_t room = (size_t)std::min<uint64_t>(unpackSize - produced, out.size()), used = 0, made = 0;
        Step step = decodeStep(&d, packed + consumed, (size_t)(packedSize - consumed), out.data(), room, &used, &made, false);
        consumed += used;
        produced += made;
        if (step == Step::Error) return -1;
        // Room left over: the stream ended or the input did (a call takes
        // at most part of a large input, so go on while input remains).
        if (step == Step::End || (made < room && consumed == packedSize)) break;
    }
    return (long long)produced;
}

}  // namespace

uint64_t get7ZNumber(const uint8_t* bytes, int* length) {
    if (!bytes) return 0;
    uint8_t first = bytes[0];
    int n = 0;
    while (n < 8 && (first & (0x80 >> n))) n++;
    uint64_t value;
    if (n == 8) {
        value = le64(bytes + 1);
    } else {
        uint64_t low = 0;
        for (int i = 0; i < n; i++) low |= (uint64_t)bytes[1 + i] << (8 * i);
        uint64_t high = first & (0xFF >> (n + 1));
        value = n == 0 ? high : low | (high << (8 * n));
    }
    if (length) *length = n + 1;
    return value;
}

namespace {

// What the first layer of an encoded header database says: where the
// packed header lies and how it is coded.
struct EncodedHeader {
    uint64_t nhOffset = 0, nhAt = 0, nhEnd = 0;  // the next header, from the signature header
    uint64_t packPos = 0, streams = 0, packed = 0;
    bool lzma = false;
    const uint8_t* props = nullptr;
    uint64_t propsSize = 0, unpackSize = 0;
};

// The signature header: where the next header lies. -1 when it lies inside
// the file, else the status to end with.
int readSignatureHeader(const uint8_t* base, uint64_t fileSize, EncodedHeader* h) {
    if (!base) return 1;
    if (fileSize < kSignatureHeader) {
        fprintf(stderr, "7-Zip signature header @0x0 is cut off by the end of the file (0x%llx bytes)\n",
                (unsigned long long)fileSize);
        return 1;
    }
    h->nhOffset = le64(base + 12);
    uint64_t nhSize = le64(base + 20);
    h->nhAt = satAdd(kSignatureHeader, h->nhOffset);
    h->nhEnd = satAdd(h->nhAt, nhSize);
    if (g_run.debug)
        fprintf(stderr, "7Zip - next header 0x%llx-0x%llx - filesize 0x%llx\n", (unsigned long long)h->nhAt,
                (unsigned long long)h->nhEnd, (unsigned long long)fileSize);
    if (h->nhEnd > fileSize) {
        fprintf(stderr,
                "Error: Next header (@0x%llx-0x%llx) exceeds file size (0x%llx) - File is likely truncated. Cannot "
                "continue\n",
                (unsigned long long)h->nhAt, (unsigned long long)h->nhEnd, (unsigned long long)fileSize);
        return 1;
    }
    fprintf(stderr, "%s%s%s: 7-Zip archive, version %d.%d\n", red(), fileName, reset(), (int)(int8_t)base[6],
            (int)(int8_t)base[7]);
    if (h->nhAt >= fileSize) {
        fprintf(stderr, "File truncated! Next header expected at 0x%llx, FileSize is only 0x%llx\n",
                (unsigned long long)h->nhAt, (unsigned long long)fileSize);
        return 1;
    }
    if (g_run.debug)
        printf("NH@0x%llx: %x %x %x\n", (unsigned long long)h->nhAt, base[h->nhAt],
               h->nhAt + 1 < fileSize ? base[h->nhAt + 1] : 0, h->nhAt + 2 < fileSize ? base[h->nhAt + 2] : 0);
    return -1;
}

// Pack information: the packed streams' position and sizes (listed), and
// their CRCs, skipped. 0, or 1 when cut off or malformed.
int readPackInfo(Cursor& c, EncodedHeader* h) {
    uint64_t markerAt = c.at;
    uint8_t b = c.byte();
    if (c.cut) return 1;
    if (b != kPackInfo) {
        fprintf(stderr, "Can't find packed streams! expected 0x06, got 0x%x @0x%llx\n", b, (unsigned long long)markerAt);
        return 1;
    }
    h->packPos = c.number();
    uint64_t streams = h->streams = c.number();
    if (c.cut) return 1;
    if (streams != 0) {
        if (c.byte() != kSize) {
            if (c.cut) return 1;
            fprintf(stderr, "Error in packed stream info: Size != 9!\n");
            return 1;
        }
        // Each size takes at least one byte.
        if (streams > remainingFrom(c.end, c.at)) {
            fprintf(stderr, "7-Zip header @0x%llx: %llu packed streams cannot fit in the header\n",
                    (unsigned long long)c.at, (unsigned long long)streams);
            return 1;
        }
        for (uint64_t i = 0; i < streams && !c.cut; i++) {
            uint64_t size = c.number();
            if (c.cut) break;
            printf("Stream Size: %lld\n", (long long)size);
            h->packed = satAdd(h->packed, size);
        }
        if (c.cut) return 1;
        if (c.peek() == kCRC) {
            // Per-stream CRCs: a defined-bits vector unless all are, then a u32 each.
            c.skip(1);
            uint64_t defined = streams;
            if (c.byte() == 0) {
                if (!c.need((streams + 7) / 8)) return 1;
                defined = 0;
                for (uint64_t i = 0; i < streams; i++)
                    if (c.base[c.at + i / 8] & (0x80 >> (i % 8))) defined++;
                c.skip((streams + 7) / 8);
            }
            c.skip(satMul(defined, 4));
        }
    }
    c.skip(1);  // kEnd of the pack information
    return c.cut ? 1 : 0;
}

// The first folder's coder: LZMA or not, its properties, the unpacked size.
// Returns the marker that follows.
uint8_t readFolder(Cursor& c, EncodedHeader* h) {
    uint64_t folders = c.number();
    if (c.cut) return 0;
    printf("# Folders: %d\n", (int)folders);
    c.skip(1);  // external
    uint64_t coders = c.number();
    if (c.cut) return 0;
    printf("# Coders: %d\n", (int)coders);
    uint8_t flag = c.byte();
    if (c.cut) return 0;
    printf("Coder ID Size: %x\n", flag & 0xF);
    if (!c.need(flag & 0xF) || !c.need(3)) return 0;
    const uint8_t* id = c.base + c.at;
    if ((flag & 0xF) == 3 && memcmp(id, "\x03\x01\x01", 3) == 0) {
        printf("LZMA!");
        h->lzma = true;
    } else {
        printf("%x %x %x\n", id[0], id[1], id[2]);
    }
    c.skip(flag & 0xF);
    if (flag & 0x20) {
        h->propsSize = c.number();
        if (!c.need(h->propsSize)) return 0;
        h->props = c.base + c.at;
        c.skip(h->propsSize);
    }
    uint8_t marker = c.byte();
    if (marker == kCodersUnpackSize) {
        h->unpackSize = c.number();
        printf("unpack size: %llu\n", (unsigned long long)h->unpackSize);
        marker = c.byte();
    }
    return marker;
}

// Unpack information, up to the end marker (a CRC before it is shown). 0,
// or 1 when cut off or not ended.
int readUnpackInfo(Cursor& c, EncodedHeader* h) {
    uint8_t marker = c.byte();
    if (marker == kUnpackInfo) {
        marker = c.byte();
        if (marker == kFolder) marker = readFolder(c, h);
    }
    if (c.cut) return 1;
    uint8_t endMarker = marker;
    if (marker == kCRC) {
        uint64_t crcAt = c.at - 1;
        c.at = crcAt;
        if (!c.need(8)) return 1;
        printf("CRC: 0x%x\n", le32(c.base + crcAt + 2));
        endMarker = c.base[crcAt + 7];
    }
    if (endMarker != kEnd) {
        printf("next: %x - I expected 0x0 for end\n", endMarker);
        return 1;
    }
    return 0;
}

// The packed streams: right before the next header, their first bytes
// shown. Their place in the file, or 0 (after saying why) when they are not
// where they must be.
uint64_t listPackedStreams(const uint8_t* base, uint64_t fileSize, const EncodedHeader& h) {
    if (h.packPos > h.nhOffset || h.packed != h.nhOffset - h.packPos) {
        fprintf(stderr, "Possible malformation: packed streams (0x%llx) not right next to encoded header (0x%llx)\n",
                (unsigned long long)h.packed, (unsigned long long)(h.nhOffset - h.packPos));
        return 0;
    }
    uint64_t packedAt = kSignatureHeader + h.packPos;
    printf("%llu Packed Streams @0x%llx-0x%llx\n", (unsigned long long)h.streams, (unsigned long long)packedAt,
           (unsigned long long)h.nhAt);
    // The packed streams lie just before the next header, so inside the file;
    // eight bytes from there may reach into the header itself.
    if (!fits(fileSize, packedAt, 8)) {
        fprintf(stderr, "7-Zip packed data @0x%llx is cut off by the end of the file\n", (unsigned long long)packedAt);
        return 0;
    }
    const uint8_t* p = base + packedAt;
    printf("%x %x %x %x %x %x %x %x\n", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    return packedAt;
}

// An LZMA-packed header: written between xz magic bytes as test.xz, and
// decoded as far as it goes. 0, or 1 when too large or test.xz was not written.
int unpackHeader(const uint8_t* base, uint64_t packedAt, const EncodedHeader& h) {
    if (h.unpackSize > kUnpackLimit) {
        fprintf(stderr, "Unpack size %llu is above the limit of %llu bytes; the header is not unpacked\n",
                (unsigned long long)h.unpackSize, (unsigned long long)kUnpackLimit);
        return 1;
    }
    const uint8_t* p = base + packedAt;
    std::vector<uint8_t> wrapped;
    wrapped.reserve(h.packed + 14);
    static const uint8_t head[12] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0, 0, 0, 0, 0, 0, 0};
    wrapped.insert(wrapped.end(), head, head + 12);
    wrapped.insert(wrapped.end(), p, p + h.packed);
    wrapped.push_back(0x59);
    wrapped.push_back(0x5A);
    printf("Unpacking header: %llx bytes @ %llx to %llx bytes\n", (unsigned long long)h.packed,
           (unsigned long long)packedAt, (unsigned long long)h.unpackSize);
    std::string path;
    bool dumped = writeOutputFile("test.xz", wrapped.data(), wrapped.size(), 0666, kOutDefault, &path);
    (void)reportWrite(makeComponent("test.xz", packedAt, h.packed), dumped, path);
    // The wrapper is no complete xz stream; what decodes is shown as text (at
    // most the first 64 KiB: the declared size is not allocated).
    uint64_t shown = h.unpackSize < 65536 ? h.unpackSize : 65536;
    std::unique_ptr<uint8_t[]> out(new uint8_t[shown + 1]);
    int32_t room = (int32_t)shown;
    uint32_t inLength = h.packed > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)h.packed;
    uint8_t* got = decompressXZChunk(wrapped.data(), inLength, out.get(), &room);
    if (got) got[room >= 0 && (uint64_t)room <= shown ? room : 0] = 0;
    printf("X: %s\n", got ? (const char*)got : "(null)");
    if (h.props) {
        long long decoded = decodeRawLzma(h.props, h.propsSize, p, h.packed, h.unpackSize);
        if (decoded >= 0)
            printf("Header decoded: %lld of %llu bytes (raw LZMA)\n", decoded, (unsigned long long)h.unpackSize);
        else
            printf("Header could not be decoded as raw LZMA\n");
    }
    return dumped ? 0 : 1;  // test.xz not written: the output layer said why
}

// The signature header and the header database's first layer. A plain
// header (its members are read from it directly) is only named; an encoded
// one is read, listed, and unpacked when LZMA packs it.
int describe7Zip(const uint8_t* base, uint64_t fileSize, bool* plainHeader) {
    EncodedHeader h;
    int status = readSignatureHeader(base, fileSize, &h);
    if (status >= 0) return status;
    Cursor c{base, h.nhEnd, h.nhAt};
    uint8_t first = c.byte();
    if (c.cut) return 1;
    if (first == kHeader) {
        printf("Header\n");
        *plainHeader = true;
        return 0;
    }
    if (first != kEncodedHeader) {
        fprintf(stderr, "Possible malformation? Couldn't find header info @0x%llx\n", (unsigned long long)h.nhAt);
        return 2;
    }
    if (readPackInfo(c, &h) || readUnpackInfo(c, &h)) return 1;
    uint64_t packedAt = listPackedStreams(base, fileSize, h);
    if (packedAt == 0) return 1;
    return h.lzma ? unpackHeader(base, packedAt, h) : 0;
}

}  // namespace

// The header is described first; the members are listed and extracted
// through libarchive unless the header was found broken.
Outcome handle7Zip(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    bool plainHeader = false;
    int status = describe7Zip(base, fileSize, &plainHeader);
    if (status != 0 && !plainHeader) return handledWith(status);
    return handledWith(listArchiveMembers(base, fileSize, extractName, false));
}
