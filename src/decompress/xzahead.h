// Independent xz streams (the chunks of a chunked container) decoded ahead
// on worker threads and handed out in the order they were queued.
#pragma once
#include <cstdint>
#include <lzma.h>

struct XzAhead;

// `threads` workers; nullptr when they cannot be started.
XzAhead* xzAheadStart(unsigned threads);
// Stops the workers (a chunk being decoded is finished first) and frees all.
void xzAheadEnd(XzAhead* a);
// Chunks queued and not yet taken.
unsigned xzAheadQueued(const XzAhead* a);
// How many chunks the caller should keep queued: one for every worker.
unsigned xzAheadDepth(const XzAhead* a);
// Queues one xz stream of the input; `declared` is the size its record says
// it decodes to (room for at least 64 MiB and at most 1 GiB is reserved).
void xzAheadPush(XzAhead* a, const uint8_t* data, uint64_t length, uint64_t declared);
// Waits for the oldest queued chunk. True with its decoded bytes (valid
// until the next call), false when it did not decode or nothing was queued.
bool xzAheadTake(XzAhead* a, const uint8_t** bytes, uint64_t* length);

// Starts a decoder for a whole input as lzma_auto_decoder does (concatenated
// streams, under `memoryLimit`); an .xz input gets liblzma's threaded
// decoder on `threads` threads, which decodes the blocks of multi-block
// files on all of them (single-block files decode as on one).
lzma_ret startXzDecoder(lzma_stream* s, const uint8_t* start, uint64_t length, uint64_t memoryLimit,
                        unsigned threads);
// The memory a decoder that stopped with LZMA_MEMLIMIT_ERROR needed: the
// threaded decoder tells only its own, so the input is decoded again on one
// thread up to the same stop.
uint64_t xzMemoryNeeded(lzma_stream* s, const uint8_t* start, uint64_t length, uint64_t memoryLimit);
