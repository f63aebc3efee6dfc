// Zstandard files are named, not decoded.
#include "decompress/decompress.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

#include <cstdio>

int handleZstandard(const uint8_t*, uint64_t, const char* extractName) {
    if (!extractName) fprintf(stderr, "%s%s%s: ZStandard compressed archive (not yet)", red(), fileName, reset());
    fprintf(stderr, "\n");
    return 0;
}
