// Writing one packaged entry of a vendor container, shared by the readers of
// this folder only.
#pragma once
#include <cstdint>

// Writes `length` bytes at `data` (inside the input) as `name` below
// extracted, unchanged, in pieces, giving back the input pages already
// written. `flags` as for openOutput. False when the file was not written
// whole; the reason was reported on standard error and errno tells it.
bool copyOutEntry(const char* name, const uint8_t* data, uint64_t length, int mode, unsigned flags);
// The mode of the entries the classic portion writer would make; those
// writers also pass kOutRenameExisting (an existing file is kept, the entry
// becomes "_name").
const int kPortionMode = 0666;
