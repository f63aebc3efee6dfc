// One packaged entry, copied from the mapped input in pieces: memory does not
// grow with the entry, and consumed input pages go back to the system.
#include "vendor/copyout.h"

#include "core/output.h"
#include "core/runstate.h"

#include <cerrno>
#include <cstdio>

static const uint64_t kPiece = 64ull << 20;

bool copyOutEntry(const char* name, const uint8_t* data, uint64_t length, int mode, unsigned flags) {
    fflush(stdout);  // the reason for a failure follows the listing line so far
    OutputFile out;
    if (!openOutput(&out, name, mode, flags)) return false;
    uint64_t done = 0;
    while (done < length) {
        uint64_t piece = length - done < kPiece ? length - done : kPiece;
        if (!outputWrite(&out, data + done, piece)) break;
        releaseInputPages(data + done, piece);
        done += piece;
    }
    int saved = errno;
    bool ok = closeOutput(&out) && done == length;
    if (!ok && saved) errno = saved;
    return ok;
}
