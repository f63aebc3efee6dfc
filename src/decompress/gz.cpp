// gzip files: identified from the first member's header and the trailer's
// length; extraction decodes every member, as they follow one another, in
// bounded pieces straight into the output.
#include "decompress/decompress.h"
#include "decompress/streamout.h"
#include "decompress/stream.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <zlib.h>

static const uint64_t kInPiece = 0x40000000;  // zlib counts are 32-bit
static const uint32_t kOutPiece = 0x100000;   // 1 MiB of output at a time

static const char* systemToText(uint8_t system) {
    switch (system) {
    case 0: return "unspecified";
    case 1: return "Amiga (Whoa!)";
    case 2: return "VMS (are those still around?)";
    case 3: return "UNIX";
    case 7: return "Mac";
    case 11: return "NT";
    case 255: return nullptr;
    default: return "unknown";
    }
}

// Decodes the members from `base` on into `out`. 0, or 1 after a message.
static int inflateMembers(const uint8_t* base, uint64_t fileSize, StreamOutput* out) {
    StreamDecoder d;
    if (!startDecoder(&d, Codec::Gzip)) {  // gzip wrapper, 32 KiB window
        fprintf(stderr, "GZip: the decoder cannot start\n");
        return 1;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kOutPiece]);
    InputFeed in{base, fileSize};
    unsigned member = 1;
    uint64_t memberStart = 0, consumed = 0;
    int status = 0;
    for (;;) {
        size_t used = 0, made = 0;
        Step step = decodeStep(&d, base + consumed, (size_t)std::min(fileSize - consumed, kInPiece), buffer.get(), kOutPiece,
                               &used, &made, consumed + std::min(fileSize - consumed, kInPiece) == fileSize);
        consumed += used;
        if (!streamWrite(out, buffer.get(), made)) {
            status = 1;
            break;
        }
        releaseConsumed(&in, consumed);
        if (step == Step::End) {
            // Another member may follow; zero bytes (padding to a block)
            // end the stream quietly.
            if (consumed == fileSize || onlyZerosFrom(&in, consumed)) break;
            if (fileSize - consumed >= 2 && base[consumed] == 0x1F && base[consumed + 1] == 0x8B) {
                resetDecoder(&d);
                member++;
                memberStart = consumed;
                continue;
            }
            fprintf(stderr, "GZip: %llu bytes after the end of the stream were left alone\n",
                    (unsigned long long)(fileSize - consumed));
            break;
        }
        if (step == Step::More && d.code == Z_OK) continue;
        if (step == Step::More && consumed == fileSize) {
            fprintf(stderr, "GZip: member %u at 0x%llx is cut short; %s\n", member, (unsigned long long)memberStart,
                    streamWrittenNote(out).c_str());
        } else {
            fprintf(stderr, "GZip: member %u at 0x%llx does not decode (%s); %s\n", member,
                    (unsigned long long)memberStart, d.message.empty() ? zError(d.code) : d.message.c_str(),
                    streamWrittenNote(out).c_str());
        }
        status = 1;
        break;
    }
    return status;
}

Outcome handleGZ(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!base) return handledWith(1);
    // Ten bytes of member header and eight of trailer at the least.
    if (fileSize < 18) {
        fprintf(stderr, "%s%s%s: GZip - truncated, only %llu bytes\n", red(), fileName, reset(),
                (unsigned long long)fileSize);
        Component c = makeComponent("decompressed", 0, 0);
        c.fate = Fate::Failed, c.reason = "truncated";
        reportComponent(c);
        return handledWith(1);
    }
    uint32_t isize = le32(base + fileSize - 4);
    const char* system = systemToText(base[9]);
    fprintf(stderr, "%s%s%s: GZip - %lld bytes %sed into %lld bytes", red(), fileName, reset(), (long long)isize,
            base[2] == 8 ? "deflat" : "compress", (long long)fileSize);
    if (system) fprintf(stderr, ", from %s", system);
    fprintf(stderr, "\n");
    if (!extractName) {
        reportStreamListed("decompressed", isize);
        return handledWith(0);
    }

    // The trailer's length plays no part: members are decoded until the
    // input ends, whatever their sizes.
    StreamOutput out;
    out.name = "decompressed";
    out.mode = 0666;
    out.flags = kOutRenameExisting;
    return handledWith(finishStream(&out, inflateMembers(base, fileSize, &out)));
}
