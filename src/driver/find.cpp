#include "driver/driver.h"
int doFind(const uint8_t*, uint64_t, const char*) { return 0; }
int doExtract(const uint8_t*, uint64_t, const char*) { return -1; }
