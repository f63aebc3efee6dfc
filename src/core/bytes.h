// Range-checked byte readers and overflow-safe arithmetic. Every structure is
// read only after fits() says it lies inside its buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// True when [offset, offset+length) lies inside a buffer of `size` bytes.
inline bool fits(uint64_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}
// Bytes left in a buffer of `size` from `offset` (0 past the end).
inline uint64_t remainingFrom(uint64_t size, uint64_t offset) { return offset < size ? size - offset : 0; }

// Saturating arithmetic: a sum or product that would wrap gives UINT64_MAX,
// which no buffer can hold, so a following fits() refuses it.
inline uint64_t satAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t satMul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
// `value` rounded up to a multiple of `unit` (a power of two or not); saturates.
inline uint64_t roundUp(uint64_t value, uint64_t unit) {
    if (unit == 0) return value;
    uint64_t rest = value % unit;
    return rest == 0 ? value : satAdd(value, unit - rest);
}
// Number of `unit`-sized pages that hold `bytes`.
inline uint64_t pagesOf(uint64_t bytes, uint64_t unit) { return unit == 0 ? 0 : bytes / unit + (bytes % unit != 0); }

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

// Readers that answer 0 where the field does not fit the buffer.
inline uint32_t le32At(const uint8_t* base, uint64_t size, uint64_t offset) {
    return fits(size, offset, 4) ? le32(base + offset) : 0;
}

// Magic test that never reads past the buffer.
inline bool hasBytes(const uint8_t* base, uint64_t size, uint64_t offset, const void* magic, size_t n) {
    return fits(size, offset, n) && memcmp(base + offset, magic, n) == 0;
}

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

// First (lowest) occurrence of needle in haystack, or nullptr.
const uint8_t* bmhmemmem(const uint8_t* haystack, uint64_t haystackLength, const uint8_t* needle, uint64_t needleLength);
// Zeroes the first four bytes of destination, then copies `length` bytes of
// source in reverse order (big-endian fields into host order).
void memcpyInverted(void* destination, const void* source, int length);
// UTF-16LE text of at most `count` units, converted to UTF-8 and cut at the
// first zero unit; unpaired surrogates become U+FFFD.
std::string UTF16toUTF8(const uint8_t* source, size_t count);
// Appends code point `c` (below 0x110000) to `out` as UTF-8.
void appendUtf8(std::string& out, uint32_t c);
// "?!", "%lld KB", "%lld MB" or "%lld GB" of count*unit, truncated.
std::string sizeToKB(uint64_t count, uint32_t unit);
