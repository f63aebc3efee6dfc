// Formats of this subsystem that are not built yet: each answers "not handled"
// so that the raw-scan fallbacks run. A format's own file replaces its line here.
#include "android/android.h"

#include <cstdio>

int findSparseImage(const uint8_t*, uint64_t, uint64_t, int, int64_t, const char*) { return -1; }
int doSuper(const uint8_t*, uint64_t, const char*, const char*) { return -1; }
int repackSuper(const uint8_t*, uint64_t, int, char**) { fprintf(stderr, "repack: not available in this build\n"); return 1; }
int doSTL(const uint8_t*, uint64_t, char*) { fprintf(stderr, "Transfer lists: not available in this build\n"); return 1; }
int handleCrAu(const uint8_t*, uint64_t, const char*) { return -1; }
int handleEXT(const uint8_t*, uint64_t) { return -1; }
int handleAPFS_raw(const uint8_t*, uint64_t) { return -1; }
