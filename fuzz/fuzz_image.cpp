// Feeds arbitrary bytes to detection and dispatch (and the fallbacks), once
// listing only and once extracting into a private temporary directory.
#include "driver/driver.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <unistd.h>

static int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

static char g_dir[] = "/tmp/tarvok-fuzz-XXXXXX";

static void removeWorkDir() { nftw(g_dir, removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(g_dir) || chdir(g_dir) != 0) abort();
    atexit(removeWorkDir);
    return 0;
}

static void runOnce(const uint8_t* data, size_t size, const char* extractName) {
    resetRunState();
    g_endRunThrows = 1;
    fileName = "fuzz.bin";
    setInputSpan(data, size);
    try {
        int32_t type = 0;
        const char* description = nullptr;
        const uint8_t* hdr = detectImageType(data, size, &type, &description);
        int rc = handleImage(data, size, hdr, type, extractName, nullptr);
        if (rc == -1) runFallbacks(data, size, FallbackInput{size, -1, 0, extractName});
    } catch (const RunEnded&) {
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    runOnce(data, size, nullptr);
    runOnce(data, size, "all");
    nftw("extracted", removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
