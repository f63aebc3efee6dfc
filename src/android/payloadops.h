// The building blocks of OTA payload operations: streaming decoders, a writer
// that spreads a byte stream over a partition's destination extents, the
// bsdiff patch applier, SHA-256 and the dm-verity hash tree.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace payload {

const uint64_t kBlock = 4096;

struct Extent {
    uint64_t start = 0, count = 0;   // in blocks
};

// Bytes of all extents together, saturating.
uint64_t extentBytes(const std::vector<Extent>& extents);
// True when every extent lies inside `size` bytes.
bool extentsInside(const std::vector<Extent>& extents, uint64_t size);

// A decoded byte stream pulled in pieces, so memory never follows the size of
// what is decoded.
enum StreamKind { kRaw, kBzip2, kXz, kZstd, kBrotli };
struct Decoder;
struct Sha256;
struct Stream {
    Decoder* d = nullptr;
    ~Stream();
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
};
// With `inputHash`, the input is handed to the decoder in small pieces, each
// added to the hash just before it is decoded: one pass over the data.
bool openStream(Stream* s, StreamKind kind, const uint8_t* data, uint64_t length, Sha256* inputHash = nullptr);
// Adds the input not yet handed to the decoder to the input hash (after an
// early end or a fault), so that it covers the whole input.
void streamHashRest(Stream* s);
// Fills up to `want` bytes; fewer only at the end of the stream or on an
// error. *error receives the reason once something went wrong.
uint64_t readStream(Stream* s, uint8_t* out, uint64_t want, std::string* error);
// True when the stream ended cleanly (its end marker seen, or raw input used up).
bool streamEnded(const Stream* s);
const char* streamKindName(StreamKind kind);

// Writes a byte stream at the destination extents of a partition file, one
// extent after the other.
struct ExtentWriter {
    int fd = -1;
    const std::vector<Extent>* extents = nullptr;
    size_t index = 0;
    uint64_t within = 0;   // bytes written into extents[index]
    uint64_t written = 0;
    int error = 0;         // errno of a failed write
};
// False when the stream would run past the last extent (`*overflow` set) or a
// write failed (`error` set).
bool writeExtents(ExtentWriter* w, const uint8_t* data, uint64_t length, bool* overflow);

// Makes the extents read as zeros, whatever was written there before (a
// hole where the file system allows, else zeros written). False with errno
// in *error.
bool zeroExtents(int fd, const std::vector<Extent>& extents, int* error);

// The old data a diff reads: extents of a source image, seen as one run.
struct SourceView {
    const uint8_t* image = nullptr;
    uint64_t imageSize = 0;
    const std::vector<Extent>* extents = nullptr;
    uint64_t length = 0;   // bytes of the extents together
};
// Copies `length` bytes at `offset` of the view; false when outside.
bool readSource(const SourceView& v, uint64_t offset, uint8_t* out, uint64_t length);

// Applies a bsdiff patch ("BSDIFF40": three bzip2 streams; "BSDF2": each
// stream raw, bzip2 or Brotli as its header says) to `old`, writing the new
// data through `w`. False with the reason in *error.
bool applyBsdiff(const uint8_t* patch, uint64_t patchLength, const SourceView& old, ExtentWriter* w,
                 std::string* error);
// The same with the old data read and the new data written through
// functions: reads of the old data at any offset, writes in order.
struct BsdiffIo {
    uint64_t oldLength = 0;
    std::function<bool(uint64_t offset, uint8_t* out, uint64_t length, std::string* error)> readOld;
    std::function<bool(const uint8_t* data, uint64_t length, std::string* error)> write;
};
bool applyBsdiffWith(const uint8_t* patch, uint64_t patchLength, const BsdiffIo& io, std::string* error);

// SHA-256 fed in pieces.
struct Sha256;
Sha256* sha256Begin();
void sha256Add(Sha256* h, const void* data, uint64_t length);
// Also releases the state.
std::string sha256End(Sha256* h);
// Feeds `length` bytes of a file from `offset`; false when they cannot be read.
bool sha256AddFile(Sha256* h, int fd, uint64_t offset, uint64_t length);

// SHA-256 of a buffer, and of `length` bytes of a file from `offset`.
std::string sha256(const uint8_t* data, uint64_t length);
bool sha256OfFile(int fd, uint64_t offset, uint64_t length, std::string* digest);
bool sha256OfSource(const SourceView& v, std::string* digest);
std::string hexOf(const std::string& bytes);

// Computes the dm-verity hash tree of the data extents of the partition file
// `fd` (SHA-256 of salt + block, each level padded to whole blocks, the top
// level first) and writes it at the tree extents. False with the reason.
bool writeHashTree(int fd, const std::vector<Extent>& dataExtents, const std::vector<Extent>& treeExtents,
                   const std::string& salt, std::string* error);

}  // namespace payload
