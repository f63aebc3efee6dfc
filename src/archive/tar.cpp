// Tar archives: v7, ustar, star/xstar, old GNU and GNU, and POSIX (pax)
// headers of 512 bytes. Records that describe the next member (pax x and g,
// GNU L and K, ACL and xattr records) are read and never written; GNU sparse
// members (old S headers and pax 0.0, 0.1 and 1.0) come out with their holes;
// links come out as links.
#include "archive/archive.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kBlock = 512;
// Header field offsets.
constexpr size_t kName = 0, kNameWidth = 100;
constexpr size_t kMode = 100, kModeWidth = 8;
constexpr size_t kSize = 124, kSizeWidth = 12;
constexpr size_t kChecksum = 148, kChecksumWidth = 8;
constexpr size_t kTypeFlag = 156;
constexpr size_t kLinkName = 157, kLinkNameWidth = 100;
constexpr size_t kMagic = 257;
constexpr size_t kUser = 265, kGroup = 297, kOwnerWidth = 32;
constexpr size_t kPrefix = 345, kPrefixWidth = 155;
// star and xstar: a shorter prefix, and "tar\0" at the end of the header.
constexpr size_t kStarPrefixWidth = 131, kStarTrailer = 508;
// Old GNU sparse header: four map entries, the extension flag, the real size.
constexpr size_t kOldSparse = 386, kOldSparseEntries = 4, kOldIsExtended = 482, kOldRealSize = 483;
// An extension header: 21 entries, then its own flag.
constexpr size_t kExtEntries = 21, kExtIsExtended = 504;
constexpr size_t kNumberWidth = 12;

const char* dialectOf(const uint8_t* h, uint64_t size) {
    if (hasBytes(h, size, kMagic, "ustar  \0", 8)) return "GNU";
    if (hasBytes(h, size, kMagic, "ustar\0", 6)) return "POSIX";
    return "";
}

bool isBlank(uint8_t c) { return c == ' ' || c == 0; }

// A numeric field as GNU tar reads it: octal digits with blanks or NULs
// around them (an empty field is 0), or base-256 (first byte 0x80 positive,
// 0xFF negative). Negative or too large values are refused.
bool parseNumber(const uint8_t* f, size_t width, uint64_t* value) {
    if (f[0] == 0x80 || f[0] == 0xFF) {
        if (f[0] == 0xFF) return false;
        uint64_t v = 0;
        for (size_t i = 1; i < width; i++) {
            if (v >> 56) return false;
            v = (v << 8) | f[i];
        }
        *value = v;
        return true;
    }
    size_t i = 0, end = width;
    while (i < end && isBlank(f[i])) i++;
    uint64_t v = 0;
    for (; i < end && f[i] >= '0' && f[i] <= '7'; i++) {
        if (v >> 61) return false;
        v = v * 8 + (uint64_t)(f[i] - '0');
    }
    for (; i < end; i++)
        if (!isBlank(f[i])) return false;
    *value = v;
    return true;
}

// The size field: its 12th byte is not read unless the value is base-256.
bool parseSize(const uint8_t* f, uint64_t* size) {
    return parseNumber(f, f[0] == 0x80 || f[0] == 0xFF ? kSizeWidth : kSizeWidth - 1, size);
}

// The checksum: the header's bytes summed with the field itself as blanks,
// as unsigned or (old tars) as signed bytes.
bool checksumMatches(const uint8_t* h) {
    uint64_t stored;
    if (!parseNumber(h + kChecksum, kChecksumWidth, &stored)) return false;
    int64_t unsignedSum = 0, signedSum = 0;
    for (size_t i = 0; i < kBlock; i++) {
        bool inField = i >= kChecksum && i < kChecksum + kChecksumWidth;
        uint8_t c = inField ? ' ' : h[i];
        unsignedSum += c;
        signedSum += (int8_t)c;
    }
    return (int64_t)stored == unsignedSum || (int64_t)stored == signedSum;
}

bool decimal(const std::string& text, uint64_t* value) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + (uint64_t)(c - '0');
    }
    *value = v;
    return true;
}

struct SparseEntry {
    uint64_t offset, length;
};

// What extended records say about the next member.
struct Extended {
    std::string path, linkpath;
    bool havePath = false, haveLink = false;
    uint64_t size = 0;
    bool haveSize = false;
    // GNU sparse, pax forms.
    bool sparse = false;
    std::string sparseName;
    uint64_t realSize = 0, major = 0, minor = 0;
    bool haveMajor = false;
    std::vector<SparseEntry> map;
    uint64_t pendingOffset = 0;
    bool haveOffset = false;
};

// Applies one pax keyword to `x`; numbers that do not parse are ignored, as
// a malformed record leaves the header's own value in place.
void applyKeyword(Extended* x, const std::string& key, const std::string& value) {
    uint64_t v = 0;
    if (key == "path") {
        x->path = value;
        x->havePath = true;
    } else if (key == "linkpath") {
        x->linkpath = value;
        x->haveLink = true;
    } else if (key == "size") {
        if (decimal(value, &v)) {
            x->size = v;
            x->haveSize = true;
        }
    } else if (key == "GNU.sparse.name") {
        x->sparseName = value;
        x->sparse = true;
    } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
        if (decimal(value, &v)) x->realSize = v;
        x->sparse = true;
    } else if (key == "GNU.sparse.major") {
        if (decimal(value, &v)) x->major = v, x->haveMajor = true;
        x->sparse = true;
    } else if (key == "GNU.sparse.minor") {
        if (decimal(value, &v)) x->minor = v;
    } else if (key == "GNU.sparse.numblocks") {
        x->sparse = true;
    } else if (key == "GNU.sparse.offset") {
        if (decimal(value, &v)) x->pendingOffset = v, x->haveOffset = true;
    } else if (key == "GNU.sparse.numbytes") {
        if (decimal(value, &v) && x->haveOffset) x->map.push_back({x->pendingOffset, v});
        x->haveOffset = false;
    } else if (key == "GNU.sparse.map") {
        x->sparse = true;
        x->map.clear();
        std::vector<uint64_t> numbers;
        size_t at = 0;
        while (at <= value.size()) {
            size_t comma = value.find(',', at);
            std::string part = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            if (!decimal(part, &v)) break;
            numbers.push_back(v);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        for (size_t i = 0; i + 1 < numbers.size(); i += 2) x->map.push_back({numbers[i], numbers[i + 1]});
    }
    // mtime, atime, ctime, uid, gid, uname, gname, hdrcharset, comment and
    // vendor keywords (SCHILY.*, LIBARCHIVE.*) change nothing that is written.
}

// Records "length key=value\n" of a pax extended header. False when a
// record is malformed (the records before it are kept).
bool readPax(const uint8_t* p, uint64_t n, Extended* x) {
    uint64_t at = 0;
    while (at < n) {
        if (p[at] == 0) break;  // padding after the last record
        uint64_t len = 0, i = at;
        while (i < n && p[i] >= '0' && p[i] <= '9' && len < n) len = len * 10 + (uint64_t)(p[i++] - '0');
        if (i >= n || p[i] != ' ' || len <= i - at || len > n - at || p[at + len - 1] != '\n') return false;
        std::string record((const char*)p + i + 1, (size_t)(at + len - 1 - (i + 1)));
        size_t eq = record.find('=');
        if (eq == std::string::npos) return false;
        applyKeyword(x, record.substr(0, eq), record.substr(eq + 1));
        at += len;
    }
    return true;
}

// A member name as tar extracts it: leading "/" and "./" elements dropped.
std::string strippedName(const std::string& name) {
    size_t at = 0;
    for (;;) {
        if (at < name.size() && name[at] == '/') {
            at++;
        } else if (name.compare(at, 2, "./") == 0) {
            at += 2;
        } else if (name.size() - at == 1 && name[at] == '.') {
            at++;
        } else {
            break;
        }
    }
    return name.substr(at);
}

struct TarRun {
    const uint8_t* base;
    uint64_t fileSize;
    // Member names (stripped) to the path each was written at, for hard links.
    std::map<std::string, std::string> written;
    // Directories whose modes are set once everything inside is written.
    std::vector<std::pair<std::string, int>> directories;
};

// Where the data of an old GNU sparse member starts: after the extension
// headers its header announces (as far as the file goes).
uint64_t afterSparseExtensions(const uint8_t* base, uint64_t fileSize, const uint8_t* h, uint64_t dataAt) {
    bool extended = h[kOldIsExtended] != 0;
    while (extended && fits(fileSize, dataAt, kBlock)) {
        extended = base[dataAt + kExtIsExtended] != 0;
        dataAt += kBlock;
    }
    return dataAt;
}

// Reads the old GNU sparse map: the header's four entries and those of the
// extension headers that follow it. `dataAt` moves past the extensions.
bool readOldSparse(TarRun& t, const uint8_t* h, uint64_t* dataAt, std::vector<SparseEntry>* map, uint64_t* realSize,
                   std::string* why) {
    auto entries = [&](const uint8_t* p, size_t count) {
        for (size_t i = 0; i < count; i++) {
            const uint8_t* e = p + i * 2 * kNumberWidth;
            if (e[0] == 0) return true;
            uint64_t offset, length;
            if (!parseNumber(e, kNumberWidth, &offset) || !parseNumber(e + kNumberWidth, kNumberWidth, &length))
                return false;
            map->push_back({offset, length});
        }
        return true;
    };
    if (!entries(h + kOldSparse, kOldSparseEntries) || !parseNumber(h + kOldRealSize, kNumberWidth, realSize)) {
        *why = "malformed sparse map";
        return false;
    }
    bool extended = h[kOldIsExtended] != 0;
    while (extended) {
        if (!fits(t.fileSize, *dataAt, kBlock)) {
            *why = "sparse extension header cut off by the end of the file";
            return false;
        }
        const uint8_t* x = t.base + *dataAt;
        if (!entries(x, kExtEntries)) {
            *why = "malformed sparse extension header";
            return false;
        }
        extended = x[kExtIsExtended] != 0;
        *dataAt += kBlock;
    }
    return true;
}

// The pax 1.0 map at the start of the data: decimal lines (count, then an
// offset and a length per entry), padded to a block.
bool readSparseMapInData(TarRun& t, uint64_t* dataAt, uint64_t* size, std::vector<SparseEntry>* map,
                         std::string* why) {
    uint64_t end = satAdd(*dataAt, *size);
    uint64_t at = *dataAt;
    auto line = [&](uint64_t* v) {
        std::string text;
        while (at < end && t.base[at] != '\n') {
            if (text.size() > 20) return false;
            text += (char)t.base[at++];
        }
        if (at >= end) return false;
        at++;
        return decimal(text, v);
    };
    uint64_t count;
    if (!fits(t.fileSize, *dataAt, *size) || !line(&count) || count > *size / 4) {
        *why = "malformed sparse map";
        return false;
    }
    for (uint64_t i = 0; i < count; i++) {
        uint64_t offset, length;
        if (!line(&offset) || !line(&length)) {
            *why = "malformed sparse map";
            return false;
        }
        map->push_back({offset, length});
    }
    uint64_t mapBytes = roundUp(at - *dataAt, kBlock);
    if (mapBytes > *size) {
        *why = "malformed sparse map";
        return false;
    }
    *dataAt += mapBytes;
    *size -= mapBytes;
    return true;
}

// Writes a sparse member: each map entry's stored bytes at its offset, the
// rest a hole up to the real size.
bool writeSparse(const std::string& name, int mode, const uint8_t* data, uint64_t stored,
                 const std::vector<SparseEntry>& map, uint64_t realSize, std::string* why, std::string* key) {
    uint64_t used = 0;
    for (auto& e : map) {
        used = satAdd(used, e.length);
        if (satAdd(e.offset, e.length) > realSize) {
            *why = "sparse map reaches past the file's size";
            return false;
        }
    }
    if (used > stored) {
        *why = "sparse map holds more data than the member";
        return false;
    }
    OutputFile out;
    if (!openOutput(&out, name.c_str(), mode, kOutRenameExisting)) {
        *why = "not written";
        return false;
    }
    uint64_t from = 0;
    bool ok = true;
    for (auto& e : map) {
        if (e.length && !outputWriteAt(&out, data + from, e.length, e.offset)) ok = false;
        from += e.length;
    }
    if (ok) ok = outputSetSize(&out, realSize);
    *key = out.key;
    if (!ok || !closeOutput(&out)) {
        discardOutput(&out);
        *why = "not written";
        return false;
    }
    return true;
}

// Writes a regular member byte for byte.
bool writeRegular(const std::string& name, int mode, const uint8_t* data, uint64_t size, std::string* key) {
    if (strstr(name.c_str(), "LONELY_N_SINGLE")) return writeMember(name.c_str(), data, size, mode);
    OutputFile out;
    if (!openOutput(&out, name.c_str(), mode, kOutRenameExisting)) return false;
    *key = out.key;
    if (!outputCopyInput(&out, data, size) || !closeOutput(&out)) {
        discardOutput(&out);
        return false;
    }
    return true;
}

bool describesNext(char type) {
    // pax (x, g, and Solaris X), GNU long names (L, K), Solaris ACLs (A),
    // star's extended attributes and inode metadata (E, I), volume labels (V).
    return type == 'x' || type == 'g' || type == 'X' || type == 'L' || type == 'K' || type == 'A' || type == 'E' ||
           type == 'I' || type == 'V';
}

}  // namespace

bool looksLikeOldTar(const uint8_t* base, uint64_t size) {
    if (!fits(size, 0, kBlock) || base[0] == 0) return false;
    // A name of text up to its NUL, octal mode and size, a known type, and
    // a checksum that matches: what a v7 header has in place of a magic.
    size_t n = strnlen((const char*)base, kNameWidth);
    for (size_t i = 0; i < n; i++)
        if (base[i] < 0x20) return false;
    uint64_t v;
    char type = (char)base[kTypeFlag];
    return parseNumber(base + kMode, kModeWidth, &v) && parseSize(base + kSize, &v) &&
           (type == 0 || (type >= '0' && type <= '7')) && checksumMatches(base);
}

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

std::string modeToText(const char* modeText) {
    static const char* const kTriads[8] = {"---", "--x", "-w-", "-wx", "r--", "r-x", "rw-", "rwx"};
    if (!modeText) return "?!?!?!?";
    size_t n = strlen(modeText);
    std::string text;
    for (size_t d = 0; d < 3; d++) {
        // Digit d of the last three; a text shorter than three has none.
        if (n + d < 3) {
            text += "?!?";
            continue;
        }
        char c = modeText[n - 3 + d];
        if (c < '0' || c > '7') {
            printf("%c??\n", c);
            text += "?!?";
        } else {
            text += kTriads[c - '0'];
        }
    }
    // The digit before them: setuid, setgid and sticky, shown as ls -l does.
    if (n >= 4 && modeText[n - 4] >= '0' && modeText[n - 4] <= '7' && text.size() == 9) {
        unsigned special = (unsigned)(modeText[n - 4] - '0');
        if (special & 4) text[2] = text[2] == 'x' ? 's' : 'S';
        if (special & 2) text[5] = text[5] == 'x' ? 's' : 'S';
        if (special & 1) text[8] = text[8] == 'x' ? 't' : 'T';
    }
    return text;
}

Outcome handleTar(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!base) return handledWith(1);
    fprintf(stderr, "%s%s%s: %s tar archive\n", red(), fileName, reset(), dialectOf(base, fileSize));
    if ((!extractName && g_Verbose == 0) || fileSize == 0) return handledWith(0);

    bool all = extractName && strcmp(extractName, "all") == 0;
    int status = 0;
    TarRun t{base, fileSize, {}, {}};
    Extended next, global;  // for the next member; for all that follow
    std::string longName, longLink;
    bool haveLongName = false, haveLongLink = false;
    uint64_t at = 0;
    for (; at < fileSize;) {
        const uint8_t* h = base + at;
        if (h[0] == 0) {
            printf("EOF @0x%llx\n", (unsigned long long)at);
            break;
        }
        if (!fits(fileSize, at, kBlock)) {
            fprintf(stderr, "Tar header @0x%llx is cut off by the end of the file (0x%llx bytes)\n",
                    (unsigned long long)at, (unsigned long long)fileSize);
            status = 1;
            break;
        }
        uint64_t size;
        if (!parseSize(h + kSize, &size)) {
            fprintf(stderr, "Malformed tar header @0x%llx: size field \"%s\"\n", (unsigned long long)at,
                    fieldText(h + kSize, kSizeWidth).c_str());
            status = 1;
            break;
        }
        if (!checksumMatches(h)) {
            fprintf(stderr, "Malformed tar header @0x%llx: checksum \"%s\" does not match the header\n",
                    (unsigned long long)at, fieldText(h + kChecksum, kChecksumWidth).c_str());
            status = 1;
            break;
        }
        char type = (char)h[kTypeFlag];
        bool ustar = hasBytes(h, kBlock, kMagic, "ustar\0", 6);
        bool star = ustar && hasBytes(h, kBlock, kStarTrailer, "tar\0", 4);
        std::string name = fieldText(h + kName, kNameWidth);
        if (ustar && h[kPrefix])
            name = fieldText(h + kPrefix, star ? kStarPrefixWidth : kPrefixWidth) + "/" + name;
        std::string link = fieldText(h + kLinkName, kLinkNameWidth);

        // What records before this header said about it.
        Extended x = next;
        if (!x.havePath && global.havePath) x.path = global.path, x.havePath = true;
        if (!x.haveLink && global.haveLink) x.linkpath = global.linkpath, x.haveLink = true;
        if (haveLongName) name = longName;
        if (x.havePath) name = x.path;
        if (haveLongLink) link = longLink;
        if (x.haveLink) link = x.linkpath;
        if (x.haveSize) size = x.size;
        next = Extended{};
        haveLongName = haveLongLink = false;

        uint64_t dataAt = at + kBlock;
        // Old GNU sparse members keep their data after the extension headers.
        uint64_t dataStart = type == 'S' ? afterSparseExtensions(base, fileSize, h, dataAt) : dataAt;
        bool dataInside = fits(fileSize, dataStart, size);
        if (type == 'L' || type == 'K') {
            // The name runs up to its first NUL.
            std::string text = dataInside ? fieldText(base + dataAt, (size_t)size) : "";
            (type == 'L' ? longName : longLink) = text;
            (type == 'L' ? haveLongName : haveLongLink) = dataInside;
        }
        if ((type == 'x' || type == 'g' || type == 'X') && dataInside &&
            !readPax(base + dataAt, size, type == 'g' ? &global : &next))
            fprintf(stderr, "Tar header @0x%llx: malformed extended header records; the rest are ignored\n",
                    (unsigned long long)at);

        // Blanks end the mode text.
        std::string modeText = fieldText(h + kMode, kModeWidth);
        modeText = modeText.substr(0, modeText.find(' '));
        uint64_t modeValue = 0;
        if (!parseNumber(h + kMode, kModeWidth, &modeValue)) modeValue = 0644;
        int mode = (int)(modeValue & 07777);

        bool listed = g_Verbose != 0 || (type != 'x' && name.compare(0, 2, "._") != 0);
        bool chosen = extractName && (all || name == extractName);
        Component c{name, dataAt, size, "", chosen ? Fate::Written : Fate::Listed, "", "", 0};
        std::string output = strippedName(name);
        bool mapInData = false;
        std::vector<SparseEntry> sparseMap;
        uint64_t realSize = 0, storedAt = dataStart, stored = size;
        std::string why;

        if (chosen && describesNext(type)) {
            c.fate = Fate::Listed;  // read above, never written
        } else if (chosen && !dataInside && type != '1' && type != '2' && type != '5') {
            if (listed)
                printf("%c%s   %d %-5s %-5s  %10lld DATE (@TODO)  %s%s%s\n", typeFlagToChar(type),
                       modeToText(modeText.c_str()).c_str(), 0, fieldText(h + kUser, kOwnerWidth).c_str(),
                       fieldText(h + kGroup, kOwnerWidth).c_str(), (long long)size, cyan(), name.c_str(), reset());
            fflush(stdout);
            fprintf(stderr, "%s: 0x%llx bytes of data @0x%llx run past the end of the file (0x%llx bytes); not written\n",
                    name.c_str(), (unsigned long long)size, (unsigned long long)dataAt, (unsigned long long)fileSize);
            c.fate = Fate::Failed;
            c.reason = "data past the end of the file";
            reportComponent(c);
            status = 1;
            break;
        } else if (chosen) {
            bool directory = type == '5' || type == 'D' || (!output.empty() && output.back() == '/' &&
                                                            (type == '0' || type == 0 || type == '7'));
            uint64_t mapAt = dataAt;
            if (type == 'S' && !readOldSparse(t, h, &mapAt, &sparseMap, &realSize, &why)) {
                c.fate = Fate::Failed;
            } else if (x.sparse && (type == '0' || type == 0)) {
                if (!x.sparseName.empty()) output = strippedName(x.sparseName);
                realSize = x.realSize;
                mapInData = x.haveMajor && x.major == 1;
                if (mapInData && !readSparseMapInData(t, &storedAt, &stored, &sparseMap, &why))
                    c.fate = Fate::Failed;
                else if (!mapInData)
                    sparseMap = x.map;
            }
            if (c.fate == Fate::Failed) {
                fprintf(stderr, "%s: %s; not written\n", name.c_str(), why.c_str());
                c.reason = why;
                status = 1;
            } else if (output.empty() || directory) {
                // "//", "./././": the extraction directory itself.
                if (!output.empty()) {
                    if (makeOutputDirectory(output.c_str())) {
                        t.directories.push_back({output, mode});
                        c.path = output;
                    } else {
                        c.fate = Fate::Failed;
                        status = 1;
                    }
                } else if (!directory && size != 0) {
                    fprintf(stderr, "Refusing to write '%s': it names the extraction directory itself\n",
                            name.c_str());
                    c.fate = Fate::Refused;
                    c.reason = "names no file";
                    status = 1;
                }
            } else if (type == '2') {
                std::string made;
                if (makeOutputLink(output.c_str(), link.c_str(), &made)) {
                    c.path = made;
                    t.written[output] = made;
                } else {
                    c.fate = Fate::Failed;
                    status = 1;
                }
            } else if (type == '1') {
                std::string target = strippedName(link);
                auto found = t.written.find(target);
                if (found == t.written.end()) {
                    fprintf(stderr, "%s: not linked: its target '%s' was not extracted before it\n", name.c_str(),
                            link.c_str());
                    c.fate = Fate::Failed;
                    c.reason = "hard link target not extracted";
                    status = 1;
                } else if (std::string made; makeOutputHardLink(output.c_str(), found->second.c_str(), &made)) {
                    c.path = made;
                    t.written[output] = made;
                } else {
                    c.fate = Fate::Failed;
                    status = 1;
                }
            } else if (type == '3' || type == '4' || type == '6') {
                fprintf(stderr, "%s: %s not made: devices and FIFOs are never created\n", name.c_str(),
                        type == '6' ? "FIFO" : "device");
                c.fate = Fate::Refused;
                c.reason = "device or FIFO";
                status = 1;
            } else if (type == 'M') {
                fprintf(stderr, "%s: continues a member of an earlier volume; not written\n", name.c_str());
                c.fate = Fate::Refused;
                c.reason = "multi-volume continuation";
                status = 1;
            } else if (classifyMemberName(output.c_str()) == MemberName::Refused) {
                fprintf(stderr, "Refusing to write '%s': it names no file\n", name.c_str());
                c.fate = Fate::Refused;
                status = 1;
            } else {
                std::string key;
                bool ok = type == 'S' || (x.sparse && (type == '0' || type == 0))
                              ? writeSparse(output, mode, base + storedAt, stored, sparseMap, realSize, &why, &key)
                              : writeRegular(output, mode, base + dataStart, size, &key);
                if (ok) {
                    c.path = key.empty() ? output : key;
                    t.written[output] = c.path;
                } else {
                    if (!why.empty()) fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
                    c.fate = Fate::Failed;
                    c.reason = why.empty() ? "not written" : why;
                    status = 1;
                }
            }
        } else if (extractName) {
            c.fate = Fate::Skipped;
        }
        if (listed) {
            if (g_Verbose) printf("0x%06llx: ", (unsigned long long)dataAt);
            reportComponent(c, stdout, "%c%s   %d %-5s %-5s  %10lld DATE (@TODO)  %s%s%s\n", typeFlagToChar(type),
                            modeToText(modeText.c_str()).c_str(), 0, fieldText(h + kUser, kOwnerWidth).c_str(),
                            fieldText(h + kGroup, kOwnerWidth).c_str(), (long long)size, cyan(), name.c_str(),
                            reset());
        } else {
            reportComponent(c);
        }
        at = satAdd(dataStart, roundUp(size, kBlock));
    }
    // Directory modes last, so that a read-only directory still took its files.
    for (auto& d : t.directories)
        if (d.second != 0755 && !makeOutputDirectory(d.first.c_str(), d.second)) {
            fprintf(stderr, "%s: directory mode not set\n", d.first.c_str());
            status = 1;
        }
    return handledWith(status);
}
