// bzip2 files: every stream, as they follow one another, decoded in bounded
// pieces straight into the output, on every core (bz2parallel.cpp). No length
// is recorded and none is needed.
#include "decompress/decompress.h"
#include "decompress/bz2parallel.h"
#include "decompress/cores.h"
#include "decompress/streamout.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

#include <cstdio>

static bool writeTo(void* context, const uint8_t* data, uint64_t length) {
    return streamWrite((StreamOutput*)context, data, length);
}
static std::string noteOf(void* context) { return streamWrittenNote((StreamOutput*)context); }

Outcome handleBZ2(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    fprintf(stderr, "%s%s%s: BZ2\n", red(), fileName, reset());
    if (!extractName) {
        reportStreamListed("decompressed", 0);
        return handledWith(0);
    }
    StreamOutput out;
    out.name = "decompressed";
    out.mode = 0644;
    out.flags = kOutMayBeDevice;
    // An output that cannot be opened gives the system's error number.
    DecodeSink sink{&out, writeTo, noteOf};
    return handledWith(finishStreamReporting(&out, decodeBzip2Streams(base, fileSize, decoderThreads(), sink)));
}
