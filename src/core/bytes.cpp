// Byte search, size text and small converters.
#include "core/bytes.h"

#include <cstdio>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Takes the part after the last '/' and drops `suffix` when the name ends with it; a null path
// counts as empty, and an empty result becomes "decompressed". For example, ("dir/a.gz", ".gz")
// gives "a", and ("x/.gz", ".gz") gives "decompressed".
std::string baseNameWithout(const char* path, const char* suffix) {
    std::string name = path ? path : "";
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    size_t n = strlen(suffix);
    if (name.size() >= n && name.compare(name.size() - n, n, suffix) == 0) name.resize(name.size() - n);
    return name.empty() ? "decompressed" : name;
}

// The size is `count` times `unit` bytes, shown truncated: at most 1024 bytes gives "?!", then KB
// up to 1 MiB, MB up to 1 GiB, GB beyond. For example, 3 units of 512 make 1536 bytes, which shows
// as "1 KB".
std::string sizeToKB(uint64_t count, uint32_t unit) {
    char text[32];
    uint64_t bytes = count * unit;
    if (bytes <= 1024) return "?!";
    if (bytes <= 0x100000) snprintf(text, sizeof text, "%lld KB", (long long)(bytes >> 10));
    else if (bytes <= 0x40000000) snprintf(text, sizeof text, "%lld MB", (long long)(bytes >> 20));
    else snprintf(text, sizeof text, "%lld GB", (long long)(bytes >> 30));
    return text;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARVOK_AVX2 1
// Filters 32 window starts at a time on the needle's first and last byte and
// confirms candidates in order, so the lowest occurrence is found first.
// Returns the stop position through *done when the vector loads can go no further.
__attribute__((target("avx2"))) static const uint8_t* filterAvx2(const uint8_t* h, uint64_t n, const uint8_t* needle,
                                                                 uint64_t k, uint64_t* done) {
    const __m256i first = _mm256_set1_epi8((char)needle[0]);
    const __m256i last = _mm256_set1_epi8((char)needle[k - 1]);
    uint64_t i = 0;
    // Both loads must stay inside the haystack, and the second ends at i+k-1+31, hence the stop.
    // For n=100 and k=4, stop is 65, so the last block starts at 64 and reads up to byte 98.
    if (n >= k - 1 + 32) {
        const uint64_t stop = n - (k - 1) - 32;
        for (; i <= stop; i += 32) {
            __m256i a = _mm256_loadu_si256((const __m256i*)(h + i));
            __m256i b = _mm256_loadu_si256((const __m256i*)(h + i + k - 1));
            // Bit j is set where byte i+j equals the needle's first byte and byte i+j+k-1 equals
            // its last.
            unsigned mask = (unsigned)_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last)));
            while (mask) {
                unsigned bit = (unsigned)__builtin_ctz(mask);
                // Only the k-2 middle bytes remain to compare; k is at least 2 because bmhmemmem
                // hands one-byte needles to memchr. Clearing the lowest bit each time keeps hits
                // in ascending order.
                if (memcmp(h + i + bit + 1, needle + 1, k - 2) == 0) return h + i + bit;
                mask &= mask - 1;
            }
        }
    }
    *done = i;
    return nullptr;
}
#endif

// Boyer-Moore-Horspool; where the processor has AVX2 the vector filter above
// finds the same first occurrence faster and leaves it the last windows.
const uint8_t* bmhmemmem(const uint8_t* haystack, uint64_t haystackLength, const uint8_t* needle, uint64_t needleLength) {
    if (!haystack || !needle || needleLength == 0 || haystackLength < needleLength) return nullptr;
    if (needleLength == 1) return (const uint8_t*)memchr(haystack, needle[0], haystackLength);
    uint64_t done = 0;
#if defined(TARVOK_AVX2)
    // The CPU check runs once, on the first call.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        if (const uint8_t* hit = filterAvx2(haystack, haystackLength, needle, needleLength, &done)) return hit;
    }
#endif
    haystack += done;
    haystackLength -= done;
    if (haystackLength < needleLength) return nullptr;
    uint64_t shift[256];
    // A window moves by the distance from the last occurrence of the byte under its end (last byte
    // excluded) to the needle's end, else by the whole length. For "abcb" that gives 'a'=3, 'b'=2
    // and 'c'=1.
    for (auto& s : shift) s = needleLength;
    uint64_t last = needleLength - 1;
    for (uint64_t i = 0; i < last; i++) shift[needle[i]] = last - i;
    uint8_t lastByte = needle[last];
    const uint8_t* end = haystack + (haystackLength - needleLength);  // last window start
    const uint8_t* w = haystack;
    while (w <= end) {
        uint8_t c = w[last];
        if (c == lastByte && memcmp(w, needle, last) == 0) return w;
        uint64_t s = shift[c];
        // Stops before a shift would carry the window start past the last valid one.
        if ((uint64_t)(end - w) < s) break;
        w += s;
    }
    return nullptr;
}

void memcpyInverted(void* destination, const void* source, int length) {
    uint8_t* d = (uint8_t*)destination;
    const uint8_t* s = (const uint8_t*)source;
    // The destination needs at least 4 bytes. Bytes that the reversal does not fill stay zero:
    // {1,2} becomes {2,1,0,0}.
    memset(d, 0, 4);
    for (int i = 0; i < length; i++) d[length - 1 - i] = s[i];
}

void appendUtf8(std::string& out, uint32_t c) {
    // Takes one to four bytes, depending on the code point's range. For example, 0xE9 becomes C3
    // A9.
    if (c < 0x80) {
        out += (char)c;
    } else if (c < 0x800) {
        out += (char)(0xC0 | (c >> 6));
        out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += (char)(0xE0 | (c >> 12));
        out += (char)(0x80 | ((c >> 6) & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    } else {
        out += (char)(0xF0 | (c >> 18));
        out += (char)(0x80 | ((c >> 12) & 0x3F));
        out += (char)(0x80 | ((c >> 6) & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    }
}

std::string UTF16toUTF8(const uint8_t* source, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; i++) {
        uint32_t c = le16(source + 2 * i);
        // A zero unit ends the text; `count` is in 16-bit units.
        if (c == 0) break;
        // A high surrogate with a low one after it forms one code point: D83D DE00 gives 0x1F600.
        // A high surrogate in the last unit, or one followed by a non-low unit, becomes U+FFFD,
        // and that next unit is then read on its own.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
            uint32_t low = le16(source + 2 * i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i++;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

