// Pattern search (-f) and byte-range extraction (extract 0x...).
#include "driver/driver.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

int doFind(const uint8_t* base, uint64_t fileSize, const char* findPattern) {
    std::vector<uint8_t> needle;
    bool escaped = false;
    for (const char* p = findPattern; *p;) {
        if (p[0] == '\\' && p[1] == 'x') {
            int hi = hexDigit(p[2]);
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

    const uint8_t* at = base;
    uint64_t left = fileSize;
    while (const uint8_t* hit = bmhmemmem(at, left, needle.data(), needle.size())) {
        uint64_t offset = (uint64_t)(hit - base);
        printf("0x%x", (unsigned)offset);
        if (escaped) {
            printf("\n");
        } else {
            // Up to 61 bytes of context, cut before a zero byte; the end of
            // the input counts as one.
            uint64_t room = fileSize - offset < 61 ? fileSize - offset : 61;
            uint64_t n = 0;
            while (n < room && hit[n]) n++;
            bool cut = n == 61;
            std::string context((const char*)hit, (size_t)n);
            if (!context.empty() && context.back() == '\n') context.pop_back();
            if (cut) context += "..";
            printf(": %s%s%s\n", red(), context.c_str(), reset());
        }
        uint64_t next = offset + needle.size();
        at = base + next;
        left = fileSize - next;
    }
    return 0;
}

int doExtract(const uint8_t* base, uint64_t fileSize, const char* rangeText) {
    if (!rangeText) return -1;
    std::string text = rangeText;
    size_t sep = text.find('-');
    char form = '-';
    if (sep == std::string::npos) {
        sep = text.find('+');
        form = '+';
    }
    std::string first = sep == std::string::npos ? text : text.substr(0, sep);
    unsigned long long start = 0, end = 0;
    if (sscanf(first.c_str(), "0x%llx", &start) != 1) {
        fprintf(stderr, "Extraction needs a valid offset, specified in hex, not '%s'\n", first.c_str());
        start = 0;
    }
    if (sep != std::string::npos) {
        std::string second = text.substr(sep + 1);
        unsigned long long value = 0;
        if (sscanf(second.c_str(), "0x%llx", &value) != 1) {
            fprintf(stderr, "Extraction needs a valid range, specified in hex, not '%s'\n", second.c_str());
            return -3;
        }
        if (form == '+') {
            if (value > ~0ULL - start) {
                fprintf(stderr, "Range 0x%llx+0x%llx is too large\n", start, value);
                return -2;
            }
            end = start + value;
        } else {
            end = value;
        }
    }
    if (end == 0) end = fileSize;
    if (start > fileSize || end > fileSize) {
        fprintf(stderr, "Range 0x%llx-0x%llx lies outside the input (0x%llx bytes); nothing written\n", start, end,
                (unsigned long long)fileSize);
        return -2;
    }
    if (end < start) {
        fprintf(stderr, "Range 0x%llx-0x%llx ends before it starts; nothing written\n", start, end);
        return -2;
    }
    char name[80];
    snprintf(name, sizeof name, "portion.0x%llx-0x%llx", start, end);
    int rc = extractPortion(base, start, end - start, name, 0);
    if (rc == 0) fprintf(stderr, "Extracted to %s/%s\n", "extracted", name);
    return rc;
}
