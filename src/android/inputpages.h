// Lets the kernel reclaim pages of the input that a handler has consumed, so
// that streaming a large input through the mapping does not keep it all
// resident. Contents never change: clean file pages are re-read on demand,
// anonymous ones are kept (or swapped).
#pragma once
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

// The page cache holds files in folios of up to 2 MiB, and a folio is only
// reclaimed when the whole of it lies in the range. Consumption is sequential,
// so the range runs from the 2 MiB block holding `data` to the last block that
// ends before `data + length`; each block is released once the walk has passed
// it. The range never leaves [bufferStart, bufferStart + bufferLength).
inline void releaseInputPages(const uint8_t* bufferStart, uint64_t bufferLength, const uint8_t* data, uint64_t length) {
#ifdef MADV_PAGEOUT
    const uintptr_t block = 2u << 20;
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t lowest = ((uintptr_t)bufferStart + page - 1) & ~(page - 1);
    uintptr_t highest = ((uintptr_t)bufferStart + bufferLength) & ~(page - 1);
    uintptr_t start = (uintptr_t)data & ~(block - 1);
    uintptr_t end = ((uintptr_t)data + length) & ~(block - 1);
    if (start < lowest) start = lowest;
    if (end > highest) end = highest;
    if (end > start) madvise((void*)start, end - start, MADV_PAGEOUT);
#else
    (void)bufferStart;
    (void)bufferLength;
    (void)data;
    (void)length;
#endif
}
