// Large working buffers in huge pages where the system has them: on the
// machines tarvok runs on, a fault per 4 KiB page of a buffer that is filled
// once can cost more than the work the buffer serves.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

struct FreeRoom {
    void operator()(uint8_t* p) const;
};
using Room = std::unique_ptr<uint8_t, FreeRoom>;

// `bytes` of uninitialised memory, aligned for huge pages; pages are taken
// only as they are touched. Empty when the memory cannot be had.
Room newRoom(size_t bytes);
