// Formats of this subsystem that are not built yet: each answers "not handled"
// so that the raw-scan fallbacks run. A format's own file replaces its line here.
#include "apple/apple.h"

int handleIM4P(const uint8_t*, uint64_t, const char*, const char*) { return -1; }
int handleBVX2(const uint8_t*, uint64_t, const char*, const char*) { return -1; }
int handlePBZX(const uint8_t*, uint64_t, const char*) { return -1; }
int handleAAYAA(const uint8_t*, uint64_t) { return -1; }
int handleFTAB(const uint8_t*, uint64_t, const char*) { return -1; }
int handleSymCache(const uint8_t*, uint64_t) { return -1; }
int handleBUNDle(const uint8_t*, uint64_t, const char*) { return -1; }
