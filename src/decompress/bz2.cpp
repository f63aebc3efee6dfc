// bzip2 files: every stream, as they follow one another, decoded in bounded
// pieces straight into the output. No length is recorded and none is needed.
#include "decompress/decompress.h"
#include "decompress/streamout.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

#include <bzlib.h>
#include <cstdio>
#include <cstring>
#include <memory>

static const uint64_t kInPiece = 0x40000000;  // libbz2 counts are 32-bit
static const uint32_t kOutPiece = 0x100000;   // 1 MiB of output at a time

// "BZh" and a block size digit start every stream.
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

static int decodeStreams(const uint8_t* base, uint64_t fileSize, StreamOutput* out) {
    bz_stream s;
    memset(&s, 0, sizeof s);
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
        fprintf(stderr, "BZ2: the decoder cannot start\n");
        return 1;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kOutPiece]);
    InputFeed in{base, fileSize};
    unsigned stream = 1;
    uint64_t streamStart = 0;
    int status = 0;
    for (;;) {
        if (s.avail_in == 0) {
            const uint8_t* piece;
            s.avail_in = (unsigned)nextPiece(&in, &piece, kInPiece);
            s.next_in = (char*)const_cast<uint8_t*>(piece);
        }
        s.next_out = (char*)buffer.get();
        s.avail_out = kOutPiece;
        int rc = BZ2_bzDecompress(&s);
        uint64_t consumed = in.fed - s.avail_in;
        if (!streamWrite(out, buffer.get(), kOutPiece - s.avail_out)) {
            status = 1;
            break;
        }
        releaseConsumed(&in, consumed);
        if (rc == BZ_STREAM_END) {
            if (consumed == fileSize || onlyZerosFrom(&in, consumed)) break;
            if (streamStartsAt(base, fileSize, consumed)) {
                BZ2_bzDecompressEnd(&s);
                memset(&s, 0, sizeof s);
                if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
                    fprintf(stderr, "BZ2: the decoder cannot start\n");
                    return 1;
                }
                // The rest of the current piece is the next stream's input.
                s.next_in = (char*)const_cast<uint8_t*>(base + consumed);
                s.avail_in = (unsigned)(in.fed - consumed);
                stream++;
                streamStart = consumed;
                continue;
            }
            fprintf(stderr, "BZ2: %llu bytes after the end of the stream were left alone\n",
                    (unsigned long long)(fileSize - consumed));
            break;
        }
        if (rc == BZ_OK) {
            // Room left over with all input taken: the stream ends early.
            if (s.avail_in == 0 && in.fed == fileSize && s.avail_out > 0) {
                fprintf(stderr, "BZ2: stream %u at 0x%llx is cut short; %s\n", stream,
                        (unsigned long long)streamStart, streamWrittenNote(out).c_str());
                status = 1;
                break;
            }
            continue;
        }
        fprintf(stderr, "BZ2: stream %u at 0x%llx does not decode (%s); %s\n", stream,
                (unsigned long long)streamStart, bzErrorText(rc), streamWrittenNote(out).c_str());
        status = 1;
        break;
    }
    BZ2_bzDecompressEnd(&s);
    return status;
}

int handleBZ2(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    fprintf(stderr, "%s%s%s: BZ2\n", red(), fileName, reset());
    if (!extractName) return 0;
    StreamOutput out;
    out.name = "decompressed";
    out.mode = 0644;
    out.flags = kOutMayBeDevice;
    // An output that cannot be opened gives the system's error number.
    return finishStreamReporting(&out, decodeStreams(base, fileSize, &out));
}
