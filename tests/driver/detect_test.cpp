// Detection rules and the dispatcher's own reports.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "support/support.h"

namespace {

// What detection gave for one buffer: type code, description and header position.
struct Detected {
    int32_t code;
    std::string description;
    long hdrOffset;  // -1 for none
};

// `code` starts at -7 and `description` at null, so a call that sets nothing shows in the result;
// a null description reads "(null)", and the header position is its distance from the start, or -1
// when null.
Detected detect(const ByteVec& b) {
    int32_t code = -7;
    const char* description = nullptr;
    const uint8_t* hdr = detectImageType(b.data(), b.size(), &code, &description);
    return {code, description ? description : "(null)", hdr ? (long)(hdr - b.data()) : -1};
}

// `offset` bytes of 0x11, then the magic, then 0x22 up to `total`; as no padding byte is zero, the
// zeros a "needs its zero" case relies on come only from the magic. E.g. at(3, "MSDOS") is 8
// bytes.
ByteVec at(size_t offset, const std::string& magic, size_t total = 0) {
    ByteVec v(offset, 0x11);
    v.insert(v.end(), magic.begin(), magic.end());
    if (v.size() < total) v.resize(total, 0x22);
    return v;
}

// Keeps embedded zero bytes, where a bare literal would stop at the first one.
std::string S(const char* p, size_t n) { return std::string(p, n); }

}  // namespace

TEST(Detect, RulesInOrder) {
    const uint8_t ffs2[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
    ByteVec elfVolume = at(0, "\x7f" "ELF", 64);
    // The 16 bytes of `ffs2` are placed at offset 64, just after the 64-byte ELF buffer.
    elfVolume.insert(elfVolume.end(), ffs2, ffs2 + 16);
    ByteVec pe = at(0, S("MZ\0", 3), 200);
    // The PE signature sits at offset 128 of a 200-byte buffer.
    pe[128] = 'P'; pe[129] = 'E'; pe[130] = 0; pe[131] = 0;
    // The same magic at 1080 is found in 2049 bytes but not in 2048.
    ByteVec ext(2049, 0); ext[1080] = 0x53; ext[1081] = 0xEF;
    ByteVec ext2048(2048, 0); ext2048[1080] = 0x53; ext2048[1081] = 0xEF;
    // The magic is placed at offset 1024 of a 4096-byte buffer.
    ByteVec erofs(4096, 0); erofs[1024] = 0xE2; erofs[1025] = 0xE1; erofs[1026] = 0xF5; erofs[1027] = 0xE0;

    // Rules are tried in the table's order: the legacy LZ4 magic at 20 wins over ANDROID! at 0,
    // but one starting at 29 is not found. Several codes come with the description "Unknown", and
    // the header offset can be nonzero, as for IM4P at 8, or super at 4096, which is only looked
    // for in more than 12288 bytes.
    struct Case {
        const char* what;
        ByteVec bytes;
        int32_t code;
        std::string description;
        long hdr;
    } cases[] = {
        {"legacy lz4 anywhere in 32 bytes wins", at(0, "ANDROID!" + S("\0\0\0\0\0\0\0\0\0\0\0\0", 12) + "\x02\x21\x4c\x18"), 445, "LZ4 (legacy)", 20},
        {"legacy lz4 past 32 bytes", at(29, "\x02\x21\x4c\x18", 40), 0, "Unknown", -1},
        {"zstd", at(0, "\x28\xb5\x2f\xfd"), 446, "Zstandard", 0},
        {"ar", at(0, "!<arch>\n"), 778, "current ar archive random library", 0},
        {"rpm", at(0, "\xed\xab\xee\xdb"), 1200, "Redhat Package Manager File", 0},
        {"AA anything", at(0, "AAxyz"), 1111, "Apple Archiver", 0},
        {"YAA", at(0, "YAA1"), 1112, "Apple Archiver (YAA)", 0},
        {"motorola", at(0, "SINGLE_N_LONELY"), 42, "Motorola boot loader image", 0},
        {"boot", at(0, "ANDROID!"), 1, "Android standard boot image", 0},
        {"dhtb", at(0, "DHTB"), 44, "DHTB", 0},
        {"pac", at(0, S("B\0P\0", 4)), 43, "Spreadtrum/UniSoc PAC(ket)", 0},
        {"7z", at(0, "7z\xbc\xaf\x27\x1c"), 777, "7-Zip archive", 0},
        {"bitcode needs its zero", at(0, S("\xde\xc0\x17\x0b\0", 5)), 5000, "LLVM Bitcode", 0},
        {"bitcode without zero", at(0, "\xde\xc0\x17\x0b\x01"), 0, "Unknown", -1},
        {"zowie needs its zero", at(0, S("IMAGEWTY\0", 9)), 10000, "ZowieBox", 0},
        {"zowie without zero", at(0, "IMAGEWTYX"), 0, "Unknown", -1},
        {"pe", pe, 7, "Unknown", 128},
        {"MZ without PE goes on", at(0, S("MZ\0", 3) + "BOOTLDR!"), 0, "Unknown", -1},
        {"dos exe with third byte set", at(0, S("MZ\x90\0", 4), 100), 0, "Unknown", -1},
        {"vendor boot", at(0, "VNDRBOOT"), 3, "Unknown", 0},
        {"bootloader", at(0, "BOOTLDR!"), 2, "Android boot loader image", 0},
        {"ota payload", at(0, "CrAU"), 8, "Android/ChromeOS Auto-Update", 0},
        {"fbpt", at(0, "FBPT"), 201, "FBPT (Partition Table)", 0},
        {"toc", at(0, S("TOC\0", 4)), 204, "Unknown", 0},
        {"mbr", at(3, "MSDOS"), 41, "MSDOS/MBR", 0},
        {"elf", at(0, "\x7f" "ELF", 64), 40, "ELF", 0},
        {"elf with volume", elfVolume, 40, "ELF + encapsulated UEFI Firmware volume", 0},
        {"ftab in 80 bytes", at(40, "rkosftab"), 18, "AAPL RTKit FTAB", 0},
        {"im4p in 16 bytes", at(8, "IM4P"), 751, "IMG4 Container", 8},
        {"im4p past 16 bytes", at(13, "IM4P"), 0, "Unknown", -1},
        {"bundle", at(70, "DNUB"), 1212, "AAPL BNDL", 70},
        {"bvx2", at(3, "bvx2"), 2222, "BVX Compressed", 3},
        {"lz4 frame", at(0, "\x04\x22\x4d\x18"), 444, "LZ4", 0},
        {"uboot", at(0, "\x27\x05\x19\x56"), 13, "uBoot", 0},
        {"bzip2", at(0, "BZh9"), 222, "BZIP2", 0},
        {"gzip", at(0, "\x1f\x8b\x08"), 333, "GZIP", 0},
        {"xar", at(0, "xar!"), 999, "XAR", 0},
        {"rar", at(0, "Rar!"), 998, "RAR", 0},
        {"xz needs its zero", at(0, S("\xfd" "7zXZ\0", 6)), 555, "XZ", 0},
        {"xz without zero", at(0, "\xfd" "7zXZ\x01"), 0, "Unknown", -1},
        {"tzar", at(0, S("M!R\0", 4)), 16, "Samsung TZAR", 0},
        {"tzar second magic", at(0, S("\xdc\x74\x63\0", 4)), 16, "Samsung TZAR", 0},
        {"zip", at(0, "PK\x03\x04"), 111, "ZIP", 0},
        {"dtbo", at(0, "\xd7\xb7\xab\x1e"), 12, "DTBO", 0},
        {"avb", at(0, "AVB0"), 6, "Android Verified Boot signature", 0},
        {"ta", at(0, "\x7f\xa5\x54\x41"), 17, "Samsung TA", 0},
        {"dtbh", at(0, "DTBH"), 15, "Samsung DTBH", 0},
        {"fbpk", at(0, "FBPK"), 200, "QCom FPBK", 0},
        {"mtk", at(0, "\x88\x16\x88\x58"), 30, "MTK Image", 0},
        {"pbzx", at(0, "pbzx"), 888, "PBZX", 0},
        {"sparse", at(0, "\x3a\xff\x26\xed"), 4, "Android Sparse Image", 0},
        {"symbol cache", at(0, "\xbe\xba\xad\xfe"), 19, "Darwin symbol cache", 0},
        {"tar posix", at(257, S("ustar\0", 6)), 666, "POSIX Tar archive", 0},
        {"tar gnu", at(257, S("ustar  \0", 8)), 666, "POSIX Tar archive", 0},
        {"cpio", at(0, "070707"), 700, "CPIO", 0},
        {"ext at 2049 bytes", ext, 100, "Linux Ext2/3/4/? Filesystem Image", 0},
        {"ext at 2048 bytes is too short", ext2048, 0, "Unknown", -1},
        {"erofs", erofs, 101, "Huawei EROFS Filesystem Image", 0},
        {"apfs", at(32, "NXSB", 4096), 102, "Unknown", 0},
        {"super at 0, short", at(0, "gDla", 12288), 5, "Unknown", 0},
        {"super at 4096 in 12288 bytes is not looked for", at(4096, "gDla", 12288), 0, "Unknown", -1},
        {"super at 4096", at(4096, "gDla", 12289), 5, "Unknown", 4096},
        {"super at 8192", at(8192, "gDla", 20000), 5, "Unknown", 8192},
        {"nothing", at(0, "hello world"), 0, "Unknown", -1},
        {"magic cut by the end", at(0, "ANDROID"), 0, "Unknown", -1},
        {"empty", ByteVec(), 0, "Unknown", -1},
    };
    for (auto& c : cases) {
        Detected d = detect(c.bytes);
        EXPECT_EQ(d.code, c.code) << c.what;
        EXPECT_EQ(d.description, c.description) << c.what;
        EXPECT_EQ(d.hdrOffset, c.hdr) << c.what;
    }
}

// Without a pointer for the type code, nothing is examined, even for a known magic, and the
// description is left untouched.
TEST(Detect, NoTypeCodePointerExaminesNothing) {
    ByteVec b = bytesOf("ANDROID!");
    const char* description = nullptr;
    EXPECT_EQ(detectImageType(b.data(), b.size(), nullptr, &description), nullptr);
    EXPECT_EQ(description, nullptr);
}

// Detected formats with no reader print a line and end with status 0. ELF prints "ELF!" and goes
// on to the fallback, whose three words are the first twelve bytes read little-endian, e.g. four
// 0x01 bytes print as 0x1010101.
TEST(Dispatch, InlineReportsOfFormatsWithoutAHandler) {
    std::string dir = makeTempDir();
    writeFile(dir + "/a.cpio", std::string("070707") + std::string(100, '1'));
    writeFile(dir + "/a.bc", std::string("\xde\xc0\x17\x0b\0\0\0\0", 8));
    writeFile(dir + "/a.elf", std::string("\x7f" "ELF") + std::string(60, '\x01'));
    struct Case {
        const char* file;
        std::string out, err;
    } cases[] = {
        {"a.cpio", "CPIO Archive\n", ""},
        {"a.bc", "LLVM BitCode (not handled... yet)\n", ""},
        {"a.elf", "ELF!\nINst: 0x464c457f, 0x1010101, 0x1010101\n", "a.elf: not a recognized image. Sorry\n"},
    };
    for (auto& c : cases) {
        RunResult r = runTarvok({c.file}, {.dir = dir});
        EXPECT_EQ(r.status, 0) << c.file;
        EXPECT_EQ(r.out, c.out) << c.file;
        EXPECT_EQ(r.err, c.err) << c.file;
    }
}

TEST(Dispatch, SearchAndRangeComeBeforeAnyFormat) {
    std::string dir = makeTempDir();
    writeFile(dir + "/a.cpio", std::string("070707") + std::string(100, '1'));
    RunResult r = runTarvok({"-f", "0707", "a.cpio"}, {.dir = dir});
    // 6 + 55 = 61 bytes of context from the match, then "..".
    EXPECT_EQ(r.out, "0x0: 070707" + std::string(55, '1') + "..\n");  // 61 bytes of context
    // "0x2+0x4" is start plus size, so bytes 2 to 5, saved as portion.0x2-0x6; nothing is printed,
    // since the CPIO report is never reached.
    r = runTarvok({"a.cpio", "extract", "0x2+0x4"}, {.dir = dir});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(dir + "/extracted/portion.0x2-0x6"), bytesOf("0707"));
}
