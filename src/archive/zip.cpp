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
#include <zlib.h>

namespace {

constexpr uint32_t kLocalHeader = 0x04034B50;
constexpr uint64_t kHeaderSize = 30;
constexpr uint64_t kPage = 4096;
const char kApkMagic[] = "APK Sig Block 42";

struct Entry {
    uint64_t at;           // header offset
    uint16_t version, flags, method;
    uint64_t compressed, uncompressed;
    bool zip64;
    std::string name;
    uint64_t dataAt;
};

// Data descriptors met while searching, by the data start each one would
// close (signature offset - its compressed size), in the u32 and the u64
// form. Every byte is searched once: a later entry first asks what earlier
// searches saw, then goes on where they stopped.
struct DescriptorSearch {
    uint64_t searchedTo = 0;
    std::unordered_multimap<uint64_t, uint64_t> closes32, closes64;
};

void noteDescriptor(DescriptorSearch& s, const uint8_t* base, uint64_t size, uint64_t at) {
    if (fits(size, at, 16)) {
        uint64_t c = le32(base + at + 8);
        if (c <= at) s.closes32.emplace(at - c, at);
    }
    if (fits(size, at, 24)) {
        uint64_t c = le64(base + at + 8);
        if (c <= at) s.closes64.emplace(at - c, at);
    }
}

// The descriptor of the entry whose data starts at `dataAt`: at or after
// `from`, whose compressed size is its distance from the data. UINT64_MAX
// when there is none.
uint64_t findDescriptor(DescriptorSearch& s, const uint8_t* base, uint64_t size, uint64_t dataAt, uint64_t from,
                        bool zip64) {
    auto& closes = zip64 ? s.closes64 : s.closes32;
    uint64_t best = UINT64_MAX;
    auto range = closes.equal_range(dataAt);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second >= from && it->second < best) best = it->second;
    if (best != UINT64_MAX) return best;
    uint64_t at = from > s.searchedTo ? from : s.searchedTo;
    static const uint8_t sig[4] = {0x50, 0x4B, 0x07, 0x08};
    while (size >= 4 && at <= size - 4) {
        const uint8_t* hit = bmhmemmem(base + at, size - at, sig, 4);
        if (!hit) break;
        uint64_t h = (uint64_t)(hit - base);
        noteDescriptor(s, base, size, h);
        at = h + 1;
        s.searchedTo = at;
        bool closesThis = zip64 ? fits(size, h, 24) && le64(base + h + 8) == h - dataAt
                                : fits(size, h, 16) && le32(base + h + 8) == h - dataAt;
        if (h >= dataAt && closesThis) return h;
    }
    s.searchedTo = size;
    return UINT64_MAX;
}

bool selected(const Entry& e, const char* extractName) {
    return !extractName || strcmp(extractName, "all") == 0 || strstr(e.name.c_str(), extractName);
}

// Inflates raw DEFLATE data into `out`, exactly `expected` bytes: more
// output than that, or less, fails. Works in pieces; `why` says what failed.
bool inflateInto(OutputFile* out, const uint8_t* data, uint64_t length, uint64_t expected, std::string* why) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        *why = "inflate cannot start";
        return false;
    }
    static std::vector<uint8_t> buffer(1u << 20);
    uint64_t fed = 0, produced = 0, released = 0;
    int rc = Z_OK;
    bool ok = false;
    for (;;) {
        if (z.avail_in == 0 && fed < length) {
            uint64_t n = length - fed < (1u << 30) ? length - fed : (1u << 30);
            z.next_in = (Bytef*)(data + fed);
            z.avail_in = (uInt)n;
            fed += n;
        }
        // Room never past the declared size; one byte more tells a stream
        // that would go on.
        uint64_t room = expected - produced;
        bool probing = room == 0;
        z.next_out = buffer.data();
        z.avail_out = probing ? 1 : (uInt)(room < buffer.size() ? room : buffer.size());
        uInt before = z.avail_out, inBefore = z.avail_in;
        rc = inflate(&z, Z_NO_FLUSH);
        uint64_t got = before - z.avail_out;
        if (probing && got > 0) {
            *why = "inflates to more than the declared size";
            break;
        }
        if (got && !outputWrite(out, buffer.data(), got)) {
            *why = strerror(errno);
            break;
        }
        produced += got;
        uint64_t consumed = fed - z.avail_in;
        if (consumed - released >= (8u << 20)) {
            releaseInputPages(data + released, consumed - released);
            released = consumed;
        }
        if (rc == Z_STREAM_END) {
            ok = produced == expected;
            if (!ok) *why = "inflates to fewer bytes than declared";
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            *why = std::string("corrupt data: ") + (z.msg ? z.msg : "inflate error");
            break;
        }
        if (got == 0 && z.avail_in == inBefore && z.avail_in == 0 && fed == length) {
            *why = "compressed data ends early";
            break;
        }
    }
    inflateEnd(&z);
    return ok;
}

// One entry written under its name; false with the reason.
bool extractEntry(const Entry& e, const uint8_t* base, uint64_t fileSize, std::string* why) {
    if (e.method != 0 && e.method != 8) {
        *why = "method " + std::to_string(e.method) + " not supported";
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
    if (e.method == 0 || classifyMemberName(e.name.c_str()) != MemberName::File ||
        strstr(e.name.c_str(), "LONELY_N_SINGLE")) {
        if (writeMember(e.name.c_str(), data, e.method == 0 ? e.compressed : 0, 0666)) return true;
        *why = classifyMemberName(e.name.c_str()) == MemberName::File && errno ? strerror(errno) : "refused";
        return false;
    }
    OutputFile out;
    errno = 0;
    if (!openOutput(&out, e.name.c_str(), 0666, kOutRenameExisting)) {
        *why = errno ? strerror(errno) : "refused";
        return false;
    }
    if (!inflateInto(&out, data, e.compressed, e.uncompressed, why)) {
        discardOutput(&out);
        return false;
    }
    if (!closeOutput(&out)) {
        *why = strerror(errno);
        discardOutput(&out);
        return false;
    }
    return true;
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
    e->compressed = le32(h + 18);
    e->uncompressed = le32(h + 22);
    uint16_t nameLength = le16(h + 26), extraLength = le16(h + 28);
    uint64_t nameAt = at + kHeaderSize, extraAt = nameAt + nameLength;
    if (!fits(size, nameAt, nameLength) || !fits(size, extraAt, extraLength)) {
        fprintf(stderr, "Zip header @0x%llx: name or extra field is cut off by the end of the file (0x%llx bytes)\n",
                (unsigned long long)at, (unsigned long long)size);
        return false;
    }
    e->name.assign((const char*)base + nameAt, nameLength);
    e->name = e->name.c_str();  // up to a NUL, as the name is shown
    e->dataAt = extraAt + extraLength;
    // The ZIP64 block may be any of the extra blocks; only what its size
    // covers is read.
    e->zip64 = false;
    const uint8_t* x = base + extraAt;
    for (uint64_t i = 0; i + 4 <= extraLength;) {
        uint16_t id = le16(x + i), blockSize = le16(x + i + 2);
        uint64_t covered = extraLength - (i + 4) < blockSize ? extraLength - (i + 4) : blockSize;
        if (id == 0x0001) {
            e->zip64 = true;
            if (covered >= 8) e->uncompressed = le64(x + i + 4);
            if (covered >= 16) e->compressed = le64(x + i + 12);
            break;
        }
        i += 4 + blockSize;
    }
    return true;
}

}  // namespace

int handleZipFile(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!base) return 1;
    if (fileSize < kHeaderSize) return 2;
    if (le32(base) != kLocalHeader) {
        fprintf(stderr, "Not a zip file!\n");
        return 3;
    }
    if (extractName) g_Verbose++;
    printf("%s%s%s: Zip file, v%d.%d\n", red(), fileName, reset(), le16(base + 4) / 10, le16(base + 4) % 10);
    if (g_Verbose >= 2) printf("Length        Name\n----------    ----\n");

    int status = 0;
    DescriptorSearch search;
    for (uint64_t at = 0; at < fileSize;) {
        if (!fits(fileSize, at, 4)) {
            fprintf(stderr, "Zip signature @0x%llx is cut off by the end of the file (0x%llx bytes)\n",
                    (unsigned long long)at, (unsigned long long)fileSize);
            return 2;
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
                return status;
            }
            fprintf(stderr, "Magic@0x%llx: 0x%x!\n", (unsigned long long)at, word);
            return 3;
        }
        if (word != kLocalHeader) return status;

        Entry e;
        if (!readHeader(base, fileSize, at, &e)) return 2;
        uint64_t dataEnd = satAdd(e.dataAt, e.compressed);
        uint64_t next = dataEnd;
        if (e.flags & 8) {
            if (g_run.debug)
                printf("HAVE DATA DESC %lld, %lld FLAGS WERE: 0x%x\n", (long long)e.compressed,
                       (long long)e.uncompressed, e.flags);
            uint64_t d = findDescriptor(search, base, fileSize, e.dataAt, dataEnd, e.zip64);
            if (d != UINT64_MAX) {
                if (g_run.debug)
                    printf("posmagi @0x%lx/%llx: 0x%x 0x%x 0x%x 0x%x 0x%x 0x%llx\n", (unsigned long)d,
                           (unsigned long long)fileSize, le32(base + d), le32At(base, fileSize, d + 4),
                           le32At(base, fileSize, d + 8), le32At(base, fileSize, d + 12),
                           le32At(base, fileSize, d + 16), (unsigned long long)(d - dataEnd));
                e.compressed = e.zip64 ? le64(base + d + 8) : le32(base + d + 8);
                e.uncompressed = e.zip64 ? le64(base + d + 16) : le32(base + d + 12);
                dataEnd = satAdd(e.dataAt, e.compressed);
                next = d + (e.zip64 ? 24 : 16);
            } else {
                next = satAdd(dataEnd, 12);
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
        if (extractName && chosen) {
            std::string why;
            if (extractEntry(e, base, fileSize, &why)) {
                printf("%s - Extracted%s", checkMark(), reset());
            } else {
                printf("%s - Couldn't extract (%s) %s", red(), why.c_str(), reset());
                status = 1;
            }
        }
        if (g_Verbose != 0 && chosen) printf("\n");
        if (next <= at) break;
        at = next;
    }
    return status;
}

int tryPartialZip(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!base || fileSize < 4) return -1;
    // Horspool over "PK\3\4", shifting by the window's fourth byte.
    uint64_t at = 0;
    while (fileSize - at >= 4) {
        const uint8_t* w = base + at;
        if (w[3] == 4 && w[0] == 'P' && w[1] == 'K' && w[2] == 3) {
            printf("Got zip magic after %ld bytes - File may be a partial zip file..\n", (long)at);
            return handleZipFile(base + at, fileSize - at, extractName);
        }
        at += w[3] == 'P' ? 3 : w[3] == 'K' ? 2 : w[3] == 3 ? 1 : 4;
    }
    return -1;
}

Outcome scanPartialZip(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    int status = tryPartialZip(base, fileSize, extractName);
    return status == -1 ? notHandled() : handledWith(status);
}
