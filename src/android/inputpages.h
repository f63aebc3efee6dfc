// Gives back pages of the input file's mapping that a handler has consumed,
// so that streaming a large input through the mapping does not keep it all
// resident. The mapping is private and never written, so dropped pages are
// read from the file (or the page cache) again if touched. Memory that is not
// the input file's mapping (standard input, decoded buffers) would lose its
// contents and is left alone.
#pragma once
#include "driver/driver.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

inline void releaseInputPages(const uint8_t* data, uint64_t length) {
    int fd;
    uint64_t fileOffset;
    if (length == 0 || !inputFileAt(data, &fd, &fileOffset)) return;
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t start = ((uintptr_t)data + page - 1) & ~(page - 1);
    uintptr_t end = ((uintptr_t)data + length) & ~(page - 1);
    if (end > start) madvise((void*)start, end - start, MADV_DONTNEED);
}
