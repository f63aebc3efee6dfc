// Tar archives: GNU, POSIX (pax) and plain ustar headers of 512 bytes.
#include "archive/archive.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint64_t kBlock = 512;
// Header field offsets.
constexpr size_t kName = 0, kNameWidth = 100;
constexpr size_t kMode = 100, kModeWidth = 8;
constexpr size_t kSize = 124, kSizeWidth = 12;
constexpr size_t kTypeFlag = 156;
constexpr size_t kMagic = 257;
constexpr size_t kUser = 265, kGroup = 297, kOwnerWidth = 32;
constexpr size_t kPrefix = 345, kPrefixWidth = 155;

const char* dialectOf(const uint8_t* h, uint64_t size) {
    if (hasBytes(h, size, kMagic, "ustar  \0", 8)) return "GNU";
    if (hasBytes(h, size, kMagic, "ustar\0", 6)) return "POSIX";
    return "";
}

bool isBlank(uint8_t c) { return c == ' ' || c == 0; }

// The size field: octal digits with blanks or NULs around them (an empty
// field is 0), or GNU base-256 (first byte 0x80) for sizes from 8 GiB up.
bool parseSize(const uint8_t* f, uint64_t* size) {
    if (f[0] == 0x80) {
        uint64_t v = 0;
        for (size_t i = 1; i < kSizeWidth; i++) {
            if (v >> 56) return false;
            v = (v << 8) | f[i];
        }
        *size = v;
        return true;
    }
    size_t i = 0, end = kSizeWidth - 1;  // the 12th byte is not read
    while (i < end && isBlank(f[i])) i++;
    uint64_t v = 0;
    for (; i < end && f[i] >= '0' && f[i] <= '7'; i++) {
        if (v >> 61) return false;
        v = v * 8 + (uint64_t)(f[i] - '0');
    }
    for (; i < end; i++)
        if (!isBlank(f[i])) return false;
    *size = v;
    return true;
}

// Records "length key=value\n" of a pax extended header: path and size.
void readPax(const uint8_t* p, uint64_t n, std::string* path, uint64_t* size, bool* haveSize) {
    uint64_t at = 0;
    while (at < n) {
        uint64_t len = 0, i = at;
        while (i < n && p[i] >= '0' && p[i] <= '9' && len < n) len = len * 10 + (uint64_t)(p[i++] - '0');
        if (i >= n || p[i] != ' ' || len <= i - at || len > n - at) return;
        std::string record((const char*)p + i + 1, (size_t)(at + len - (i + 1)));
        if (!record.empty() && record.back() == '\n') record.pop_back();
        size_t eq = record.find('=');
        if (eq != std::string::npos) {
            std::string key = record.substr(0, eq), value = record.substr(eq + 1);
            if (key == "path") *path = value;
            if (key == "size") {
                uint64_t v = 0;
                bool ok = !value.empty();
                for (char c : value) {
                    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) ok = false;
                    else v = v * 10 + (uint64_t)(c - '0');
                }
                if (ok) {
                    *size = v;
                    *haveSize = true;
                }
            }
        }
        at += len;
    }
}

}  // namespace

char typeFlagToChar(char flag) {
    switch (flag) {
        case 0:
        case '0': return '-';
        case '1': return 'L';
        case '2': return 'l';
        case '3': return 'c';
        case '4': return 'b';
        case '5': return 'd';
        case '6': return 'p';
        case '7': return '!';
        case 'g': return 'G';
        case 'x': return 'x';
        default: return '?';
    }
}

const char* modeToText(const char* modeText) {
    static char text[16];
    static const char* const kTriads[8] = {"---", "--x", "-w-", "-wx", "r--", "r-x", "rw-", "rwx"};
    if (!modeText) {
        strcpy(text, "?!?!?!?");
        return text;
    }
    size_t n = strlen(modeText);
    text[0] = 0;
    for (size_t d = 0; d < 3; d++) {
        // Digit d of the last three; a text shorter than three has none.
        if (n + d < 3) {
            strcat(text, "?!?");
            continue;
        }
        char c = modeText[n - 3 + d];
        if (c < '0' || c > '7') {
            printf("%c??\n", c);
            strcat(text, "?!?");
        } else {
            strcat(text, kTriads[c - '0']);
        }
    }
    return text;
}

int handleTar(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!base) return 1;
    fprintf(stderr, "%s%s%s: %s tar archive\n", red(), fileName, reset(), dialectOf(base, fileSize));
    if ((!extractName && g_Verbose == 0) || fileSize == 0) return 0;

    bool all = extractName && strcmp(extractName, "all") == 0;
    int status = 0;
    std::string longName;       // from a GNU "L" record or a pax "path", for the next member
    uint64_t paxSize = 0;
    bool havePaxSize = false;
    for (uint64_t at = 0; at < fileSize;) {
        const uint8_t* h = base + at;
        if (h[0] == 0) {
            printf("EOF @0x%llx\n", (unsigned long long)at);
            return status;
        }
        if (!fits(fileSize, at, kBlock)) {
            fprintf(stderr, "Tar header @0x%llx is cut off by the end of the file (0x%llx bytes)\n",
                    (unsigned long long)at, (unsigned long long)fileSize);
            return 1;
        }
        uint64_t size;
        if (!parseSize(h + kSize, &size)) {
            fprintf(stderr, "Malformed tar header @0x%llx: size field \"%s\"\n", (unsigned long long)at,
                    fieldText(h + kSize, kSizeWidth).c_str());
            return 1;
        }
        if (havePaxSize) size = paxSize;
        char type = (char)h[kTypeFlag];
        std::string name = fieldText(h + kName, kNameWidth);
        if (hasBytes(h, kBlock, kMagic, "ustar\0", 6) && h[kPrefix])
            name = fieldText(h + kPrefix, kPrefixWidth) + "/" + name;
        if (!longName.empty()) name = longName;
        longName.clear();
        havePaxSize = false;

        uint64_t dataAt = at + kBlock;
        bool dataInside = fits(fileSize, dataAt, size);
        // Records that name the next member.
        if (type == 'L' && dataInside) longName = fieldText(base + dataAt, (size_t)size);
        if (type == 'x' && dataInside) readPax(base + dataAt, size, &longName, &paxSize, &havePaxSize);

        // Blanks end the mode text.
        std::string mode = fieldText(h + kMode, kModeWidth);
        mode = mode.substr(0, mode.find(' '));
        bool listed = g_Verbose != 0 || (type != 'x' && name.compare(0, 2, "._") != 0);
        if (listed) {
            if (g_Verbose) printf("0x%06llx: ", (unsigned long long)dataAt);
            printf("%c%s   %d %-5s %-5s  %10lld DATE (@TODO)  %s%s%s", typeFlagToChar(type), modeToText(mode.c_str()),
                   0, fieldText(h + kUser, kOwnerWidth).c_str(), fieldText(h + kGroup, kOwnerWidth).c_str(),
                   (long long)size, cyan(), name.c_str(), reset());
        }
        if (extractName && (all || name == extractName)) {
            if (type == '5') {
                if (!makeOutputDirectory(name.c_str())) status = 1;
            } else if (!dataInside) {
                if (listed) printf("\n");
                listed = false;
                fprintf(stderr, "%s: 0x%llx bytes of data @0x%llx run past the end of the file (0x%llx bytes); not written\n",
                        name.c_str(), (unsigned long long)size, (unsigned long long)dataAt,
                        (unsigned long long)fileSize);
                return 1;
            } else if (classifyMemberName(name.c_str()) == MemberName::Refused) {
                // Nothing to write: "dir/." is the directory itself.
                fprintf(stderr, "Refusing to write '%s': it names no file\n", name.c_str());
            } else if (!writeMember(name.c_str(), base + dataAt, size, 0666)) {
                status = 1;
            }
        }
        if (listed) printf("\n");
        at = satAdd(dataAt, roundUp(size, kBlock));
    }
    return status;
}
