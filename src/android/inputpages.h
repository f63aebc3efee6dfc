// Lets the kernel reclaim pages of the input that a handler has consumed, so
// that streaming a large input through the mapping does not keep it all
// resident. Contents never change: clean file pages are re-read on demand,
// anonymous ones are kept (or swapped).
#pragma once
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

inline void releaseInputPages(const uint8_t* data, uint64_t length) {
#ifdef MADV_PAGEOUT
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t start = ((uintptr_t)data + page - 1) & ~(page - 1);
    uintptr_t end = ((uintptr_t)data + length) & ~(page - 1);
    if (end > start) madvise((void*)start, end - start, MADV_PAGEOUT);
#else
    (void)data;
    (void)length;
#endif
}
