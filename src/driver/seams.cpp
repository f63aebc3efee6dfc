// Fallback steps whose readers are not built yet: each answers "not taken" so
// that the next step runs. A reader's own file replaces its line here.
#include "archive/archive.h"
#include "firmware/firmware.h"
#include "vendor/vendor.h"

int tryPartialZip(const uint8_t*, uint64_t, const char*) { return -1; }
int dumpSoftwareCapsule(const uint8_t*, uint64_t, int) { return -1; }
uint64_t dumpFirmwareVolume(const uint8_t*, uint64_t, uint64_t, int) { return 0; }
bool firmwareVolumeReaderBuilt() { return false; }
