// How many threads the parallel decoders use.
#pragma once

// The cores, or THREADS when set (1 to 64).
unsigned decoderThreads();
