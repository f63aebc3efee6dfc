// Zip archives walked by their local file headers from the front (the
// central directory is not read), and zips that start inside a larger file.
#include "archive/archive.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>
#include <cstdlib>
#include <zlib.h>

#include "core/report.h"
#include "decompress/chunks.h"
#include "decompress/stream.h"

namespace {

constexpr uint32_t kLocalHeader = 0x04034B50;
constexpr uint64_t kHeaderSize = 30;
constexpr uint64_t kPage = 4096;
const char kApkMagic[] = "APK Sig Block 42";

struct Entry {
    uint64_t at;           // header offset
    uint16_t version, flags, method;
    uint32_t crc;
    uint64_t compressed, uncompressed;
    bool zip64;
    std::string name;      // as stored (shown in listings)
    std::string unicode;   // from the Unicode Path extra field
    bool haveUnicode;
    uint64_t dataAt;
};

// Searches for data descriptors keep no table of what they met: each entry's
// search starts at its data end, and all searches of a walk together read at
// most a few times the file, so decoy signatures cost neither memory nor
// unbounded time.
struct DescriptorSearch {
    uint64_t budget = 0;
};

// The descriptor of the entry whose data starts at `dataAt`: at or after
// `from`, whose compressed size is its distance from the data. UINT64_MAX
// when there is none (or the search budget is spent).
uint64_t findDescriptor(DescriptorSearch& s, const uint8_t* base, uint64_t size, uint64_t dataAt, uint64_t from,
                        bool zip64) {
    static const uint8_t sig[4] = {0x50, 0x4B, 0x07, 0x08};
    uint64_t at = from;
    while (size >= 4 && at <= size - 4 && s.budget > 0) {
        uint64_t window = size - at < s.budget ? size - at : s.budget;
        const uint8_t* hit = bmhmemmem(base + at, window, sig, 4);
        if (!hit) {
            s.budget -= window;
            if (window == size - at) break;
            continue;
        }
        uint64_t h = (uint64_t)(hit - base);
        s.budget -= h + 1 - at < s.budget ? h + 1 - at : s.budget;
        at = h + 1;
        bool closesThis = zip64 ? fits(size, h, 24) && le64(base + h + 8) == h - dataAt
                                : fits(size, h, 16) && le32(base + h + 8) == h - dataAt;
        if (h >= dataAt && closesThis) return h;
    }
    return UINT64_MAX;
}

bool selected(const Entry& e, const char* extractName) {
    return !extractName || strcmp(extractName, "all") == 0 || strstr(e.name.c_str(), extractName);
}

// The entry methods on the one streaming decoder: deflate (8), bzip2 (12),
// LZMA (14, after its zip header), zstd (93) and xz (95).
struct Decoder {
    uint16_t method = 0;
    StreamDecoder d;
};

// Starts the decoder; for LZMA, `data`/`length` move past the zip LZMA
// header (version, properties size, properties).
bool startDecoder(Decoder& d, uint16_t method, const uint8_t** data, uint64_t* length, std::string* why) {
    d.method = method;
    DecoderOptions options;
    Codec codec;
    switch (method) {
        case 8: codec = Codec::Deflate; break;
        case 12: codec = Codec::Bzip2; break;
        case 14:
            if (*length < 4 || le16(*data + 2) != 5 || *length < 9) {
                *why = "LZMA header cut off or not 5 bytes of properties";
                return false;
            }
            codec = Codec::Lzma1;
            options.properties = *data + 4;
            *data += 9;
            *length -= 9;
            break;
        case 93: codec = Codec::Zstd; break;
        case 95:
            codec = Codec::Xz;
            options.concatenated = true;
            break;
        default: *why = "decoder cannot start"; return false;
    }
    if (startDecoder(&d.d, codec, options)) return true;
    *why = d.d.message;
    return false;
}

enum class ZipStep { More, End, Error };

// Feeds `in` (may be empty at the end) and fills `out`; gives what was used.
ZipStep decodeStep(Decoder& d, const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength, size_t* used,
                   size_t* made, bool inputEnds, std::string* why) {
    Step step = decodeStep(&d.d, in, inLength, out, outLength, used, made, inputEnds);
    if (step == Step::More) return ZipStep::More;
    if (step == Step::End) return ZipStep::End;
    const std::string& text = d.d.message;
    switch (d.method) {
        case 8: *why = "corrupt data: " + (text.empty() ? std::string("inflate error") : text); break;
        case 14:
        case 95: *why = std::string("corrupt data: ") + lzmaErrorText(d.d.code); break;
        default: *why = "corrupt data: " + text; break;
    }
    return ZipStep::Error;
}

// Decodes an entry's data into `out` (or only measures it when `out` is
// null), exactly `expected` bytes: more output than that, or less, fails.
// `consumed` gets the compressed bytes the stream used; `crc` the CRC-32 of
// what it made. Works in pieces.
bool decodeInto(OutputFile* out, uint16_t method, const uint8_t* data, uint64_t length, uint64_t expected,
                uint64_t* consumed, uint32_t* crc, std::string* why, std::string* memory = nullptr) {
    const uint8_t* in = data;
    uint64_t inLength = length;
    Decoder d;
    if (!startDecoder(d, method, &in, &inLength, why)) return false;
    static std::vector<uint8_t> buffer(1u << 20);
    uint64_t fed = 0, produced = 0, released = 0;
    uLong sum = crc32(0, nullptr, 0);
    for (;;) {
        size_t piece = inLength - fed < (1u << 30) ? (size_t)(inLength - fed) : (1u << 30);
        // Room never past the declared size; one byte more tells a stream
        // that would go on.
        uint64_t room = expected - produced;
        bool probing = room == 0;
        size_t outRoom = probing ? 1 : (size_t)(room < buffer.size() ? room : buffer.size());
        size_t used = 0, made = 0;
        ZipStep step = decodeStep(d, in + fed, piece, buffer.data(), outRoom, &used, &made, fed + piece == inLength, why);
        fed += used;
        if (probing && made > 0) {
            *why = "inflates to more than the declared size";
            return false;
        }
        if (made && out && !outputWrite(out, buffer.data(), made)) {
            *why = strerror(errno);
            return false;
        }
        if (memory) memory->append((const char*)buffer.data(), made);
        sum = crc32(sum, buffer.data(), (uInt)made);
        produced += made;
        if (fed - released >= (8u << 20)) {
            releaseInputPages(in + released, fed - released);
            released = fed;
        }
        if (step == ZipStep::Error) return false;
        // LZMA without its end marker ends where the input and the declared
        // size both do.
        bool lzmaDone = method == 14 && produced == expected && fed == inLength;
        if (step == ZipStep::End || lzmaDone) {
            *consumed = (uint64_t)(in - data) + fed;
            *crc = (uint32_t)sum;
            if (produced != expected) *why = "inflates to fewer bytes than declared";
            return produced == expected;
        }
        if (used == 0 && made == 0) {
            *why = fed == inLength ? "compressed data ends early" : "corrupt data: the stream makes no progress";
            return false;
        }
    }
}

// The compressed length of a streamed entry whose sizes are not in its
// header: its stream decoded (nothing written) up to its end. UINT64_MAX
// when the stream does not end inside the file.
uint64_t measureStream(uint16_t method, const uint8_t* data, uint64_t length) {
    const uint8_t* in = data;
    uint64_t inLength = length;
    Decoder d;
    std::string why;
    if (!startDecoder(d, method, &in, &inLength, &why)) return UINT64_MAX;
    static std::vector<uint8_t> sink(1u << 20);
    uint64_t fed = 0;
    for (;;) {
        size_t piece = inLength - fed < (1u << 30) ? (size_t)(inLength - fed) : (1u << 30);
        size_t used = 0, made = 0;
        ZipStep step = decodeStep(d, in + fed, piece, sink.data(), sink.size(), &used, &made, fed + piece == inLength, &why);
        fed += used;
        if (step == ZipStep::End) return (uint64_t)(in - data) + fed;
        if (step == ZipStep::Error || (used == 0 && made == 0)) return UINT64_MAX;
    }
}

const char* methodName(uint16_t method) {
    switch (method) {
        case 1: return "Shrink";
        case 2: case 3: case 4: case 5: return "Reduce";
        case 6: return "Implode";
        case 9: return "Deflate64";
        case 10: return "PKWARE DCL Implode";
        case 18: return "IBM TERSE";
        case 19: return "IBM LZ77";
        case 96: return "JPEG";
        case 97: return "WavPack";
        case 98: return "PPMd";
        case 99: return "AES encryption";
    }
    return "unknown";
}

bool isDecodedMethod(uint16_t method) {
    return method == 8 || method == 12 || method == 14 || method == 93 || method == 95;
}

// What the central directory says of an entry (by its local header offset).
struct CentralInfo {
    uint16_t madeBy = 0;
    uint32_t external = 0;
};

// Reads the central directory, when the end record is found, into `info`
// by local header offset. Offsets of a zip with bytes in front of it are
// moved by the distance the directory itself moved.
void readCentralDirectory(const uint8_t* base, uint64_t size, std::unordered_map<uint64_t, CentralInfo>* info) {
    if (size < 22) return;
    uint64_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
    uint64_t eocd = UINT64_MAX;
    for (uint64_t at = size - 22 + 1; at-- > lowest;)
        if (le32(base + at) == 0x06054B50) {
            eocd = at;
            break;
        }
    if (eocd == UINT64_MAX) return;
    uint64_t cdSize = le32(base + eocd + 12), cdOffset = le32(base + eocd + 16);
    uint64_t count = le16(base + eocd + 10);
    if ((cdOffset == 0xFFFFFFFF || cdSize == 0xFFFFFFFF || count == 0xFFFF) && eocd >= 20 &&
        le32(base + eocd - 20) == 0x07064B50) {
        uint64_t z64 = le64(base + eocd - 20 + 8);
        if (fits(size, z64, 56) && le32(base + z64) == 0x06064B50) {
            cdSize = le64(base + z64 + 40);
            cdOffset = le64(base + z64 + 48);
            count = le64(base + z64 + 32);
        }
    }
    uint64_t cdAt = cdOffset;
    int64_t shift = 0;
    if (!(fits(size, cdAt, 4) && le32(base + cdAt) == 0x02014B50) && cdSize <= eocd) {
        cdAt = eocd - cdSize;
        shift = (int64_t)(cdAt - cdOffset);
    }
    for (uint64_t i = 0, at = cdAt; i < count && fits(size, at, 46) && le32(base + at) == 0x02014B50; i++) {
        const uint8_t* c = base + at;
        uint64_t nameLength = le16(c + 28), extraLength = le16(c + 30), commentLength = le16(c + 32);
        uint64_t local = le32(c + 42);
        uint64_t extraAt = at + 46 + nameLength;
        if (!fits(size, extraAt, extraLength)) break;
        if (local == 0xFFFFFFFF) {
            // ZIP64 block: the fields that are 0xFFFFFFFF, in order.
            const uint8_t* x = base + extraAt;
            for (uint64_t j = 0; j + 4 <= extraLength;) {
                uint16_t id = le16(x + j), blockSize = le16(x + j + 2);
                if (id == 0x0001) {
                    uint64_t o = j + 4;
                    if (le32(c + 24) == 0xFFFFFFFF) o += 8;
                    if (le32(c + 20) == 0xFFFFFFFF) o += 8;
                    if (o + 8 <= j + 4 + blockSize && o + 8 <= extraLength) local = le64(x + o);
                    break;
                }
                j += 4 + (uint64_t)blockSize;
            }
        }
        (*info)[local + (uint64_t)shift] = CentralInfo{le16(c + 4), le32(c + 38)};
        at = satAdd(extraAt, extraLength + commentLength);
    }
}

// The name an entry is written under: the Unicode Path field's name when its
// CRC matches the stored name; "\" a separator for entries made on MS-DOS or
// Windows, or names with "\" and no "/".
std::string outputNameOf(const std::string& raw, const std::string& unicode, bool haveUnicode, bool dosHost) {
    std::string name = haveUnicode ? unicode : raw;
    if (dosHost || (name.find('\\') != std::string::npos && name.find('/') == std::string::npos))
        for (char& ch : name)
            if (ch == '\\') ch = '/';
    return name;
}

// Reads the header at `at`; false (reported) when any of it is cut off.
bool readHeader(const uint8_t* base, uint64_t size, uint64_t at, Entry* e) {
    if (!fits(size, at, kHeaderSize)) {
        fprintf(stderr, "Zip header @0x%llx is cut off by the end of the file (0x%llx bytes)\n",
                (unsigned long long)at, (unsigned long long)size);
        return false;
    }
    const uint8_t* h = base + at;
    e->at = at;
    e->version = le16(h + 4);
    e->flags = le16(h + 6);
    e->method = le16(h + 8);
    e->crc = le32(h + 14);
    e->compressed = le32(h + 18);
    e->uncompressed = le32(h + 22);
    uint16_t nameLength = le16(h + 26), extraLength = le16(h + 28);
    uint64_t nameAt = at + kHeaderSize, extraAt = nameAt + nameLength;
    if (!fits(size, nameAt, nameLength) || !fits(size, extraAt, extraLength)) {
        fprintf(stderr, "Zip header @0x%llx: name or extra field is cut off by the end of the file (0x%llx bytes)\n",
                (unsigned long long)at, (unsigned long long)size);
        return false;
    }
    std::string raw((const char*)base + nameAt, nameLength);
    e->name = raw.c_str();  // up to a NUL, as the name is shown
    e->dataAt = extraAt + extraLength;
    // Extra blocks: ZIP64 sizes (only what its size covers is read) and the
    // Unicode Path, taken when its CRC is that of the stored name.
    e->zip64 = false;
    e->haveUnicode = false;
    const uint8_t* x = base + extraAt;
    for (uint64_t i = 0; i + 4 <= extraLength;) {
        uint16_t id = le16(x + i), blockSize = le16(x + i + 2);
        uint64_t covered = extraLength - (i + 4) < blockSize ? extraLength - (i + 4) : blockSize;
        if (id == 0x0001 && !e->zip64) {
            e->zip64 = true;
            if (covered >= 8) e->uncompressed = le64(x + i + 4);
            if (covered >= 16) e->compressed = le64(x + i + 12);
        }
        if (id == 0x7075 && covered >= 5 && x[i + 4] == 1 &&
            le32(x + i + 5) == (uint32_t)crc32(0, (const Bytef*)raw.data(), (uInt)raw.size())) {
            std::string u((const char*)x + i + 9, (size_t)(covered - 5));
            e->unicode = u.c_str();
            e->haveUnicode = !e->unicode.empty();
        }
        i += 4 + (uint64_t)blockSize;
    }
    return true;
}

// A Unix mode from the central directory, when the entry was made on a
// system that keeps one there.
bool unixModeOf(const CentralInfo* c, uint32_t* mode) {
    if (!c) return false;
    uint8_t host = (uint8_t)(c->madeBy >> 8);
    uint32_t m = c->external >> 16;
    if ((host == 3 || host == 19) && m != 0) {
        *mode = m;
        return true;
    }
    return false;
}

// One entry written under its name; false with the reason. `badCrc` is set
// (and true returned) when the bytes were written but their CRC-32 differs.
bool extractEntry(const Entry& e, const CentralInfo* central, const uint8_t* base, uint64_t fileSize, std::string* why,
                  uint32_t* gotCrc, bool* badCrc, std::vector<std::pair<std::string, int>>* directories,
                  std::string* writtenAs) {
    *badCrc = false;
    bool dosHost = central && (uint8_t)(central->madeBy >> 8) == 0;
    std::string name = outputNameOf(e.name, e.unicode, e.haveUnicode, dosHost);
    uint32_t unixMode = 0;
    bool haveMode = unixModeOf(central, &unixMode);
    bool directory = !name.empty() && name.back() == '/';
    if (haveMode && (unixMode & 0170000) == 0040000 && !directory) {
        name += "/";
        directory = true;
    }
    if (directory || name.empty()) {
        if (haveMode) directories->push_back({name, (int)(unixMode & 07777)});
        *writtenAs = name;
        if (makeOutputDirectory(name.c_str())) return true;
        *why = "refused";
        return false;
    }
    if (e.flags & 1) {
        *why = "encrypted entry; method " + std::to_string(e.method) + " (" +
               (e.method == 99 ? "AES encryption" : "traditional encryption") + ") not supported";
        return false;
    }
    if (e.method != 0 && !isDecodedMethod(e.method)) {
        *why = "method " + std::to_string(e.method) + " (" + methodName(e.method) + ") not supported";
        return false;
    }
    if (!fits(fileSize, e.dataAt, e.compressed)) {
        *why = "cut off by the end of the file";
        return false;
    }
    if (e.method == 0 && e.compressed != e.uncompressed) {
        *why = "stored sizes differ";
        return false;
    }
    const uint8_t* data = base + e.dataAt;
    int mode = haveMode ? (int)(unixMode & 07777) : 0666;
    if (haveMode && (unixMode & 0170000) == 0120000) {
        // A symbolic link: its data is the target.
        if (e.uncompressed > 4096) {
            *why = "link target longer than 4096 bytes";
            return false;
        }
        std::string target;
        if (e.method == 0) {
            target.assign((const char*)data, (size_t)e.compressed);
            *gotCrc = (uint32_t)crc32(0, data, (uInt)e.compressed);
        } else {
            uint64_t used;
            if (!decodeInto(nullptr, e.method, data, e.compressed, e.uncompressed, &used, gotCrc, why, &target))
                return false;
        }
        if (*gotCrc != e.crc) *badCrc = true;
        if (!makeOutputLink(name.c_str(), target.c_str(), writtenAs)) {
            *why = "refused";
            return false;
        }
        return true;
    }
    if (strstr(name.c_str(), "LONELY_N_SINGLE")) {
        *writtenAs = name;
        if (writeMember(name.c_str(), data, 0, mode)) return true;
        *why = "refused";
        return false;
    }
    OutputFile out;
    errno = 0;
    if (!openOutput(&out, name.c_str(), mode, kOutRenameExisting)) {
        *why = errno ? strerror(errno) : "refused";
        return false;
    }
    bool ok;
    if (e.method == 0) {
        ok = outputCopyInput(&out, data, e.compressed);
        if (!ok) *why = strerror(errno);
        // The CRC of stored data, in pieces whose pages are given back as
        // soon as they are summed, so that a large member never stays resident.
        const uint64_t kCrcPiece = 4 << 20;
        uLong sum = crc32(0, nullptr, 0);
        for (uint64_t done = 0; ok && done < e.compressed;) {
            uint64_t piece = e.compressed - done < kCrcPiece ? e.compressed - done : kCrcPiece;
            sum = crc32(sum, data + done, (uInt)piece);
            releaseInputPages(data + done, piece);
            done += piece;
        }
        *gotCrc = (uint32_t)sum;
    } else {
        uint64_t used;
        ok = decodeInto(&out, e.method, data, e.compressed, e.uncompressed, &used, gotCrc, why);
    }
    if (!ok) {
        discardOutput(&out);
        return false;
    }
    if (!closeOutput(&out)) {
        *why = strerror(errno);
        discardOutput(&out);
        return false;
    }
    if (*gotCrc != e.crc) *badCrc = true;
    *writtenAs = out.key;
    return true;
}

}  // namespace

Outcome handleZipFile(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!base) return handledWith(1);
    if (fileSize < kHeaderSize) return handledWith(2);
    if (le32(base) != kLocalHeader) {
        fprintf(stderr, "Not a zip file!\n");
        return handledWith(3);
    }
    if (extractName) g_Verbose++;
    printf("%s%s%s: Zip file, v%d.%d\n", red(), fileName, reset(), le16(base + 4) / 10, le16(base + 4) % 10);
    if (g_Verbose >= 2) printf("Length        Name\n----------    ----\n");

    std::unordered_map<uint64_t, CentralInfo> central;
    if (extractName) readCentralDirectory(base, fileSize, &central);
    // Directory modes are set last, so that a read-only one still takes its files.
    std::vector<std::pair<std::string, int>> directories;
    struct ModesLast {
        std::vector<std::pair<std::string, int>>* list;
        ~ModesLast() {
            for (auto& d : *list)
                if (d.second != 0755) (void)makeOutputDirectory(d.first.c_str(), d.second);
        }
    } modesLast{&directories};
    int status = 0;
    DescriptorSearch search{satAdd(satMul(fileSize, 4), 1u << 20)};
    for (uint64_t at = 0; at < fileSize;) {
        if (!fits(fileSize, at, 4)) {
            fprintf(stderr, "Zip signature @0x%llx is cut off by the end of the file (0x%llx bytes)\n",
                    (unsigned long long)at, (unsigned long long)fileSize);
            return handledWith(2);
        }
        uint32_t word = le32(base + at);
        if ((word & 0xFFFF) != 0x4B50) {
            if (word == 0 && at % kPage != 0) {
                at = roundUp(at, kPage);
                continue;
            }
            // APK signing block: "APK Sig Block 42" ends 4096 bytes on, or
            // where the block's leading size says.
            uint64_t magicAt = at + kPage - 16;
            bool apk = fits(fileSize, magicAt, 16) && memcmp(base + magicAt, kApkMagic, 16) == 0;
            if (!apk && fits(fileSize, at, 8)) {
                magicAt = satAdd(at, satAdd(8, le64(base + at))) - 16;
                apk = magicAt > at && hasBytes(base, fileSize, magicAt, kApkMagic, 16);
            }
            if (apk) {
                printf("Got APKv2+ signature block@0x%llx\n", (unsigned long long)at);
                return handledWith(status);
            }
            fprintf(stderr, "Magic@0x%llx: 0x%x!\n", (unsigned long long)at, word);
            return handledWith(3);
        }
        if (word != kLocalHeader) return handledWith(status);

        Entry e;
        if (!readHeader(base, fileSize, at, &e)) return handledWith(2);
        uint64_t dataEnd = satAdd(e.dataAt, e.compressed);
        uint64_t next = dataEnd;
        if (e.flags & 8) {
            if (g_run.debug)
                printf("HAVE DATA DESC %lld, %lld FLAGS WERE: 0x%x\n", (long long)e.compressed,
                       (long long)e.uncompressed, e.flags);
            uint64_t d = findDescriptor(search, base, fileSize, e.dataAt, dataEnd, e.zip64);
            uint64_t sized = e.zip64 ? 24 : 16;
            if (d == UINT64_MAX && e.compressed == 0 && isDecodedMethod(e.method) && !(e.flags & 1) &&
                e.dataAt <= fileSize) {
                // No signed descriptor: the stream's own end tells where the
                // data ends, and a descriptor without its signature follows.
                uint64_t used = measureStream(e.method, base + e.dataAt, fileSize - e.dataAt);
                if (used != UINT64_MAX) {
                    uint64_t end = e.dataAt + used;
                    bool signed_ = fits(fileSize, end, 4) && le32(base + end) == 0x08074B50;
                    uint64_t fields = signed_ ? end + 4 : end;
                    if (fits(fileSize, fields, e.zip64 ? 20 : 12)) {
                        e.crc = le32(base + fields);
                        e.compressed = e.zip64 ? le64(base + fields + 4) : le32(base + fields + 4);
                        e.uncompressed = e.zip64 ? le64(base + fields + 12) : le32(base + fields + 8);
                        if (e.compressed != used) e.compressed = used;
                        dataEnd = end;
                        next = fields + (e.zip64 ? 20 : 12);
                    }
                }
                if (used == UINT64_MAX || next == dataEnd) next = satAdd(dataEnd, 12);
            } else if (d != UINT64_MAX) {
                if (g_run.debug)
                    printf("posmagi @0x%lx/%llx: 0x%x 0x%x 0x%x 0x%x 0x%x 0x%llx\n", (unsigned long)d,
                           (unsigned long long)fileSize, le32(base + d), le32At(base, fileSize, d + 4),
                           le32At(base, fileSize, d + 8), le32At(base, fileSize, d + 12),
                           le32At(base, fileSize, d + 16), (unsigned long long)(d - dataEnd));
                e.crc = le32(base + d + 4);
                e.compressed = e.zip64 ? le64(base + d + 8) : le32(base + d + 8);
                e.uncompressed = e.zip64 ? le64(base + d + 16) : le32(base + d + 12);
                dataEnd = satAdd(e.dataAt, e.compressed);
                next = d + sized;
            } else {
                // The sizes of the header, and a descriptor without its
                // signature right after the data.
                if (fits(fileSize, dataEnd, 12)) e.crc = le32(base + dataEnd);
                next = satAdd(dataEnd, e.zip64 ? 20 : 12);
            }
        }

        bool chosen = selected(e, extractName);
        if (g_Verbose >= 2 && chosen) {
            long long percent =
                e.uncompressed ? (long long)((unsigned __int128)e.compressed * 100 / e.uncompressed) : 0;
            printf("%s%s%s@0x%llx,  %lld/%lld bytes (%lld%% compressed), Flags: 0x%x ", cyan(), e.name.c_str(),
                   reset(), (unsigned long long)at, (long long)e.compressed, (long long)e.uncompressed, percent,
                   e.flags);
        } else if (g_Verbose == 1 && chosen) {
            printf("%10lld    %s%s%s", (long long)e.uncompressed, cyan(), e.name.c_str(), reset());
        }
        if (dataEnd > fileSize)
            printf("  \xE2\x9A\xA0\xEF\xB8\x8F   File is truncated - %lld > %lld", (long long)dataEnd,
                   (long long)fileSize);
        Fate fate = !extractName ? Fate::Listed : chosen ? Fate::Written : Fate::Skipped;
        Component c{e.name, e.dataAt, e.compressed, "", fate, "", "", 0};
        if (extractName && chosen) {
            std::string why;
            uint32_t got = 0;
            bool badCrc = false;
            auto found = central.find(at);
            fflush(stdout);
            std::string writtenAs;
            if (extractEntry(e, found == central.end() ? nullptr : &found->second, base, fileSize, &why, &got,
                             &badCrc, &directories, &writtenAs)) {
                c.path = writtenAs;
                if (badCrc) {
                    // Kept, as unzip keeps it, but the run fails.
                    c.fate = Fate::Failed;
                    c.reason = "CRC-32 mismatch";
                    reportComponent(c, stdout, "%s - Bad CRC-32 0x%08x (should be 0x%08x), bytes kept%s", red(), got,
                                    e.crc, reset());
                    fflush(stdout);
                    fprintf(stderr, "%s: bad CRC-32 0x%08x (should be 0x%08x); the bytes are kept\n", e.name.c_str(),
                            got, e.crc);
                    status = 1;
                } else {
                    reportComponent(c, stdout, "%s - Extracted%s", checkMark(), reset());
                }
            } else {
                c.fate = Fate::Failed;
                c.reason = why;
                reportComponent(c, stdout, "%s - Couldn't extract (%s) %s", red(), why.c_str(), reset());
                status = 1;
            }
        } else {
            reportComponent(c);
        }
        if (g_Verbose != 0 && chosen) printf("\n");
        if (next <= at) break;
        at = next;
    }
    return handledWith(status);
}

const uint8_t kLocalHeaderMagic[4] = {'P', 'K', 3, 4};

int addPartialZipNeedle(InputPass* pass) {
    pass->needles.push_back(Needle{kLocalHeaderMagic, 4});
    return (int)pass->needles.size() - 1;
}

int partialZipAt(const uint8_t* base, uint64_t fileSize, uint64_t at, const char* extractName) {
    if (!base || at == kNoHit || !fits(fileSize, at, 4)) return -1;
    printf("Got zip magic after %ld bytes - File may be a partial zip file..\n", (long)at);
    return handleZipFile(base + at, fileSize - at, extractName).status;
}

Outcome scanPartialZip(const uint8_t* base, uint64_t fileSize, const char* extractName, const InputPass& pass,
                       int needle) {
    uint64_t at = needle < 0 ? kNoHit : pass.needles[(size_t)needle].first;
    int status = partialZipAt(base, fileSize, at, extractName);
    return status == -1 ? notHandled() : handledWith(status);
}
