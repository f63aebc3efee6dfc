// Fallback steps whose readers are not built yet: each answers "not taken" so
// that the next step runs. A reader's own file replaces its line here.
#include "vendor/vendor.h"

int handleSamsungSBoot(const uint8_t*, uint64_t, int) { return -1; }
