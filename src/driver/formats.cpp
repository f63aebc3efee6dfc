// The format table, detection over it, and dispatch to a row's reader.
#include "driver/formats.h"

#include "android/android.h"
#include "apple/apple.h"
#include "archive/archive.h"
#include "core/bytes.h"
#include "core/typecodes.h"
#include "decompress/decompress.h"
#include "driver/nested.h"
#include "filesystem/ext.h"
#include "filesystem/filesystem.h"
#include "filesystem/squashfs.h"
#include "firmware/firmware.h"
#include "flashing/flashing.h"

#include <cstdio>

namespace {

// Sixteen-byte pattern that matchELF searches for anywhere in an ELF buffer; finding it changes
// only the description, never the type code or hdr.
const uint8_t kFFS2Guid[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                               0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};

// "MZ" 00 and a PE signature anywhere: hdr is the signature.
const uint8_t* matchPE(const uint8_t* base, uint64_t size, const char**) {
    // Only buffers that start with these three bytes go on; hdr is then the first occurrence of
    // the four-byte signature anywhere in the buffer, so a buffer without it is not matched even
    // when its start fits.
    if (!hasBytes(base, size, 0, "MZ\x00", 3)) return nullptr;
    return bmhmemmem(base, size, (const uint8_t*)"PE\x00\x00", 4);
}

// Claims any buffer that starts with the four ELF bytes and always returns base; the whole buffer
// is then searched for kFFS2Guid, so detecting a large ELF costs one full scan.
const uint8_t* matchELF(const uint8_t* base, uint64_t size, const char** description) {
    if (!hasBytes(base, size, 0, "\x7F" "ELF", 4)) return nullptr;
    bool volume = bmhmemmem(base, size, kFFS2Guid, sizeof kFFS2Guid) != nullptr;
    *description = volume ? "ELF + encapsulated UEFI Firmware volume" : "ELF";
    return base;
}

// "gDla" at 4096, else 8192 (in buffers above 12288 bytes), else 0.
const uint8_t* matchSuper(const uint8_t* base, uint64_t size, const char**) {
    // Offset 0 is the fallback, and buffers of 12288 bytes or less are tested only there. With
    // 20000 bytes and the magic at 8192 but not at 4096, hdr is base + 8192; with it at neither,
    // offset 0 is tested last.
    uint64_t candidate = 0;
    if (size > 12288) {
        if (hasBytes(base, size, 4096, "gDla", 4)) candidate = 4096;
        else if (hasBytes(base, size, 8192, "gDla", 4)) candidate = 8192;
    }
    return hasBytes(base, size, candidate, "gDla", 4) ? base + candidate : nullptr;
}

// A FAT boot sector: jump, geometry and signature checks (filesystem/fat.cpp).
const uint8_t* matchFAT(const uint8_t* base, uint64_t size, const char**) {
    // The geometry is filled and then dropped; only whether fatGeometry accepts the sector decides
    // the match, and hdr is always base.
    FatGeometry g;
    return fatGeometry(base, size, &g) ? base : nullptr;
}

// Adapts looksLikeOldTar to the Matcher shape; matchRule has already required the row's 512 bytes
// before this runs.
const uint8_t* matchOldTar(const uint8_t* base, uint64_t size, const char**) {
    return looksLikeOldTar(base, size) ? base : nullptr;
}

// Tests run in a fixed order: minSize first, so no matcher or search sees a shorter buffer; then a
// custom matcher, which replaces the magic test entirely; then a window search; otherwise an exact
// compare at offset.
const uint8_t* matchRule(const DetectRule& r, const uint8_t* base, uint64_t size, const char** description) {
    if (size < r.minSize) return nullptr;
    if (r.match) return r.match(base, size, description);
    if (r.window) {
        // The window is clipped to the buffer, so a 32-byte window over a 10-byte buffer searches
        // just those 10 bytes.
        uint64_t w = size < r.window ? size : r.window;
        const uint8_t* at = bmhmemmem(base, w, (const uint8_t*)r.magic, r.length);
        // With hdrAtMatch false a hit still yields base; with it true and the magic found at byte
        // 5, hdr is base + 5.
        return at && !r.hdrAtMatch ? base : at;
    }
    return hasBytes(base, size, r.offset, r.magic, r.length) ? base : nullptr;
}

// Readers of formats that are only named: a fixed line, nothing listed.
Outcome readELF(const ReadRequest&) {
    printf("ELF!\n");
    return notHandled();  // the fallbacks scan ELF files for embedded volumes
}
// Prints the name and reports handled with status 0, so nothing further is tried on the buffer.
Outcome readCPIO(const ReadRequest&) {
    printf("CPIO Archive\n");
    return handledWith(0);
}
// Same as readCPIO: a fixed line, then handled with status 0.
Outcome readBitcode(const ReadRequest&) {
    printf("LLVM BitCode (not handled... yet)\n");
    return handledWith(0);
}

// Row for a magic at offset 0 with no window, size floor or matcher. The length is sizeof minus
// the literal's terminator, so AT0("BZ") has length 2 and embedded zero bytes count; the argument
// must be a string literal, not a pointer.
#define AT0(m) DetectRule{m, sizeof(m) - 1, 0, 0, false, 0, nullptr}

}  // namespace

// Rows are tried top to bottom and the first rule that matches wins, so order settles overlaps:
// short prefixes such as "AA" or "BZ" claim any buffer starting with them before later rows are
// tried, and FAT comes last. A row without description reports "Unknown" unless its matcher sets
// one; a row without reader makes readImage answer not handled. Codes may repeat (three tar rows,
// two TZAR rows), but readImage only calls the first row carrying a code.
const FormatRow kFormats[] = {
    {DetectRule{"\x02\x21\x4C\x18", 4, 0, 32, true, 0, nullptr}, kTypeLZ4Legacy, "LZ4 (legacy)",
     [](const ReadRequest& r) { return handleLZ4(r.hdr, r.fromHdr, r.extractName); }},
    {AT0("\x28\xB5\x2F\xFD"), kTypeZstd, "Zstandard", [](const ReadRequest& r) { return handleZstandard(r.base, r.size, r.extractName); }},
    {AT0("!<arch>\n"), kTypeAR, "current ar archive random library", [](const ReadRequest& r) { return handleAR(r.base, r.size, r.extractName); }},
    {AT0("\xED\xAB\xEE\xDB"), kTypeRPM, "Redhat Package Manager File", [](const ReadRequest& r) { return handleRPM(r.base, r.size); }},
    {AT0("AA"), kTypeAA, "Apple Archiver", [](const ReadRequest& r) { return handleAAYAA(r.base, r.size); }},
    {AT0("YAA"), kTypeYAA, "Apple Archiver (YAA)", [](const ReadRequest& r) { return handleAAYAA(r.base, r.size); }},
    {AT0("SINGLE_N_LONELY"), kTypeSnL, "Motorola boot loader image", [](const ReadRequest& r) { return handleSnL(r.base, r.size, r.extractFlag); }},
    {AT0("ANDROID!"), kTypeAndroidBoot, "Android standard boot image",
     [](const ReadRequest& r) { return handleAndroidBootImg(r.base, r.size, r.hdr, r.extractName); }},
    {AT0("DHTB"), kTypeDHTB, "DHTB", [](const ReadRequest& r) { return handleDHTB(r.base, r.size, r.extractName); }},
    {AT0("\x42\x00\x50\x00"), kTypePAC, "Spreadtrum/UniSoc PAC(ket)",
     [](const ReadRequest& r) { return handleUnisocPac(r.base, r.size, r.extractName); }},
    {AT0("\x37\x7A\xBC\xAF\x27\x1C"), kType7Zip, "7-Zip archive", [](const ReadRequest& r) { return handle7Zip(r.base, r.size, r.extractName); }},
    {DetectRule{"\xDE\xC0\x17\x0B\x00", 5, 0, 0, false, 0, nullptr}, kTypeBitcode, "LLVM Bitcode", readBitcode},
    {DetectRule{"IMAGEWTY\x00", 9, 0, 0, false, 0, nullptr}, kTypeZowie, "ZowieBox",
     [](const ReadRequest& r) { return handleZowie(r.base, r.size, r.extractName); }},
    {DetectRule{nullptr, 0, 0, 0, false, 0, matchPE}, kTypePE, nullptr, [](const ReadRequest& r) { return handlePE(r.base, r.size, r.hdr); }},
    {AT0("VNDRBOOT"), kTypeVendorBoot, nullptr, [](const ReadRequest& r) { return handleVendorBootImg(r.base, r.size, r.hdr, r.extractName); }},
    {AT0("BOOTLDR!"), kTypeBootLoader, "Android boot loader image",
     [](const ReadRequest& r) { return handleBootLoaderImg(r.base, r.size, r.hdr, r.extractName); }},
    {AT0("CrAU"), kTypeCrAU, "Android/ChromeOS Auto-Update", [](const ReadRequest& r) { return handleCrAu(r.base, r.size, r.extractName); }},
    {AT0("FBPT"), kTypeFBPT, "FBPT (Partition Table)", [](const ReadRequest& r) { return handleFBPT(r.base, r.size); }},
    {DetectRule{"TOC\x00", 4, 0, 0, false, 0, nullptr}, kTypeSamsungTOC, nullptr,
     [](const ReadRequest& r) { return handleSamsungTOC(r.base, r.size, r.extractName); }},
    {DetectRule{"MSDOS", 5, 3, 0, false, 0, nullptr}, kTypeMBR, "MSDOS/MBR", nullptr},
    {DetectRule{nullptr, 0, 0, 0, false, 0, matchELF}, kTypeELF, nullptr, readELF},
    {DetectRule{"rkosftab", 8, 0, 80, false, 0, nullptr}, kTypeFTAB, "AAPL RTKit FTAB",
     [](const ReadRequest& r) { return handleFTAB(r.base, r.size, r.extractName); }},
    // Not handled when no reader takes the payload: the fallbacks run then.
    {DetectRule{"IM4P", 4, 0, 16, true, 0, nullptr}, kTypeIM4P, "IMG4 Container",
     [](const ReadRequest& r) { return readIM4P(r.base, r.size, r.extractName, nullptr); }},
    {DetectRule{"DNUB", 4, 0, 80, true, 0, nullptr}, kTypeBundle, "AAPL BNDL",
     [](const ReadRequest& r) { return handleBUNDle(r.base, r.size, r.extractName); }},
    {DetectRule{"bvx2", 4, 0, 80, true, 0, nullptr}, kTypeBVX2, "BVX Compressed",
     [](const ReadRequest& r) { return handleBVX2(r.base, r.size, r.extractName, nullptr); }},
    {AT0("\x04\x22\x4D\x18"), kTypeLZ4, "LZ4", [](const ReadRequest& r) { return handleLZ4(r.base, r.size, r.extractName); }},
    {AT0("\x27\x05\x19\x56"), kTypeUBoot, "uBoot", nullptr},
    {AT0("BZ"), kTypeBZ2, "BZIP2", [](const ReadRequest& r) { return handleBZ2(r.base, r.size, r.extractName); }},
    {AT0("\x1F\x8B"), kTypeGZ, "GZIP", [](const ReadRequest& r) { return handleGZ(r.base, r.size, r.extractName); }},
    {AT0("xar!"), kTypeXAR, "XAR", [](const ReadRequest& r) { return handleXAR(r.base, r.size); }},
    {AT0("Rar!"), kTypeRAR, "RAR", [](const ReadRequest& r) { return handleRAR(r.base, r.size, r.extractName); }},
    {DetectRule{"\xFD" "7zXZ\x00", 6, 0, 0, false, 0, nullptr}, kTypeXZ, "XZ", [](const ReadRequest& r) { return handleXZ(r.base, r.size, r.extractName); }},
    {DetectRule{"\x4D\x21\x52\x00", 4, 0, 0, false, 0, nullptr}, kTypeTZAR, "Samsung TZAR",
     [](const ReadRequest& r) { return handleTZAR(r.base, r.size, r.extractName); }},
    {DetectRule{"\xDC\x74\x63\x00", 4, 0, 0, false, 0, nullptr}, kTypeTZAR, "Samsung TZAR",
     [](const ReadRequest& r) { return handleTZAR(r.base, r.size, r.extractName); }},
    {AT0("PK\x03\x04"), kTypeZip, "ZIP", [](const ReadRequest& r) { return handleZipFile(r.base, r.size, r.extractName); }},
    {AT0("\xD7\xB7\xAB\x1E"), kTypeDTBO, "DTBO", [](const ReadRequest& r) { return handleDTBO(r.base, r.size, r.extractName); }},
    {AT0("AVB0"), kTypeAVB, "Android Verified Boot signature", [](const ReadRequest& r) { return handleAVB(r.base, r.size); }},
    {AT0("\x7F\xA5\x54\x41"), kTypeTA, "Samsung TA", [](const ReadRequest& r) { return handleTA(r.base, r.size, r.extractName); }},
    {AT0("DTBH"), kTypeDTBH, "Samsung DTBH", [](const ReadRequest& r) { return handleDTBH(r.base, r.size, r.extractFlag); }},
    {AT0("FBPK"), kTypeFBPK, "QCom FPBK", [](const ReadRequest& r) { return handleFBPK(r.base, r.size, r.extractName, nullptr); }},
    {AT0("\x88\x16\x88\x58"), kTypeMediatek, "MTK Image", [](const ReadRequest& r) { return handleMediatekFile(r.base, r.size, r.extractFlag); }},
    {AT0("pbzx"), kTypePBZX, "PBZX", [](const ReadRequest& r) { return handlePBZX(r.base, r.size, r.extractName); }},
    // Sparse images are listed by the fallbacks.
    {AT0("\x3A\xFF\x26\xED"), kTypeSparse, "Android Sparse Image", nullptr},
    // 0 after the listing; 1 when too short for its header.
    {AT0("\xBE\xBA\xAD\xFE"), kTypeSymCache, "Darwin symbol cache", [](const ReadRequest& r) { return handleSymCache(r.base, r.size); }},
    {DetectRule{"ustar\x00", 6, 257, 0, false, 257, nullptr}, kTypeTar, "POSIX Tar archive", [](const ReadRequest& r) { return handleTar(r.base, r.size, r.extractName); }},
    {DetectRule{"ustar  \x00", 8, 257, 0, false, 257, nullptr}, kTypeTar, "POSIX Tar archive", [](const ReadRequest& r) { return handleTar(r.base, r.size, r.extractName); }},
    {DetectRule{nullptr, 0, 0, 0, false, 512, matchOldTar}, kTypeTar, "Tar archive (v7)",
     [](const ReadRequest& r) { return handleTar(r.base, r.size, r.extractName); }},
    {AT0("070707"), kTypeCPIO, "CPIO", readCPIO},
    {DetectRule{"\x53\xEF", 2, 1080, 0, false, 2049, nullptr}, kTypeExt, "Linux Ext2/3/4/? Filesystem Image",
     [](const ReadRequest& r) { return readExtFilesystem(r.base, r.size, r.extractName, r.extractFlag); }},
    {DetectRule{"\xE2\xE1\xF5\xE0", 4, 1024, 0, false, 2049, nullptr}, kTypeEROFS, "Huawei EROFS Filesystem Image",
     [](const ReadRequest& r) { return handleEROFS(r.base, r.size, r.extractName, r.extractFlag); }},
    {AT0("hsqs"), kTypeSquashfs, "Squashfs Filesystem Image",
     [](const ReadRequest& r) { return readSquashfs(r.base, r.size, r.extractName, r.extractFlag); }},
    {DetectRule{"NXSB", 4, 0, 256, false, 2049, nullptr}, kTypeAPFS, nullptr, [](const ReadRequest& r) { return handleAPFS_raw(r.base, r.size); }},
    {DetectRule{nullptr, 0, 0, 0, false, 0, matchSuper}, kTypeSuper, nullptr,
     [](const ReadRequest& r) { return doSuper(r.base, r.size, r.extractName, nullptr); }},
    // Last: a boot sector another row names keeps its name.
    {DetectRule{nullptr, 0, 0, 0, false, 512, matchFAT}, kTypeFAT, "FAT12/16/32 Filesystem Image",
     [](const ReadRequest& r) { return handleFAT(r.base, r.size, r.extractName, r.extractFlag); }},
};
// Counted here, where the array's full size is visible; other files see only the extern
// declaration.
const size_t kFormatCount = sizeof kFormats / sizeof *kFormats;

// Returns the hdr of the first matching row and reports its code and text; with no match the
// outputs keep kTypeUnknown and "Unknown" and the result is nullptr.
const uint8_t* detectImageType(const uint8_t* base, uint64_t fileSize, int32_t* typeCode, const char** description) {
    // Without somewhere to store the code nothing is written, not even the description.
    if (!typeCode) return nullptr;
    if (description) *description = "Unknown";
    *typeCode = kTypeUnknown;
    // A null buffer still leaves the defaults written just above.
    if (!base) return nullptr;
    for (size_t i = 0; i < kFormatCount; i++) {
        const FormatRow& row = kFormats[i];
        // Seeded with the row's text so a matcher such as matchELF can replace it; when it stays
        // null, "Unknown" is kept.
        const char* text = row.description;
        if (const uint8_t* hdr = matchRule(row.rule, base, fileSize, &text)) {
            *typeCode = row.code;
            if (description && text) *description = text;
            return hdr;
        }
    }
    return nullptr;
}

// Dispatch order is fixed: a find pattern first, then a name starting with the character '0' as a
// range for doExtract, and only then the table reader for typeCode; an unknown code or a row
// without reader gives notHandled.
Outcome readImage(const uint8_t* base, uint64_t fileSize, const uint8_t* hdr, int32_t typeCode,
                  const char* extractName, const char* findPattern) {
    // A find request ignores typeCode and reports handled with 0 whatever doFind returns.
    if (findPattern) {
        doFind(base, fileSize, findPattern);
        return handledWith(0);
    }
    if (extractName && extractName[0] == '0') return handledWith(doExtract(base, fileSize, extractName));
    for (size_t i = 0; i < kFormatCount; i++) {
        if (kFormats[i].code != typeCode) continue;
        if (!kFormats[i].read) return notHandled();
        // Positions found by a search lie inside the buffer; what remains from there.
        uint64_t fromHdr = hdr && hdr >= base && hdr <= base + fileSize ? fileSize - (uint64_t)(hdr - base) : 0;
        // extractFlag is 1 for any extract name, "all" included; findPattern is null here because
        // the find branch has already returned.
        ReadRequest request{base, fileSize, hdr, fromHdr, extractName, extractName ? 1 : 0, findPattern};
        return kFormats[i].read(request);
    }
    return notHandled();
}
