// Crafted images of the Android boot chain, shared by the tests.
#pragma once
#include "support/support.h"

#include <string>
#include <vector>

namespace bootfx {

// This is ceiling division: pages(4097, 4096) is 2, pages(4096, 4096) is 1 and pages(0, 4096) is
// 0.
inline size_t pages(size_t n, size_t page) { return (n + page - 1) / page; }

// The vector grows with zero bytes as needed, so a field can be set past the current end.
inline void setLe32(ByteVec& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}
// The low word is written first, giving little-endian order across the full 64 bits.
inline void setLe64(ByteVec& b, size_t at, uint64_t v) {
    setLe32(b, at, (uint32_t)v);
    setLe32(b, at + 4, (uint32_t)(v >> 32));
}
inline void setBe32(ByteVec& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}
// The high word is written first, giving big-endian order.
inline void setBe64(ByteVec& b, size_t at, uint64_t v) {
    setBe32(b, at, (uint32_t)(v >> 32));
    setBe32(b, at + 4, (uint32_t)v);
}
// No terminator is written. The text ends at whatever byte follows, which is zero in freshly sized
// buffers.
inline void setText(ByteVec& b, size_t at, const std::string& s) {
    if (b.size() < at + s.size()) b.resize(at + s.size());
    for (size_t i = 0; i < s.size(); i++) b[at + i] = (uint8_t)s[i];
}

// For example, osVersion(12, 0, 2022, 5) is (12 << 25) | (22 << 4) | 5, which is 0x18000165.
inline uint32_t osVersion(uint32_t major, uint32_t minor, uint32_t year, uint32_t month) {
    return (major << 25) | (minor << 18) | ((year - 2000) << 4) | month;
}

// A minimal flattened device tree: magic and total size, then filler.
inline ByteVec fdt(uint32_t totalSize, uint8_t fill = 0x11) {
    Bytes b;
    b.be32(0xd00dfeed).be32(totalSize);
    // A totalSize below 8 still yields 8 bytes, so fdt(4) is longer than the size it records.
    b.padTo(totalSize < 8 ? 8 : totalSize, fill);
    return b.b;
}

struct LegacyBoot {
    uint32_t version = 0;
    uint32_t page = 2048;
    ByteVec kernel, ramdisk, second, dtb;
    uint32_t osVersion = 0;
    uint32_t recoveryDtboSize = 0;
    std::string name = "fixture";
    std::string cmdline = "console=ttyS0";
};

// Boot image of header version 0 to 2: header page, then kernel, ramdisk,
// second stage and DTB, each page-aligned.
inline ByteVec legacyBoot(const LegacyBoot& f) {
    // The header page starts zero-filled, so every field left unset reads as zero.
    ByteVec b(f.page, 0);
    setText(b, 0, "ANDROID!");
    setLe32(b, 8, (uint32_t)f.kernel.size());
    setLe32(b, 12, 0x10008000);
    setLe32(b, 16, (uint32_t)f.ramdisk.size());
    setLe32(b, 20, 0x11000000);
    setLe32(b, 24, (uint32_t)f.second.size());
    setLe32(b, 28, 0x10f00000);
    setLe32(b, 32, 0x10000100);
    setLe32(b, 36, f.page);
    setLe32(b, 40, f.version);
    setLe32(b, 44, f.osVersion);
    setText(b, 48, f.name);
    setText(b, 64, f.cmdline);
    setLe32(b, 1632, f.recoveryDtboSize);
    // The header size is 1648 for version 1 and 1660 for version 2, and 0 for any other version.
    setLe32(b, 1644, f.version == 1 ? 1648 : f.version == 2 ? 1660 : 0);
    // The DTB size and address are written for every version, including those whose header size
    // does not cover them.
    setLe32(b, 1648, (uint32_t)f.dtb.size());
    setLe64(b, 1652, 0x11f00000);
    // This cuts off anything the setters grew past one page, for example with a page smaller than
    // 1660 or a long command line.
    b.resize(f.page);
    // Each part is appended, then padded to a page boundary; an empty part adds nothing. A
    // 5000-byte kernel with 2048-byte pages ends at 8192.
    for (const ByteVec* part : {&f.kernel, &f.ramdisk, &f.second, &f.dtb}) {
        b.insert(b.end(), part->begin(), part->end());
        b.resize(pages(b.size(), f.page) * f.page);
    }
    return b;
}

// Boot image of header version 3 or 4 (pages of 4096 bytes).
inline ByteVec modernBoot(uint32_t version, const ByteVec& kernel, const ByteVec& ramdisk,
                          const std::string& cmdline, const ByteVec& signature = {}, uint32_t os = 0) {
    ByteVec b(4096, 0);
    setText(b, 0, "ANDROID!");
    setLe32(b, 8, (uint32_t)kernel.size());
    setLe32(b, 12, (uint32_t)ramdisk.size());
    setLe32(b, 16, os);
    // The header size is 1584 for version 4 and 1580 otherwise.
    setLe32(b, 20, version >= 4 ? 1584 : 1580);
    setLe32(b, 40, version);
    setText(b, 44, cmdline);
    // The signature size is recorded only for version 4, although a given signature is appended
    // for any version.
    if (version >= 4) setLe32(b, 1580, (uint32_t)signature.size());
    b.resize(4096);
    for (const ByteVec* part : {&kernel, &ramdisk, &signature}) {
        b.insert(b.end(), part->begin(), part->end());
        b.resize(pages(b.size(), 4096) * 4096);
    }
    return b;
}

struct VendorRamdisk {
    std::string name;
    uint32_t type;
    ByteVec data;
};

// Vendor boot image of version 4 with a ramdisk table and bootconfig.
inline ByteVec vendorBootV4(uint32_t page, const std::vector<VendorRamdisk>& ramdisks, const ByteVec& dtb,
                            const std::string& bootconfig) {
    // Ramdisks are concatenated in order. The table written later gives each one's offset within
    // this section.
    ByteVec section;
    for (auto& r : ramdisks) section.insert(section.end(), r.data.begin(), r.data.end());
    ByteVec b(page, 0);
    setText(b, 0, "VNDRBOOT");
    setLe32(b, 8, 4);
    setLe32(b, 12, page);
    setLe32(b, 16, 0x10008000);
    setLe32(b, 20, 0x11000000);
    setLe32(b, 24, (uint32_t)section.size());
    setText(b, 28, "androidboot.console=ttyS0");
    setLe32(b, 2076, 0x10000100);
    setText(b, 2080, "vendorfx");
    // The fields after the header size describe the DTB, the ramdisk table (108 bytes per entry)
    // and the bootconfig.
    setLe32(b, 2096, 2128);
    setLe32(b, 2100, (uint32_t)dtb.size());
    setLe64(b, 2104, 0x11f00000);
    setLe32(b, 2112, (uint32_t)(108 * ramdisks.size()));
    setLe32(b, 2116, (uint32_t)ramdisks.size());
    setLe32(b, 2120, 108);
    setLe32(b, 2124, (uint32_t)bootconfig.size());
    b.resize(page);
    b.insert(b.end(), section.begin(), section.end());
    b.resize(pages(b.size(), page) * page);
    b.insert(b.end(), dtb.begin(), dtb.end());
    b.resize(pages(b.size(), page) * page);
    uint32_t offset = 0;
    // Each table entry holds size, offset, type and name from 12. Ramdisks of 100 and 50 bytes get
    // offsets 0 and 100.
    for (auto& r : ramdisks) {
        size_t at = b.size();
        b.resize(at + 108, 0);
        setLe32(b, at, (uint32_t)r.data.size());
        setLe32(b, at + 4, offset);
        setLe32(b, at + 8, r.type);
        setText(b, at + 12, r.name);
        offset += (uint32_t)r.data.size();
    }
    b.resize(pages(b.size(), page) * page);
    // The bootconfig comes last and is not padded to a page.
    b.insert(b.end(), bootconfig.begin(), bootconfig.end());
    return b;
}

struct Named {
    std::string name;
    ByteVec data;
};

inline ByteVec bootloader(const std::vector<Named>& images, uint32_t totalAdjust = 0) {
    Bytes b;
    uint32_t total = 0;
    for (auto& i : images) total += (uint32_t)i.data.size();
    // The data starts after a 20-byte header and 68 bytes per image (a 64-byte name plus a size
    // word); two images give 156.
    uint32_t first = (uint32_t)(20 + 68 * images.size());
    // A nonzero totalAdjust makes the recorded total disagree with the sum of the image sizes.
    b.put("BOOTLDR!").le32((uint32_t)images.size()).le32(first).le32(total + totalAdjust);
    for (auto& i : images) b.str(i.name, 64).le32((uint32_t)i.data.size());
    for (auto& i : images) b.put(i.data);
    return b.b;
}

inline ByteVec vbmeta(uint32_t major, uint32_t minor, const std::string& release) {
    Bytes b;
    b.put("AVB0").be32(major).be32(minor);
    b.padTo(128).str(release, 48).padTo(256);
    return b.b;
}

struct DtboEntry {
    ByteVec tree;
    uint32_t id, rev;
};

inline ByteVec dtbo(const std::vector<DtboEntry>& entries, uint32_t page = 2048) {
    // The header is 32 bytes and each entry 32 more, so trees start at 96 for two entries, each
    // tree directly after the previous one.
    uint32_t offset = (uint32_t)(32 + 32 * entries.size());
    uint32_t total = offset;
    for (auto& e : entries) total += (uint32_t)e.tree.size();
    Bytes b;
    b.be32(0xd7b7ab1e).be32(total).be32(32).be32(32).be32((uint32_t)entries.size()).be32(32).be32(page).be32(0);
    for (auto& e : entries) {
        // Each entry has four fields plus 16 bytes of padding, keeping entries 32 bytes apart as
        // the offset computation assumes.
        b.be32((uint32_t)e.tree.size()).be32(offset).be32(e.id).be32(e.rev).pad(16);
        offset += (uint32_t)e.tree.size();
    }
    for (auto& e : entries) b.put(e.tree);
    return b.b;
}

struct DtbhEntry {
    uint32_t chip, platform, subtype, rev, revEnd;
    ByteVec tree;
};

inline ByteVec dtbh(const std::vector<DtbhEntry>& entries) {
    // The trees follow a 12-byte header and a 32-byte entry per tree: eight words, the last of
    // them zero.
    uint32_t offset = (uint32_t)(12 + 32 * entries.size());
    Bytes b;
    b.put("DTBH").le32(2).le32((uint32_t)entries.size());
    for (auto& e : entries) {
        b.le32(e.chip).le32(e.platform).le32(e.subtype).le32(e.rev).le32(e.revEnd).le32(offset);
        b.le32((uint32_t)e.tree.size()).le32(0);
        offset += (uint32_t)e.tree.size();
    }
    for (auto& e : entries) b.put(e.tree);
    return b.b;
}

inline ByteVec dhtb(const ByteVec& payload, const ByteVec& signature) {
    Bytes b;
    b.put("DHTB").le32(1).pad(40).le64(payload.size()).pad(4).le32((uint32_t)payload.size());
    // The recorded total counts the 512-byte header page plus payload and signature; the header is
    // padded to 512 next.
    b.le64(512 + payload.size() + signature.size());
    b.padTo(512).put(payload).put(signature);
    return b.b;
}

struct MtkImage {
    std::string name;
    ByteVec data;
    uint32_t load, type, last;
    bool extension = true;
};

inline ByteVec mediatek(const std::vector<MtkImage>& images) {
    Bytes b;
    for (auto& i : images) {
        size_t at = b.size();
        b.le32(0x58881688).le32((uint32_t)i.data.size()).str(i.name, 32).le32(i.load).pad(4);
        b.le32(i.extension ? 0x58891689 : 0).pad(8).le32(i.type).le32(i.last);
        // Each image header is filled with 0xFF to 512 bytes, and its data follows directly, with
        // no alignment.
        b.padTo(at + 512, 0xFF);
        b.put(i.data);
    }
    return b.b;
}

// Motorola image: 256-byte header, then entries with page-rounded data areas.
inline ByteVec snl(const std::vector<Named>& entries) {
    Bytes b;
    b.put("SINGLE_N_LONELY").padTo(256);
    for (auto& e : entries) {
        size_t at = b.size();
        b.str(e.name, 248).le32((uint32_t)e.data.size()).padTo(at + 256);
        b.put(e.data);
        // The data area is at least one 4096-byte page and rounded up to whole pages: 100 bytes
        // take 4096, and 5000 take 8192.
        size_t area = e.data.size() < 4096 ? 4096 : pages(e.data.size(), 4096) * 4096;
        b.padTo(at + 256 + area);
    }
    return b.b;
}

// AVB footer at the very end of an image of `imageSize` bytes.
inline void appendAvbFooter(ByteVec& b, size_t imageSize, uint64_t vbmetaOffset, uint64_t vbmetaSize) {
    // The image is resized, growing or cutting, to imageSize - 64, then the 64-byte footer is
    // added, so the result is exactly imageSize bytes. The two offset fields land at 12 and 20
    // within the footer.
    b.resize(imageSize - 64, 0);
    Bytes f;
    f.put("AVBf").be32(1).be32(0).be64(vbmetaOffset).be64(vbmetaOffset).be64(vbmetaSize).pad(28);
    b.insert(b.end(), f.b.begin(), f.b.end());
}

}  // namespace bootfx
