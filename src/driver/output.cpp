// Output helpers: every file tarvok writes is created below ./extracted
// through openSafeTarget, which never follows a symbolic link and refuses
// names that would climb out.
#include "driver/driver.h"
#include "decompress/decompress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Span of the mapped input; extractPortion checks ranges against it and inputFileAt maps pointers
// inside it back to file offsets.
static const uint8_t* g_spanStart = nullptr;
static uint64_t g_spanLength = 0;

// Descriptor and file offset behind the span, -1 when unknown; setInputSpan resets the descriptor,
// so setInputFile must be called after it.
static int g_spanFd = -1;
static uint64_t g_spanFileOffset = 0;

void setInputSpan(const uint8_t* start, uint64_t length) {
    g_spanStart = start;
    g_spanLength = length;
    g_spanFd = -1;
}

void setInputFile(int fd, uint64_t spanFileOffset) {
    g_spanFd = fd;
    g_spanFileOffset = spanFileOffset;
}

void releaseInputPages(const uint8_t* data, uint64_t length) {
    int fd;
    uint64_t fileOffset;
    if (length == 0 || !inputFileAt(data, &fd, &fileOffset)) return;
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    // Start rounds up and end rounds down so only whole pages inside the range go: with 4096-byte
    // pages, data 0x1010 and length 0x3000 give 0x2000 to 0x4000, two pages.
    uintptr_t start = ((uintptr_t)data + page - 1) & ~(page - 1);
    uintptr_t end = ((uintptr_t)data + length) & ~(page - 1);
    if (end > start) madvise((void*)start, end - start, MADV_DONTNEED);
}

bool inputFileAt(const uint8_t* base, int* fd, uint64_t* fileOffset) {
    // The span's end itself is accepted. Example: span file offset 512 and base at g_spanStart +
    // 100 give fileOffset 612.
    if (g_spanFd < 0 || !g_spanStart || base < g_spanStart || base > g_spanStart + g_spanLength) return false;
    *fd = g_spanFd;
    *fileOffset = g_spanFileOffset + (uint64_t)(base - g_spanStart);
    return true;
}

int writeAll(int fd, const uint8_t* data, uint64_t length) {
    while (length > 0) {
        // Each call is capped at 0x7FFFFFFF bytes; short writes resume where they stopped, EINTR
        // retries, and a zero-byte write becomes EIO so the loop cannot spin.
        size_t piece = length > 0x7FFFFFFF ? 0x7FFFFFFF : (size_t)length;
        ssize_t n = write(fd, data, piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        data += n;
        length -= (uint64_t)n;
    }
    return 0;
}

int pwriteAll(int fd, const uint8_t* data, uint64_t length, uint64_t offset) {
    // Same loop as writeAll with the offset advanced after each piece; the descriptor's own file
    // position is left alone.
    while (length > 0) {
        size_t piece = length > 0x7FFFFFFF ? 0x7FFFFFFF : (size_t)length;
        ssize_t n = pwrite(fd, data, piece, (off_t)offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        data += n;
        length -= (uint64_t)n;
        offset += (uint64_t)n;
    }
    return 0;
}

namespace {

struct SafeTarget {
    int dirFd = -1;          // directory that holds the last element
    std::string dirPart;     // directory part as shown in messages ("" for none)
    std::string leaf;        // last element ("" when the name only names directories)
};

// Resolves `name` below extracted, creating its directories one by one with
// openat(O_NOFOLLOW) so that no planted link can redirect the walk.
bool openSafeTarget(const char* name, SafeTarget& t) {
    // Leading slashes are stripped, so "/a/b" resolves as "a/b" below extracted.
    std::string n = name ? name : "";
    size_t start = n.find_first_not_of('/');
    n = start == std::string::npos ? "" : n.substr(start);
    std::vector<std::string> parts;
    size_t pos = 0;
    // Splits on every slash: "a//./b/c" gives parts a, b, c, empty and "." elements dropped; one
    // ".." element anywhere refuses the whole name.
    while (pos <= n.size()) {
        size_t slash = n.find('/', pos);
        std::string part = n.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part == "..") {
            fprintf(stderr, "Refusing to write '%s': the name leaves the extracted directory\n", name ? name : "");
            return false;
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    // An empty name or one ending in a slash names only directories and gets an empty leaf; a name
    // like "." that leaves no part and no trailing slash is refused.
    bool onlyDirectories = n.empty() || n.back() == '/';
    if (parts.empty() && !onlyDirectories) {
        fprintf(stderr, "Refusing to write a file without a name\n");
        return false;
    }
    // mkdir failures are ignored here and in the loop; the open that follows reports any real
    // problem.
    mkdir("extracted", 0755);
    int fd = open("extracted", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        perror("extracted");
        return false;
    }
    // Every part but the last is a directory, or every part when the name ends in a slash; each is
    // opened relative to the previous descriptor with O_NOFOLLOW, so a symbolic link in the walk
    // fails. On success the caller owns t.dirFd and must close it.
    size_t dirCount = onlyDirectories ? parts.size() : parts.size() - 1;
    for (size_t i = 0; i < dirCount; i++) {
        mkdirat(fd, parts[i].c_str(), 0755);
        int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::string shown = t.dirPart.empty() ? parts[i] : t.dirPart + "/" + parts[i];
        if (next < 0) {
            perror(shown.c_str());
            close(fd);
            return false;
        }
        close(fd);
        fd = next;
        t.dirPart = shown;
    }
    t.dirFd = fd;
    t.leaf = onlyDirectories ? "" : parts.back();
    return true;
}

int createIn(const SafeTarget& t, const std::string& leaf, int mode) {
    // O_NOFOLLOW fails on a symbolic link as last element and O_TRUNC empties an existing file;
    // fchmod then sets the mode exactly, since the create mode is reduced by the umask.
    int fd = openat(t.dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) fchmod(fd, (mode_t)mode);
    return fd;
}

std::string shownPath(const SafeTarget& t, const std::string& leaf) {
    return t.dirPart.empty() ? leaf : t.dirPart + "/" + leaf;
}

// One line of 51 characters, a newline and a zero byte.
const char kLonelyText[] = "What is a lone loader doing among so many siblings?\n";
// Guards the length extractPortion writes, terminator included.
static_assert(sizeof(kLonelyText) == 53, "the lonely text is 53 bytes with its terminator");

}  // namespace

int openSafeOutput(const char* name, int mode) {
    SafeTarget t;
    // A refused name is reported as EACCES, a directory-only name as EISDIR; otherwise errno
    // survives close so the caller sees createIn's error, with mode 0 meaning 0644.
    if (!openSafeTarget(name, t)) {
        errno = EACCES;
        return -1;
    }
    if (t.leaf.empty()) {
        close(t.dirFd);
        errno = EISDIR;
        return -1;
    }
    int fd = createIn(t, t.leaf, mode ? mode : 0644);
    int saved = errno;
    close(t.dirFd);
    errno = saved;
    return fd;
}

int extractPortion(const uint8_t* base, uint64_t offset, uint64_t size, const char* name, int mode) {
    // Portions of the input must lie inside it: checked on offsets, before any
    // pointer is formed.
    if (g_spanStart && base >= g_spanStart && base <= g_spanStart + g_spanLength) {
        // The offset test runs first so baseAt + offset stays within the span length before fits
        // sees it. Example: a 1000-byte span, base at 900 and offset 200 fail here with no pointer
        // formed.
        uint64_t baseAt = (uint64_t)(base - g_spanStart);
        if (offset > g_spanLength - baseAt || !fits(g_spanLength, baseAt + offset, size)) {
            fprintf(stderr, "%s: 0x%llx bytes at 0x%llx run past the end of the input (0x%llx bytes); not written\n",
                    name ? name : "", (unsigned long long)size, (unsigned long long)(baseAt + offset),
                    (unsigned long long)g_spanLength);
            return -1;
        }
    }
    const uint8_t* data = base + offset;
    std::unique_ptr<uint8_t[]> decoded;
    // Portions over 24 bytes starting with 0x5D 0x00 are decoded into a 128 MiB buffer; the input
    // length handed over is size minus 24, capped at 32 bits.
    if (size > 24 && data[0] == 0x5D && data[1] == 0) {
        fprintf(stderr, "This is LZMA\n");
        const int32_t room = 0x8000000;  // decoded portions are limited to 128 MiB
        decoded.reset(new uint8_t[room]);
        int32_t produced = room;
        uint32_t inLength = size - 24 > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)(size - 24);
        if (decompressXZChunk(data, inLength, decoded.get(), &produced)) {
            data = decoded.get();
            size = (uint64_t)produced;
        } else {
            fprintf(stderr, "Decoding error: Writing raw (compressed) data\n");
            size -= 24;
            decoded.reset();
        }
    }
    const char* plain = name ? name : "";
    if (*plain == '/') plain++;
    SafeTarget t;
    if (!openSafeTarget(plain, t)) return -1;
    if (t.leaf.empty()) {  // the name only names directories
        close(t.dirFd);
        return 0;
    }
    std::string leaf = t.leaf;
    std::string shown = shownPath(t, leaf);
    struct stat st;
    // Any existing entry, a symbolic link included, gets the name one "_" prefix: "boot" becomes
    // "_boot", shown as "./_boot" at top level. It is prefixed once only, so an existing "_boot"
    // is truncated by createIn.
    if (fstatat(t.dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        leaf = "_" + leaf;
        shown = (t.dirPart.empty() ? std::string(".") : t.dirPart) + "/" + leaf;
    }
    // Mode 0 means 0666 here, not the 0644 of openSafeOutput.
    int fd = createIn(t, leaf, mode ? mode : 0666);
    if (fd < 0) {
        perror(shown.c_str());
        close(t.dirFd);
        return -1;
    }
    close(t.dirFd);
    int rc;
    // A name containing LONELY_N_SINGLE gets kLonelyText, all 53 bytes with the zero byte, instead
    // of the portion.
    if (strstr(plain, "LONELY_N_SINGLE"))
        rc = writeAll(fd, (const uint8_t*)kLonelyText, sizeof kLonelyText);
    else
        rc = writeAll(fd, data, size);
    if (rc != 0) perror(shown.c_str());
    close(fd);
    return rc == 0 ? 0 : -1;
}

int openOutputFile(const char* name, int mode) {
    if (!name) return -22;
    // Names starting with /dev are opened as given, outside extracted, and the mode is set only
    // when the result is a regular file.
    if (strncmp(name, "/dev", 4) == 0) {
        int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        struct stat st;
        if (fd > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, (mode_t)(mode ? mode : 0644));
        return fd;
    }
    // With QDEBUG set, each directory element is printed; this only logs.
    if (getenv("QDEBUG")) {
        const char* p = name;
        while (const char* slash = strchr(p, '/')) {
            fprintf(stderr, "Mkdir/chdir %.*s\n", (int)(slash - p), p);
            p = slash + 1;
        }
    }
    return openSafeOutput(name, mode);
}

int writeToFile(const char* name, const uint8_t* data, uint64_t length, int mode) {
    int fd = openOutputFile(name, mode);
    // A descriptor of 0 also counts as failure; errno is returned, or EINVAL when errno is 0.
    if (fd <= 0) return errno ? errno : EINVAL;
    int rc = writeAll(fd, data, length);
    int saved = errno;
    close(fd);
    return rc == 0 ? 0 : saved;
}

std::string baseNameWithout(const char* path, const char* suffix) {
    std::string name = path ? path : "";
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    size_t n = strlen(suffix);
    // Example: "/tmp/x.gz" with ".gz" gives "x"; "/tmp/.gz" leaves nothing and gives
    // "decompressed". suffix must not be null.
    if (name.size() >= n && name.compare(name.size() - n, n, suffix) == 0) name.resize(name.size() - n);
    return name.empty() ? "decompressed" : name;
}

int mkdir_recursive(const char* path) {
    if (!path) return 0;
    std::string p = path;
    // Each prefix ending before a slash is made in turn, from index 1 so a leading slash never
    // makes an empty name: "a/b/c" makes a, a/b, then a/b/c. Errors are ignored and 0 is always
    // returned.
    for (size_t i = 1; i < p.size(); i++)
        if (p[i] == '/') mkdir(p.substr(0, i).c_str(), 0755);
    mkdir(p.c_str(), 0755);
    return 0;
}

const char* sizeToKB(uint64_t count, uint32_t unit) {
    // One static buffer, overwritten by each call. 1024 bytes or less give "?!"; 3 units of 4096
    // give 12288 bytes, "12 KB"; exactly 0x100000 still gives "1024 KB".
    static char text[80];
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
    // The second load ends at i + k - 1 + 31, so the loop needs n >= k - 1 + 32 and stops at n -
    // (k - 1) - 32. Example: n 100, k 4 runs i = 0, 32, 64 and leaves done 96 for the scalar
    // search. k is at least 2 since bmhmemmem serves one-byte needles itself.
    if (n >= k - 1 + 32) {
        const uint64_t stop = n - (k - 1) - 32;
        for (; i <= stop; i += 32) {
            __m256i a = _mm256_loadu_si256((const __m256i*)(h + i));
            __m256i b = _mm256_loadu_si256((const __m256i*)(h + i + k - 1));
            unsigned mask = (unsigned)_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last)));
            while (mask) {
                // Lower bits are lower addresses, so candidates are confirmed in order and the
                // first hit is the lowest; only the middle k - 2 bytes need comparing.
                unsigned bit = (unsigned)__builtin_ctz(mask);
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
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        if (const uint8_t* hit = filterAvx2(haystack, haystackLength, needle, needleLength, &done)) return hit;
    }
#endif
    // The vector pass rejected every start below done, so the scalar search resumes there on the
    // rest.
    haystack += done;
    haystackLength -= done;
    if (haystackLength < needleLength) return nullptr;
    uint64_t shift[256];
    for (auto& s : shift) s = needleLength;
    uint64_t last = needleLength - 1;
    // A byte shifts by its distance from the last position, using its rightmost occurrence before
    // the end; other bytes shift by the full length. For "abcd": a 3, b 2, c 1, all else 4.
    for (uint64_t i = 0; i < last; i++) shift[needle[i]] = last - i;
    uint8_t lastByte = needle[last];
    const uint8_t* end = haystack + (haystackLength - needleLength);  // last window start
    const uint8_t* w = haystack;
    while (w <= end) {
        uint8_t c = w[last];
        if (c == lastByte && memcmp(w, needle, last) == 0) return w;
        uint64_t s = shift[c];
        // Stops rather than stepping past end, so no pointer beyond the last window start is
        // formed.
        if ((uint64_t)(end - w) < s) break;
        w += s;
    }
    return nullptr;
}

void memcpyInverted(void* destination, const void* source, int length) {
    uint8_t* d = (uint8_t*)destination;
    const uint8_t* s = (const uint8_t*)source;
    // Reverses byte order after zeroing the first four destination bytes, so bytes 12 34 with
    // length 2 give 34 12 00 00; destination needs at least four bytes and at least length.
    memset(d, 0, 4);
    for (int i = 0; i < length; i++) d[length - 1 - i] = s[i];
}

char* UTF16toUTF8(const uint8_t* source, uint16_t count) {
    // Keeps the first byte of each two-byte unit; the result holds exactly count bytes with no
    // zero byte added, at least one byte is allocated so count 0 still returns a buffer, and the
    // caller frees it.
    char* out = (char*)malloc(count ? count : 1);
    if (!out) return nullptr;
    for (uint16_t i = 0; i < count; i++) out[i] = (char)source[2 * i];
    return out;
}

// Swaps unconditionally, whatever the host byte order.
uint64_t be64toh(uint64_t value) { return __builtin_bswap64(value); }

int isEmpty(const uint8_t* buffer, uint64_t length) {
    // Returns 1 as soon as any whole eight-byte word is nonzero and 0 otherwise; the last length %
    // 8 bytes are not read.
    uint64_t words = length / 8;
    for (uint64_t i = 0; i < words; i++) {
        uint64_t w;
        memcpy(&w, buffer + 8 * i, 8);
        if (w) return 1;
    }
    return 0;
}
