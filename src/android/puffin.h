// Deflate-aware patches of OTA payloads (PUFFDIFF operations, "PUF1" files).
// A deflate stream is "puffed" into byte-aligned records that keep every
// encoder choice (block boundaries, tables as transmitted, literals and
// copies) without the Huffman layer; "huffing" writes the same bits back. A
// patch is a bsdiff patch between the puffed old data and the puffed new
// data, plus the positions of the deflates on both sides.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace puffin {

// A run of bits (deflates) or bytes (puffs).
struct Extent {
    uint64_t offset = 0, length = 0;
    uint64_t end() const { return offset + length; }
};

// Where the deflates of a byte stream are, and where their puffs are in the
// puffed stream.
struct StreamInfo {
    std::vector<Extent> deflates;   // bits
    std::vector<Extent> puffs;      // bytes
    uint64_t puffLength = 0;        // bytes of the whole puffed stream
};

// Puffs the deflate bits `d` of `data` (`size` bytes), appending the puff to
// *out. False with the reason when the bits are not deflate data that puffs.
bool puffDeflate(const uint8_t* data, uint64_t size, Extent d, std::vector<uint8_t>* out, std::string* error);

// Huffs a puff back into deflate bits from bit 0 of a fresh buffer; *bits
// receives the number of bits written (the last byte is zero-padded).
bool huffPuff(const uint8_t* puff, uint64_t length, std::vector<uint8_t>* out, uint64_t* bits, std::string* error);

// Walks the deflate stream that starts at bit `bitOffset` up to its final
// block; appends the bit extent of each fixed or dynamic block (stored blocks
// stay raw bytes in a patch) and sets *endBit after the final block.
bool deflateBlocks(const uint8_t* data, uint64_t size, uint64_t bitOffset, std::vector<Extent>* blocks,
                   uint64_t* endBit, std::string* error);

// Checks that `info` describes a stream of `size` bytes: deflates sorted,
// inside the data and matched one to one by puffs at the positions the
// puffed layout gives them.
bool checkStreamInfo(const StreamInfo& info, uint64_t size, std::string* error);

// Puffs a whole stream of `size` bytes whose deflates are `deflates`; fills
// in the puff positions and the puffed size. For small data and for making
// patches: the result is held in memory.
bool puffStream(const uint8_t* data, uint64_t size, const std::vector<Extent>& deflates, std::vector<uint8_t>* puffed,
                StreamInfo* info, std::string* error);

// Where the bytes of a stream come from and where a rebuilt stream goes.
struct Source {
    uint64_t size = 0;
    // Copies bytes [offset, offset+length); false when they cannot be read.
    std::function<bool(uint64_t offset, uint8_t* out, uint64_t length)> read;
    // The bytes themselves when they lie in one piece of memory, else nullptr.
    std::function<const uint8_t*(uint64_t offset, uint64_t length)> span;
};
using Sink = std::function<bool(const uint8_t* data, uint64_t length, std::string* error)>;

// Huffs a puffed stream fed in pieces of any size back into the bytes of the
// stream `info` describes, passing them to the sink in order.
struct HuffStream;
HuffStream* huffBegin(const StreamInfo& info, const Sink& sink);
bool huffFeed(HuffStream* h, const uint8_t* data, uint64_t length, std::string* error);
// Checks that the stream is complete and flushes it; *written receives the
// bytes given to the sink. Also releases the state.
bool huffEnd(HuffStream* h, uint64_t* written, std::string* error);
void huffAbandon(HuffStream* h);

// The puffed form of a stream, read at any offset while deflates are puffed
// on demand; memory stays a few MiB whatever the stream's size.
struct PuffedSource;
PuffedSource* puffedOpen(const Source& source, const StreamInfo& info);
bool puffedRead(PuffedSource* p, uint64_t offset, uint8_t* out, uint64_t length, std::string* error);
// Puffs every deflate not yet puffed to its end, checking that each gives
// exactly its puff extent.
bool puffedVerify(PuffedSource* p, std::string* error);
void puffedClose(PuffedSource* p);

// A PUF1 file: its header and where the inner patch starts.
struct PatchHeader {
    StreamInfo src, dst;
    uint64_t type = 0;   // 0 bsdiff, 1 the other differ (not applied)
    uint64_t innerAt = 0, innerLength = 0;
};
bool readPatchHeader(const uint8_t* patch, uint64_t length, PatchHeader* header, std::string* error);

// Applies a PUF1 patch to `source`; the rebuilt stream, which must be
// exactly `targetSize` bytes, goes to the sink.
bool applyPatch(const uint8_t* patch, uint64_t length, const Source& source, uint64_t targetSize, const Sink& sink,
                std::string* error);

}  // namespace puffin
