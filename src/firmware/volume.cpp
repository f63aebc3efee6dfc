// UEFI firmware volumes: the FFS files of a volume, their sections, and the
// LZMA- or gzip-compressed payloads whose decoded data holds further volumes.
// All fields are little-endian.
#include "firmware/firmware.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"
#include "decompress/chunks.h"
#include "firmware/guids.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr uint64_t kVolumeHeaderLength = 72;
constexpr uint64_t kFileHeaderLength = 24;
constexpr uint64_t kLargeFileHeaderLength = 32;  // a 64-bit size follows the usual header
constexpr uint8_t kLargeFileAttribute = 0x01;
constexpr uint32_t kErasePolarity = 0x800;       // volume attribute: erased bytes read 0xFF
constexpr uint8_t kPadFile = 0xF0;
constexpr uint8_t kSectionPE32 = 0x10, kSectionTE = 0x12, kSectionUI = 0x15, kSectionVolume = 0x17,
                  kSectionRaw = 0x19;
constexpr uint64_t kUINameLimit = 128;

// Decoding: each payload gets a room of 16 MiB; nesting and the run's total
// are bounded, since a payload may decode to itself.
constexpr uint32_t kDecodeRoom = 0x1000000;
constexpr int kMaxNesting = 8;
constexpr uint64_t kDecodedBudget = 1ull << 30;
// Real payloads declare a 16 MiB dictionary; every xz preset fits here, a
// header asking for gigabytes does not.
constexpr uint64_t kLzmaMemoryLimit = 128ull << 20;

const char kLzmaGuid[] = "EE4E5898-3914-4259-9D6E-DC7BD79403CF";
const char kGzipGuid[] = "1D301FE9-BE79-4353-91C2-D23BC959AE0C";

int g_nesting = 0;  // decoded payloads being walked

struct NestingLevel {
    NestingLevel() { g_nesting++; }
    ~NestingLevel() { g_nesting--; }
};

// One walk over the input's volumes and everything decoded from them: a
// malformed structure anywhere, or the end of the input, ends all of it.
struct Walk {
    int extractFlag;
    const uint8_t* input = nullptr;  // the buffer walked first: offsets of components are told in it
    uint64_t inputSize = 0;
    int status = 0;      // 1 once something is malformed or was not written
    bool ended = false;  // nothing more is walked
};

// One volume being walked: the buffer that holds it and where its files may lie.
struct Volume {
    const uint8_t* base;
    uint64_t size;      // bytes of the buffer
    uint64_t filesEnd;  // end of the volume, clipped to the buffer
    bool erasedIsFF;    // erase polarity
    Walk* walk;
};

void malformed(Walk& w, const char* what, uint64_t offset) {
    fflush(stdout);  // the listing so far comes first where both streams meet
    fprintf(stderr, "Malformed %s at 0x%llx; stopping\n", what, (unsigned long long)offset);
    w.status = 1;
    w.ended = true;
}

uint32_t le24(const uint8_t* p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16); }

bool allBytes(const uint8_t* p, uint64_t n, uint8_t value) {
    for (uint64_t i = 0; i < n; i++)
        if (p[i] != value) return false;
    return true;
}

// The file name of a user-interface section: UCS-2 read as ASCII, only for a
// section under 128 bytes whose characters all have a zero high byte; it ends
// at a zero character or at the section's end.
bool isFileNamePresent(const uint8_t* section, uint64_t sectionSize, std::string* name) {
    name->clear();
    if (sectionSize >= kUINameLimit) return false;
    for (uint64_t at = 4; at + 2 <= sectionSize; at += 2) {
        if (section[at + 1] != 0) {
            name->clear();
            return false;
        }
        if (section[at] == 0) break;
        name->push_back((char)section[at]);
    }
    return true;
}

// A name from the input that the output layer would refuse (a ".." element,
// nothing left after the slashes) is replaced by the GUID text.
std::string outputName(const std::string& name, const char* guidText) {
    bool usable = false, climbs = false;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        std::string part = name.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part == "..") climbs = true;
        usable = !part.empty() && part != ".";
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    if (usable && !climbs) return name;
    fprintf(stderr, "Name '%s' is not a safe file name; writing %s instead\n", name.c_str(), guidText);
    return guidText;
}

// Writes bytes that were bounded against their file and buffer by the caller;
// they come out unchanged whatever they start with. Data decoded from a
// payload has no offset in the input.
void writeComponent(Walk& w, const std::string& name, const char* guidText, const uint8_t* data, uint64_t length) {
    uintptr_t from = (uintptr_t)w.input, at = (uintptr_t)data;
    bool inInput = at >= from && at - from <= w.inputSize;
    Component c = makeComponent(name, inInput ? (uint64_t)(data - w.input) : 0, length);
    std::string written;
    bool ok = writeOutputFile(outputName(name, guidText).c_str(), data, length, 0666, kOutDefault, &written);
    if (!reportWrite(c, ok, written)) w.status = 1;
}

uint64_t walkVolume(const uint8_t* base, uint64_t offset, uint64_t size, Walk& w, bool decoded);

bool looksLikeVolume(const uint8_t* p, uint64_t size) {
    return size >= kVolumeHeaderLength && memcmp(p + 40, "_FVH", 4) == 0 && le16(p + 48) == kVolumeHeaderLength;
}

// Decoded payload data: a sequence of sections whose volume-image sections
// are walked as volumes, offsets counted from each volume's start. Data that
// is a volume itself is walked as such.
void walkDecodedData(const uint8_t* data, uint64_t length, Walk& w) {
    if (looksLikeVolume(data, length)) {
        walkVolume(data, 0, length, w, true);
        return;
    }
    bool found = false;
    uint64_t at = 0;
    while (fits(length, at, 4)) {
        const uint8_t* s = data + at;
        uint64_t sectionSize = le24(s), headerLength = 4;
        if (sectionSize == 0xFFFFFF && fits(length, at, 8)) {
            sectionSize = le32(s + 4);
            headerLength = 8;
        }
        if (sectionSize < headerLength || !fits(length, at, sectionSize)) {
            // Zero or erased filler ends the data quietly.
            if (allBytes(s, length - at, 0) || allBytes(s, length - at, 0xFF)) break;
            malformed(w, "section in decompressed data", at);
            return;
        }
        if (s[3] == kSectionVolume) {
            found = true;
            walkVolume(s + headerLength, 0, sectionSize - headerLength, w, true);
            if (w.ended) return;
        }
        at = roundUp(at + sectionSize, 4);
    }
    if (!found) fprintf(stderr, "No firmware volume in the decompressed data\n");
}

// A compressed payload behind its GUID-defined section header; false when it
// could not be decoded (reported by the caller).
bool decodePayload(const char* sectionGuid, const uint8_t* payload, uint64_t payloadLength, Walk& w) {
    bool lzma = strcmp(sectionGuid, kLzmaGuid) == 0, gzip = strcmp(sectionGuid, kGzipGuid) == 0;
    if (lzma) printf("LZMA! %lx bytes\n", (unsigned long)payloadLength);
    if (gzip) printf("ZLIB! %lx bytes\n", (unsigned long)payloadLength);
    if (!lzma && !gzip) return false;
    fflush(stdout);
    if (g_nesting >= kMaxNesting) {
        fprintf(stderr, "Compressed payloads nested deeper than %d levels; not decoded\n", kMaxNesting);
        return false;
    }
    uint64_t left = kDecodedBudget - g_run.decodedFirmwareBytes;
    if (left == 0) {
        fprintf(stderr, "This run has decoded %llu bytes of payloads already; not decoded\n",
                (unsigned long long)g_run.decodedFirmwareBytes);
        return false;
    }
    uint32_t room = left < kDecodeRoom ? (uint32_t)left : kDecodeRoom;
    std::unique_ptr<uint8_t[]> output(new uint8_t[room]);
    uint32_t produced = 0;
    int32_t length = (int32_t)room;
    uint32_t inputLength = payloadLength > UINT32_MAX ? UINT32_MAX : (uint32_t)payloadLength;
    if (lzma) {
        // Real images declare small dictionaries; a header asking for more is
        // a decoding error, not an allocation.
        if (!decompressXZChunkLimited(payload, inputLength, output.get(), &length, kLzmaMemoryLimit) || length < 0)
            return false;
        produced = (uint32_t)length;
    } else {
        if (!decompressGZChunk(payload, inputLength, output.get(), &length) || length < 0) return false;
        produced = (uint32_t)length;
    }
    g_run.decodedFirmwareBytes += produced;
    fflush(stdout);
    fprintf(stderr, "examining decompressed data (%d bytes)\n", (int32_t)produced);
    NestingLevel level;
    walkDecodedData(output.get(), produced, w);
    return true;
}

struct Kept {
    const uint8_t* data = nullptr;
    uint64_t length = 0;
};

// One FFS file at `at`: its line, then its sections or its payload. Returns
// the file's size, or 0 for erased space (*erased set) and for type 0xFF.
uint64_t handleGUIDPortion(const Volume& v, uint64_t at, int depth, bool* erased) {
    Walk& w = *v.walk;
    const uint8_t* f = v.base + at;
    uint8_t type = f[18], attributes = f[19];
    *erased = allBytes(f, kFileHeaderLength, v.erasedIsFF ? 0xFF : 0x00);
    uint64_t fileSize = le24(f + 20), headerLength = kFileHeaderLength;
    if (!*erased && (attributes & kLargeFileAttribute) && fileSize == 0 && fits(v.size, at, kLargeFileHeaderLength)) {
        fileSize = le64(f + 24);
        headerLength = kLargeFileHeaderLength;
    }
    // The file must lie inside its volume before its sections are read.
    bool inside = fileSize >= headerLength && fits(v.filesEnd, at, fileSize);

    std::string guidText = quuid_unparse(f);
    int compressed = 0;
    const char* known = isWellKnownGUID(guidText.c_str(), nullptr, &compressed);
    std::string name = known ? known : "";
    if (!known && inside && type != kPadFile && fileSize >= headerLength + 4) {
        const uint8_t* s = f + headerLength;
        uint64_t sectionSize = le24(s);
        if (s[3] == kSectionUI && sectionSize >= 4 && sectionSize <= fileSize - headerLength)
            isFileNamePresent(s, sectionSize, &name);
    }
    bool named = !name.empty();
    std::string printed = named ? name : guidText;

    for (int i = 0; i < depth; i++) putchar('\t');
    printf("Next GUID@0x%llx: %s%s%s (%lld/0x%llx bytes, type %s, attr %x)\n", (unsigned long long)at,
           named ? red() : "", printed.c_str(), named ? reset() : "", (long long)fileSize,
           (unsigned long long)fileSize, typeToText(type).c_str(), attributes);

    if (*erased || type == 0xFF) return 0;
    if (fileSize == 0) return 0;
    if (fileSize < headerLength) {
        malformed(w, "file (smaller than its header)", at);
        return 0;
    }
    if (!inside) {
        malformed(w, "file (past the end of its volume)", at);
        return 0;
    }

    const uint8_t* body = f + headerLength;
    uint64_t bodyLength = fileSize - headerLength;
    bool plain = attributes == 0x01 || attributes == 0x40;
    if (type == kPadFile) return fileSize;  // holds the extended header, never written
    if (compressed || plain) {
        if (w.extractFlag && plain) writeComponent(w, printed, guidText.c_str(), body, bodyLength);
        if (!compressed) return fileSize;
        uint64_t payloadAt = headerLength + 24;
        if (fileSize < payloadAt) {
            malformed(w, "compressed file (smaller than 48 bytes)", at);
            return 0;
        }
        std::string sectionGuid = quuid_unparse(f + headerLength + 4);
        const uint8_t* payload = f + payloadAt;
        uint64_t payloadLength = fileSize - payloadAt;
        printf("COMPRESSED - %s  - Magic 0x%hhx@0x%lx\n", sectionGuid.c_str(), (unsigned char)(payloadLength ? payload[0] : 0),
               (unsigned long)(at + payloadAt));
        fflush(stdout);
        if (!decodePayload(sectionGuid.c_str(), payload, payloadLength, w)) {
            fflush(stdout);
            fprintf(stderr, "Decoding error\n");
            if (w.extractFlag) writeComponent(w, printed, guidText.c_str(), payload, payloadLength);
        }
        return fileSize;
    }

    if (bodyLength < 4 || body[3] == 0xFF) return fileSize;
    std::string sectionName;
    Kept executable, raw;
    uint64_t s = 0;  // from the file's body
    while (s < bodyLength && bodyLength - s >= 4) {
        const uint8_t* p = body + s;
        uint8_t sectionType = p[3];
        if (sectionType == 0xFF) break;
        uint64_t sectionSize = le24(p), sectionHeader = 4;
        if (sectionSize == 0xFFFFFF && bodyLength - s >= 8) {
            sectionSize = le32(p + 4);
            sectionHeader = 8;
        }
        uint64_t sectionAt = at + headerLength + s;
        if (sectionSize < sectionHeader) {
            malformed(w, "section (smaller than its header)", sectionAt);
            return 0;
        }
        if (!fits(bodyLength, s, sectionSize)) {
            malformed(w, "section (past the end of its file)", sectionAt);
            return 0;
        }
        const uint8_t* content = p + sectionHeader;
        uint64_t contentLength = sectionSize - sectionHeader;
        if (sectionType == kSectionUI) isFileNamePresent(p, sectionSize, &sectionName);
        bool empty = allBytes(content, contentLength, 0);
        for (int i = 0; i < depth + 1; i++) putchar('\t');
        printf("Section @0x%lx Type: %s, Size: 0x%x%s %s\n", (unsigned long)sectionAt, typeToText(sectionType).c_str(),
               (unsigned)sectionSize, empty ? " (empty)" : "", sectionName.c_str());
        if ((w.extractFlag || g_run.ex) && !empty) {
            if (sectionType == kSectionPE32 || sectionType == kSectionTE) executable = Kept{content, contentLength};
            if (sectionType == kSectionRaw) raw = Kept{content, contentLength};
        }
        s = roundUp(s + sectionSize, 4);
    }
    std::string keptName = sectionName.empty() ? printed : sectionName;
    // A raw section beside an executable is written too, never in its place.
    if (executable.data) writeComponent(w, keptName, guidText.c_str(), executable.data, executable.length);
    if (raw.data)
        writeComponent(w, executable.data ? keptName + ".raw" : keptName, guidText.c_str(), raw.data, raw.length);
    return fileSize;
}

// Walks one volume's files. Reaching the end of the input ends the whole walk;
// inside decoded data it ends only the walk of that data.
uint64_t walkVolume(const uint8_t* base, uint64_t offset, uint64_t size, Walk& w, bool decoded) {
    if (!fits(size, offset, kVolumeHeaderLength)) {
        // Zero or erased filler after the last volume is not a volume.
        uint64_t rest = remainingFrom(size, offset);
        if (allBytes(base + offset, rest, 0) || allBytes(base + offset, rest, 0xFF)) return 0;
        malformed(w, "volume header (cut by the end of the data)", offset);
        return 0;
    }
    const uint8_t* h = base + offset;
    if (!allBytes(h, 16, 0)) fprintf(stderr, "Warning: non zeros in header\n");
    if (le16(h + 48) != kVolumeHeaderLength) return 0;
    uint64_t length = le64(h + 32);
    uint32_t attributes = le32(h + 44), blockCount = le32(h + 56), blockSize = le32(h + 60);
    printf("Size: %llx, tag: %x, attr: %x, checksum:%x, version: %x, blockSize: 0x%x, blockCount:0x%x\n",
           (unsigned long long)length, le32(h + 40), attributes, le16(h + 50), h[55], blockSize, blockCount);
    fflush(stdout);
    uint64_t end = satAdd(offset, length);
    if (end > size)
        fprintf(stderr, "Volume is truncated! Reported size (%lld) != actual size (%d)\n", (long long)length,
                (int)size);
    if (end < size) fprintf(stderr, "Warning: additional content at offset 0x%llx\n", (unsigned long long)end);
    uint32_t blocks = blockCount * blockSize;
    if (length != blocks) {
        fprintf(stderr, "Volume header inconsistent! Reported size (%lld) != blockCount (%d) x blockSize (%d) (= %d)\n",
                (long long)length, (int)blockCount, (int)blockSize, (int)blocks);
        fprintf(stderr, "This isn't necessarily an error, if headerSize > 0x48 - tell Q, he can fix this\n");
    }
    Volume v{base, size, end < size ? end : size, (attributes & kErasePolarity) != 0, &w};
    uint64_t at = offset + kVolumeHeaderLength;
    while (at < v.filesEnd) {
        bool atEnd = size < 32 || at >= size - 32;
        if (!fits(size, at, kFileHeaderLength)) {
            // A header cut by the end of the buffer is its end.
            printf("EOF\n");
            if (!decoded) w.ended = true;
            return end;
        }
        bool erased = false;
        uint64_t fileSize = handleGUIDPortion(v, at, 0, &erased);
        if (w.ended) return end;
        if (atEnd) {
            printf("EOF\n");
            if (!decoded) w.ended = true;
            return end;
        }
        if (fileSize == 0) {
            fflush(stdout);
            fprintf(stderr, "Malformed GUID portion (OK if this was 0xfff.....); breaking\n");
            if (!erased) {
                w.status = 1;
                w.ended = true;
            }
            return end;  // free space ends this volume
        }
        at = roundUp(satAdd(at, fileSize), 8);
    }
    return end;
}

}  // namespace

std::string quuid_unparse(const uint8_t* g, bool lowerCase) {
    if (allBytes(g, 16, 0)) return "(NULL)";
    char text[40];
    snprintf(text, sizeof text,
             lowerCase ? "%08x-%04hx-%04hx-%02x%02x-%02x%02x%02x%02x%02x%02x"
                       : "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X",
             le32(g), le16(g + 4), le16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

std::string typeToText(uint8_t type) {
    switch (type) {
    case 0x01: return "Raw";
    case 0x02: return "Freeform";
    case 0x03: return "Security Core";
    case 0x04: return "Pre-EFI Initialization Core";
    case 0x05: return "Driver eXecution Environment Core";
    case 0x06: return "PEIM";
    case 0x07: return "Driver";
    case 0x08: return "PEIM + Driver";
    case 0x09: return "Application";
    case 0x0B: return "Firmware Volume Image";
    case 0x10: return "PE32";
    case 0x11: return "PIC";
    case 0x12: return "Terse Executble";
    case 0x13: return "Driver eXecution Env Dependencies";
    case 0x14: return "Version";
    case 0x15: return "UI";
    case 0x16: return "User Compatibility 16";
    case 0x17: return "Volume Firmware Image";
    case 0x18: return "Freeform Subtype GUID";
    case 0x19: return "Raw";
    case 0x1B: return "Pre-EFI Initialization Dependencies";
    case 0xF0: return "Padding";
    default: {
        char text[24];
        snprintf(text, sizeof text, "0x%x (unknown)", type);
        return text;
    }
    }
}

VolumeWalk dumpFirmwareVolume(const uint8_t* base, uint64_t offset, uint64_t size, int extractFlag) {
    Walk w{extractFlag, base, size};
    uint64_t end = walkVolume(base, offset, size, w, false);
    return VolumeWalk{end, w.ended, w.status};
}

bool firmwareVolumeReaderBuilt() { return true; }
