// Formats of this subsystem that are not built yet: each answers "not handled"
// so that the raw-scan fallbacks run. A format's own file replaces its line here.
#include "firmware/firmware.h"

int handlePE(const uint8_t*, uint64_t, const uint8_t*) { return -1; }
int dumpSoftwareCapsule(const uint8_t*, uint64_t, int) { return -1; }
uint64_t dumpFirmwareVolume(const uint8_t*, uint64_t, uint64_t, int) { return 0; }
bool firmwareVolumeReaderBuilt() { return false; }
