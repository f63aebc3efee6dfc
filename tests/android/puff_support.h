// Test-side maker of PUF1 patches: deflates located in zip and gzip files,
// puffed with our puffer, diffed with the bsdiff tool, wrapped in the
// container. Also the raw-deflate helpers the round-trip tests use.
#pragma once
#include "android/ota_support.h"
#include "android/puffin.h"
#include "core/bytes.h"

#include <zlib.h>

namespace puff {

inline ByteVec hex(const std::string& text) {
    ByteVec out;
    std::string digits;
    for (char c : text)
        if (isxdigit((unsigned char)c)) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
    return out;
}

// Raw deflate of data with zlib.
inline ByteVec zlibDeflate(const ByteVec& data, int level, int strategy, int memLevel = 8) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, memLevel, strategy);
    ByteVec out(deflateBound(&z, data.size()) + 64);
    z.next_in = (Bytef*)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline ByteVec zlibInflate(const ByteVec& deflate) {
    z_stream z{};
    inflateInit2(&z, -15);
    ByteVec out(1 << 20), all;
    z.next_in = (Bytef*)deflate.data();
    z.avail_in = (uInt)deflate.size();
    for (int rc = Z_OK; rc == Z_OK;) {
        z.next_out = out.data();
        z.avail_out = (uInt)out.size();
        rc = inflate(&z, Z_NO_FLUSH);
        all.insert(all.end(), out.begin(), out.end() - z.avail_out);
        if (rc != Z_OK && rc != Z_STREAM_END) all.clear();
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;
    }
    inflateEnd(&z);
    return all;
}

// Byte offsets of the deflate data of every deflated member of a zip file
// (from its central directory).
inline std::vector<uint64_t> zipDeflates(const ByteVec& zip) {
    std::vector<uint64_t> starts;
    const uint8_t* p = zip.data();
    uint64_t n = zip.size();
    for (uint64_t at = 0; at + 46 <= n; at++) {
        if (le32(p + at) != 0x02014b50) continue;
        uint16_t method = le16(p + at + 10);
        uint32_t compressed = le32(p + at + 20), local = le32(p + at + 42);
        if (method != 8 || compressed == 0 || !fits(n, local, 30) || le32(p + local) != 0x04034b50) continue;
        starts.push_back(local + 30 + le16(p + local + 26) + le16(p + local + 28));
    }
    std::sort(starts.begin(), starts.end());
    return starts;
}

// Byte offset of the deflate data of a gzip member.
inline uint64_t gzipDeflate(const ByteVec& gz) {
    uint64_t at = 10;
    uint8_t flags = gz[3];
    if (flags & 4) at += 2 + le16(&gz[at]);
    if (flags & 8) while (gz[at++]) {}
    if (flags & 16) while (gz[at++]) {}
    if (flags & 2) at += 2;
    return at;
}

// One extent per fixed or dynamic block of the deflate streams starting at
// the given bytes, as the payload generator lists them.
inline std::vector<puffin::Extent> blockExtents(const ByteVec& data, const std::vector<uint64_t>& starts) {
    std::vector<puffin::Extent> all;
    for (uint64_t s : starts) {
        uint64_t end = 0;
        std::string error;
        std::vector<puffin::Extent> blocks;
        if (!puffin::deflateBlocks(data.data(), data.size(), s * 8, &blocks, &end, &error)) continue;
        all.insert(all.end(), blocks.begin(), blocks.end());
    }
    return all;
}

// Header messages as the generator writes them: zero fields left out.
inline ota::Proto extentMessage(uint64_t offset, uint64_t length) {
    ota::Proto m;
    if (offset) m.varint(1, offset);
    if (length) m.varint(2, length);
    return m;
}

inline ota::Proto streamInfo(const puffin::StreamInfo& s) {
    ota::Proto m;
    for (const puffin::Extent& e : s.deflates) m.message(1, extentMessage(e.offset, e.length));
    for (const puffin::Extent& e : s.puffs) m.message(2, extentMessage(e.offset * 8, e.length * 8));
    if (s.puffLength) m.varint(3, s.puffLength);
    return m;
}

// PUF1 container around an inner patch.
inline ByteVec container(const puffin::StreamInfo& src, const puffin::StreamInfo& dst, const ByteVec& inner) {
    ota::Proto header;
    header.varint(1, 1).message(2, streamInfo(src)).message(3, streamInfo(dst));
    Bytes b;
    b.put("PUF1").be32((uint32_t)header.b.size()).put(header.b).put(inner);
    return b.b;
}

struct Made {
    ByteVec patch;
    puffin::StreamInfo src, dst;
    std::string error;
};

// A PUF1 patch from `from` to `to` whose deflates start at the given bytes:
// both puffed, the bsdiff tool run over the puffed data.
inline Made makePatch(const ByteVec& from, const std::vector<uint64_t>& fromStarts, const ByteVec& to,
                      const std::vector<uint64_t>& toStarts) {
    Made m;
    ByteVec puffedFrom, puffedTo;
    if (!puffin::puffStream(from.data(), from.size(), blockExtents(from, fromStarts), &puffedFrom, &m.src, &m.error) ||
        !puffin::puffStream(to.data(), to.size(), blockExtents(to, toStarts), &puffedTo, &m.dst, &m.error))
        return m;
    std::string dir = makeTempDir();
    writeFile(dir + "/old", puffedFrom);
    writeFile(dir + "/new", puffedTo);
    if (sh("bsdiff old new inner", dir) != 0) {
        m.error = "bsdiff failed";
        return m;
    }
    m.patch = container(m.src, m.dst, readFile(dir + "/inner"));
    return m;
}

}  // namespace puff
