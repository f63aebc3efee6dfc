/*
 * Allocates buffers rounded up to whole 2 MiB units and aligned to 2 MiB (3 MiB becomes 4 MiB),
 * then asks for huge pages.
 */
#include "core/room.h"

#include <cstdlib>
#include <sys/mman.h>

void FreeRoom::operator()(uint8_t* p) const { free(p); }

Room newRoom(size_t bytes) {
    const size_t huge = 2u << 20;
    size_t rounded = (bytes + huge - 1) / huge * huge;
    Room room((uint8_t*)aligned_alloc(huge, rounded));
#ifdef MADV_HUGEPAGE
    if (room) madvise(room.get(), rounded, MADV_HUGEPAGE);
#endif
    return room;
}
