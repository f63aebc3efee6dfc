// FAT12/16/32: the boot sector's geometry, cluster chains through the first
// FAT, directories of 32-byte entries with VFAT long names (UTF-16 pieces
// before the short entry, tied to it by a checksum of the 8.3 name). Every
// chain is bounded by the cluster count; the tree goes to the shared listing
// and extraction layer.
#include "filesystem/filesystem.h"

#include "core/bytes.h"
#include "core/runstate.h"
#include "filesystem/tree.h"

#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

// Boot sector fields.
enum : uint64_t {
    // Byte offsets of boot sector fields, read as single bytes or with le16/le32. The label is
    // read at kLabel32 on FAT32 and at kLabel16 otherwise.
    kBytesPerSector = 11, kSectorsPerCluster = 13, kReserved = 14, kFatCount = 16, kRootEntries = 17,
    kTotal16 = 19, kMedia = 21, kFatSize16 = 22, kTotal32 = 32, kFatSize32 = 36, kRootCluster32 = 44,
    kLabel16 = 43, kLabel32 = 71, kSignature = 510,
};

// Directory entry fields.
enum : uint64_t { kAttr = 11, kCase = 12, kClusterHigh = 20, kTime = 22, kDate = 24, kClusterLow = 26, kSize = 28 };
// Attribute bits. kLongName is compared against attr & 0x3F in parseEntries, so it marks a
// long-name piece whatever the top two bits hold.
enum : uint8_t { kReadOnly = 0x01, kVolume = 0x08, kDirectory = 0x10, kLongName = 0x0F };

// Nesting limit for handleFAT. A directory at this depth is reported as a fault and its entries
// are not read, which bounds the stack and the length of paths.
const size_t kMaxDepth = 256;

// Zero is excluded by the leading test. For example, 512 & 511 == 0 gives true, while 600 & 599 !=
// 0 gives false.
bool powerOfTwo(uint32_t v) { return v && (v & (v - 1)) == 0; }

// Code page 437, the bytes 0x80-0xFF of short names.
const uint16_t kCp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x25A0, 0x00A0,
};

// The 8.3 name with the lower-case bits of byte 12 (0x08 base, 0x10 extension).
std::string shortName(const uint8_t* e) {
    // Copies `count` bytes from `from` and drops the space padding at the end. For example, a base
    // of "README  " becomes "README", and an extension of three spaces becomes empty, so no dot is
    // added.
    auto part = [&](int from, int count, bool lower) {
        std::string s;
        int end = from + count;
        while (end > from && e[end - 1] == ' ') end--;
        for (int i = from; i < end; i++) {
            uint8_t c = e[i];
            // Only the base part starts at byte 0, so this swap touches just the name's first
            // byte.
            if (i == 0 && c == 0x05) c = 0xE5;  // a first byte 0xE5 is stored as 0x05
            // Bytes from 0x80 up become a code point through the table and are encoded as UTF-8.
            // Lower-casing applies only to ASCII A-Z.
            if (c >= 0x80) appendUtf8(s, kCp437[c - 0x80]);
            else s += (char)(lower && c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
        return s;
    };
    // Each bit lower-cases one part. For example, a stored "FOO     TXT" gives "foo.txt" when byte
    // 12 is 0x18, and "foo.TXT" when it is 0x08.
    std::string base = part(0, 8, e[kCase] & 0x08), ext = part(8, 3, e[kCase] & 0x10);
    return ext.empty() ? base : base + "." + ext;
}

// A rotate-right-and-add over the 11 name bytes. Each long-name piece carries this value at byte
// 13, and parseEntries keeps the long name only when it matches the short entry that follows.
uint8_t shortNameChecksum(const uint8_t* e) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++) sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + e[i]);
    return sum;
}

// Seconds since the epoch of a FAT date and time (kept as written: FAT has
// no time zone).
int64_t fatTime(uint16_t date, uint16_t time) {
    // A zero date means no time was recorded and is reported as 0.
    if (date == 0) return 0;
    struct tm t = {};
    // tm_year counts from 1900 and the FAT year field counts from 80 years later. The year is in
    // bits 9-15, the month (1-12) in bits 5-8 and the day in bits 0-4.
    t.tm_year = 80 + (date >> 9);
    t.tm_mon = ((date >> 5) & 15) - 1;
    t.tm_mday = date & 31;
    // Hours are in bits 11-15 and minutes in bits 5-10. Seconds are stored in two-second units in
    // bits 0-4, so a stored 17 means 34 seconds.
    t.tm_hour = time >> 11;
    t.tm_min = (time >> 5) & 63;
    t.tm_sec = (time & 31) * 2;
    // Month 0, months 13-15 and day 0 are rejected. timegm normalises other out-of-range fields
    // (such as the 31st of a 30-day month) instead of failing.
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday == 0) return 0;
    // timegm reads the fields as UTC, so the stored wall-clock time comes out unchanged.
    return (int64_t)timegm(&t);
}

// The image bytes, their length and the geometry, passed by const reference to the FAT and chain
// readers. budget is mutable so extraction callbacks holding a reference can decrease it.
struct Volume {
    const uint8_t* base;
    uint64_t size;
    FatGeometry g;
    // File bytes this run may still write: a sound volume holds no more than
    // its own size; entries that share clusters could otherwise multiply it.
    mutable uint64_t budget = 0;
};

// Stores the text when a place for it is given and returns false, so callers can write `return
// fail(...)`.
bool fail(std::string* reason, const std::string& text) {
    if (reason) *reason = text;
    return false;
}

// The FAT entry of cluster `c` in the first FAT; false when it lies outside
// the image.
bool fatEntry(const Volume& v, uint32_t c, uint32_t* next) {
    // The lookup is bounded by the first FAT's declared size, so a large cluster number never
    // reads into a second FAT copy or the root region.
    uint64_t fatBytes = v.g.sectorsPerFat * v.g.bytesPerSector;
    uint64_t at;
    if (v.g.type == 12) {
        // FAT12 packs two 12-bit entries into three bytes, so cluster c starts at byte c + c/2.
        // For example, c=5 reads bytes 7-8 and, being odd, takes the upper 12 bits; c=4 reads
        // bytes 6-7 and takes the lower 12 bits.
        at = (uint64_t)c + c / 2;
        if (!fits(fatBytes, at, 2) || !fits(v.size, v.g.fatStart + at, 2)) return false;
        uint16_t raw = le16(v.base + v.g.fatStart + at);
        *next = c & 1 ? raw >> 4 : raw & 0xFFF;
    } else if (v.g.type == 16) {
        // FAT16 entries are two bytes each.
        at = (uint64_t)c * 2;
        if (!fits(fatBytes, at, 2) || !fits(v.size, v.g.fatStart + at, 2)) return false;
        *next = le16(v.base + v.g.fatStart + at);
    } else {
        // FAT32 entries are four bytes each. The top four bits are masked off before the value is
        // used as a cluster number.
        at = (uint64_t)c * 4;
        if (!fits(fatBytes, at, 4) || !fits(v.size, v.g.fatStart + at, 4)) return false;
        *next = le32(v.base + v.g.fatStart + at) & 0x0FFFFFFF;
    }
    return true;
}

// Values from these thresholds up are end marks. Values below them are cluster numbers, 0 (free)
// or other reserved values, which dataCluster separates.
bool endOfChain(const Volume& v, uint32_t c) {
    return v.g.type == 12 ? c >= 0xFF8 : v.g.type == 16 ? c >= 0xFFF8 : c >= 0x0FFFFFF8;
}
// Data clusters are numbered from 2, so the valid range is 2 to clusterCount+1. For example, 100
// clusters give 2..101.
bool dataCluster(const Volume& v, uint32_t c) { return c >= 2 && (uint64_t)c < (uint64_t)v.g.clusterCount + 2; }

// Walks the chain from `first`, calling `step` with each cluster's bytes
// (`want` bytes in all, or every cluster when `want` is UINT64_MAX). A chain
// that leaves the data area, meets a free or bad entry, ends early or runs
// longer than the volume has clusters is a fault.
// A file's chain must end right after its last cluster: a chain that holds a
// cluster twice never ends, so this also catches loops.
const uint64_t kMaxDirectoryBytes = 65536 * 32;

// Step receives (offset in the file, pointer into the image, length, reason) and returns false to
// stop the walk. A false return from step is passed up without overwriting its reason.
template <typename Step>
bool walkChain(const Volume& v, uint32_t first, uint64_t want, Step step, std::string* reason) {
    // done is both the count of bytes handed to step and the file offset of the next cluster.
    uint64_t done = 0;
    uint32_t c = first;
    // Directory chains are short: a cluster met twice is named as a loop
    // before its entries are read again.
    std::set<uint32_t> seen;
    // steps counts clusters visited and is checked against clusterCount below.
    for (uint64_t steps = 0;; steps++) {
        // In a file walk, once `want` bytes have been delivered the current value must be an end
        // mark. For example, a 5000-byte file with 4096-byte clusters takes two clusters, and the
        // second one's FAT entry must end the chain.
        if (want != UINT64_MAX && done >= want) {
            if (endOfChain(v, c)) return true;
            return fail(reason, "cluster chain does not end with the file (a loop or lost clusters)");
        }
        // The 65536-entry cap only fires when another data cluster is about to be read, so a
        // directory of exactly that size whose chain then ends is accepted.
        if (want == UINT64_MAX && done >= kMaxDirectoryBytes && dataCluster(v, c))
            return fail(reason, "directory of more than 65536 entries (a loop in its chain)");
        // For a directory, an end mark after at least one cluster is the normal end. An end mark
        // as the very first value, a free or bad value, or a file's end mark before `want` bytes
        // is a fault.
        if (!dataCluster(v, c)) {
            if (want == UINT64_MAX && endOfChain(v, c) && steps > 0) return true;
            return fail(reason, endOfChain(v, c) ? "cluster chain ends early (" + std::to_string(done) + " of " +
                                                       std::to_string(want) + " bytes)"
                                                 : "cluster chain meets bad cluster " + std::to_string(c));
        }
        // No chain can visit more clusters than the volume has. Directory walks also use `seen` to
        // name a repeat as soon as it occurs.
        if (steps >= v.g.clusterCount || (want == UINT64_MAX && !seen.insert(c).second))
            return fail(reason, "cluster chain loops at cluster " + std::to_string(c));
        // Cluster c lies (c-2) cluster sizes past dataStart. For example, with dataStart 0x4000
        // and 2048-byte clusters, cluster 5 starts at 0x4000 + 3*2048 = 0x5800.
        uint64_t at = v.g.dataStart + (uint64_t)(c - 2) * v.g.clusterSize;
        uint64_t length = v.g.clusterSize;
        // The last piece of a file is cut to the bytes still owed, so step never sees slack past
        // the file's size.
        if (want != UINT64_MAX && want - done < length) length = want - done;
        // The image may be shorter than the volume it declares, so each cluster is checked against
        // the bytes actually present.
        if (!fits(v.size, at, length)) return fail(reason, "cluster " + std::to_string(c) + " lies past the end of the image");
        if (!step(done, v.base + at, length, reason)) return false;
        done += length;
        uint32_t next;
        if (!fatEntry(v, c, &next)) return fail(reason, "FAT entry of cluster " + std::to_string(c) + " lies outside the image");
        c = next;
    }
}

// One parsed directory entry: name as UTF-8 (long or 8.3), attribute byte, first cluster with both
// halves joined, size field and modification time in seconds.
struct Item {
    std::string name;
    uint8_t attr;
    uint32_t cluster;
    uint32_t size;
    int64_t mtime;
};

// Parses directory entries: long-name pieces collected in front of the short
// entry they name; a piece out of order or with the wrong checksum is dropped
// and the 8.3 name used.
void parseEntries(const std::vector<uint8_t>& data, std::vector<Item>* items, std::vector<std::string>* faults) {
    // UTF-16 units of the long name being collected, 13 per piece, with piece n stored at slot
    // n-1.
    std::vector<uint16_t> longName;
    int expect = 0;  // next sequence number of the long name being read (0: none)
    // The checksum carried by the first piece read (the last piece in order). Every later piece
    // must match it.
    uint8_t checksum = 0;
    // A trailing fragment shorter than 32 bytes is ignored.
    for (size_t at = 0; at + 32 <= data.size(); at += 32) {
        const uint8_t* e = data.data() + at;
        // A first byte of 0 ends the directory; nothing after it is read.
        if (e[0] == 0x00) break;
        // A deleted entry is skipped and also abandons any long name in progress.
        if (e[0] == 0xE5) {
            expect = 0;
            continue;
        }
        if ((e[kAttr] & 0x3F) == kLongName) {
            // The low five bits are the sequence number. Bit 0x40 marks the last piece, which is
            // stored first.
            int seq = e[0] & 0x1F;
            if (e[0] & 0x40) {
                // At most 20 pieces of 13 units are accepted. A zero or larger number starts no
                // long name.
                if (seq == 0 || seq > 20) {
                    expect = 0;
                    continue;
                }
                // The buffer is filled with 0xFFFF so unfilled units stop the name. For example, a
                // three-piece name gets 39 units.
                longName.assign((size_t)seq * 13, 0xFFFF);
                checksum = e[13];
                expect = seq;
            } else if (seq == 0 || seq != expect || e[13] != checksum) {
                expect = 0;
                continue;
            }
            // The 13 UTF-16 units lie at these byte offsets, in runs of 5, 6 and 2 units around
            // the attribute, checksum and cluster fields.
            static const int kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            // Piece seq fills slots (seq-1)*13 onward. For example, piece 2 fills units 13-25.
            for (int i = 0; i < 13; i++) longName[(size_t)(seq - 1) * 13 + i] = le16(e + kUnits[i]);
            expect = seq - 1;  // 0 once the first piece (sequence 1) is read
            if (expect == 0) expect = -1;  // complete: the short entry follows
            continue;
        }
        // The long name is used only if every piece down to 1 arrived in order and the checksum
        // matches this short entry.
        bool complete = expect == -1 && shortNameChecksum(e) == checksum;
        // Reset here so whatever this entry is, the next long name starts fresh.
        expect = 0;
        // Volume-label entries are skipped, together with any long name collected before them.
        if (e[kAttr] & kVolume) continue;
        std::string name;
        if (complete) {
            for (size_t i = 0; i < longName.size(); i++) {
                uint32_t u = longName[i];
                // 0x0000 ends the name and 0xFFFF is the padding after it.
                if (u == 0 || u == 0xFFFF) break;
                // A high surrogate followed by a low one combines into one code point. For
                // example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                if (u >= 0xD800 && u < 0xDC00 && i + 1 < longName.size() && longName[i + 1] >= 0xDC00 &&
                    longName[i + 1] < 0xE000) {
                    u = 0x10000 + ((u - 0xD800) << 10) + (longName[++i] - 0xDC00);
                } else if (u >= 0xD800 && u < 0xE000) {
                    u = 0xFFFD;
                }
                appendUtf8(name, u);
            }
        } else {
            name = shortName(e);
        }
        // These entries refer to the directory itself and its parent; following them would revisit
        // directories.
        if (name == "." || name == "..") continue;
        // An empty name or one containing '/' cannot be joined into a path without ambiguity, so
        // it is reported and skipped.
        if (name.empty() || name.find('/') != std::string::npos) {
            faults->push_back("bad name in directory entry " + std::to_string(at / 32));
            continue;
        }
        // The first cluster is split into a low half at byte 26 and a high half at byte 20.
        uint32_t cluster = le16(e + kClusterLow) | (uint32_t)le16(e + kClusterHigh) << 16;
        items->push_back(Item{name, e[kAttr], cluster, le32(e + kSize), fatTime(le16(e + kDate), le16(e + kTime))});
    }
}

// The root's path is "", so top-level entries get no leading slash.
std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

}  // namespace

// The checks run in order, and the first one that fails names the reason. *g is written only after
// every check passes.
bool fatGeometry(const uint8_t* base, uint64_t size, FatGeometry* g, const char** why) {
    // Lets the checks below assign *why unconditionally when the caller passed no place for it.
    const char* unused;
    if (!why) why = &unused;
    if (!fits(size, 0, 512)) return (*why = "shorter than a boot sector"), false;
    // The first byte must be one of the two jump opcodes.
    if (base[0] != 0xEB && base[0] != 0xE9) return (*why = "no jump instruction"), false;
    if (base[kSignature] != 0x55 || base[kSignature + 1] != 0xAA) return (*why = "no 55 AA signature"), false;
    FatGeometry r;
    r.bytesPerSector = le16(base + kBytesPerSector);
    r.sectorsPerCluster = base[kSectorsPerCluster];
    r.reservedSectors = le16(base + kReserved);
    r.fatCount = base[kFatCount];
    r.rootEntries = le16(base + kRootEntries);
    uint8_t media = base[kMedia];
    // Only 512, 1024, 2048 and 4096 pass this check.
    if (!powerOfTwo(r.bytesPerSector) || r.bytesPerSector < 512 || r.bytesPerSector > 4096)
        return (*why = "bytes per sector not a power of two from 512 to 4096"), false;
    // A value of 0 fails too, since powerOfTwo(0) is false.
    if (!powerOfTwo(r.sectorsPerCluster)) return (*why = "sectors per cluster not a power of two"), false;
    if (r.reservedSectors == 0) return (*why = "no reserved sectors"), false;
    if (r.fatCount == 0) return (*why = "no FAT"), false;
    // Only 0xF0 and 0xF8-0xFF are accepted.
    if (media != 0xF0 && media < 0xF8) return (*why = "unknown media byte"), false;
    // Each 16-bit field is used when nonzero and the 32-bit one otherwise. A FAT32 boot sector
    // leaves both 16-bit fields at 0.
    r.totalSectors = le16(base + kTotal16) ? le16(base + kTotal16) : le32(base + kTotal32);
    r.sectorsPerFat = le16(base + kFatSize16) ? le16(base + kFatSize16) : le32(base + kFatSize32);
    if (r.sectorsPerFat == 0) return (*why = "FAT size is 0"), false;
    // Sectors that hold the fixed root entries. For example, 512 entries of 32 bytes in 512-byte
    // sectors take 32 sectors.
    uint64_t rootSectors = pagesOf((uint64_t)r.rootEntries * 32, r.bytesPerSector);
    // Sectors in front of the data area: reserved sectors, every FAT copy and the fixed root.
    uint64_t meta = r.reservedSectors + r.fatCount * r.sectorsPerFat + rootSectors;
    if (r.totalSectors <= meta) return (*why = "no room for data"), false;
    // Leftover sectors that do not fill a cluster are unused. For example, 20480 sectors with meta
    // 73 and 4 sectors per cluster give 20407/4 = 5101 clusters, which makes the volume FAT16.
    uint64_t clusters = (r.totalSectors - meta) / r.sectorsPerCluster;
    // The cap keeps the highest cluster number, clusterCount+1, below the FAT32 end marks that
    // endOfChain tests.
    if (clusters == 0 || clusters > 0x0FFFFFF5) return (*why = "cluster count out of range"), false;
    r.clusterCount = (uint32_t)clusters;
    // The type follows from the number of clusters alone.
    r.type = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    // A FAT32 root lives in a cluster chain, so a fixed root entry count or a 16-bit FAT size
    // contradicts the type.
    if (r.type == 32 && (r.rootEntries != 0 || le16(base + kFatSize16) != 0))
        return (*why = "FAT32 with a fixed root directory"), false;
    // FAT12 and FAT16 have only the fixed root region, so it must have entries.
    if (r.type != 32 && r.rootEntries == 0) return (*why = "no root directory"), false;
    r.clusterSize = r.bytesPerSector * r.sectorsPerCluster;
    r.fatStart = (uint64_t)r.reservedSectors * r.bytesPerSector;
    // The root region follows every FAT copy, although fatEntry reads only the first copy.
    r.rootStart = r.fatStart + r.fatCount * r.sectorsPerFat * r.bytesPerSector;
    r.dataStart = r.rootStart + rootSectors * r.bytesPerSector;
    // On FAT12/16 this is 0, and handleFAT reads the fixed region instead of a chain.
    r.rootCluster = r.type == 32 ? le32(base + kRootCluster32) : 0;
    // This may exceed the image's length; handleFAT warns about that but still walks the volume.
    r.volumeSize = r.totalSectors * r.bytesPerSector;
    // The FAT must hold an entry for every cluster.
    uint64_t entryBits = r.type == 12 ? 12 : r.type == 16 ? 16 : 32;
    // The FAT needs entries for clusters 0 and 1 plus every data cluster. For example, 5101 FAT16
    // clusters need 5103*16 bits = 10206 bytes: 20 sectors of 512 bytes suffice and 19 do not.
    if (r.sectorsPerFat * r.bytesPerSector * 8 < (clusters + 2) * entryBits) return (*why = "FAT too small for the clusters"), false;
    *g = r;
    return true;
}

// Prints the identification line, then walks the tree depth-first with an explicit stack. Each
// entry is handed to the shared tree layer, and file data is produced through a callback that
// follows the file's cluster chain.
Outcome handleFAT(const uint8_t* base, uint64_t size, const char* extractName, int extractFlag) {
    Volume v{base, size, {}};
    // Total file bytes written may not exceed the image's length.
    v.budget = size;
    const char* why = "";
    if (!fatGeometry(base, size, &v.g, &why)) {
        fprintf(stderr, "Not a FAT file system: %s\n", why);
        return handledWith(1);
    }
    // Trailing spaces are trimmed, and the label "NO NAME" counts as no label.
    std::string label = fieldText(base + (v.g.type == 32 ? kLabel32 : kLabel16), 11);
    while (!label.empty() && label.back() == ' ') label.pop_back();
    if (label == "NO NAME") label.clear();
    printf("FAT%d filesystem image", v.g.type);
    if (!label.empty()) printf(", Volume label: %s", label.c_str());
    printf("\n");
    // A cut-off image is still walked; clusters past its end fail one by one in walkChain.
    if (v.g.volumeSize > size)
        fprintf(stderr, "FAT: the image is cut off: %llu of %llu bytes\n", (unsigned long long)size,
                (unsigned long long)v.g.volumeSize);

    FsWalk walk = fsBegin("FAT", extractName, extractFlag, g_Verbose);
    // A directory entry waiting to be handled, with its full path and nesting depth.
    struct Pending {
        std::string path;
        Item item;
        size_t depth;
    };
    // The root is a directory item with an empty path. Its cluster is rootCluster, which is 0 on
    // FAT12/16.
    std::vector<Pending> stack{Pending{"", Item{"", kDirectory, v.g.rootCluster, 0, 0}, 0}};
    // First clusters of every directory read so far in the walk. It catches a directory reached by
    // two paths, which the per-chain set in walkChain would not.
    std::set<uint32_t> directoriesSeen;
    while (!stack.empty()) {
        // The element is copied before pop_back destroys it.
        Pending p = stack.back();
        stack.pop_back();
        const Item& it = p.item;
        FsEntry entry;
        entry.path = p.path;
        entry.mtime = it.mtime;
        bool directory = it.attr & kDirectory;
        if (!directory) {
            // The read-only attribute drops the owner's write bit: 0444 instead of 0644.
            entry.mode = 0100000 | (it.attr & kReadOnly ? 0444 : 0644);
            entry.size = it.size;
            // A non-empty file needs a valid first cluster; an empty one may have cluster 0.
            if (it.size != 0 && !dataCluster(v, it.cluster)) {
                fsFault(walk, p.path, "file of " + std::to_string(it.size) + " bytes has no valid first cluster");
                continue;
            }
            // v is captured by reference so the budget is shared across files, and the item is
            // captured by value.
            fsEntry(walk, entry, [&v, it](OutputFile* out, std::string* reason) {
                if (it.size == 0) return true;
                // The budget is checked and charged before the chain is read, so entries whose
                // chains share clusters cannot together write more than the image's length.
                if (it.size > v.budget) return fail(reason, "more file data than the image holds (shared clusters)");
                v.budget -= it.size;
                // The range of image bytes read since pages were last given back. low starts at
                // UINT64_MAX so the first cluster sets it.
                uint64_t low = UINT64_MAX, high = 0;
                bool ok = walkChain(v, it.cluster, it.size, [&](uint64_t offset, const uint8_t* data, uint64_t length,
                                                                std::string* r) {
                    if (!outputWriteAt(out, data, length, offset)) return fail(r, "write failed");
                    uint64_t at = (uint64_t)(data - v.base);
                    if (at < low) low = at;
                    if (at + length > high) high = at + length;
                    // When the range covers 32 MiB its pages are given back. The range can be
                    // wider than the bytes actually read if the clusters are scattered.
                    if (high - low >= (32ull << 20)) {
                        releaseInputPages(v.base + low, high - low);
                        low = UINT64_MAX;
                        high = 0;
                    }
                    return true;
                }, reason);
                // Whatever remains is given back after the walk, including when the walk failed.
                if (high > low) releaseInputPages(v.base + low, high - low);
                return ok;
            });
            continue;
        }
        // Directories are listed with mode 0755.
        entry.mode = 0040000 | 0755;
        fsEntry(walk, entry, nullptr);
        // Subtrees that fsWants rejects are not read at all.
        if (!fsWants(walk, p.path)) continue;
        if (p.depth >= kMaxDepth) {
            fsFault(walk, p.path, "directories nested too deep");
            continue;
        }
        std::vector<uint8_t> data;
        std::string reason;
        // The FAT12/16 root is the fixed region; the FAT32 root is an ordinary chain.
        bool fixedRoot = p.path.empty() && v.g.type != 32;
        if (fixedRoot) {
            uint64_t length = (uint64_t)v.g.rootEntries * 32;
            if (!fits(size, v.g.rootStart, length)) {
                fsFault(walk, "", "the root directory lies past the end of the image");
                continue;
            }
            data.assign(base + v.g.rootStart, base + v.g.rootStart + length);
        } else {
            // This check runs before the chain is read, so a directory reached a second time is
            // reported without parsing its entries again.
            if (!directoriesSeen.insert(it.cluster).second) {
                fsFault(walk, p.path, "directory met twice (a loop)");
                continue;
            }
            bool ok = walkChain(v, it.cluster, UINT64_MAX, [&](uint64_t, const uint8_t* d, uint64_t n, std::string*) {
                data.insert(data.end(), d, d + n);
                return true;
            }, &reason);
            // On a fault the bytes gathered so far are still parsed, so entries read before the
            // fault are kept.
            if (!ok) fsFault(walk, p.path, reason);
        }
        std::vector<Item> items;
        std::vector<std::string> faults;
        parseEntries(data, &items, &faults);
        for (const std::string& f : faults) fsFault(walk, p.path, f);
        // Children are pushed in reverse so they are popped, and therefore listed, in directory
        // order.
        for (size_t i = items.size(); i-- > 0;)
            stack.push_back(Pending{join(p.path, items[i].name), items[i], p.depth + 1});
    }
    return fsEnd(walk);
}
