// Formats of this subsystem that are not built yet: each answers "not handled"
// so that the raw-scan fallbacks run. A format's own file replaces its line here.
#include "archive/archive.h"

int handleTar(const uint8_t*, uint64_t, const char*) { return -1; }
int handleZipFile(const uint8_t*, uint64_t, const char*) { return -1; }
int tryPartialZip(const uint8_t*, uint64_t, const char*) { return -1; }
int handle7Zip(const uint8_t*, uint64_t) { return -1; }
int handleAR(const uint8_t*, uint64_t, const char*) { return -1; }
int handleRPM(const uint8_t*, uint64_t) { return -1; }
int handleRAR(const uint8_t*, uint64_t, const char*) { return -1; }
int handleXAR(const uint8_t*, uint64_t) { return -1; }
