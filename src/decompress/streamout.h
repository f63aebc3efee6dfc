// The output of a stream decoder: opened on the first decoded bytes (or at
// the end, for a stream that decodes to nothing), so that input that does not
// decode at all leaves no file behind, and fed in bounded pieces.
#pragma once
#include "core/output.h"

#include <cstdint>
#include <string>

struct StreamOutput {
    std::string name;      // below extracted
    int mode = 0644;
    unsigned flags = kOutDefault;
    OutputFile file;
    bool opened = false;
    bool failed = false;   // opening or a write failed (reported)
    int openError = 0;     // errno of a failed open
    uint64_t written = 0;
};

// Appends decoded bytes, opening the file first when needed.
bool streamWrite(StreamOutput* out, const uint8_t* data, uint64_t length);
// Opens the file if no byte has made it open yet (an empty result).
bool streamOpen(StreamOutput* out);
// Closes; false when anything failed.
bool streamClose(StreamOutput* out);
// The end of a decoding run with `status` (0 when every stream decoded):
// makes the file of an empty result, closes it; 1 when anything failed.
// Reports the output as a component: Written at its path when it was made
// whole, else Failed.
int finishStream(StreamOutput* out, int status);
// The same for the handlers that report where the output went ("Written
// to ...") and give the system's error number when it could not be opened.
int finishStreamReporting(StreamOutput* out, int status);
// A decompressor's output named in a listing: nothing asked of it.
void reportStreamListed(const std::string& name, uint64_t size);
// "N bytes written to extracted/NAME" or "nothing written", for messages
// after a failure.
std::string streamWrittenNote(const StreamOutput* out);

// Input is handed to the libraries in pieces (their counts are 32-bit), and
// consumed pieces of a mapped input file are given back as the walk goes.
struct InputFeed {
    const uint8_t* base = nullptr;
    uint64_t size = 0;
    uint64_t fed = 0;       // bytes handed to the decoder so far
    uint64_t released = 0;  // bytes given back
};
// The next piece (at most `limit` bytes) from `fed` on; 0 at the end.
uint64_t nextPiece(InputFeed* in, const uint8_t** piece, uint64_t limit);
// Gives back what lies before `consumed`, in steps of 4 MiB.
void releaseConsumed(InputFeed* in, uint64_t consumed);
// True when every byte from `from` to the end is zero.
bool onlyZerosFrom(const InputFeed* in, uint64_t from);
