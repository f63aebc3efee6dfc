// LZ4 files, frame and legacy form: decoded block by block into one reused
// buffer and written as they go, so that the memory needed is one block
// whatever the size of the file. Every checksum a frame declares (header,
// blocks, content) is verified, and so is a declared content size.
#include "decompress/decompress.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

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

int handleLZ4(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    bool legacy = fileSize >= 4 && le32(base) == kLegacyMagic;
    FrameHeader frame;
    bool headerRead = legacy || readFrameHeader(base, fileSize, frame);
    if (!legacy && headerRead && frame.hasContentSize && g_run.debug)
        fprintf(stderr, "Have content size - 0x%llx (%lld bytes)\n", (unsigned long long)frame.contentSize,
                (long long)frame.contentSize);

    if (!extractName) {
        fprintf(stderr, "%s%s%s: LZ4 compressed archive%s", red(), fileName, reset(), legacy ? " (legacy) " : "");
        if (!legacy && headerRead && frame.hasContentSize)
            fprintf(stderr, ", compressed %lld (%dMB), uncompressed: %lld bytes (%dMB)", (long long)fileSize,
                    (int)(fileSize >> 20), (long long)frame.contentSize, (int)(frame.contentSize >> 20));
        fprintf(stderr, "\n");
        return 0;
    }

    // The output is opened only once the header checks out: a bad frame
    // leaves no empty file behind.
    if (!headerRead || (!legacy && !frameHeaderSound(base, 0, frame))) {
        if (!headerRead)
            fprintf(stderr, "LZ4: the frame header is cut short (%llu bytes)\n", (unsigned long long)fileSize);
        return 1;
    }
    // In lz4 mode the output is standard output itself: never reopened or
    // truncated, so ">>" appends.
    OutputFile file;
    std::string output = outputName(extractName);
    if (g_impersonatingLZ4) useStandardOutput(&file);
    else if (!openOutput(&file, output.c_str(), 0644, kOutMayBeDevice)) return -5;

    uint32_t room = legacy ? kLegacyBlock : frame.blockMax;
    uint8_t* buffer = (uint8_t*)malloc(kWindow + (legacy ? kLegacyBlock : kLargestBlock));
    XXH32_state_t* content = XXH32_createState();
    if (!buffer || !content) {
        perror("malloc");
        free(buffer);
        XXH32_freeState(content);
        discardOutput(&file);
        return 1;
    }
    XXH32_reset(content, 0);
    uint8_t* decoded = buffer + kWindow;
    if (g_run.debug)
        fprintf(stderr, "HC: %x , Flags: 0x%x. Extracting %lld -> %d\n", legacy ? 0u : (unsigned)frame.checksum,
                legacy ? 0u : (unsigned)frame.flags, (long long)fileSize, (int32_t)room);

    uint8_t flags = legacy ? kIndependentBlocks : frame.flags;
    uint64_t frameAt = 0;         // where the current frame starts
    uint64_t frameContent = 0;    // bytes the current frame has produced
    uint64_t pos = legacy ? 4 : frame.length;  // next size word
    uint64_t written = 0, released = 0, block = 0;
    uint32_t history = 0;
    int status = 0;
    for (;;) {
        if (pos - released >= kReleaseStep) {  // consumed input need not stay resident
            releaseInputPages(base + released, pos - released);
            released = pos;
        }
        if (!fits(fileSize, pos, 4)) {
            // A legacy stream simply ends with its last block; a frame ends
            // with its end mark.
            if (!legacy) {
                fprintf(stderr, "LZ4: the frame is cut short at 0x%llx, before its end mark\n", (unsigned long long)pos);
                status = 1;
            }
            break;
        }
        uint32_t word = le32(base + pos);
        if (legacy && word == kLegacyMagic) {  // a further legacy stream follows
            pos += 4;
            continue;
        }
        if (!legacy && word == 0) {  // end mark, then the content checksum
            if (frame.hasContentSize && frameContent != frame.contentSize) {
                fprintf(stderr, "LZ4: the frame at 0x%llx declares %llu bytes of content but holds %llu\n",
                        (unsigned long long)frameAt, (unsigned long long)frame.contentSize,
                        (unsigned long long)frameContent);
                status = 1;
                break;
            }
            pos += 4;
            if (flags & kContentChecksum) {
                if (!fits(fileSize, pos, 4)) {
                    fprintf(stderr, "LZ4: the content checksum is cut short\n");
                    status = 1;
                    break;
                }
                uint32_t got = XXH32_digest(content), stated = le32(base + pos);
                if (got != stated) {
                    fprintf(stderr, "LZ4: the content checksum of the frame at 0x%llx does not match (computed "
                                    "0x%08x, stated 0x%08x)\n",
                            (unsigned long long)frameAt, got, stated);
                    status = 1;
                    break;
                }
                pos += 4;
            }
            // Skippable frames are passed over; another frame goes on.
            while (fits(fileSize, pos, 8) && (le32(base + pos) & 0xFFFFFFF0) == 0x184D2A50 &&
                   fits(fileSize, pos + 8, le32(base + pos + 4)))
                pos += 8 + (uint64_t)le32(base + pos + 4);
            if (fits(fileSize, pos, 4) && le32(base + pos) == kFrameMagic) {
                if (!readFrameHeader(base + pos, fileSize - pos, frame)) {
                    fprintf(stderr, "LZ4: the frame at 0x%llx has a bad header\n", (unsigned long long)pos);
                    status = 1;
                    break;
                }
                if (!frameHeaderSound(base + pos, pos, frame)) {
                    status = 1;
                    break;
                }
                flags = frame.flags;
                room = frame.blockMax;
                history = 0;
                frameAt = pos;
                frameContent = 0;
                XXH32_reset(content, 0);
                pos += frame.length;
                continue;
            }
            if (pos < fileSize)
                fprintf(stderr, "LZ4: %llu bytes after the end of the stream were left alone\n",
                        (unsigned long long)(fileSize - pos));
            break;
        }
        block++;
        bool stored = (word & 0x80000000u) != 0;
        uint32_t size = word & 0x7FFFFFFFu;
        uint64_t data = pos + 4;
        uint64_t limit = stored || !legacy ? room : (uint64_t)LZ4_compressBound((int)room);
        if (size > limit) {
            fprintf(stderr, "LZ4: the block at 0x%llx claims 0x%x bytes, more than the 0x%x a block may hold\n",
                    (unsigned long long)pos, size, room);
            status = 1;
            break;
        }
        uint64_t trailer = (flags & kBlockChecksum) ? 4 : 0;
        if (!fits(fileSize, data, (uint64_t)size + trailer)) {
            fprintf(stderr, "LZ4: the block at 0x%llx claims 0x%x bytes, but only 0x%llx remain\n",
                    (unsigned long long)pos, size, (unsigned long long)(fileSize - data));
            status = 1;
            break;
        }
        if (trailer) {
            uint32_t got = XXH32(base + data, size, 0), stated = le32(base + data + size);
            if (got != stated) {
                fprintf(stderr, "LZ4: block %llu at 0x%llx fails its checksum (computed 0x%08x, stated 0x%08x)\n",
                        (unsigned long long)block, (unsigned long long)pos, got, stated);
                status = 1;
                break;
            }
        }
        const uint8_t* out;
        uint32_t produced;
        if (stored) {
            if (g_run.debug)
                fprintf(stderr, "UNCOMPRESSED BLOCK @0x%x-0x%x/0x%llx-0x%llx to 0x%x/0x%llx\n", (uint32_t)data,
                        (uint32_t)(data + size), (unsigned long long)size, (unsigned long long)fileSize,
                        (uint32_t)written, (unsigned long long)room);
            out = base + data;
            produced = size;
        } else {
            if (g_run.debug)
                fprintf(stderr, "BLOCK @0x%x-0x%x/0x%llx-0x%llx to 0x%x/0x%llx\n", (uint32_t)data,
                        (uint32_t)(data + size), (unsigned long long)size, (unsigned long long)fileSize,
                        (uint32_t)written, (unsigned long long)room);
            const char* src = (const char*)(base + data);
            int n = (flags & kIndependentBlocks)
                        ? LZ4_decompress_safe(src, (char*)decoded, (int)size, (int)room)
                        : LZ4_decompress_safe_usingDict(src, (char*)decoded, (int)size, (int)room,
                                                        (const char*)decoded - history, (int)history);
            if (n < 0) {
                fprintf(stderr, "decomp error: %d\n", n);
                fprintf(stderr, "LZ4: block %llu at 0x%llx is corrupt\n", (unsigned long long)block,
                        (unsigned long long)pos);
                status = 1;
                break;
            }
            out = decoded;
            produced = (uint32_t)n;
        }
        if (!outputWrite(&file, out, produced)) {
            status = 1;
            break;
        }
        if (flags & kContentChecksum) XXH32_update(content, out, produced);
        written += produced;
        frameContent += produced;
        if (!(flags & kIndependentBlocks)) keepHistory(buffer, history, out, produced);
        pos = data + size + trailer;
    }
    if (!closeOutput(&file)) status = 1;
    free(buffer);
    XXH32_freeState(content);
    if (status == 0 && !g_impersonatingLZ4)
        fprintf(stderr, "%s uncompressed into %s/%s\n", fileName, "extracted", output.c_str());
    return status;
}

int handleLZ4Mode(const uint8_t* base, uint64_t size, const char* extractName) {
    uint32_t magic = size >= 4 ? le32(base) : 0;
    if (magic != kFrameMagic && magic != kLegacyMagic) {
        fprintf(stderr, "%s: not an LZ4 stream\n", fileName);
        return 1;
    }
    return handleLZ4(base, size, extractName);
}
