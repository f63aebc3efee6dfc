// Formats of this subsystem that are not built yet: each answers "not handled"
// so that the raw-scan fallbacks run. A format's own file replaces its line here.
#include "vendor/vendor.h"

int handleFBPK(const uint8_t*, uint64_t, const char*, const char*) { return -1; }
int handleFBPT(const uint8_t*, uint64_t) { return -1; }
int handleUnisocPac(const uint8_t*, uint64_t, const char*) { return -1; }
int handleTZAR(const uint8_t*, uint64_t, const char*) { return -1; }
int handleTA(const uint8_t*, uint64_t, const char*) { return -1; }
int handleSamsungTOC(const uint8_t*, uint64_t, const char*) { return -1; }
int handleSamsungSBoot(const uint8_t*, uint64_t, int) { return -1; }
int handleZowie(const uint8_t*, uint64_t, const char*) { return -1; }
