// Independent streams of one codec (the chunks of a chunked container)
// decoded ahead on worker threads through the streaming decoder and handed
// out in the order they were queued.
#pragma once
#include "decompress/stream.h"

#include <cstdint>

struct ChunkAhead;

// `threads` workers decoding streams of `codec` (concatenated streams taken,
// `memoryLimit` on xz/LZMA dictionaries); nullptr when they cannot start.
ChunkAhead* chunkAheadStart(Codec codec, unsigned threads, uint64_t memoryLimit);
// Stops the workers (a chunk being decoded is finished first) and frees all.
void chunkAheadEnd(ChunkAhead* a);
// True while the caller should queue more: one chunk for every worker.
bool chunkAheadWants(const ChunkAhead* a);
// Queues one stream of the input.
void chunkAheadPush(ChunkAhead* a, const uint8_t* data, uint64_t length);
// Waits for the oldest queued chunk. True with its decoded bytes (valid until
// the next call), false when it did not decode whole, decoded to more than a
// chunk may hold here (64 MiB), or nothing was queued: the caller decodes it
// again in pieces, with the decoder's notes.
bool chunkAheadTake(ChunkAhead* a, const uint8_t** bytes, uint64_t* length);
