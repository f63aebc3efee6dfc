// Driver: the run sequence, the raw-scan fallbacks and the entry point.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
// What detection said about an image (for machine-readable output).
struct Detection {
    int32_t typeCode = 0;
    const char* description = nullptr;
    const uint8_t* hdr = nullptr;  // the recognised structure, or none
    uint64_t offset = 0;           // of hdr in the image
    bool handled = false;          // a format's reader took the image (else the fallbacks ran)
};
struct ImageRun {
    const uint8_t* image;
    uint64_t length;
    const char* extractName;
    const char* findPattern;
    int64_t startOffset;
    bool* handledByReader = nullptr;  // set to whether a format's reader took the image
    Detection* detected = nullptr;    // filled once detection has run
};
// Detection, the reader, then the fallbacks when it did not take the image.
// Returns the run's status; a reader or fallback that ends the run ends it here.
int runImage(const ImageRun& run);
// The same, catching the end of the run (for in-process callers: tests and
// fuzzing, with endRunThrows set).
int runImageCaught(const ImageRun& run);

// ---- the end of a run ------------------------------------------------------------
// The one place a run ends: flushes, then exits with the status (never 0 when
// an output failed), or throws RunEnded when endRunThrows is set.
[[noreturn]] void endRun(int status);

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

// ---- --version (version.cpp) ----------------------------------------------------
// The program's version and the versions of the libraries it runs with.
void printVersion(FILE* out);

// ---- machine-readable output (json.cpp) ----------------------------------------
// One input's run as the JSON document describes it.
struct JsonRun {
    std::string input;               // the path as given
    bool sizeKnown = false;
    uint64_t size = 0;               // bytes in the input (file size, or as read)
    bool detectionRan = false;
    Detection detection;
    uint64_t detectionOffset = 0;    // of hdr, in the input file
    std::vector<std::string> messages;  // standard error of the run, one line each
    bool messagesTruncated = false;
    int status = 0;                  // the run's exit status
};
// The document on one line (no newline), from `run` and the components the
// readers reported (nested by depth).
std::string jsonDocument(const JsonRun& run, const std::vector<Component>& components);
// `text` as a JSON string, quotes included: control characters escaped, bytes
// that are not UTF-8 replaced by U+FFFD, so the document is always valid.
void appendJsonString(std::string& out, const std::string& text);

// Standard error of one run, copied through as it comes and kept line by line
// (colour escapes dropped) for the document's messages.
struct StderrCapture {
    int readEnd = -1;
    int realErr = -1;
    void* thread = nullptr;
    JsonRun* into = nullptr;
};
// Points descriptor 2 at a pipe whose reader copies everything to `realErr`.
bool captureStart(StderrCapture* c, int realErr, JsonRun* into);
// Points descriptor 2 back at `realErr` and waits until every line is kept.
void captureStop(StderrCapture* c);
