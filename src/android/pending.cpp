// Formats of this subsystem that are not built yet: each answers "not handled"
// so that the raw-scan fallbacks run. A format's own file replaces its line here.
#include "android/android.h"

#include <cstdio>

int handleAndroidBootImg(const uint8_t*, uint64_t, const uint8_t*, const char*) { return -1; }
int handleVendorBootImg(const uint8_t*, uint64_t, const uint8_t*, const char*) { return -1; }
int handleBootLoaderImg(const uint8_t*, uint64_t, const uint8_t*, const char*) { return -1; }
int handleAVB(const uint8_t*, uint64_t) { return -1; }
int repack(int, char**) { fprintf(stderr, "repack: not available in this build\n"); return 1; }
int makeBootImg(const uint8_t*, uint64_t, const char*, const char*, const char*, const char*) {
    fprintf(stderr, "make: not available in this build\n");
    return 1;
}
uint32_t handleDT(const uint8_t*, uint64_t, uint64_t, uint64_t, int) { return 0; }
int handleDTBO(const uint8_t*, uint64_t, const char*) { return -1; }
int handleDHTB(const uint8_t*, uint64_t, const char*) { return -1; }
int handleMediatekFile(const uint8_t*, uint64_t, int) { return -1; }
int handleSnL(const uint8_t*, uint64_t, int) { return -1; }
