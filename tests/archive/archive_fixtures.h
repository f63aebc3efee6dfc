// Fixture builders for the archive tests: tar headers, zip entries, and a
// small tree of files for the real tools.
#pragma once
#include "support/support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include <zlib.h>

namespace archfx {

struct TarMember {
    std::string name;
    ByteVec data;
    char type = '0';
    std::string mode = "0000644";
    std::string magic = std::string("ustar  \0", 8);  // GNU
    std::string sizeField;                           // overrides the octal size text when set
    std::string prefix;                              // ustar prefix
    std::string link;                                // link name
};

inline ByteVec tarHeader(const TarMember& m) {
    Bytes h;
    char size[16];
    snprintf(size, sizeof size, "%011o", (unsigned)m.data.size());
    h.str(m.name, 100).str(m.mode, 8).str("0000000", 8).str("0000000", 8);
    h.str(m.sizeField.empty() ? std::string(size) : m.sizeField, 12);
    h.str("00000000000", 12).pad(8, ' ').u8((uint8_t)m.type).str(m.link, 100);
    h.put(m.magic).padTo(265).str("root", 32).str("root", 32).padTo(345).str(m.prefix, 155).padTo(512);
    unsigned sum = 0;
    for (uint8_t c : h.b) sum += c;
    char chk[8];
    snprintf(chk, sizeof chk, "%06o", sum);
    for (int i = 0; i < 7; i++) h.b[148 + i] = (uint8_t)chk[i];
    return h.b;
}

// Members, each padded to 512, then two zero blocks.
inline ByteVec tarOf(const std::vector<TarMember>& members, bool endBlocks = true) {
    Bytes t;
    for (auto& m : members) t.put(tarHeader(m)).put(m.data).alignTo(512);
    if (endBlocks) t.pad(1024);
    return t.b;
}

inline ByteVec deflateRaw(const ByteVec& in, int level = 6) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    ByteVec out(deflateBound(&z, in.size()) + 16);
    z.next_in = (Bytef*)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct ZipEntry {
    std::string name;
    ByteVec data;              // as stored (already compressed for method 8)
    uint16_t method = 0;
    uint32_t compressed = 0;   // header fields; UINT32_MAX: data's size
    uint32_t uncompressed = 0;
    uint16_t flags = 0;
    uint16_t version = 20;
    ByteVec extra;
    uint32_t crc = 0;
};

inline uint32_t crcOf(const ByteVec& plain) { return (uint32_t)crc32(0, plain.data(), (uInt)plain.size()); }

inline ZipEntry stored(const std::string& name, const ByteVec& data) {
    ZipEntry e{name, data, 0, (uint32_t)data.size(), (uint32_t)data.size()};
    e.crc = crcOf(data);
    return e;
}
inline ZipEntry deflated(const std::string& name, const ByteVec& plain) {
    ByteVec d = deflateRaw(plain);
    ZipEntry e{name, d, 8, (uint32_t)d.size(), (uint32_t)plain.size()};
    e.crc = crcOf(plain);
    return e;
}

inline Bytes& zipEntry(Bytes& z, const ZipEntry& e) {
    z.le32(0x04034B50).le16(e.version).le16(e.flags).le16(e.method).le16(0).le16(0).le32(e.crc);
    z.le32(e.compressed).le32(e.uncompressed).le16((uint16_t)e.name.size()).le16((uint16_t)e.extra.size());
    z.put(e.name).put(e.extra).put(e.data);
    return z;
}
inline Bytes& centralEnd(Bytes& z) { return z.le32(0x02014B50).pad(42); }

inline ByteVec zipOf(const std::vector<ZipEntry>& entries) {
    Bytes z;
    for (auto& e : entries) zipEntry(z, e);
    centralEnd(z);
    return z.b;
}

// A tree for the real tools: directories (one empty), an empty file, an
// odd-sized file, a file starting 5D 00 (an LZMA look-alike), a path over
// 100 bytes, a symbolic link and a hard link (zhard.bin, after odd.bin). Returns the regular files'
// relative paths (without the links).
inline std::vector<std::string> makeTree(const std::string& dir) {
    std::string a(60, 'a'), b(60, 'b');
    std::string cmd = "mkdir -p tree/d/sub tree/empty tree/long/" + a + " && : > tree/d/zero && "
                      "printf 'hello\\n' > tree/d/f.txt && ln -s d/f.txt tree/link && "
                      "chmod 644 tree/d/f.txt tree/d/zero";
    EXPECT_EQ(sh(cmd, dir), 0);
    writeFile(dir + "/tree/odd.bin", randomBytes(1234, 7));
    Bytes lz;
    lz.u8(0x5D).u8(0).u8(0).u8(0x80).u8(0).put(randomBytes(200, 8));
    writeFile(dir + "/tree/lz.bin", lz.b);
    writeFile(dir + "/tree/long/" + a + "/" + b, randomBytes(77, 9));
    EXPECT_EQ(sh("chmod 644 tree/odd.bin tree/lz.bin tree/long/" + a + "/" + b + " && ln tree/odd.bin tree/zhard.bin",
                 dir),
              0);
    return {"d/f.txt", "d/zero", "odd.bin", "lz.bin", "long/" + a + "/" + b};
}

inline bool isRegularFile(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
inline unsigned modeOfPath(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
}
// The target of a symbolic link ("" when `path` is none).
inline std::string linkTarget(const std::string& path) {
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? "" : std::string(buffer, (size_t)n);
}
inline bool isDirectory(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A tree as the differential tests compare it, one entry per path below
// `root`: its type, its permission bits (setuid, setgid and sticky left
// out: tarvok never sets them) and, for files, their bytes' CRC-32 and size,
// for links their target.
inline void treeWalk(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out) {
    DIR* d = opendir((root + "/" + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string r = rel.empty() ? n : rel + "/" + n;
        std::string path = root + "/" + r;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        char mode[8];
        snprintf(mode, sizeof mode, "%03o", (unsigned)(st.st_mode & 0777));
        if (S_ISDIR(st.st_mode)) {
            (*out)[r] = std::string("dir ") + mode;
            treeWalk(root, r, out);
        } else if (S_ISLNK(st.st_mode)) {
            (*out)[r] = "link -> " + linkTarget(path);
        } else if (S_ISREG(st.st_mode)) {
            ByteVec data = readFile(path);
            char text[64];
            snprintf(text, sizeof text, "file %s %zu %08x", mode, data.size(), crcOf(data));
            (*out)[r] = text;
        } else {
            (*out)[r] = "other";
        }
    }
    closedir(d);
}
inline std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> out;
    treeWalk(root, "", &out);
    return out;
}
inline std::string treeText(const std::map<std::string, std::string>& tree) {
    std::string text;
    for (auto& [path, what] : tree) text += path + ": " + what + "\n";
    return text;
}

}  // namespace archfx
