// PBZX: Apple's chunked XZ container. Big-endian 64-bit chunk records (a
// size, the chunk's length, the chunk), each chunk an XZ stream or stored
// bytes. Decoded one chunk at a time; what the stream holds is named from its
// first bytes, then written as one file or walked as Apple Archive entries.
#include "apple/pbzx.h"
#include "apple/apple.h"

#include "core/bytes.h"
#include "decompress/cores.h"
#include "decompress/ahead.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"
#include "core/typecodes.h"
#include "decompress/chunks.h"
#include "driver/nested.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uint64_t kFirstRecord = 12;
const uint64_t kRecordHeader = 16;
const uint8_t kXZMagic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
// XZ chunks are decoded in pieces of this size: memory follows the piece,
// never the size a chunk declares or decodes to.
const uint64_t kPiece = 4ull << 20;
// Detection looks at this much of the decoded stream first.
const size_t kDetectPrefix = 0x10000;

bool isXZ(const uint8_t* data, uint64_t length) { return length >= 6 && memcmp(data, kXZMagic, 6) == 0; }

// Checks every record before anything is decoded: each lies inside the
// input, and XZ chunks fit the decoder's 32-bit counts.
bool checkRecords(const uint8_t* base, uint64_t size) {
    int chunk = 0;
    for (uint64_t at = kFirstRecord; at < size;) {
        chunk++;
        if (!fits(size, at, kRecordHeader)) {
            fprintf(stderr, "PBZX: chunk record #%d at 0x%llx runs past the end of the input\n", chunk,
                    (unsigned long long)at);
            return false;
        }
        uint64_t C = be64(base + at + 8);
        if (!fits(size, at + kRecordHeader, C)) {
            fprintf(stderr, "PBZX: chunk #%d of %llu bytes at 0x%llx runs past the end of the input\n", chunk,
                    (unsigned long long)C, (unsigned long long)(at + kRecordHeader));
            return false;
        }
        if (isXZ(base + at + kRecordHeader, C) && C > 0xFFFFFFFFull) {
            fprintf(stderr, "PBZX: XZ chunk #%d of %llu bytes is too big for the decoder\n", chunk, (unsigned long long)C);
            return false;
        }
        at += kRecordHeader + C;
    }
    return true;
}

// QDEBUG keeps a copy of the decoded stream in /tmp/out1 for whoever debugs
// a stream by hand. It is a fixed debugging path outside `extracted`, so it
// is opened here rather than through the output layer: never through a link,
// only as our own regular file, readable by us alone.
int openDebugDump() {
    const char* path = "/tmp/out1";
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        fprintf(stderr, "%s: not our own regular file; no dump written\n", path);
        close(fd);
        return -1;
    }
    fchmod(fd, 0600);
    return fd;
}

void dumpPiece(PBZXStream* s, const uint8_t* data, uint64_t length) {
    if (s->dumpFd >= 0 && writeAll(s->dumpFd, data, length) != 0) {
        perror("/tmp/out1");
        close(s->dumpFd);
        s->dumpFd = -1;
    }
}

// Room for one decoded piece.
bool ensureRoom(PBZXStream* s) {
    if (s->room) return true;
    void* p = mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    s->room = p == MAP_FAILED ? nullptr : (uint8_t*)p;
    s->roomSize = s->room ? kPiece : 0;
    if (!s->room) fprintf(stderr, "ERROR! Available: %d, Out buf: %d\n", 0, (int)kPiece);
    return s->room != nullptr;
}

// Chunks handed to the other cores: XZ chunks whose record declares at most
// this much. A larger one is decoded here in pieces, so that a chunk that
// expands hugely never lands whole in memory.
const uint64_t kAheadMax = 32ull << 20;
// Streams use at most 1.5 GiB of dictionary; more is refused unallocated.
const uint64_t kMemoryLimit = 1600ull << 20;

bool goesAhead(const uint8_t* record) {
    uint64_t uncomp = be64(record), C = be64(record + 8);
    return uncomp <= kAheadMax && isXZ(record + kRecordHeader, C);
}

// Keeps the next XZ chunks (independent streams) decoding on the other
// cores, one per worker, in record order; checkRecords() has proved every
// record inside.
void queueAhead(PBZXStream* s) {
    if (!s->ahead && !s->aheadOff) {
        unsigned threads = decoderThreads();
        if (threads < 2 || g_run.debug || g_run.comp) s->aheadOff = true;
        else s->ahead = chunkAheadStart(Codec::Xz, threads, kMemoryLimit);
    }
    if (!s->ahead) return;
    while (chunkAheadWants(s->ahead) && s->aheadAt < s->size) {
        const uint8_t* r = s->base + s->aheadAt;
        uint64_t C = be64(r + 8);
        if (goesAhead(r)) chunkAheadPush(s->ahead, r + kRecordHeader, C);
        s->aheadAt += kRecordHeader + C;
    }
}

// The next piece of the XZ chunk being decoded (all of its input is given
// at once, so the decoder is told the input is complete).
bool continueChunk(PBZXStream* s, const uint8_t** piece, uint64_t* length) {
    size_t used = 0, made = 0;
    Step step = decodeStep(&s->xz, s->chunkIn, (size_t)s->chunkInLeft, s->room, (size_t)s->roomSize, &used, &made, true);
    s->chunkIn += used;
    s->chunkInLeft -= used;
    s->chunkProduced += made;
    if (step == Step::End) {
        s->inChunk = false;
        if (g_run.comp) fprintf(stderr, "OK!  (%llu bytes)\n", (unsigned long long)s->chunkProduced);
    } else if (step == Step::Error || made == 0) {
        int rc = s->xz.code == 0 ? kLzmaCutShort : s->xz.code;  // no progress: the chunk was cut short
        fprintf(stderr, " Decoder error: %s (error code %u)\n", lzmaErrorText(rc), (unsigned)rc);
        fprintf(stderr, "PBZX: XZ chunk #%d at 0x%llx does not decode\n", s->chunk, (unsigned long long)s->chunkDataAt);
        s->inChunk = false;
        s->failed = true;
        return false;
    }
    *piece = s->room;
    *length = made;
    dumpPiece(s, s->room, made);
    return true;
}

}  // namespace

PBZXStream::~PBZXStream() {
    chunkAheadEnd(ahead);
    if (room) munmap(room, roomSize);
    if (dumpFd >= 0) close(dumpFd);
}

bool doPBZX(PBZXStream* s, const uint8_t** piece, uint64_t* length) {
    if (s->failed) return false;
    if (s->inChunk) return continueChunk(s, piece, length);
    if (s->lastRecord) {
        releaseInputPages(s->lastRecord, s->lastRecordLength);
        s->lastRecord = nullptr;
    }
    if (s->recordAt >= s->size) return false;
    // checkRecords() has proved every record inside the input.
    const uint8_t* r = s->base + s->recordAt;
    uint64_t uncomp = be64(r), C = be64(r + 8);
    const uint8_t* data = r + kRecordHeader;
    uint64_t dataAt = s->recordAt + kRecordHeader;
    s->chunk++;
    if (g_run.debug && !s->quiet)
        fprintf(stderr, "Chunk #%d (uncomp: %lld, comp length: %lld bytes) %s\n", s->chunk, (long long)uncomp,
                (long long)C, "");
    s->lastRecord = r;
    s->lastRecordLength = kRecordHeader + C;
    s->recordAt = dataAt + C;
    if (!isXZ(data, C)) {
        uint8_t first[4] = {0, 0, 0, 0};
        memcpy(first, data, C < 4 ? C : 4);
        if (!s->quiet)
            fprintf(stderr, "Warning: Can't find XZ header at offset 0x%lx. Instead have 0x%x(?).. This is likely not XZ data.\n",
                (unsigned long)dataAt, le32(first));
        *piece = data;
        *length = C;
        dumpPiece(s, data, C);
        return true;
    }
    if ((data[C - 2] != 'Y' || data[C - 1] != 'Z') && !s->quiet)
        fprintf(stderr, "Warning: Can't find XZ footer at 0x%llx (instead have %x). This is bad.\n",
                (unsigned long long)(C - 2), (unsigned)le16(data + C - 2));
    if (goesAhead(r)) {
        queueAhead(s);
        bool taken = s->ahead && chunkAheadTake(s->ahead, piece, length);
        // The worker freed by this chunk starts the next while it is written.
        queueAhead(s);
        if (taken) {
            dumpPiece(s, *piece, *length);
            return true;
        }
    }
    // One core, a large chunk, or a chunk that does not decode: here, in
    // pieces, with the decoder's notes.
    if (!ensureRoom(s)) {
        s->failed = true;
        return false;
    }
    DecoderOptions options;
    options.memoryLimit = kMemoryLimit;
    options.concatenated = true;
    if (!startDecoder(&s->xz, Codec::Xz, options)) {
        fprintf(stderr, "PBZX: XZ chunk #%d at 0x%llx does not decode\n", s->chunk, (unsigned long long)dataAt);
        s->failed = true;
        return false;
    }
    if (g_run.debug)
        fprintf(stderr, "Decomp: 0x%x 0x%x 0x%x...\n", (int32_t)(int8_t)data[0], (int32_t)(int8_t)data[1],
                (int32_t)(int8_t)data[2]);
    s->chunkIn = data;
    s->chunkInLeft = C;
    s->inChunk = true;
    s->chunkDataAt = dataAt;
    s->chunkProduced = 0;
    return continueChunk(s, piece, length);
}

// ---- the cursor over decoded pieces ----

static bool nextPiece(PBZXCursor* c) {
    while (c->curLength == 0)
        if (!doPBZX(c->stream, &c->cur, &c->curLength)) return false;
    return true;
}

const uint8_t* peekBytes(PBZXCursor* c, size_t n, size_t* available) {
    size_t inLook = c->look.size() - c->lookAt;
    if (inLook == 0) {
        c->look.clear();
        c->lookAt = 0;
        if (c->curLength == 0 && !nextPiece(c)) {
            *available = 0;
            return nullptr;
        }
        if (c->curLength >= n) {
            *available = n;
            return c->cur;
        }
    } else if (c->lookAt > 0) {
        c->look.erase(c->look.begin(), c->look.begin() + (ptrdiff_t)c->lookAt);
        c->lookAt = 0;
    }
    // The bytes straddle pieces: gather them.
    while (c->look.size() < n) {
        if (c->curLength == 0 && !nextPiece(c)) break;
        uint64_t take = n - c->look.size();
        if (take > c->curLength) take = c->curLength;
        c->look.insert(c->look.end(), c->cur, c->cur + take);
        c->cur += take;
        c->curLength -= take;
    }
    *available = c->look.size() < n ? c->look.size() : n;
    return c->look.empty() ? nullptr : c->look.data();
}

uint64_t takeBytes(PBZXCursor* c, uint64_t n, CursorSink sink, void* context) {
    uint64_t taken = 0;
    while (taken < n) {
        size_t inLook = c->look.size() - c->lookAt;
        if (inLook > 0) {
            uint64_t part = n - taken < inLook ? n - taken : inLook;
            if (sink) sink(context, c->look.data() + c->lookAt, part);
            c->lookAt += (size_t)part;
            taken += part;
            continue;
        }
        if (c->curLength == 0 && !nextPiece(c)) break;
        uint64_t part = n - taken < c->curLength ? n - taken : c->curLength;
        if (sink) sink(context, c->cur, part);
        c->cur += part;
        c->curLength -= part;
        taken += part;
    }
    c->position += taken;
    return taken;
}

// ---- the handler ----

namespace {

struct Written {
    OutputFile out;
    bool lost = false;  // a piece was not written (the output layer said why)
};

void writePiece(void* context, const uint8_t* data, uint64_t length) {
    Written* w = (Written*)context;
    if (!w->lost && !outputWrite(&w->out, data, length)) w->lost = true;
}

// The whole decoded stream (from the cursor on) as extracted/decompressed.
int writeDecompressed(PBZXCursor* c) {
    Written w;
    uint64_t from = c->position;
    Component payload = makeComponent("decompressed", from, 0);
    if (!openOutput(&w.out, "decompressed", 0666, kOutRenameExisting)) {
        takeBytes(c, UINT64_MAX, nullptr, nullptr);
        payload.fate = Fate::Failed;
        payload.reason = "not written";
        reportComponent(payload);
        return 1;
    }
    takeBytes(c, UINT64_MAX, writePiece, &w);
    payload.size = c->position - from;
    bool ok = closeOutput(&w.out);
    const char* shown = w.out.shown.c_str();
    if (strncmp(shown, "./", 2) == 0) shown += 2;
    if (w.lost) {
        // What was written before the failure stays, but the run fails.
        payload.fate = Fate::Failed;
        payload.reason = "a write failed";
        reportComponent(payload, stderr, "%s: the decoded stream was not written whole; the file is incomplete\n",
                        shown);
        return 1;
    }
    if (c->stream->failed || !ok) {
        payload.fate = Fate::Failed;
        payload.reason = c->stream->failed ? "the stream did not decode" : "not written";
        reportComponent(payload);
        return 1;
    }
    payload.fate = Fate::Written;
    payload.path = w.out.key;
    reportComponent(payload, stderr, "Extracted to extracted/%s\n", shown);
    return 0;
}

// Whether `needle` occurs anywhere in the decoded stream: a second pass,
// for the two detection rules that search a whole buffer.
bool streamHolds(const uint8_t* base, uint64_t size, const uint8_t* needle, size_t length) {
    PBZXStream s;
    s.base = base;
    s.size = size;
    s.quiet = true;
    PBZXCursor c;
    c.stream = &s;
    bool found = false;
    for (;;) {
        size_t avail = 0;
        const uint8_t* p = peekBytes(&c, 0x100000, &avail);
        if (avail < length) break;
        if (bmhmemmem(p, avail, needle, length)) {
            found = true;
            break;
        }
        takeBytes(&c, avail - (length - 1), nullptr, nullptr);
    }
    return found;
}

// Detection over the decoded stream. Every rule is decided within the first
// 64 KiB except two: "MZ" with a PE signature anywhere, and an ELF file with
// the firmware-volume GUID anywhere; those search the rest of the stream.
const uint8_t* detectContent(const uint8_t* base, uint64_t size, const uint8_t* prefix, size_t prefixLength,
                             int32_t* type, const char** description) {
    static const uint8_t kFFS2Guid[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                          0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
    const uint8_t* hdr = detectImageType(prefix, prefixLength, type, description);
    if (prefixLength < kDetectPrefix) return hdr;  // the prefix is the whole stream
    if (*type != kTypePE && hasBytes(prefix, prefixLength, 0, "MZ\x00", 3) &&
        streamHolds(base, size, (const uint8_t*)"PE\x00\x00", 4)) {
        *type = kTypePE;
        *description = "Unknown";
        return prefix;
    }
    if (*type == kTypeELF && strcmp(*description, "ELF") == 0 && streamHolds(base, size, kFFS2Guid, sizeof kFFS2Guid))
        *description = "ELF + encapsulated UEFI Firmware volume";
    return hdr;
}

}  // namespace

Outcome handlePBZX(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    printf("PBZX ");
    PBZXStream s;
    s.base = base;
    s.size = fileSize;
    if (!checkRecords(base, fileSize)) {
        printf(" - error decompressing\n");
        fprintf(stderr, "Error decompressing PBZX\n");
        return handledWith(1);
    }
    if (g_run.debug) s.dumpFd = openDebugDump();
    PBZXCursor c;
    c.stream = &s;

    size_t prefixLength = 0;
    const uint8_t* prefix = peekBytes(&c, kDetectPrefix, &prefixLength);
    int status = 0;
    if (s.failed) {
        printf(" - error decompressing\n");
        fprintf(stderr, "Error decompressing PBZX\n");
        status = 1;
    } else {
        int32_t type = 0;
        const char* description = nullptr;
        const uint8_t* hdr =
            detectContent(base, fileSize, prefix ? prefix : (const uint8_t*)"", prefixLength, &type, &description);
        if (hdr)
            printf("containing %s", description);
        else
            printf("(unable to detect contents)");
        printf("\n");
        if (extractName || g_Verbose) {
            if (!hdr || strcmp(description, "CPIO") == 0) {
                status = writeDecompressed(&c);
            } else {
                status = walkYAA(&c, extractName);
                // Not an Apple Archive: under extract the content is still
                // given back whole rather than dropped.
                if (status == -1) status = extractName ? writeDecompressed(&c) : 0;
                printf("\n");
            }
        }
        // The rest is decoded too (a listing reads only the first bytes), so
        // that a chunk that does not decode is reported whatever was asked;
        // it also completes the debug dump.
        takeBytes(&c, UINT64_MAX, nullptr, nullptr);
        if (s.failed) {
            fprintf(stderr, "Error decompressing PBZX\n");
            status = 1;
        }
    }
    return handledWith(status);
}
