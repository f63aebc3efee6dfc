// Pattern search (-f) and byte-range extraction (extract 0x...).
#include "driver/driver.h"
#include "driver/nested.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// The size of the read window when the input is streamed from its file. Inputs smaller than this,
// or needles of 2 MiB or more, are searched in the mapping only.
const uint64_t kWindow = 4 << 20;

// Only lowercase hex digits count, so \xAB in a pattern ends the run with the escape error.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Prints the offset of every non-overlapping occurrence of the pattern. \xHH escapes become single
// bytes and other characters stand for themselves; returns 0 unless a bad escape ends the run.
int doFind(const uint8_t* base, uint64_t fileSize, const char* findPattern) {
    std::vector<uint8_t> needle;
    bool escaped = false;
    for (const char* p = findPattern; *p;) {
        if (p[0] == '\\' && p[1] == 'x') {
            int hi = hexDigit(p[2]);
            // The low digit is looked at only after a valid high one, so a pattern ending in \x
            // stops at its terminating zero.
            int lo = hi < 0 ? -1 : hexDigit(p[3]);
            if (hi < 0 || lo < 0) {
                fprintf(stderr, "Incorrect escape sequence!\n");
                endRun(1);
            }
            needle.push_back((uint8_t)(hi << 4 | lo));
            escaped = true;
            p += 4;
        } else {
            needle.push_back((uint8_t)*p++);
        }
    }
    if (needle.empty()) return 0;

    uint64_t n = needle.size();
    auto report = [&](uint64_t offset) {
        printf("0x%x", (unsigned)offset);
        if (escaped) {
            printf("\n");
            return;
        }
        // Up to 61 bytes of context, cut before a zero byte; the end of the
        // input counts as one.
        const uint8_t* hit = base + offset;
        // ".." is added only after a full 61 bytes without a zero, so a hit 30 bytes before the
        // end never gets it.
        uint64_t room = fileSize - offset < 61 ? fileSize - offset : 61;
        uint64_t k = 0;
        while (k < room && hit[k]) k++;
        std::string context((const char*)hit, (size_t)k);
        if (!context.empty() && context.back() == '\n') context.pop_back();
        if (k == 61) context += "..";
        printf(": %s%s%s\n", red(), context.c_str(), reset());
    };

    int fd;
    uint64_t fileOffset;
    uint64_t from = 0;
    // The file is read with pread only when its descriptor and the mapping's offset are known;
    // otherwise, or after a short read, the mapped bytes are searched from `from`.
    if (fileSize >= kWindow && n < kWindow / 2 && inputFileAt(base, &fd, &fileOffset)) {
        // Stream the file through one window; windows overlap by n - 1 bytes so
        // that a hit across their border is found, and hits never overlap.
        std::vector<uint8_t> window(kWindow);
        uint64_t pos = 0;
        while (fileSize - pos >= n) {
            uint64_t want = fileSize - pos < kWindow ? fileSize - pos : kWindow;
            uint64_t got = 0;
            while (got < want) {
                ssize_t r = pread(fd, window.data() + got, (size_t)(want - got), (off_t)(fileOffset + pos + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                got += (uint64_t)r;
            }
            if (got < want) break;  // the file changed under us: the mapping finishes the search
            // The next window starts n - 1 bytes before this one's end. With n = 4 and a full
            // window at 0 it starts at 4194301, so a hit at 4194301, which ends past the first
            // window, is found there.
            uint64_t next = pos + got - (n - 1);
            const uint8_t* at = window.data();
            uint64_t left = got;
            while (const uint8_t* hit = bmhmemmem(at, left, needle.data(), n)) {
                uint64_t offset = pos + (uint64_t)(hit - window.data());
                report(offset);
                at = hit + n;
                left = got - (uint64_t)(at - window.data());
                // A hit reported at 4194300 moves the next window to 4194304, so that hit is not
                // reported twice.
                if (offset + n > next) next = offset + n;
            }
            if (pos + got == fileSize) return 0;
            pos = next;
        }
        from = pos;  // the mapping finishes the search
    }

    const uint8_t* at = base + from;
    uint64_t left = fileSize - from;
    // Each search resumes just after the last hit, so in "aaa" the pattern "aa" is reported at 0
    // only.
    while (const uint8_t* hit = bmhmemmem(at, left, needle.data(), n)) {
        uint64_t offset = (uint64_t)(hit - base);
        report(offset);
        at = hit + n;
        left = fileSize - (offset + n);
    }
    return 0;
}

// Writes the bytes named by 0xS-0xE, 0xS+0xLEN or 0xS (to the end) as portion.0xS-0xE. Returns -2
// for a bad offset or a range outside the input, -3 for a bad second value, and -1 when the write
// fails.
int doExtract(const uint8_t* base, uint64_t fileSize, const char* rangeText) {
    if (!rangeText) return -1;
    std::string text = rangeText;
    size_t sep = text.find('-');
    char form = '-';
    // A '-' anywhere is taken first; '+' is looked for only when there is none.
    if (sep == std::string::npos) {
        sep = text.find('+');
        form = '+';
    }
    std::string first = sep == std::string::npos ? text : text.substr(0, sep);
    unsigned long long start = 0, end = 0;
    // Nothing is written for a range that cannot be read whole: a guessed
    // offset would write bytes the user did not ask for.
    char rest = 0;
    // Exactly one conversion is required: trailing characters fill %c and make the count 2, so
    // 0x10z is refused, as is an offset without 0x.
    if (sscanf(first.c_str(), "0x%llx%c", &start, &rest) != 1) {
        fprintf(stderr, "Extraction needs a valid offset, specified in hex, not '%s'\n", first.c_str());
        return -2;
    }
    bool explicitEnd = sep != std::string::npos;
    if (sep != std::string::npos) {
        std::string second = text.substr(sep + 1);
        unsigned long long value = 0;
        if (sscanf(second.c_str(), "0x%llx%c", &value, &rest) != 1) {
            fprintf(stderr, "Extraction needs a valid range, specified in hex, not '%s'\n", second.c_str());
            return -3;
        }
        if (form == '+') {
            // Rejects a length that would wrap past 2^64 - 1; 0x100+0x20 gives an end of 0x120.
            if (value > ~0ULL - start) {
                fprintf(stderr, "Range 0x%llx+0x%llx is too large\n", start, value);
                return -2;
            }
            end = start + value;
        } else {
            end = value;
        }
    }
    if (!explicitEnd) end = fileSize;
    if (start > fileSize || end > fileSize) {
        fprintf(stderr, "Range 0x%llx-0x%llx lies outside the input (0x%llx bytes); nothing written\n", start, end,
                (unsigned long long)fileSize);
        return -2;
    }
    // A range whose end equals its start passes both checks and asks for zero bytes.
    if (end < start) {
        fprintf(stderr, "Range 0x%llx-0x%llx ends before it starts; nothing written\n", start, end);
        return -2;
    }
    char name[80];
    snprintf(name, sizeof name, "portion.0x%llx-0x%llx", start, end);
    // Exactly the bytes asked for: no decoding of what the portion holds.
    int rc = writeOutputFile(name, base + start, end - start, 0666, kOutRenameExisting) ? 0 : -1;
    if (rc == 0) fprintf(stderr, "Extracted to %s/%s\n", "extracted", name);
    return rc;
}
