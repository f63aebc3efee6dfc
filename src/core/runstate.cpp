// Run state, the input span and the one way a run ends.
#include "core/runstate.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

RunState g_run;

void resetRunState() {
    // The cached directory descriptor is closed first, because the fresh state starts at -1 and
    // would otherwise drop the only copy of it.
    if (g_run.lastDirFd >= 0) close(g_run.lastDirFd);
    g_run = RunState{};
}

void loadEnvironment() {
    g_run.color = getenv("QCOLOR") != nullptr;
    g_run.debug = getenv("QDEBUG") != nullptr;
    g_run.comp = getenv("QCOMP") != nullptr;
    g_run.proto = getenv("QPROTO") != nullptr;
    g_run.ex = getenv("EX") != nullptr;
    g_run.xzSkip = getenv("N");
    g_run.cmdline = getenv("CMDLINE");
    g_run.outFile = getenv("OUTFILE");
    g_run.numBlocks = getenv("NUMBLOCKS");
    g_run.sourceDir = getenv("SOURCE_DIR");
    g_run.threads = getenv("THREADS");
}

// A run that would end with 0 ends with 1 once any output failed, while a nonzero status is kept
// as it is.
int finalStatus(int status) { return status == 0 && g_run.outputFailures > 0 ? 1 : status; }

void noteOutputFailure() { g_run.outputFailures++; }


int exitStatusOf(int result) {
    // Only the low eight bits reach the exit status: -1 gives 255, and 256 would give 0, so it
    // becomes 1.
    int status = result & 0xFF;
    return result != 0 && status == 0 ? 1 : status;
}

void setInputSpan(const uint8_t* start, uint64_t length) {
    g_run.spanStart = start;
    g_run.spanLength = length;
    // A new span forgets the file behind the previous one, so setInputFile has to follow
    // setInputSpan.
    g_run.spanFd = -1;
}

void setInputFile(int fd, uint64_t spanFileOffset) {
    g_run.spanFd = fd;
    g_run.spanFileOffset = spanFileOffset;
}

bool inputFileAt(const uint8_t* base, int* fd, uint64_t* fileOffset) {
    if (g_run.spanFd < 0 || !g_run.spanStart || base < g_run.spanStart || base > g_run.spanStart + g_run.spanLength)
        return false;
    *fd = g_run.spanFd;
    *fileOffset = g_run.spanFileOffset + (uint64_t)(base - g_run.spanStart);
    return true;
}

void releaseInputPages(const uint8_t* data, uint64_t length) {
    int fd;
    uint64_t fileOffset;
    if (length == 0 || !inputFileAt(data, &fd, &fileOffset)) return;
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    // Whole pages only, and never past the span: what follows the mapping
    // is not the input's.
    uintptr_t spanEnd = (uintptr_t)g_run.spanStart + g_run.spanLength;
    // The stop point is capped at the span's end when the portion runs past it.
    uintptr_t stop = length > spanEnd - (uintptr_t)data ? spanEnd : (uintptr_t)data + length;
    // Start rounds up and end rounds down to page boundaries, so only pages wholly inside the
    // portion are dropped. With 4096-byte pages, data at 0x1100 for 0x3000 bytes releases 0x2000
    // to 0x4000.
    uintptr_t start = ((uintptr_t)data + page - 1) & ~(page - 1);
    uintptr_t end = stop & ~(page - 1);
    if (end > start) madvise((void*)start, end - start, MADV_DONTNEED);
}
