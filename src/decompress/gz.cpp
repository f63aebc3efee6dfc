// gzip files: identified from the first member's header and the trailer's
// length; extraction decodes every member, as they follow one another, in
// bounded pieces straight into the output.
#include "decompress/decompress.h"
#include "decompress/streamout.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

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
    z_stream s;
    memset(&s, 0, sizeof s);
    if (inflateInit2(&s, 31) != Z_OK) {  // gzip wrapper, 32 KiB window
        fprintf(stderr, "GZip: the decoder cannot start\n");
        return 1;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kOutPiece]);
    InputFeed in{base, fileSize};
    unsigned member = 1;
    uint64_t memberStart = 0;
    int status = 0;
    for (;;) {
        if (s.avail_in == 0) {
            const uint8_t* piece;
            s.avail_in = (uInt)nextPiece(&in, &piece, kInPiece);
            s.next_in = const_cast<Bytef*>(piece);
        }
        s.next_out = buffer.get();
        s.avail_out = kOutPiece;
        int rc = inflate(&s, Z_NO_FLUSH);
        uint64_t consumed = in.fed - s.avail_in;
        if (!streamWrite(out, buffer.get(), kOutPiece - s.avail_out)) {
            status = 1;
            break;
        }
        releaseConsumed(&in, consumed);
        if (rc == Z_STREAM_END) {
            // Another member may follow; zero bytes (padding to a block)
            // end the stream quietly.
            if (consumed == fileSize || onlyZerosFrom(&in, consumed)) break;
            if (fileSize - consumed >= 2 && base[consumed] == 0x1F && base[consumed + 1] == 0x8B) {
                inflateReset(&s);
                member++;
                memberStart = consumed;
                continue;
            }
            fprintf(stderr, "GZip: %llu bytes after the end of the stream were left alone\n",
                    (unsigned long long)(fileSize - consumed));
            break;
        }
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && s.avail_in == 0 && in.fed == fileSize) {
            fprintf(stderr, "GZip: member %u at 0x%llx is cut short; %s\n", member, (unsigned long long)memberStart,
                    streamWrittenNote(out).c_str());
        } else {
            fprintf(stderr, "GZip: member %u at 0x%llx does not decode (%s); %s\n", member,
                    (unsigned long long)memberStart, s.msg ? s.msg : zError(rc), streamWrittenNote(out).c_str());
        }
        status = 1;
        break;
    }
    inflateEnd(&s);
    return status;
}

int handleGZ(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!base) return 1;
    // Ten bytes of member header and eight of trailer at the least.
    if (fileSize < 18) {
        fprintf(stderr, "%s%s%s: GZip - truncated, only %llu bytes\n", red(), fileName, reset(),
                (unsigned long long)fileSize);
        return 1;
    }
    uint32_t isize = le32(base + fileSize - 4);
    const char* system = systemToText(base[9]);
    fprintf(stderr, "%s%s%s: GZip - %lld bytes %sed into %lld bytes", red(), fileName, reset(), (long long)isize,
            base[2] == 8 ? "deflat" : "compress", (long long)fileSize);
    if (system) fprintf(stderr, ", from %s", system);
    fprintf(stderr, "\n");
    if (!extractName) return 0;

    // The trailer's length plays no part: members are decoded until the
    // input ends, whatever their sizes.
    StreamOutput out;
    out.name = "decompressed";
    out.mode = 0666;
    out.flags = kOutRenameExisting;
    return finishStream(&out, inflateMembers(base, fileSize, &out));
}
