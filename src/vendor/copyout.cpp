// One packaged entry, copied out of the input without faulting the input into
// this process: a kernel-side copy from the input file where the system has
// one, else reads of 4 MiB pieces, else (input held in memory) writes of
// 4 MiB pieces whose pages are given back. Memory does not grow with the
// entry.
#include "vendor/copyout.h"

#include "core/output.h"
#include "core/runstate.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

const uint64_t kPiece = 4ull << 20;

void reportFailure(OutputFile* out) {
    int saved = errno;
    if (!out->failed) perror(out->shown.c_str());
    out->failed = true;
    errno = saved;
}

// Kernel-side copy of what it can; returns the bytes copied. Stops early
// (without a failure) where the system cannot copy between these files.
uint64_t copyInKernel(OutputFile* out, int inFd, uint64_t inOffset, uint64_t length) {
    uint64_t done = 0;
#ifdef __linux__
    while (done < length) {
        loff_t from = (loff_t)(inOffset + done);
        size_t piece = length - done < (1ull << 30) ? (size_t)(length - done) : (size_t)(1ull << 30);
        ssize_t n = copy_file_range(inFd, &from, out->fd, nullptr, piece, 0);
        if (n > 0) {
            done += (uint64_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == ENOSPC || errno == EIO || errno == EFBIG || errno == EDQUOT)) reportFailure(out);
        break;  // unsupported here, or the input ended: the reads below go on or tell
    }
#else
    (void)out, (void)inFd, (void)inOffset, (void)length;
#endif
    return done;
}

bool copyByReading(OutputFile* out, int inFd, uint64_t inOffset, uint64_t length) {
    std::vector<uint8_t> buffer(length < kPiece ? (size_t)length : (size_t)kPiece);
    for (uint64_t done = 0; done < length;) {
        size_t piece = length - done < buffer.size() ? (size_t)(length - done) : buffer.size();
        ssize_t n = pread(inFd, buffer.data(), piece, (off_t)(inOffset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the input file is shorter than when it was mapped
            reportFailure(out);
            return false;
        }
        if (!outputWrite(out, buffer.data(), (uint64_t)n)) return false;
        done += (uint64_t)n;
    }
    return true;
}

bool copyFromMemory(OutputFile* out, const uint8_t* data, uint64_t length) {
    for (uint64_t done = 0; done < length;) {
        uint64_t piece = length - done < kPiece ? length - done : kPiece;
        if (!outputWrite(out, data + done, piece)) return false;
        releaseInputPages(data + done, piece);
        done += piece;
    }
    return true;
}

}  // namespace

bool copyOutEntry(const char* name, const uint8_t* data, uint64_t length, int mode, unsigned flags) {
    fflush(stdout);  // the reason for a failure follows the listing line so far
    OutputFile out;
    if (!openOutput(&out, name, mode, flags)) return false;
    int inFd;
    uint64_t inOffset;
    if (out.device || !inputFileAt(data, &inFd, &inOffset)) {
        copyFromMemory(&out, data, length);
    } else {
        uint64_t done = copyInKernel(&out, inFd, inOffset, length);
        if (!out.failed && done < length) copyByReading(&out, inFd, inOffset + done, length - done);
    }
    int saved = errno;
    bool ok = closeOutput(&out);
    if (!ok) errno = saved;
    return ok;
}
