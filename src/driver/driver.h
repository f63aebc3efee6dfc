// Driver: the run sequence, the raw-scan fallbacks and the entry point.
#pragma once
#include <cstdint>

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"
#include "driver/nested.h"

// ---- raw-scan fallbacks --------------------------------------------------------
struct FallbackInput {
    int64_t startOffset;      // offset= of the command line
    const char* extractName;
};
int runFallbacks(const uint8_t* image, uint64_t imageLength, const FallbackInput& in);

// ---- one run over an image -----------------------------------------------------
struct ImageRun {
    const uint8_t* image;
    uint64_t length;
    const char* extractName;
    const char* findPattern;
    int64_t startOffset;
    bool* handledByReader = nullptr;  // set to whether a format's reader took the image
};
// Detection, the reader, then the fallbacks when it did not take the image.
// Returns the run's status; a reader or fallback that ends the run ends it here.
int runImage(const ImageRun& run);
// The same, catching the end of the run (for in-process callers: tests and
// fuzzing, with endRunThrows set).
int runImageCaught(const ImageRun& run);

// ---- recursive extraction (-r) ---------------------------------------------------
// Sets the output budget (MAXOUT=, else 8 times the input plus 4 GiB) before
// the first run; false (reported) when MAXOUT is not a size.
bool beginRecursiveRun(uint64_t inputSize);
// After the top-level run ended with `status`: looks into every file written,
// level by level. Returns the run's final status.
int extractRecursively(int status);
// "123", "64K", "2G": bytes.
bool parseOutputBudget(const char* text, uint64_t* budget);

// ---- entry ---------------------------------------------------------------------
int tarvokMain(int argc, char** argv);
