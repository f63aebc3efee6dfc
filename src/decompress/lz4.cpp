// LZ4 files, frame and legacy form: decoded block by block into one reused
// buffer and written as they go, so that the memory needed is one block
// whatever the size of the file. Every checksum a frame declares (header,
// blocks, content) is verified, and so is a declared content size.
#include "decompress/decompress.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"
#include "decompress/blocks.h"

#include <cstdio>
#include <cstdlib>
#include <lz4.h>
#include <string>
#include <unistd.h>
#include <xxhash.h>

static const uint32_t kFrameMagic = 0x184D2204;
static const uint32_t kLegacyMagic = 0x184C2102;
static const uint32_t kLegacyBlock = 0x800000;   // legacy blocks hold at most 8 MiB
static const uint32_t kLargestBlock = 0x400000;  // largest frame block (BD code 7)
static const uint32_t kWindow = 0x10000;         // linked blocks reach back 64 KiB
static const uint64_t kReleaseStep = 0x2000000;  // give back consumed input every 32 MiB

// FLG bits
static const uint8_t kDictionaryId = 0x01;
static const uint8_t kContentChecksum = 0x04;
static const uint8_t kContentSize = 0x08;
static const uint8_t kBlockChecksum = 0x10;
static const uint8_t kIndependentBlocks = 0x20;

struct FrameHeader {
    uint8_t flags = 0;
    uint8_t expected = 0;         // the header checksum the descriptor gives
    uint8_t checksum = 0;         // header checksum byte
    uint32_t length = 0;          // bytes up to the first block
    uint32_t blockMax = 0;        // 0 when the BD byte names no valid size
    bool hasContentSize = false;
    uint64_t contentSize = 0;
};

// Magic, FLG, BD, optional content size, optional dictionary id, checksum.
static bool readFrameHeader(const uint8_t* p, uint64_t available, FrameHeader& h) {
    if (available < 7) return false;
    h.flags = p[4];
    h.hasContentSize = (h.flags & kContentSize) != 0;
    h.length = 7 + (h.hasContentSize ? 8 : 0) + ((h.flags & kDictionaryId) ? 4 : 0);
    if (available < h.length) return false;
    if (h.hasContentSize) h.contentSize = le64(p + 6);
    h.checksum = p[h.length - 1];
    h.expected = (uint8_t)(XXH32(p + 4, h.length - 5, 0) >> 8);
    int code = (p[5] >> 4) & 7;
    h.blockMax = code >= 4 ? 0x10000u << (2 * (code - 4)) : 0;
    return true;
}

// Output of a plain extraction: the input's base name without ".lz4", or the
// extract argument itself.
static std::string outputName(const char* extractName) {
    if (!endsWith(fileName ? fileName : "", ".lz4")) return extractName;
    return baseNameWithout(fileName, ".lz4");
}

// Linked blocks may copy from the last 64 KiB of output, which is kept in
// the kWindow bytes in front of the decoding area.
static void keepHistory(uint8_t* buffer, uint32_t& history, const uint8_t* data, uint32_t n) {
    if (n >= kWindow) {
        memmove(buffer, data + n - kWindow, kWindow);
        history = kWindow;
        return;
    }
    uint32_t keep = history < kWindow - n ? history : kWindow - n;
    memmove(buffer + kWindow - keep - n, buffer + kWindow - keep, keep);
    memmove(buffer + kWindow - n, data, n);
    history = keep + n;
}

// A frame's header must be of version 1, name a block size and carry its
// own checksum. False after a message.
static bool frameHeaderSound(const uint8_t* p, uint64_t at, const FrameHeader& h) {
    if ((h.flags >> 6) != 1) {
        fprintf(stderr, "LZ4: the frame at 0x%llx is of version %u, not 1\n", (unsigned long long)at,
                (unsigned)(h.flags >> 6));
        return false;
    }
    if (h.blockMax == 0) {
        fprintf(stderr, "LZ4: the frame names no valid block size (BD 0x%02x)\n", p[5]);
        return false;
    }
    if (h.checksum != h.expected) {
        fprintf(stderr, "LZ4: the header checksum of the frame at 0x%llx does not match (computed 0x%02x, "
                        "stated 0x%02x)\n",
                (unsigned long long)at, (unsigned)h.expected, (unsigned)h.checksum);
        return false;
    }
    return true;
}

// The walk over a stream's frames (or legacy blocks), block by block.
struct Lz4Walk {
    const uint8_t* base;
    uint64_t fileSize;
    bool legacy;
    FrameHeader frame;
    OutputFile* file;
    uint8_t* buffer = nullptr;    // kWindow bytes of history, then the decoding area
    XXH32_state_t* content = nullptr;
    uint32_t room = 0;            // the largest block of the current frame
    uint8_t flags = 0;
    uint64_t frameAt = 0;         // where the current frame starts
    uint64_t frameContent = 0;    // bytes the current frame has produced
    uint64_t pos = 0;             // next size word
    uint64_t written = 0, released = 0, block = 0;
    uint32_t history = 0;
};

enum class WalkStep { Go, Done, Fail };

// At a frame's end mark: its content size and checksum, then skippable
// frames, then the next frame or the end of the stream.
static WalkStep endFrame(Lz4Walk& w) {
    const uint8_t* base = w.base;
    uint64_t fileSize = w.fileSize;
    if (w.frame.hasContentSize && w.frameContent != w.frame.contentSize) {
        fprintf(stderr, "LZ4: the frame at 0x%llx declares %llu bytes of content but holds %llu\n",
                (unsigned long long)w.frameAt, (unsigned long long)w.frame.contentSize, (unsigned long long)w.frameContent);
        return WalkStep::Fail;
    }
    w.pos += 4;
    if (w.flags & kContentChecksum) {
        if (!fits(fileSize, w.pos, 4)) {
            fprintf(stderr, "LZ4: the content checksum is cut short\n");
            return WalkStep::Fail;
        }
        uint32_t got = XXH32_digest(w.content), stated = le32(base + w.pos);
        if (got != stated) {
            fprintf(stderr, "LZ4: the content checksum of the frame at 0x%llx does not match (computed "
                            "0x%08x, stated 0x%08x)\n",
                    (unsigned long long)w.frameAt, got, stated);
            return WalkStep::Fail;
        }
        w.pos += 4;
    }
    // Skippable frames are passed over; another frame goes on.
    while (fits(fileSize, w.pos, 8) && (le32(base + w.pos) & 0xFFFFFFF0) == 0x184D2A50 &&
           fits(fileSize, w.pos + 8, le32(base + w.pos + 4)))
        w.pos += 8 + (uint64_t)le32(base + w.pos + 4);
    if (fits(fileSize, w.pos, 4) && le32(base + w.pos) == kFrameMagic) {
        if (!readFrameHeader(base + w.pos, fileSize - w.pos, w.frame)) {
            fprintf(stderr, "LZ4: the frame at 0x%llx has a bad header\n", (unsigned long long)w.pos);
            return WalkStep::Fail;
        }
        if (!frameHeaderSound(base + w.pos, w.pos, w.frame)) return WalkStep::Fail;
        w.flags = w.frame.flags;
        w.room = w.frame.blockMax;
        w.history = 0;
        w.frameAt = w.pos;
        w.frameContent = 0;
        XXH32_reset(w.content, 0);
        w.pos += w.frame.length;
        return WalkStep::Go;
    }
    if (w.pos < fileSize)
        fprintf(stderr, "LZ4: %llu bytes after the end of the stream were left alone\n", (unsigned long long)(fileSize - w.pos));
    return WalkStep::Done;
}

// One block whose size word is `word`: checked, decoded and written.
static WalkStep nextBlock(Lz4Walk& w, uint32_t word) {
    w.block++;
    bool stored = (word & 0x80000000u) != 0;
    uint32_t size = word & 0x7FFFFFFFu, room = w.room;
    uint64_t data = w.pos + 4, fileSize = w.fileSize;
    uint64_t limit = stored || !w.legacy ? room : (uint64_t)LZ4_compressBound((int)room);
    if (size > limit) {
        fprintf(stderr, "LZ4: the block at 0x%llx claims 0x%x bytes, more than the 0x%x a block may hold\n",
                (unsigned long long)w.pos, size, room);
        return WalkStep::Fail;
    }
    uint64_t trailer = (w.flags & kBlockChecksum) ? 4 : 0;
    if (!fits(fileSize, data, (uint64_t)size + trailer)) {
        fprintf(stderr, "LZ4: the block at 0x%llx claims 0x%x bytes, but only 0x%llx remain\n", (unsigned long long)w.pos,
                size, (unsigned long long)(fileSize - data));
        return WalkStep::Fail;
    }
    if (trailer) {
        uint32_t got = XXH32(w.base + data, size, 0), stated = le32(w.base + data + size);
        if (got != stated) {
            fprintf(stderr, "LZ4: block %llu at 0x%llx fails its checksum (computed 0x%08x, stated 0x%08x)\n",
                    (unsigned long long)w.block, (unsigned long long)w.pos, got, stated);
            return WalkStep::Fail;
        }
    }
    if (g_run.debug)
        fprintf(stderr, "%sBLOCK @0x%x-0x%x/0x%llx-0x%llx to 0x%x/0x%llx\n", stored ? "UNCOMPRESSED " : "", (uint32_t)data,
                (uint32_t)(data + size), (unsigned long long)size, (unsigned long long)fileSize, (uint32_t)w.written,
                (unsigned long long)room);
    const uint8_t* out = w.base + data;
    uint32_t produced = size;
    if (!stored) {
        uint8_t* decoded = w.buffer + kWindow;
        // A linked block copies from the history just before the decoding area.
        uint32_t history = (w.flags & kIndependentBlocks) ? 0 : w.history;
        int64_t n = decodeLZ4Block(w.base + data, size, decoded, room, decoded - history, history);
        if (n < 0) {
            fprintf(stderr, "decomp error: %d\n", (int)n);
            fprintf(stderr, "LZ4: block %llu at 0x%llx is corrupt\n", (unsigned long long)w.block, (unsigned long long)w.pos);
            return WalkStep::Fail;
        }
        out = decoded;
        produced = (uint32_t)n;
    }
    if (!outputWrite(w.file, out, produced)) return WalkStep::Fail;
    if (w.flags & kContentChecksum) XXH32_update(w.content, out, produced);
    w.written += produced;
    w.frameContent += produced;
    if (!(w.flags & kIndependentBlocks)) keepHistory(w.buffer, w.history, out, produced);
    w.pos = data + size + trailer;
    return WalkStep::Go;
}

// Every block of the stream into w.file. 0, or 1 after a message.
static int decodeLZ4(Lz4Walk& w) {
    for (;;) {
        if (w.pos - w.released >= kReleaseStep) {  // consumed input need not stay resident
            releaseInputPages(w.base + w.released, w.pos - w.released);
            w.released = w.pos;
        }
        if (!fits(w.fileSize, w.pos, 4)) {
            // A legacy stream simply ends with its last block; a frame ends
            // with its end mark.
            if (w.legacy) return 0;
            fprintf(stderr, "LZ4: the frame is cut short at 0x%llx, before its end mark\n", (unsigned long long)w.pos);
            return 1;
        }
        uint32_t word = le32(w.base + w.pos);
        if (w.legacy && word == kLegacyMagic) {  // a further legacy stream follows
            w.pos += 4;
            continue;
        }
        WalkStep step = !w.legacy && word == 0 ? endFrame(w) : nextBlock(w, word);
        if (step != WalkStep::Go) return step == WalkStep::Done ? 0 : 1;
    }
}

// The identification line of a listing.
static Outcome listLZ4(uint64_t fileSize, bool legacy, bool headerRead, const FrameHeader& frame, const char* extractName) {
    fprintf(stderr, "%s%s%s: LZ4 compressed archive%s", red(), fileName, reset(), legacy ? " (legacy) " : "");
    bool sized = !legacy && headerRead && frame.hasContentSize;
    if (sized)
        fprintf(stderr, ", compressed %lld (%dMB), uncompressed: %lld bytes (%dMB)", (long long)fileSize,
                (int)(fileSize >> 20), (long long)frame.contentSize, (int)(frame.contentSize >> 20));
    fprintf(stderr, "\n");
    reportComponent(makeComponent(outputName(extractName ? extractName : "decompressed"), 0, sized ? frame.contentSize : 0));
    return handledWith(0);
}

// Decodes the stream whose first header was read into `output`.
static Outcome extractLZ4(const uint8_t* base, uint64_t fileSize, bool legacy, const FrameHeader& frame,
                          const std::string& output) {
    Component c = makeComponent(output, 0, 0);
    c.fate = Fate::Failed;
    // In lz4 mode the output is standard output itself: never reopened or
    // truncated, so ">>" appends.
    OutputFile file;
    if (g_impersonatingLZ4) useStandardOutput(&file);
    else if (!openOutput(&file, output.c_str(), 0644, kOutMayBeDevice)) {
        c.reason = "cannot be opened";
        reportComponent(c);
        return handledWith(-5);
    }
    Lz4Walk w{base, fileSize, legacy, frame, &file};
    w.room = legacy ? kLegacyBlock : frame.blockMax;
    w.buffer = (uint8_t*)malloc(kWindow + (legacy ? kLegacyBlock : kLargestBlock));
    w.content = XXH32_createState();
    if (!w.buffer || !w.content) {
        perror("malloc");
        free(w.buffer);
        XXH32_freeState(w.content);
        discardOutput(&file);
        c.reason = "out of memory";
        reportComponent(c);
        return handledWith(1);
    }
    XXH32_reset(w.content, 0);
    if (g_run.debug)
        fprintf(stderr, "HC: %x , Flags: 0x%x. Extracting %lld -> %d\n", legacy ? 0u : (unsigned)frame.checksum,
                legacy ? 0u : (unsigned)frame.flags, (long long)fileSize, (int32_t)w.room);
    w.flags = legacy ? kIndependentBlocks : frame.flags;
    w.pos = legacy ? 4 : frame.length;
    int status = decodeLZ4(w);
    if (!closeOutput(&file)) status = 1;
    free(w.buffer);
    XXH32_freeState(w.content);
    c.size = w.written;
    if (status != 0) {
        c.reason = file.failed ? "not written" : "does not decode";
        reportComponent(c);
    } else if (!g_impersonatingLZ4) {
        c.fate = Fate::Written;
        c.path = file.key;
        if (file.device || file.key.empty())
            fprintf(stderr, "%s uncompressed into %s/%s\n", fileName, "extracted", output.c_str());
        else
            reportComponent(c, stderr, "%s uncompressed into %s/%s\n", fileName, "extracted", output.c_str());
    }
    return handledWith(status);
}

Outcome handleLZ4(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    bool legacy = fileSize >= 4 && le32(base) == kLegacyMagic;
    FrameHeader frame;
    bool headerRead = legacy || readFrameHeader(base, fileSize, frame);
    if (!legacy && headerRead && frame.hasContentSize && g_run.debug)
        fprintf(stderr, "Have content size - 0x%llx (%lld bytes)\n", (unsigned long long)frame.contentSize,
                (long long)frame.contentSize);
    if (!extractName) return listLZ4(fileSize, legacy, headerRead, frame, extractName);

    // The output is opened only once the header checks out: a bad frame
    // leaves no empty file behind.
    if (!headerRead || (!legacy && !frameHeaderSound(base, 0, frame))) {
        if (!headerRead)
            fprintf(stderr, "LZ4: the frame header is cut short (%llu bytes)\n", (unsigned long long)fileSize);
        Component c = makeComponent(outputName(extractName), 0, 0);
        c.fate = Fate::Failed, c.reason = "bad frame header";
        reportComponent(c);
        return handledWith(1);
    }
    return extractLZ4(base, fileSize, legacy, frame, outputName(extractName));
}

int handleLZ4Mode(const uint8_t* base, uint64_t size, const char* extractName) {
    uint32_t magic = size >= 4 ? le32(base) : 0;
    if (magic != kFrameMagic && magic != kLegacyMagic) {
        fprintf(stderr, "%s: not an LZ4 stream\n", fileName);
        return 1;
    }
    return handleLZ4(base, size, extractName).status;
}
