/*
 * Picks the decoding thread count: the core count, or the g_run.threads text, clamped to 1 through
 * 64.
 */
#include "decompress/cores.h"
#include "core/runstate.h"

#include <cstdlib>
#include <thread>

unsigned decoderThreads() {
    unsigned n = std::thread::hardware_concurrency();
    if (g_run.threads) n = (unsigned)strtoul(g_run.threads, nullptr, 10);
    // A count of zero, whether the cores are unknown or the text has no leading digits, becomes 1.
    return n < 1 ? 1 : n > 64 ? 64 : n;
}
