// Driver: run state, byte readers, console idiom, output helpers,
// detection, dispatch, range/search and the raw-scan fallbacks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/types.h>
#ifdef __has_include
#if __has_include(<endian.h>)
#include <endian.h>
#endif
#endif
#undef be64toh

// ---- global run state -------------------------------------------------------
extern const char* fileName;      // input path as given; "/dev/stdin" in lz4 mode
extern int g_Verbose;             // 0, 1 (-v), 2 (-vv)
extern int g_Color;               // QCOLOR present
extern int g_impersonatingLZ4;    // started as "lz4"
extern int g_endRunThrows;        // tests and fuzzing: endRun unwinds instead of exiting

// Thrown by endRun when g_endRunThrows is set.
struct RunEnded {
    int status;
};

void resetRunState();
// Every "ends the process" goes through here.
[[noreturn]] void endRun(int status);

// The input mapping, registered by the driver so that output helpers can refuse
// portions that would reach outside it.
void setInputSpan(const uint8_t* start, uint64_t length);
// The open input file behind the span (fd, and the file offset where the span
// starts), for passes over the whole input that stream it through a small
// buffer: on many machines faulting a large mapping in page by page costs more
// than reading it. Not set for standard input or decoded Brotli input.
void setInputFile(int fd, uint64_t spanFileOffset);
// True when `base` lies inside the span and the span's file is known; gives
// the descriptor and the file offset of `base`.
bool inputFileAt(const uint8_t* base, int* fd, uint64_t* fileOffset);
// Gives back whole pages of the input file's mapping that a streaming handler
// has consumed, so a huge input does not stay resident; the mapping is private
// and never written, so touched-again pages come back from the file. Does
// nothing for memory that is not the input file's mapping.
void releaseInputPages(const uint8_t* data, uint64_t length);

// ---- range-checked reading ---------------------------------------------------
// True when [offset, offset+length) lies inside a buffer of `size` bytes.
inline bool fits(uint64_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}
inline uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t le64(const uint8_t* p) { return (uint64_t)le32(p) | ((uint64_t)le32(p + 4) << 32); }
inline uint16_t be16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
inline uint64_t be64(const uint8_t* p) { return ((uint64_t)be32(p) << 32) | be32(p + 4); }
// Magic test that never reads past the buffer.
inline bool hasBytes(const uint8_t* base, uint64_t size, uint64_t offset, const void* magic, size_t n) {
    return fits(size, offset, n) && memcmp(base + offset, magic, n) == 0;
}

// ---- text fields -------------------------------------------------------------
// A fixed-width text field that need not hold a terminator.
inline std::string fieldText(const uint8_t* p, size_t width) {
    return std::string((const char*)p, strnlen((const char*)p, width));
}
// Text of at most `width` bytes at `offset`, cut at the end of the buffer.
inline std::string boundedText(const uint8_t* base, uint64_t size, uint64_t offset, uint64_t width) {
    if (offset >= size) return "";
    return fieldText(base + offset, (size_t)(size - offset < width ? size - offset : width));
}
inline bool endsWith(const char* text, const char* suffix) {
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && strcmp(text + n - m, suffix) == 0;
}
// The base name of `path` without `suffix` (when it ends so), or
// "decompressed" when nothing is left.
std::string baseNameWithout(const char* path, const char* suffix);

// ---- console idiom -----------------------------------------------------------
inline const char* red() { return g_Color ? "\033[0;31m" : ""; }
inline const char* reset() { return g_Color ? "\033[0;0m" : ""; }
inline const char* bold() { return g_Color ? "\033[1;1m" : ""; }
inline const char* underline() { return g_Color ? "\033[1;4m" : ""; }
inline const char* boldUnderline() { return g_Color ? "\033[1;1m\033[1;4m" : ""; }
inline const char* cyan() { return g_Color ? "\033[0;36m" : ""; }
inline const char* blue() { return g_Color ? "\033[0;34m" : ""; }
inline const char* boldBlue() { return g_Color ? "\033[1;1m\033[0;34m" : ""; }
inline const char* magenta() { return g_Color ? "\033[0;35m" : ""; }
inline const char* grey() { return g_Color ? "\033[0;37m" : ""; }
// Glyphs; callers pass the uncoloured alternative their message uses.
inline const char* warnPrefix(const char* plain = "") { return g_Color ? "\xE2\x9A\xA0\xEF\xB8\x8F  \033[0;31m" : plain; }
inline const char* warnInline(const char* plain = "") { return g_Color ? "\xE2\x9A\xA0\xEF\xB8\x8F\033[0;31m - " : plain; }
inline const char* warnMarker(const char* plain = " -") { return g_Color ? " \xE2\x9A\xA0\xEF\xB8\x8F  " : plain; }
inline const char* checkMark(const char* plain = "") { return g_Color ? "\033[1;1m \xE2\x9C\x93 " : plain; }
inline const char* checkExtracted(const char* plain = "") { return g_Color ? " \xE2\x9C\x93  - Extracted" : plain; }
inline const char* failMarker(const char* plain = "") { return g_Color ? "\xF0\x9F\x92\xA5 - \033[0;31m\033[1;1m" : plain; }

// ---- output helpers ----------------------------------------------------------
int extractPortion(const uint8_t* base, uint64_t offset, uint64_t size, const char* name, int mode);
int openOutputFile(const char* name, int mode);
int writeToFile(const char* name, const uint8_t* data, uint64_t length, int mode);
int mkdir_recursive(const char* path);
// Opens `name` for writing below `extracted` (created on demand) without ever
// leaving it: leading "/" dropped, ".." refused, no symbolic link followed.
// Returns a descriptor or -1 (message already printed for refused names; errno
// set otherwise). `mode` 0 means 0644.
int openSafeOutput(const char* name, int mode);
// Writes all of data to fd in pieces of at most 0x7FFFFFFF bytes, retrying
// short writes. Returns 0, or -1 with errno set.
int writeAll(int fd, const uint8_t* data, uint64_t length);
int pwriteAll(int fd, const uint8_t* data, uint64_t length, uint64_t offset);
const char* sizeToKB(uint64_t count, uint32_t unit);
const uint8_t* bmhmemmem(const uint8_t* haystack, uint64_t haystackLength, const uint8_t* needle, uint64_t needleLength);
void memcpyInverted(void* destination, const void* source, int length);
char* UTF16toUTF8(const uint8_t* source, uint16_t count);
uint64_t be64toh(uint64_t value);
int isEmpty(const uint8_t* buffer, uint64_t length);

// ---- detection and dispatch -----------------------------------------------
const uint8_t* detectImageType(const uint8_t* base, uint64_t fileSize, int32_t* typeCode, const char** description);
int handleImage(const uint8_t* base, uint64_t fileSize, const uint8_t* hdr, int32_t typeCode,
                const char* extractName, const char* findPattern);

// ---- range extraction and search -------------------------------------------
int doFind(const uint8_t* base, uint64_t fileSize, const char* findPattern);
int doExtract(const uint8_t* base, uint64_t fileSize, const char* rangeText);

// ---- raw-scan fallbacks --------------------------------------------------------
struct FallbackInput {
    uint64_t inputFileSize;   // from the file status (0 for standard input)
    int fd;                   // open input file, -1 when there is none
    int64_t startOffset;      // offset= of the command line
    const char* extractName;
};
int runFallbacks(const uint8_t* image, uint64_t imageLength, const FallbackInput& in);

// ---- entry ---------------------------------------------------------------------
int tarvokMain(int argc, char** argv);
