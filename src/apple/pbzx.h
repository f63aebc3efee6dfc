// Inside the Apple subsystem: the decoded PBZX stream, read piece by piece
// (one chunk at a time, so memory does not grow with the stream), and the
// Apple Archive walk over it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decompress/stream.h"

struct ChunkAhead;

// The chunk records of one PBZX stream.
struct PBZXStream {
    const uint8_t* base = nullptr;
    uint64_t size = 0;
    uint64_t recordAt = 12;     // next chunk record
    int chunk = 0;              // chunks read so far
    uint8_t* room = nullptr;    // decoded XZ chunks land here, one piece at a time
    uint64_t roomSize = 0;
    StreamDecoder xz;           // the XZ chunk being decoded here, in pieces
    const uint8_t* chunkIn = nullptr;  // its input not yet taken
    uint64_t chunkInLeft = 0;
    bool inChunk = false;
    uint64_t chunkDataAt = 0;   // its data's offset, for messages
    uint64_t chunkProduced = 0;
    const uint8_t* lastRecord = nullptr;  // input consumed up to here may be given back
    uint64_t lastRecordLength = 0;
    int dumpFd = -1;            // QDEBUG copy of everything decoded
    bool failed = false;        // a chunk did not decode (reported)
    bool quiet = false;         // a look-ahead pass: the notes come with the real one
    ChunkAhead* ahead = nullptr;  // XZ chunks decoding on the other cores
    uint64_t aheadAt = 12;      // next record to queue there
    bool aheadOff = false;      // one core, or QDEBUG/QCOMP (their notes come from the one-shot decoder)
    PBZXStream() = default;
    PBZXStream(const PBZXStream&) = delete;
    PBZXStream& operator=(const PBZXStream&) = delete;
    ~PBZXStream();              // frees the room and closes the dump, also when a run ends early
};

// The next decoded piece of the stream: false at its end or after a failure
// (`failed` tells which).
bool doPBZX(PBZXStream* s, const uint8_t** piece, uint64_t* length);

// A position in the decoded stream with a small look-ahead: bytes that a
// structure needs contiguously are copied only where they straddle pieces.
struct PBZXCursor {
    PBZXStream* stream = nullptr;
    const uint8_t* cur = nullptr;   // unread part of the current piece
    uint64_t curLength = 0;
    std::vector<uint8_t> look;      // unread copied bytes come before `cur`
    size_t lookAt = 0;
    uint64_t position = 0;          // stream offset of the next unread byte
};

// Up to `n` contiguous unread bytes (fewer only where the stream ends);
// nothing is consumed. The pointer holds until the cursor moves.
const uint8_t* peekBytes(PBZXCursor* c, size_t n, size_t* available);
// Hands the next `n` bytes to `sink` piece by piece (a null sink skips
// them); returns how many there were.
using CursorSink = void (*)(void* context, const uint8_t* data, uint64_t length);
uint64_t takeBytes(PBZXCursor* c, uint64_t n, CursorSink sink, void* context);

// Walks the Apple Archive entries from the cursor to the end of the stream,
// listing (extractName null) or extracting them. Returns 0, 1 when an entry
// failed or the stream ended inside one, or -1 when no entry stands at
// the start (nothing consumed then).
int walkYAA(PBZXCursor* c, const char* extractName);
