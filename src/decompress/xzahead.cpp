// liblzma's threaded decoder for a whole .xz input.
#include "decompress/xzahead.h"

#include <cstring>
#include <lzma.h>
#include <vector>

namespace {
const uint64_t kThreadingMemory = 256ull << 20;
}

lzma_ret startXzDecoder(lzma_stream* s, const uint8_t* start, uint64_t length, uint64_t memoryLimit,
                        unsigned threads) {
    static const uint8_t kMagic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    if (threads < 2 || length < 6 || memcmp(start, kMagic, 6) != 0)
        return lzma_auto_decoder(s, memoryLimit, LZMA_CONCATENATED);
    lzma_mt mt;
    memset(&mt, 0, sizeof mt);
    mt.flags = LZMA_CONCATENATED;
    mt.threads = threads;
    // Each thread holds a whole block's output and its dictionary (xz -T0
    // writes blocks of three dictionaries); beyond this the decoder uses
    // fewer threads rather than more memory.
    mt.memlimit_threading = kThreadingMemory;
    mt.memlimit_stop = memoryLimit;
    return lzma_stream_decoder_mt(s, &mt);
}

uint64_t xzMemoryNeeded(lzma_stream* s, const uint8_t* start, uint64_t length, uint64_t memoryLimit) {
    uint64_t need = lzma_memusage(s);
    lzma_stream one = LZMA_STREAM_INIT;
    if (lzma_auto_decoder(&one, memoryLimit, LZMA_CONCATENATED) != LZMA_OK) return need;
    std::vector<uint8_t> sink(1 << 20);
    one.next_in = start;
    one.avail_in = (size_t)length;
    lzma_ret rc = LZMA_OK;
    while (rc == LZMA_OK) {
        one.next_out = sink.data();
        one.avail_out = sink.size();
        rc = lzma_code(&one, LZMA_FINISH);
    }
    if (rc == LZMA_MEMLIMIT_ERROR) need = lzma_memusage(&one);
    lzma_end(&one);
    return need;
}
