#include "driver/driver.h"
#include <cstdio>
int runFallbacks(const uint8_t*, uint64_t, const FallbackInput&) {
    fprintf(stderr, "%s%s%s: not a recognized image. Sorry\n", red(), fileName, reset());
    return 0;
}
