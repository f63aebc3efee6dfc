// Builders for the Apple formats: no packaged tool writes them, so the tests
// craft them field by field.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace apple {

// ---- IM4P ----

// An IM4P in the 0x84 long form throughout: SEQUENCE { "IM4P", tag,
// description, OCTET STRING payload }.
inline ByteVec im4p(const std::string& tag, const std::string& description, const ByteVec& payload) {
    Bytes body;
    body.u8(0x16).u8(4).put("IM4P");
    body.u8(0x16).u8(4).put(tag);
    body.u8(0x16).u8((uint8_t)description.size()).put(description);
    body.u8(0x04).u8(0x84).be32((uint32_t)payload.size()).put(payload);
    Bytes all;
    all.u8(0x30).u8(0x84).be32((uint32_t)body.size()).put(body.b);
    return all.b;
}

// ---- PBZX ----

struct Chunk {
    ByteVec data;        // as stored in the record
    uint64_t uncomp;     // the record's first size field
};
inline ByteVec pbzx(const std::vector<Chunk>& chunks) {
    Bytes b;
    b.put("pbzx").be64(0x1000000);
    for (const Chunk& c : chunks) b.be64(c.uncomp).be64(c.data.size()).put(c.data);
    return b.b;
}
// Stored chunks of at most `piece` bytes each.
inline std::vector<Chunk> storedChunks(const ByteVec& content, size_t piece) {
    std::vector<Chunk> chunks;
    for (size_t at = 0; at < content.size(); at += piece) {
        size_t n = std::min(piece, content.size() - at);
        chunks.push_back({ByteVec(content.begin() + at, content.begin() + at + n), n});
    }
    return chunks;
}
// The bytes compressed by the real xz.
inline ByteVec xzOf(const ByteVec& plain) {
    std::string dir = makeTempDir();
    writeFile(dir + "/in", plain);
    if (sh("xz -c -T1 in > out", dir) != 0) return {};
    return readFile(dir + "/out");
}

// ---- Apple Archive entries ----

struct Entry {
    Bytes fields;
    ByteVec data;
    Entry& raw(const std::string& key, char type, const ByteVec& value) {
        fields.put(key).u8((uint8_t)type).put(value);
        return *this;
    }
    // A key with a digit type: an n-byte little-endian number.
    Entry& num(const std::string& key, int n, uint64_t v) {
        fields.put(key).u8((uint8_t)('0' + n));
        for (int i = 0; i < n; i++) fields.u8((uint8_t)(v >> (8 * i)));
        return *this;
    }
    Entry& text(const std::string& key, const std::string& s) {
        fields.put(key).u8('P').le16((uint16_t)s.size()).put(s);
        return *this;
    }
    Entry& typ(char t) { return num("TYP", 1, (uint8_t)t); }
    Entry& pat(const std::string& s) { return text("PAT", s); }
    Entry& lnk(const std::string& s) { return text("LNK", s); }
    Entry& mod(uint32_t m, int n = 2) { return num("MOD", n, m); }
    Entry& uid(uint32_t v, int n = 1) { return num("UID", n, v); }
    Entry& gid(uint32_t v, int n = 1) { return num("GID", n, v); }
    // DAT of width A (16-bit), B (32-bit) or C (64-bit) and its data.
    Entry& dat(const ByteVec& d, char width = 'B') {
        fields.put("DAT").u8((uint8_t)width);
        if (width == 'A') fields.le16((uint16_t)d.size());
        else if (width == 'B') fields.le32((uint32_t)d.size());
        else fields.le64(d.size());
        data = d;
        return *this;
    }
    ByteVec bytes() const {
        Bytes b;
        b.put("YAA1").le16((uint16_t)(6 + fields.size())).put(fields.b).put(data);
        return b.b;
    }
};
inline ByteVec concat(const std::vector<ByteVec>& parts) {
    ByteVec all;
    for (const ByteVec& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
// A regular file entry as archives hold them.
inline ByteVec fileEntry(const std::string& path, const std::string& content, uint32_t mode = 0644) {
    return Entry().typ('F').pat(path).uid(0).gid(0).mod(mode).dat(bytesOf(content)).bytes();
}
inline ByteVec dirEntry(const std::string& path) { return Entry().typ('D').pat(path).mod(0755).bytes(); }

// ---- RTKit FTAB and symbol caches ----

struct Image {
    std::string tag;
    ByteVec data;
    uint32_t reserved = 0;
};
// "rkosftab" at `magicAt`; images follow the table, in order.
inline ByteVec ftab(const std::vector<Image>& images, size_t magicAt = 0x20, int32_t count = -1) {
    Bytes b;
    b.pad(magicAt, 0xEE).put("rkosftab").le32((uint32_t)(count < 0 ? images.size() : count)).le32(0);
    uint32_t at = (uint32_t)(magicAt + 16 + 16 * images.size());
    for (const Image& i : images) {
        b.str(i.tag, 4).le32(at).le32((uint32_t)i.data.size()).le32(i.reserved);
        at += (uint32_t)i.data.size();
    }
    for (const Image& i : images) b.put(i.data);
    return b.b;
}

struct SymEntry {
    std::string name;
    int64_t number;
    int32_t f[5];
};
inline ByteVec symCache(int32_t version, int32_t second, uint32_t n, const std::vector<SymEntry>& entries) {
    Bytes b;
    b.le32(0xFEADBABE).le32((uint32_t)version).le32((uint32_t)second).le32(n).le64(0);
    for (const SymEntry& e : entries) {
        b.pad(16, 0xAB).le64((uint64_t)e.number);
        for (size_t i = 0; i < 12; i++) b.u8(i < e.name.size() ? (uint8_t)e.name[i] : 0);
        for (int32_t v : e.f) b.le32((uint32_t)v);
    }
    return b.b;
}

// ---- exclave bundles ----

// One metadata record: key length, key, type, value length, value.
inline ByteVec record(const std::string& key, uint8_t type, const ByteVec& value) {
    Bytes b;
    b.u8((uint8_t)key.size()).put(key).u8(type).u8((uint8_t)value.size()).put(value);
    return b.b;
}
inline ByteVec beValue(uint32_t v) { return Bytes().be32(v).b; }
inline ByteVec numberRecord(const std::string& key, uint32_t v) { return record(key, 2, beValue(v)); }
inline ByteVec nameRecord(const std::string& name) { return record("__COMPONENTNAME", 2, bytesOf(name)); }
// "DNUB" header (80 bytes, size at 72) at `headerAt`, the segments area,
// then "HEADERLC" and the records; the size field says the whole length
// unless `reportedSize` is given.
inline ByteVec bundle(const ByteVec& segments, const ByteVec& records, size_t headerAt = 0, int64_t reportedSize = -1) {
    Bytes b;
    b.pad(headerAt, 0x11).put("DNUB").padTo(headerAt + 72).le64(0).padTo(headerAt + 80);
    b.put(segments).put("HEADERLC").put(records).pad(16);
    uint64_t size = reportedSize < 0 ? b.size() - headerAt : (uint64_t)reportedSize;
    for (int i = 0; i < 8; i++) b.b[headerAt + 72 + i] = (uint8_t)(size >> (8 * i));
    return b.b;
}

// Writes `data` as `name` in a fresh directory and runs tarvok on it there.
inline RunResult runOn(const std::string& name, const ByteVec& data, std::vector<std::string> args = {},
                       const std::map<std::string, std::string>& env = {}) {
    std::string dir = makeTempDir();
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) sh("mkdir -p '" + name.substr(0, slash) + "'", dir);
    writeFile(dir + "/" + name, data);
    args.insert(args.begin(), name);
    return runIn(dir, args, env);
}

inline int modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}
inline std::string linkOf(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, (size_t)n);
}
inline bool isDirectory(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace apple
