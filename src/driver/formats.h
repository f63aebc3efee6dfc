// The format table: one row per detection rule, in the order the rules are
// tried. A row holds the rule, the type code, the description and the reader
// of that code. Adding a format is one reader in its subsystem and one row.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/outcome.h"

// What a reader is given.
struct ReadRequest {
    const uint8_t* base;      // start of the buffer
    uint64_t size;            // its length
    const uint8_t* hdr;       // where detection found the structure
    uint64_t fromHdr;         // bytes from hdr to the end of the buffer
    const char* extractName;  // none, "all" or a component name
    int extractFlag;          // 1 when any extract argument was given
    const char* findPattern;
};
using Reader = Outcome (*)(const ReadRequest&);

// A rule of its own shape: returns hdr (or nullptr) and may set the description.
using Matcher = const uint8_t* (*)(const uint8_t* base, uint64_t size, const char** description);

struct DetectRule {
    const char* magic;    // bytes in file order
    size_t length;
    uint64_t offset;      // where the magic must be
    uint64_t window;      // 0: exactly at offset; else anywhere in the first `window` bytes
    bool hdrAtMatch;      // for a window: hdr is the match (else the buffer's start)
    uint64_t minSize;     // the buffer must be at least this long
    Matcher match;        // set for rules that are not a plain magic test
};

struct FormatRow {
    DetectRule rule;
    int32_t code;
    const char* description;  // nullptr: stays "Unknown"
    Reader read;              // nullptr: not handled (the fallbacks run)
};

extern const FormatRow kFormats[];
extern const size_t kFormatCount;
