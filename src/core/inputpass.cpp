// The shared pass over an input: every needle is looked for in the same
// walk, window by window, so the input is read once whatever the number of
// scans that need it.
#include "core/inputpass.h"

#include "core/bytes.h"
#include "core/runstate.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

const uint64_t kWindow = 256 << 10;  // stays in the cache between the copy and the search
const uint32_t kLongestNeedle = 64;

// A hit of `n` at window position `s` (input offset pos + s), inside the
// needle's range and inside the window's `size` bytes.
bool hitAt(const Needle& n, const uint8_t* h, uint64_t size, uint64_t pos, uint64_t s) {
    uint64_t at = pos + s;
    return s + n.length <= size && at >= n.from && at <= n.to && n.to - at >= n.length &&
           memcmp(h + s, n.bytes, n.length) == 0;
}

bool allFound(const InputPass& p) {
    for (const Needle& n : p.needles)
        if (n.first == kNoHit) return false;
    return p.sawData;
}

// Window starts [begin, end) in plain code: each byte is looked at once for
// data and once per open needle.
void scanPlain(const uint8_t* h, uint64_t size, uint64_t pos, uint64_t begin, uint64_t end, InputPass* p) {
    for (uint64_t s = begin; !p->sawData && s < end; s++) {
        if (s % 8 == 0 && end - s >= 8) {
            uint64_t w;
            memcpy(&w, h + s, 8);
            if (!w) {
                s += 7;
                continue;
            }
        }
        if (h[s]) p->sawData = true;
    }
    for (Needle& n : p->needles) {
        if (n.first != kNoHit || size < n.length) continue;
        // Only starts inside the needle's range can hit; the search is bounded to them.
        uint64_t lo = n.from > pos ? n.from - pos : 0, hi = size - n.length + 1;  // hi: past the last start
        if (lo < begin) lo = begin;
        if (end < hi) hi = end;
        if (n.to != UINT64_MAX) {
            if (n.to < pos + n.length) continue;
            if (n.to - n.length - pos + 1 < hi) hi = n.to - n.length - pos + 1;
        }
        if (lo >= hi) continue;
        const uint8_t* hit = bmhmemmem(h + lo, hi - lo + n.length - 1, n.bytes, n.length);
        if (hit) n.first = pos + (uint64_t)(hit - h);
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARVOK_PASS_AVX2 1
// All needles in one walk: 32 starts at a time are filtered on each open
// needle's first and last byte, candidates confirmed in order so that each
// needle's lowest hit is the one kept. Returns where the vector loads stop.
__attribute__((target("avx2"))) uint64_t scanAvx2(const uint8_t* h, uint64_t size, uint64_t pos, uint64_t begin,
                                                  uint64_t end, InputPass* p) {
    // The open needles' first and last bytes, and the distance between them.
    __m256i first[8], last[8];
    uint64_t span[8];
    size_t open = 0;
    uint32_t reach = 1;
    for (const Needle& n : p->needles) {
        if (n.length > reach) reach = n.length;
        if (n.first != kNoHit) continue;
        first[open] = _mm256_set1_epi8((char)n.bytes[0]);
        last[open] = _mm256_set1_epi8((char)n.bytes[n.length - 1]);
        span[open++] = n.length - 1;
    }
    __m256i data = _mm256_setzero_si256();
    uint64_t i = begin;
    for (; i + 32 <= end && i + reach - 1 + 32 <= size; i += 32) {
        __m256i a = _mm256_loadu_si256((const __m256i*)(h + i));
        data = _mm256_or_si256(data, a);
        __m256i any = _mm256_setzero_si256();
        for (size_t j = 0; j < open; j++) {
            __m256i b = _mm256_loadu_si256((const __m256i*)(h + i + span[j]));
            any = _mm256_or_si256(any, _mm256_and_si256(_mm256_cmpeq_epi8(a, first[j]), _mm256_cmpeq_epi8(b, last[j])));
        }
        unsigned mask = (unsigned)_mm256_movemask_epi8(any);
        if (!mask) continue;
        while (mask) {
            uint64_t s = i + (unsigned)__builtin_ctz(mask);
            for (Needle& n : p->needles)
                if (n.first == kNoHit && hitAt(n, h, size, pos, s)) n.first = pos + s;
            mask &= mask - 1;
        }
        // A needle found leaves the filter.
        open = 0;
        for (const Needle& n : p->needles) {
            if (n.first != kNoHit) continue;
            first[open] = _mm256_set1_epi8((char)n.bytes[0]);
            last[open] = _mm256_set1_epi8((char)n.bytes[n.length - 1]);
            span[open++] = n.length - 1;
        }
    }
    if (!_mm256_testz_si256(data, data)) p->sawData = true;
    return i;
}
#endif

// Starts [0, starts) of a window of `size` bytes at input offset `pos`.
void scanWindow(const uint8_t* h, uint64_t size, uint64_t pos, uint64_t starts, InputPass* p) {
    uint64_t done = 0;
#if defined(TARVOK_PASS_AVX2)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && p->needles.size() <= 8) done = scanAvx2(h, size, pos, 0, starts, p);
#endif
    if (done < starts) scanPlain(h, size, pos, done, starts, p);
}

bool finished(const InputPass& p) { return p.enough ? p.enough(p) : allFound(p); }

// Windows overlap by the longest needle less one byte, so that a hit across
// their border is found; starts at or past `step` are left to the next window.
uint64_t overlapOf(const InputPass& p) {
    uint32_t longest = 1;
    for (const Needle& n : p.needles)
        if (n.length > longest) longest = n.length;
    return longest - 1;
}

}  // namespace

void runInputPass(const uint8_t* image, uint64_t length, InputPass* pass) {
    pass->ran = true;
    for (const Needle& n : pass->needles)
        if (n.length == 0 || n.length > kLongestNeedle) return;
    if (!image || length == 0) return;
    const uint64_t overlap = overlapOf(*pass);
    uint64_t pos = 0;
    int fd;
    uint64_t fileOffset;
    if (length > kWindow && inputFileAt(image, &fd, &fileOffset)) {
        std::vector<uint8_t> window(kWindow);
        while (pos < length) {
            uint64_t want = length - pos < kWindow ? length - pos : kWindow, got = 0;
            while (got < want) {
                ssize_t r = pread(fd, window.data() + got, (size_t)(want - got), (off_t)(fileOffset + pos + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                got += (uint64_t)r;
            }
            if (got < want) break;  // the file changed under us: the mapping finishes the pass
            bool lastWindow = pos + got == length;
            uint64_t step = lastWindow ? got : got - overlap;
            scanWindow(window.data(), got, pos, step, pass);
            if (lastWindow || finished(*pass)) return;
            pos += step;
        }
    }
    while (pos < length) {
        uint64_t size = length - pos < kWindow ? length - pos : kWindow;
        bool lastWindow = pos + size == length;
        uint64_t step = lastWindow ? size : size - overlap;
        scanWindow(image + pos, size, pos, step, pass);
        if (lastWindow || finished(*pass)) return;
        pos += step;
    }
}
