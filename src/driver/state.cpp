// Global run state and the one way a run ends.
#include "driver/driver.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

const char* fileName = nullptr;
int g_Verbose = 0;
int g_Color = 0;
int g_impersonatingLZ4 = 0;
int g_endRunThrows = 0;

void resetRunState() {
    fileName = nullptr;
    g_Verbose = 0;
    g_Color = 0;
    g_impersonatingLZ4 = 0;
    setInputSpan(nullptr, 0);
    setInputMapping(nullptr, 0);
}

static const uint8_t* g_mapStart = nullptr;
static uint64_t g_mapLength = 0;

void setInputMapping(const uint8_t* start, uint64_t length) {
    g_mapStart = start;
    g_mapLength = length;
}

void releaseInput(const uint8_t* start, uint64_t length) {
    if (!g_mapStart || start < g_mapStart || start >= g_mapStart + g_mapLength) return;
    uint64_t from = (uint64_t)(start - g_mapStart);
    if (!fits(g_mapLength, from, length)) length = g_mapLength - from;
    // Whole pages only; the mapping itself starts on a page.
    uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    uint64_t first = from / page * page, end = (from + length) / page * page;
    if (end > first) madvise((void*)(g_mapStart + first), (size_t)(end - first), MADV_DONTNEED);
}

void endRun(int status) {
    fflush(stdout);
    fflush(stderr);
    if (g_endRunThrows) throw RunEnded{status};
    exit(status);
}
