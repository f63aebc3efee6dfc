// Crafted vendor containers and the real payloads they carry, shared by the
// vendor tests.
#pragma once
#include "support/support.h"

#include <cstdarg>
#include <cstdio>
#include <gtest/gtest.h>
#include <lz4.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vendorfx {

struct Entry {
    std::string name;
    ByteVec data;
};

// printf into a string of any length: the expected lines of a listing.
__attribute__((format(printf, 1, 2))) inline std::string fmt(const char* f, ...) {
    va_list ap, again;
    va_start(ap, f);
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    std::string s(n > 0 ? (size_t)n : 0, '\0');
    vsnprintf(s.data(), s.size() + 1, f, again);
    va_end(again);
    return s;
}

inline void setLe64(ByteVec& b, size_t at, uint64_t v) {
    Bytes x;
    x.b = b;
    x.setLe32(at, (uint32_t)v).setLe32(at + 4, (uint32_t)(v >> 32));
    b = x.b;
}

// Real payloads made by the tools the formats carry in the wild.
struct Payloads {
    ByteVec boot, gz, xz, elf;
};
inline const Payloads& payloads() {
    static Payloads p = [] {
        Payloads r;
        std::string d = makeTempDir();
        writeFile(d + "/kernel", randomBytes(3000, 7));
        writeFile(d + "/ramdisk", randomBytes(1500, 8));
        writeFile(d + "/text", std::string(4000, 'q') + "tail of a text file\n");
        writeFile(d + "/prog.c", std::string("int main(void) { return 0; }\n"));
        EXPECT_EQ(sh("mkbootimg --kernel kernel --ramdisk ramdisk --cmdline console=ttyS0 -o boot.img", d), 0);
        EXPECT_EQ(sh("gzip -9 -c text > text.gz && xz -c text > text.xz", d), 0);
        EXPECT_EQ(sh("cc -Os -o prog prog.c", d), 0);
        r.boot = readFile(d + "/boot.img");
        r.gz = readFile(d + "/text.gz");
        r.xz = readFile(d + "/text.xz");
        r.elf = readFile(d + "/prog");
        return r;
    }();
    return p;
}

// One LZ4 block, from liblz4's own compressor.
inline ByteVec lz4Block(const ByteVec& plain) {
    ByteVec out(LZ4_compressBound((int)plain.size()));
    int n = LZ4_compress_default((const char*)plain.data(), (char*)out.data(), (int)plain.size(), (int)out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? n : 0);
    return out;
}

// ---- Qualcomm -------------------------------------------------------------------
// FBPK v1: 84-byte header, then entries chained by absolute "next" offsets;
// the last one's next is the file's length.
inline ByteVec fbpkV1(const std::string& package, const std::vector<Entry>& entries) {
    Bytes f;
    f.put("FBPK").le32(1).str(package, 68).le32((uint32_t)entries.size()).le32(0);
    for (const Entry& e : entries) {
        size_t next = f.size() + 56 + e.data.size();
        f.le32(0).str(e.name, 36).le32((uint32_t)e.data.size()).le32(0).le32((uint32_t)next).le32(0).put(e.data);
    }
    f.setLe32(80, (uint32_t)f.size());
    return f.b;
}

// FBPK v2: 116-byte header, a table of 104-byte entries, then the data.
inline ByteVec fbpkV2(const std::vector<Entry>& entries) {
    Bytes f;
    f.put("FBPK").le32(2).padTo(104).le32((uint32_t)entries.size()).le32(0).padTo(116);
    uint64_t dataAt = 116 + 104 * entries.size();
    for (const Entry& e : entries) {
        f.str(e.name, 76).le64(dataAt).le64(e.data.size()).padTo(f.size() + 12);
        dataAt += e.data.size();
    }
    for (const Entry& e : entries) f.put(e.data);
    f.setLe32(108, (uint32_t)f.size());
    return f.b;
}

struct Partition {
    std::string name, type, guid;
    uint32_t size;
};
// Standalone FBPT: 64-byte header, 136-byte rows.
inline ByteVec fbpt(uint32_t version, uint32_t lun, const std::vector<Partition>& rows) {
    Bytes f;
    f.put("FBPT").le32(version).le32(lun).le32(0).le32((uint32_t)rows.size()).padTo(64);
    for (const Partition& p : rows) f.le32(p.size).pad(8).str(p.name, 36).str(p.type, 37).str(p.guid, 51);
    return f.b;
}
// FBPT as FBPK v1 entry data: signature at 56, 124-byte rows from 60.
inline ByteVec fbptEmbedded(uint32_t version, uint32_t lun, uint32_t signature, const std::vector<Partition>& rows) {
    Bytes f;
    f.put("FBPT").le32(version).le32(lun).le32(0).le32((uint32_t)rows.size()).padTo(56).le32(signature);
    for (const Partition& p : rows) f.pad(12).str(p.name, 36).str(p.type, 37).str(p.guid, 39);
    return f.b;
}

// ---- Unisoc ---------------------------------------------------------------------
inline Bytes& utf16(Bytes& b, const std::u16string& s, size_t units) {
    for (size_t i = 0; i < units; i++) b.le16(i < s.size() ? (uint16_t)s[i] : 0);
    return b;
}
inline std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct PacRecord {
    std::u16string partition, file;
    ByteVec data;
    bool empty = false;                 // offset 0, no data
    uint64_t sizeOverride = 0;          // when set, the recorded size
    uint64_t offsetOverride = 0;        // when set, the recorded offset
    uint32_t length = 2580;             // the record's own length
    // Bytes the record takes in the table: its length, unless that is absurd.
    uint32_t span() const { return length >= 1556 && length <= 4096 ? length : 2580; }
};
inline ByteVec pac(const std::vector<PacRecord>& records, uint32_t magic = 0xFFFAFFFA) {
    Bytes f;
    utf16(f, u"BP_R1.0.0", 22).padTo(1076).le32((uint32_t)records.size()).le32(2124).padTo(2116).le32(magic).padTo(2124);
    uint64_t tableBytes = 0;
    for (const PacRecord& r : records) tableBytes += r.span();
    uint64_t dataAt = 2124 + tableBytes;
    for (const PacRecord& r : records) {
        size_t start = f.size();
        uint64_t size = r.sizeOverride ? r.sizeOverride : r.data.size();
        uint64_t offset = r.empty ? 0 : r.offsetOverride ? r.offsetOverride : dataAt;
        f.le32(r.length);
        utf16(f, r.partition, 256);
        utf16(f, r.file, 256);
        f.padTo(start + 1532).le32((uint32_t)(size >> 32)).le32((uint32_t)(offset >> 32)).le32((uint32_t)size);
        f.padTo(start + 1552).le32((uint32_t)offset).padTo(start + r.span());
        if (!r.empty) dataAt += r.data.size();
    }
    for (const PacRecord& r : records)
        if (!r.empty) f.put(r.data);
    return f.b;
}

// ---- Samsung --------------------------------------------------------------------
inline ByteVec tzar(const std::vector<Entry>& records, uint32_t magic = 0x0052214D, int64_t count = -1) {
    Bytes f;
    f.le32(magic).pad(8).le32(count < 0 ? (uint32_t)records.size() : (uint32_t)count);
    for (const Entry& r : records) f.le32((uint32_t)r.name.size()).le32((uint32_t)r.data.size()).put(r.name).put(r.data);
    return f.b;
}
inline ByteVec ta(const std::vector<Entry>& records) { return tzar(records, 0x4154A57F); }

struct Spkg {
    size_t at;                 // offset in the image
    std::string name;
    ByteVec payload;
    int64_t nameLength = -1;   // when set, the recorded name length
};
// An SBOOT image: the first words of one of the two recognised patterns,
// SPKG packages at their offsets, and `tail` filler bytes after the last.
inline ByteVec sboot(const std::vector<Spkg>& packages, bool patternB0 = false, size_t tail = 16) {
    Bytes f;
    if (patternB0)
        f.le32(0xB0).le32(0).le32(0).le32(0).le32(0x14000004).le32(0);
    else
        f.le32(0x18).le32(0).le32(0).le32(0).le32(0x14000002).le32(0x14000000);
    for (const Spkg& p : packages) {
        f.padTo(p.at, 0xEE);
        uint32_t n = p.nameLength < 0 ? (uint32_t)p.name.size() : (uint32_t)p.nameLength;
        f.put("SPKG").le32((uint32_t)p.payload.size()).le32(0).le32(n).le32(0).put(p.name).put(p.payload);
    }
    f.pad(tail, 0xEE);
    return f.b;
}

struct TocItem {
    std::string name;
    ByteVec data;
    uint32_t load;
};
// Baseband TOC: 32-byte entries ("TOC" first, describing the table), an
// all-zero entry, padding to 512, then the items.
inline ByteVec toc(const std::vector<TocItem>& items) {
    Bytes f;
    uint32_t at = 512;
    f.str("TOC", 12).le32(0).le32(0).le32(512).le32(0).le32(0);
    for (size_t i = 0; i < items.size(); i++) {
        const TocItem& t = items[i];
        f.str(t.name, 12).le32(at).le32(t.load).le32((uint32_t)t.data.size()).le32(0xC0DE0000 + (uint32_t)i).le32((uint32_t)i + 1);
        at += (uint32_t)t.data.size();
    }
    f.pad(32).padTo(512);
    for (const TocItem& t : items) f.put(t.data);
    return f.b;
}

// ---- Zowie ----------------------------------------------------------------------
struct ZowieFile {
    std::string label, name;
    ByteVec data;
    uint64_t listed;   // the size the listing shows (0: the data's size)
};
inline ByteVec zowie(const std::vector<ZowieFile>& files, int64_t recorded = -1, int64_t count = -1) {
    Bytes f;
    f.put(std::string("IMAGEWTY\0", 9)).padTo(24).le64(0).padTo(60);
    f.le32(count < 0 ? (uint32_t)files.size() + 1 : (uint32_t)count).padTo(1032);
    uint64_t dataAt = 1032 + 1024 * files.size();
    for (const ZowieFile& z : files) {
        size_t start = f.size();
        f.str(z.label, 28).str(z.name, 256).le64(z.listed ? z.listed : z.data.size()).le64(z.data.size()).le64(dataAt);
        f.padTo(start + 1024);
        dataAt += z.data.size();
    }
    for (const ZowieFile& z : files) f.put(z.data);
    setLe64(f.b, 24, recorded < 0 ? f.size() : (uint64_t)recorded);
    return f.b;
}

// ---- running ------------------------------------------------------------------
inline RunResult runOn(const ByteVec& input, const std::vector<std::string>& extra = {},
                       const std::map<std::string, std::string>& env = {}, std::string dir = "") {
    if (dir.empty()) dir = makeTempDir();
    writeFile(dir + "/in.bin", input);
    std::vector<std::string> args = {"in.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runIn(dir, args, env);
}
inline const std::map<std::string, std::string> kColor = {{"QCOLOR", "1"}};

inline unsigned modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
inline ByteVec cut(const ByteVec& b, size_t n) { return ByteVec(b.begin(), b.begin() + (n < b.size() ? n : b.size())); }

}  // namespace vendorfx
