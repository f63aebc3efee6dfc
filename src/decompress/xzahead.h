// liblzma's threaded decoder over a whole .xz input in memory, for the
// streaming decoder.
#pragma once
#include <cstdint>
#include <lzma.h>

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
