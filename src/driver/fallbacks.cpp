#include "android/android.h"
#include "driver/driver.h"
#include <cstdio>
int runFallbacks(const uint8_t* image, uint64_t imageLength, const FallbackInput& in) {
    // Sparse images in the first 20 KiB; ends the run when one is found.
    if (!hasBytes(image, imageLength, 0, "IMGDATA!", 8)) {
        int rc = findSparseImage(image, imageLength, in.inputFileSize, in.fd, in.startOffset, in.extractName);
        if (rc != -1) return rc;
    }
    fprintf(stderr, "%s%s%s: not a recognized image. Sorry\n", red(), fileName, reset());
    return 0;
}
