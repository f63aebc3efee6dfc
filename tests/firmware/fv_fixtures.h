// Builders for firmware volumes, FFS files, sections and capsules.
#pragma once
#include <cstdio>
#include <string>

#include "support/support.h"

namespace fv {

// The 16 bytes of a GUID written as text (first three fields little-endian).
inline ByteVec guid(const std::string& text) {
    unsigned a, b, c, d[8];
    sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2], &d[3], &d[4], &d[5],
           &d[6], &d[7]);
    Bytes g;
    g.le32(a).le16((uint16_t)b).le16((uint16_t)c);
    for (unsigned x : d) g.u8((uint8_t)x);
    return g.b;
}

const std::string kFFS2 = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";
const std::string kLzmaSection = "EE4E5898-3914-4259-9D6E-DC7BD79403CF";
const std::string kGzipSection = "1D301FE9-BE79-4353-91C2-D23BC959AE0C";
const std::string kQcomPackage = "9E21FD93-9C72-4C15-8C4B-E77F1DB2D792";  // named, compressed payload
const std::string kDxeMain = "D6A2CB7F-6A18-4E2F-B43B-9920A733700A";      // named
const std::string kCapsule = "3B6686BD-0D76-4030-B70E-B5519E2FC5A0";

// A section: 24-bit size (header included) and type, then the body.
inline ByteVec section(uint8_t type, const ByteVec& body) {
    Bytes s;
    uint32_t size = (uint32_t)body.size() + 4;
    s.u8((uint8_t)size).u8((uint8_t)(size >> 8)).u8((uint8_t)(size >> 16)).u8(type).put(body);
    return s.b;
}
// An extended section: size 0xFFFFFF and the 32-bit size after it.
inline ByteVec extendedSection(uint8_t type, const ByteVec& body) {
    Bytes s;
    s.u8(0xFF).u8(0xFF).u8(0xFF).u8(type).le32((uint32_t)body.size() + 8).put(body);
    return s.b;
}
inline ByteVec ucs2(const std::string& text, bool terminated = true) {
    Bytes u;
    for (char c : text) u.u8((uint8_t)c).u8(0);
    if (terminated) u.le16(0);
    return u.b;
}
inline ByteVec uiSection(const std::string& name, bool terminated = true) { return section(0x15, ucs2(name, terminated)); }
// Sections one after the other, each 4-byte aligned.
inline ByteVec sections(const std::vector<ByteVec>& list) {
    Bytes s;
    for (const ByteVec& one : list) s.alignTo(4).put(one);
    return s.b;
}
// An FFS file: name, integrity, type, attributes, 24-bit size, state, body.
inline ByteVec file(const std::string& name, uint8_t type, uint8_t attributes, const ByteVec& body) {
    Bytes f;
    uint32_t size = (uint32_t)body.size() + 24;
    f.put(guid(name)).le16(0).u8(type).u8(attributes);
    f.u8((uint8_t)size).u8((uint8_t)(size >> 8)).u8((uint8_t)(size >> 16)).u8(0xF8).put(body);
    return f.b;
}
// A file holding a compressed payload behind a GUID-defined section.
inline ByteVec compressedFile(const std::string& name, const std::string& sectionGuid, const ByteVec& payload) {
    Bytes gd;
    gd.put(guid(sectionGuid)).le16(24).le16(1).put(payload);
    return file(name, 0x0B, 0, section(0x02, gd.b));
}

struct VolumeOptions {
    uint32_t attributes = 0x4FEFF;  // erase polarity set: free space is 0xFF
    uint64_t length = 0;            // 0: the files rounded up to 8, then 0x40 bytes of free space
    uint32_t blockCount = 0;        // 0: one block of the whole length
    uint32_t blockSize = 0;
    uint16_t headerLength = 72;
};
inline ByteVec volume(const std::vector<ByteVec>& files, VolumeOptions o = {}) {
    Bytes body;
    for (const ByteVec& f : files) body.alignTo(8, 0xFF).put(f);
    body.alignTo(8, 0xFF);
    uint8_t erased = (o.attributes & 0x800) ? 0xFF : 0x00;
    uint64_t length = o.length ? o.length : 72 + body.size() + 0x40;
    if (!o.blockSize) {
        o.blockCount = 1;
        o.blockSize = (uint32_t)length;
    }
    Bytes v;
    v.pad(16).put(guid(kFFS2)).le64(length).put("_FVH").le32(o.attributes).le16(o.headerLength).le16(0x1234);
    v.le16(0).u8(0).u8(2).le32(o.blockCount).le32(o.blockSize).le64(0).put(body.b);
    if (v.size() < length) v.padTo(length, erased);
    return v.b;
}

}  // namespace fv
