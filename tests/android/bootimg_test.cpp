// Boot, vendor-boot, bootloader and vbmeta images: listings and extraction,
// with images made by mkbootimg and crafted ones.
#include <gtest/gtest.h>

#include "android/boot_fixtures.h"
#include "core/sha1.h"
#include "support/support.h"

#include <cstdarg>
#include <cstdio>
#include <sys/stat.h>

using namespace bootfx;

namespace {

// Asks the compiler to check every call's format string against its arguments, as it would for
// printf.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed 512-byte buffer. vsnprintf stops after 511 characters, so any expected text
// longer than that would come back cut short.
std::string fmt(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Reads a little-endian 32-bit word starting at byte offset at. It indexes b directly, so at + 3
// must lie inside b. Bytes 01 02 03 04 give 0x04030201.
uint32_t le32At(const ByteVec& b, size_t at) {
    return (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) | ((uint32_t)b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}

// Debian's mkbootimg 29 computes the recovery DTBO offset as a float and
// fails to pack it; this runs it with integer packing.
void writeMkbootimgWrapper(const std::string& dir) {
    // The script replaces struct.pack before it runs the installed mkbootimg as __main__, so every
    // pack call inside mkbootimg turns float arguments into ints. argv is rebuilt so that
    // mkbootimg parses only the options given after mkb.py.
    writeFile(dir + "/mkb.py", std::string(
        "import struct, runpy, sys\n"
        "_pack = struct.pack\n"
        "struct.pack = lambda f, *a: _pack(f, *[int(x) if isinstance(x, float) else x for x in a])\n"
        "sys.argv = ['mkbootimg'] + sys.argv[1:]\n"
        "runpy.run_path('/usr/bin/mkbootimg', run_name='__main__')\n"));
}

// Rebuilds the tool's ID text from the eight little-endian words of the 32-byte id field at 576.
// Each word is printed as unpadded lowercase hex, so the expectation matches whatever digest
// mkbootimg stored. The image must hold at least 608 bytes.
std::string idWords(const ByteVec& img) {
    std::string s;
    for (int i = 0; i < 8; i++) s += fmt("%x", le32At(img, 576 + 4 * i));
    return s;
}

// Writes a minimal device-tree source with the given model, compiles it with dtc inside dir and
// returns the blob. Later checks compare listed sizes and extracted bytes against it.
ByteVec compileDts(const std::string& dir, const std::string& name, const std::string& model) {
    writeFile(dir + "/" + name + ".dts",
              "/dts-v1/;\n/ { model = \"" + model + "\"; compatible = \"tarvok,test\"; #address-cells = <1>; };\n");
    // EXPECT rather than ASSERT: a dtc failure is reported, but the test goes on with whatever
    // file is read back.
    EXPECT_EQ(sh("dtc -q -I dts -O dtb -o " + name + ".dtb " + name + ".dts", dir), 0);
    return readFile(dir + "/" + name + ".dtb");
}

}  // namespace

// One mkbootimg run: the header version, the page size, and which optional parts (second stage,
// DTB, recovery DTBO) are passed.
struct MkbootimgCase {
    const char* label;
    int version;
    int page;
    bool second, dtb, recoveryDtbo;
};

// Makes gtest print a case by its label in failure messages instead of dumping its raw bytes.
void PrintTo(const MkbootimgCase& c, std::ostream* os) { *os << c.label; }

class MkbootimgLegacy : public ::testing::TestWithParam<MkbootimgCase> {};

// Versions 0 to 2 made by mkbootimg: the listing shows the header's values
// and the layout, extraction gives back the very bytes that went in.
TEST_P(MkbootimgLegacy, ListsAndExtracts) {
    const MkbootimgCase& c = GetParam();
    std::string dir = makeTempDir();
    // Fixed seeds make the parts reproducible. None of the sizes is a page multiple, so every page
    // count rounds up.
    ByteVec kernel = randomBytes(5000, 7), ramdisk = randomBytes(3000, 8), second = randomBytes(1200, 9);
    writeFile(dir + "/kernel.bin", kernel);
    writeFile(dir + "/ramdisk.bin", ramdisk);
    writeFile(dir + "/second.bin", second);
    ByteVec dtb = compileDts(dir, "board", "Tarvok Board");
    writeMkbootimgWrapper(dir);
    std::string cmd = fmt("python3 mkb.py --kernel kernel.bin --ramdisk ramdisk.bin --header_version %d --pagesize %d "
                          "--board tboard --cmdline 'console=ttyS0 quiet' --os_version 11.0.0 --os_patch_level 2023-01 "
                          "--id -o boot.img",
                          c.version, c.page);
    if (c.second) cmd += " --second second.bin";
    if (c.dtb) cmd += " --dtb board.dtb";
    if (c.recoveryDtbo) cmd += " --recovery_dtbo board.dtb";
    ASSERT_EQ(sh(cmd + " >/dev/null", dir), 0);
    ByteVec img = readFile(dir + "/boot.img");

    // Offsets follow the legacy layout: the header fills page 0, and kernel, ramdisk and second
    // stage each start on a page boundary. For v2 at 2048 bytes, K = 3, R = 2 and S = 1. That puts
    // the kernel at 0x800, the ramdisk at 4 × 2048 = 0x2000 and the device tree at 7 × 2048 =
    // 0x3800.
    size_t P = c.page, K = pages(5000, P), R = pages(3000, P), S = c.second ? pages(1200, P) : 0;
    // The OS word packs version and patch level. 11 << 25 gives 0x16000000, and ((2023 − 2000) <<
    // 4) + month 1 gives 0x171.
    std::string expected = fmt("boot.img: Android Boot image v%d for OS ver 0x16000171 (11.0 Patch Level 2023-1)",
                               c.version);
    // Only v1 and v2 headers carry a header-size field, so a v0 listing has no size suffix.
    if (c.version == 1) expected += "(1648 byte header)";
    if (c.version == 2) expected += "(1660 byte header)";
    expected += "\n";
    expected += "Part                      \tSize      \tPages\t  Addr\n";
    expected += fmt("Kernel     (@0x%07zx):   \t5000    \t%-5zu\t0x10008000\n", P, K);
    expected += fmt("Ramdisk    (@0x%07zx):  \t3000    \t%-5zu\t0x11000000\n", (1 + K) * P, R);
    if (c.second) expected += fmt("Secondary:\t1200    \t%-5zu\t0x10f00000\n", S);
    // The DT row is printed even without a DTB, with size and pages 0. Its load address is 0
    // unless the header is version 2, which stores mkbootimg's default 0x11f00000.
    expected += fmt("Device Tree(@0x%07zx):  \t%8zu\t%-5zu\t0x%x\n", (1 + K + R + S) * P, c.dtb ? dtb.size() : 0,
                    c.dtb ? pages(dtb.size(), P) : 0, c.version == 2 ? 0x11f00000 : 0);
    if (c.recoveryDtbo) expected += fmt("Recovery DTBO/ACPIO: %zu\n", dtb.size());
    expected += "Tags:       0x10000100\n";
    expected += fmt("Flash Page Size: %zu bytes\n", P);
    expected += "ID: " + idWords(img) + "\n";  // mkbootimg hashes the parts, not the header
    expected += "Name:    tboard\n";
    expected += "CmdLine: console=ttyS0 quiet\n";
    RunResult r = runIn(dir, {"-v", "boot.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);

    // Extraction writes under dir/extracted, one file per part that is present.
    r = runIn(dir, {"boot.img", "extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/extracted/kernel"), kernel);
    EXPECT_EQ(readFile(dir + "/extracted/ramdisk"), ramdisk);
    // A second-stage file must appear exactly when one was packed.
    EXPECT_EQ(exists(dir + "/extracted/second"), c.second);
    if (c.second) {
        EXPECT_EQ(readFile(dir + "/extracted/second"), second);
    }
    if (c.dtb) {
        // The tree and what follows it up to the end of the image.
        ByteVec tree = readFile(dir + "/extracted/devicetree.dtb");
        ASSERT_GE(tree.size(), dtb.size());
        EXPECT_EQ(ByteVec(tree.begin(), tree.begin() + dtb.size()), dtb);
        // The extract run reports where it starts looking for the tree, and that must equal the
        // computed DT offset.
        EXPECT_TRUE(contains(r.out, fmt("Searching for DT at 0x%zx\n", (1 + K + R + S) * P)));
    }
}

// v0 covers a second stage without a DTB, and v1 the recovery DTBO. v2 covers the DTB at 2048 and
// at a 16384-byte page, where the kernel and the ramdisk each fit in one page.
INSTANTIATE_TEST_SUITE_P(Versions, MkbootimgLegacy,
                         ::testing::Values(MkbootimgCase{"v0", 0, 2048, true, false, false},
                                           MkbootimgCase{"v1", 1, 4096, false, false, true},
                                           MkbootimgCase{"v2", 2, 2048, true, true, false},
                                           MkbootimgCase{"v2big", 2, 16384, false, true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Version 3 has a fixed 4096-byte page and no load addresses, so the address column shows "-" and
// the kernel starts at 0x1000. The 9000-byte kernel takes 3 pages, which places the ramdisk at 4 ×
// 4096 = 0x4000. The OS word is 12 << 25 | 1 << 18 | 22 << 4 | 11 = 0x1804016b.
TEST(BootImage, MkbootimgVersion3) {
    std::string dir = makeTempDir();
    ByteVec kernel = randomBytes(9000, 3), ramdisk = randomBytes(4096, 4);
    writeFile(dir + "/kernel.bin", kernel);
    writeFile(dir + "/ramdisk.bin", ramdisk);
    ASSERT_EQ(sh("mkbootimg --kernel kernel.bin --ramdisk ramdisk.bin --header_version 3 --cmdline 'root=/dev/sda1 ro' "
                 "--os_version 12.1.0 --os_patch_level 2022-11 -o boot.img",
                 dir),
              0);
    RunResult r = runIn(dir, {"boot.img", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "boot.img: Android Boot image v3 for OS ver 0x1804016b (12.1 Patch Level 2022-11)\n"
              "Part                      \tSize      \tPages\t  Addr\n"
              "Kernel     (@0x0001000):   \t9000    \t3    \t-\n"
              "Ramdisk    (@0x0004000):  \t4096    \t1    \t-\n"
              "CmdLine: root=/dev/sda1 ro\n");
    r = runIn(dir, {"boot.img", "extract", "ramdisk"});  // the name selects nothing: all parts come out
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(dir + "/extracted/kernel"), kernel);
    EXPECT_EQ(readFile(dir + "/extracted/ramdisk"), ramdisk);
    // Random kernel bytes carry no compression signature and the image holds no tree, so both
    // notes appear on stderr while the status stays 0.
    EXPECT_TRUE(contains(r.err, "Can't find GZ, LZO *or* LZ4 signature here... won't decompress\n"));
    EXPECT_TRUE(contains(r.err, " Unable to locate device tree\n"));
}

// The id check hashes the first 1660 header bytes with the id zeroed.
TEST(BootImage, IdCheckAndOsVersion) {
    std::string dir = makeTempDir();
    LegacyBoot f;
    f.version = 0;
    f.kernel = randomBytes(100, 1);
    f.ramdisk = randomBytes(100, 2);
    f.osVersion = osVersion(11, 0, 2023, 1);
    ByteVec good = legacyBoot(f);
    uint8_t digest[20];
    // The digest covers the first 1660 bytes as built. Only the first 20 of the 32 id bytes
    // receive it.
    sha1(good.data(), 1660, digest);
    std::copy(digest, digest + 20, good.begin() + 576);
    ByteVec bad = good;
    // Flipping the low bit of byte 580, inside the digest's second word, makes the stored id
    // differ from the computed one. bad.img is therefore listed without the "SHA-1 correct" line.
    bad[580] ^= 1;
    writeFile(dir + "/good.img", good);
    writeFile(dir + "/bad.img", bad);
    RunResult r = runIn(dir, {"good.img"});
    EXPECT_EQ(r.out, "good.img: Android Boot image v0 for OS ver 0x16000171 (11.0 Patch Level 2023-1)\nSHA-1 correct\n\n");
    r = runIn(dir, {"bad.img"});
    EXPECT_EQ(r.out, "bad.img: Android Boot image v0 for OS ver 0x16000171 (11.0 Patch Level 2023-1)\n\n");
    r = runIn(dir, {"-v", "good.img"});
    // In the verbose listing the verdict follows the ID words on the same line, ahead of the blank
    // line and the name.
    EXPECT_TRUE(contains(r.out, "ID: " + idWords(good) + "SHA-1 correct\n\nName:    fixture\n")) << r.out;
}

TEST(BootImage, Version4BootSignature) {
    std::string dir = makeTempDir();
    // With 4096-byte pages, the 5000-byte kernel takes 2 pages and the 100-byte ramdisk 1. The
    // 4096-byte boot signature therefore begins at (1 + 2 + 1) × 4096 = 0x4000.
    ByteVec img = modernBoot(4, randomBytes(5000, 1), randomBytes(100, 2), "androidboot.x=1", randomBytes(4096, 3),
                             osVersion(13, 0, 2024, 2));
    writeFile(dir + "/v4.img", img);
    RunResult r = runIn(dir, {"v4.img", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "v4.img: Android Boot image v4 for OS ver 0x1a000182 (13.0 Patch Level 2024-2)\n"
              "Part                      \tSize      \tPages\t  Addr\n"
              "Kernel     (@0x0001000):   \t5000    \t2    \t-\n"
              "Ramdisk    (@0x0003000):  \t100     \t1    \t-\n"
              "Boot signature: 4096 bytes @0x4000\n"
              "CmdLine: androidboot.x=1\n");
}

// A version-2 image whose device-tree section holds two trees, followed by
// SEANDROIDENFORCE and an AVB footer pointing at a vbmeta block.
TEST(BootImage, DeviceTreeSectionMarkersAndAvbFooter) {
    std::string dir = makeTempDir();
    LegacyBoot f;
    f.version = 2;
    f.page = 2048;
    f.kernel = randomBytes(3000, 1);
    f.ramdisk = randomBytes(4096, 2);  // an exact multiple of the page
    ByteVec trees = fdt(0x100, 0x21);
    ByteVec second = fdt(0x80, 0x22);
    trees.insert(trees.end(), second.begin(), second.end());
    f.dtb = trees;
    ByteVec img = legacyBoot(f);
    // The header, two kernel pages and two ramdisk pages precede the device tree: 5 × 2048. The
    // 384 tree bytes fit in one page, so the image ends at dtAt + 2048.
    size_t dtAt = (1 + 2 + 2) * 2048;
    ASSERT_EQ(img.size(), dtAt + 2048);
    // The marker goes in the page after the trees. Padding to dtAt + 4096 then makes the vbmeta
    // block start on that boundary.
    setText(img, dtAt + 2048, "SEANDROIDENFORCE");
    img.resize(dtAt + 4096, 0);
    size_t vbAt = img.size();
    ByteVec vb = vbmeta(1, 0, "avbtool 1.1.0");
    img.insert(img.end(), vb.begin(), vb.end());
    // The footer claims an original size of vbAt + 8192 and points back to the vbmeta block at
    // vbAt. The listing places the footer in the image's last 64 bytes.
    appendAvbFooter(img, vbAt + 8192, vbAt, vb.size());
    writeFile(dir + "/boot.img", img);

    // QDEBUG=1 turns on the scanner's progress notes on stderr, which the checks below rely on.
    RunResult r = runIn(dir, {"-v", "boot.img"}, {{"QDEBUG", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, fmt("Device Tree(@0x%07zx):  \t     384\t1    \t0x11f00000\n", dtAt))) << r.out;
    EXPECT_TRUE(contains(r.err, fmt("Found DT - 256 bytes@0x%zx\n", dtAt))) << r.err;
    // The trees lie back to back: the second starts 0x100 bytes in, which is the first tree's
    // size.
    EXPECT_TRUE(contains(r.err, fmt("Found DT - 128 bytes@0x%zx\n", dtAt + 0x100))) << r.err;
    EXPECT_TRUE(contains(r.err, fmt("Found SEANDROIDENFORCE@0x%zx\n", dtAt + 2048))) << r.err;
    EXPECT_TRUE(contains(r.err, fmt("Found AVB Footer version 1.0 pointing to an AVB block of 0x%zx bytes  @0x%zx\n",
                                    vb.size(), vbAt)))
        << r.err;
    EXPECT_TRUE(contains(r.out, fmt("AVB0       (@0x%06zx):\t%-6zu\nAVBf       (@0x%06zx):\n", vbAt, vb.size(),
                                    img.size() - 64)))
        << r.out;

    r = runIn(dir, {"boot.img", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, fmt("Searching for DT at 0x%zx\n", dtAt)));
    // Both trees and everything after them to the end of the image, written once.
    EXPECT_EQ(readFile(dir + "/extracted/devicetree.dtb"), ByteVec(img.begin() + dtAt, img.end()));
    // No second copy is written under the underscore name that duplicate parts receive.
    EXPECT_FALSE(exists(dir + "/extracted/_devicetree.dtb"));
}

TEST(BootImage, AvbFooterPointingOutside) {
    std::string dir = makeTempDir();
    LegacyBoot f;
    f.version = 2;
    f.kernel = randomBytes(100, 1);
    f.ramdisk = randomBytes(100, 2);
    f.dtb = fdt(64);
    ByteVec img = legacyBoot(f);
    ByteVec outside = img, wrong = img;
    // outside points at 0x7fffffff, far past the end of the file. wrong points at 2048, inside the
    // file, where no vbmeta block was written.
    appendAvbFooter(outside, img.size() + 4096, 0x7fffffff, 0x1000);
    appendAvbFooter(wrong, img.size() + 4096, 2048, 0x1000);
    writeFile(dir + "/outside.img", outside);
    writeFile(dir + "/wrong.img", wrong);
    RunResult r = runIn(dir, {"-v", "outside.img"}, {{"QDEBUG", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "@0x7fffffff, which is outside this file image! Is it truncated?\n")) << r.err;
    // A footer whose target lies outside the file adds no AVB0 row to the listing.
    EXPECT_FALSE(contains(r.out, "AVB0"));
    r = runIn(dir, {"-v", "wrong.img"}, {{"QDEBUG", "1"}});
    EXPECT_TRUE(contains(r.err, ", but AVB_MAGIC was not found! (expected AVB0, got ")) << r.err;
    r = runIn(dir, {"-v", "wrong.img"});  // the notes are QDEBUG's only
    EXPECT_FALSE(contains(r.err, "AVB"));
}

TEST(BootImage, GzipKernelIsSavedAndDecompressed) {
    std::string dir = makeTempDir();
    writeFile(dir + "/plain", randomBytes(20000, 5));
    // -n leaves the name and timestamp out of the gzip header, so the compressed bytes depend only
    // on the input.
    ASSERT_EQ(sh("gzip -n -c plain > plain.gz", dir), 0);
    LegacyBoot f;
    f.kernel = readFile(dir + "/plain.gz");
    f.ramdisk = randomBytes(10, 1);
    writeFile(dir + "/boot.img", legacyBoot(f));
    RunResult r = runIn(dir, {"boot.img", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Found GZ Magic at offset 0\n"));
    // The compressed image is kept as kernelimage.gz, its contents as decompressed, and the raw
    // kernel section as kernel, each byte for byte.
    EXPECT_EQ(readFile(dir + "/extracted/kernelimage.gz"), f.kernel);
    EXPECT_EQ(readFile(dir + "/extracted/decompressed"), readFile(dir + "/plain"));
    EXPECT_EQ(readFile(dir + "/extracted/kernel"), f.kernel);
    struct stat st;
    ASSERT_EQ(stat((dir + "/extracted/kernelimage.gz").c_str(), &st), 0);
    // The saved image must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BootImage, Lz4KernelBehindAStubIsDecompressed) {
    std::string dir = makeTempDir();
    writeFile(dir + "/plain", randomBytes(70000, 6));
    ASSERT_EQ(sh("lz4 -q -c plain > plain.lz4", dir), 0);
    LegacyBoot f;
    f.kernel = ByteVec(300, 0x90);  // a stub before the compressed image
    ByteVec packed = readFile(dir + "/plain.lz4");
    f.kernel.insert(f.kernel.end(), packed.begin(), packed.end());
    f.ramdisk = randomBytes(10, 1);
    writeFile(dir + "/boot.img", legacyBoot(f));
    RunResult r = runIn(dir, {"boot.img", "extract"});
    EXPECT_EQ(r.status, 0);
    // The LZ4 frame begins right after the 300-byte stub, so the scan reports that offset.
    EXPECT_TRUE(contains(r.err, "Found LZ4 Magic at offset 300\n")) << r.err;
    // For LZ4 the output goes to kernel.decompressed, next to the untouched kernel section.
    EXPECT_EQ(readFile(dir + "/extracted/kernel.decompressed"), readFile(dir + "/plain"));
    EXPECT_EQ(readFile(dir + "/extracted/kernel"), f.kernel);
}

// Signatures are found at any offset; the first one wins.
TEST(BootImage, KernelSignaturesAtAnOffset) {
    // Each case holds the 4-byte signature, the note it must print, and the file the compressed
    // data is saved to, or null when that file is not checked.
    struct Case {
        const char* magic;
        const char* message;
        const char* saved;
    } cases[] = {
        {"\x89\x4c\x5a\x4f", "Found LZO Magic at offset 37\n", "kernelimage.lzo"},
        {"\x04\x22\x4d\x18", "Found LZ4 Magic at offset 37\n", nullptr},
        {"\x02\x21\x4c\x18", "Found LZ4 (legacy) Magic at offset 37\n", nullptr},
    };
    for (const Case& c : cases) {
        std::string dir = makeTempDir();
        LegacyBoot f;
        // 37 filler bytes put the signature at an offset that is neither zero nor aligned.
        f.kernel = ByteVec(37, 0x33);
        setText(f.kernel, 37, c.magic);
        // A gzip signature right after the first one must not be reported, because the earliest
        // match wins.
        setText(f.kernel, 41, "\x1f\x8b payload after the signature");
        f.ramdisk = randomBytes(10, 1);
        writeFile(dir + "/boot.img", legacyBoot(f));
        RunResult r = runIn(dir, {"boot.img", "extract"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(contains(r.err, "Found GZ"));
        if (c.saved) {
            // The saved LZO image runs from the signature at 37 to the end of the kernel section.
            EXPECT_EQ(readFile(dir + "/extracted/" + c.saved), ByteVec(f.kernel.begin() + 37, f.kernel.end()));
        }
    }
}

TEST(BootImage, RamdiskBeyondTheFile) {
    std::string dir = makeTempDir();
    LegacyBoot f;
    f.kernel = randomBytes(2048, 1);
    f.ramdisk = randomBytes(2048, 2);
    ByteVec img = legacyBoot(f);
    // Offset 16 is the ramdisk size field. 0x10000 = 65536 is larger than the whole image, which
    // holds only the header, kernel and ramdisk pages.
    setLe32(img, 16, 0x10000);
    writeFile(dir + "/boot.img", img);
    RunResult r = runIn(dir, {"boot.img", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, fmt("error: Ramdisk size (65536) would exceed file size (%zu)\n", img.size())));
    EXPECT_EQ(readFile(dir + "/extracted/kernel"), f.kernel);  // written before the check
    EXPECT_FALSE(exists(dir + "/extracted/ramdisk"));
    r = runIn(dir, {"boot.img"});  // listing alone reads no ramdisk
    EXPECT_EQ(r.status, 0);
}

// Headers whose layout cannot be computed or that do not fit the file.
TEST(BootImage, UnusableHeaders) {
    struct Case {
        const char* label;
        ByteVec image;
        const char* message;
    };
    LegacyBoot f;
    f.kernel = randomBytes(100, 1);
    ByteVec zeroPage = legacyBoot(f);
    // Offset 36 is the page size. Without it no section offset can be computed.
    setLe32(zeroPage, 36, 0);
    ByteVec shortHeader = legacyBoot(f);
    // One byte short of the 1660-byte header.
    shortHeader.resize(1659);
    ByteVec kernelPast = legacyBoot(f);
    // Offset 8 is the kernel size. 0x7fffff00 = 2147483392 is far beyond the 4096-byte file.
    setLe32(kernelPast, 8, 0x7fffff00);
    ByteVec secondPast = legacyBoot(f);
    // Offset 24 is the second-stage size, set to 0x100000 = 1048576.
    setLe32(secondPast, 24, 0x100000);
    std::vector<Case> cases = {
        {"zero page", zeroPage, "Page size is 0: the layout of this boot image cannot be computed\n"},
        {"short", shortHeader, "Boot image header truncated: the file has 1659 bytes, the header needs 1660\n"},
        {"kernel", kernelPast, "error: Kernel size (2147483392) would exceed file size (4096)\n"},
        {"second", secondPast, "error: Second stage size (1048576) would exceed file size (4096)\n"},
    };
    for (auto& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/boot.img", c.image);
        RunResult r = runIn(dir, {"boot.img", "extract"});
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_TRUE(contains(r.err, c.message)) << c.label << ": " << r.err;
        // Whatever fails, nothing may be written outside extracted, so every listed name must be
        // the input or lie under extracted/.
        for (auto& name : listFiles(dir)) EXPECT_TRUE(name == "boot.img" || name.rfind("extracted/", 0) == 0) << name;
    }
}

TEST(VendorBoot, MkbootimgVersion3) {
    std::string dir = makeTempDir();
    writeFile(dir + "/kernel.bin", randomBytes(100, 1));
    writeFile(dir + "/ramdisk.bin", randomBytes(100, 2));
    writeFile(dir + "/vramdisk.bin", randomBytes(3000, 3));
    ByteVec dtb = compileDts(dir, "soc", "Vendor SoC");
    // --vendor_boot makes mkbootimg write vendor.img next to boot.img. Only vendor.img is
    // examined.
    ASSERT_EQ(sh("mkbootimg --kernel kernel.bin --ramdisk ramdisk.bin --header_version 3 --vendor_boot vendor.img "
                 "--vendor_ramdisk vramdisk.bin --dtb soc.dtb --vendor_cmdline 'androidboot.hardware=x' "
                 "--board vboard --pagesize 2048 -o boot.img",
                 dir),
              0);
    ByteVec img = readFile(dir + "/vendor.img");
    RunResult r = runIn(dir, {"vendor.img"});
    EXPECT_EQ(r.status, 0);
    // The first line reports the header-size field at byte 2096. That field follows the magic,
    // version, page size, load addresses, ramdisk size, the 2048-byte cmdline, the tags and the
    // 16-byte name.
    EXPECT_EQ(r.out, fmt("Vendor boot image version 3 detected (%u bytes)\n", le32At(img, 2096)) +
                         "Page Size: 0x800\n"
                         "Kernel loaded to: 0x10008000, Ramdisk loaded to 0x11000000\n"
                         "Vendor ramdisk: 3000 bytes\n"
                         "Name: vboard\n"
                         "Tags: @0x10000100\n" +
                         fmt("DTB: %zu bytes loaded to 0x11f00000\n", dtb.size()) +
                         "Cmdline: androidboot.hardware=x\n");
    // Extraction writes the vendor ramdisk and the DTB as they went in.
    r = runIn(dir, {"vendor.img", "extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each extracted part gets one stderr line with its name and byte count, ramdisk first, then
    // DTB.
    EXPECT_EQ(r.err, fmt("Extracted vendor_ramdisk (3000 bytes)\nExtracted dtb (%zu bytes)\n", dtb.size()));
    EXPECT_EQ(readFile(dir + "/extracted/vendor_ramdisk"), readFile(dir + "/vramdisk.bin"));
    EXPECT_EQ(readFile(dir + "/extracted/dtb"), dtb);
}

TEST(VendorBoot, Version4RamdiskTableAndBootconfig) {
    std::string dir = makeTempDir();
    std::string bootconfig = "androidboot.serialno=1234\nkernel.x=y\n";
    // The 5000- and 300-byte ramdisks form a 5300-byte section. Each table entry records its own
    // size and offset, so dlkm starts at 0x1388 = 5000. The table line reads 2 × 108 = 216 bytes.
    ByteVec img = vendorBootV4(4096,
                               {{"init_boot", 1, randomBytes(5000, 1)}, {"dlkm", 3, randomBytes(300, 2)}},
                               fdt(200), bootconfig);
    writeFile(dir + "/vendor.img", img);
    RunResult r = runIn(dir, {"vendor.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Vendor boot image version 4 detected (2128 bytes)\n"
              "Page Size: 0x1000\n"
              "Kernel loaded to: 0x10008000, Ramdisk loaded to 0x11000000\n"
              "Vendor ramdisk: 5300 bytes\n"
              "Name: vendorfx\n"
              "Tags: @0x10000100\n"
              "DTB: 200 bytes loaded to 0x11f00000\n"
              "Cmdline: androidboot.console=ttyS0\n"
              "Ramdisk table - 2 entries x 108 bytes, (216 bytes total)\n"
              "0: init_boot (Type: 1, 0x1388 bytes @0x0)\n"
              "1: dlkm (Type: 3, 0x12c bytes @0x1388)\n"
              "Boot Config: " + std::to_string(bootconfig.size()) + "\n" + bootconfig + "\n");

    // Each table entry by its name, the DTB and the bootconfig; a name from
    // the table cannot leave extracted.
    ByteVec initBoot = randomBytes(5000, 1), dlkm = randomBytes(300, 2), tree = fdt(200);
    // The second entry's name tries to climb out of the extraction directory.
    img = vendorBootV4(4096, {{"init_boot", 1, initBoot}, {"../dlkm", 3, dlkm}}, tree, bootconfig);
    writeFile(dir + "/vendor.img", img);
    r = runIn(dir, {"vendor.img", "extract", "all"});
    // The refusal makes the run exit 1, yet the other parts are still written.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(dir + "/extracted/init_boot"), initBoot);
    EXPECT_TRUE(contains(r.err, "Refusing to write '../dlkm'")) << r.err;
    EXPECT_EQ(readFile(dir + "/extracted/dtb"), tree);
    EXPECT_EQ(readFile(dir + "/extracted/bootconfig"), ByteVec(bootconfig.begin(), bootconfig.end()));
    // The exact file list shows that nothing was written next to vendor.img as dlkm.
    EXPECT_EQ(listFiles(dir), (std::vector<std::string>{"extracted/bootconfig", "extracted/dtb", "extracted/init_boot",
                                                        "vendor.img"}));

    // Rebuilt with valid names, so that only the bad offset below causes the error.
    img = vendorBootV4(4096, {{"init_boot", 1, initBoot}, {"dlkm", 3, dlkm}}, tree, bootconfig);
    // The table follows the header, the two pages of ramdisks and the DTB's page.
    setLe32(img, 4 * 4096 + 108 + 4, 0x10000);   // second entry's offset past the section
    writeFile(dir + "/vendor.img", img);
    r = runIn(dir, {"vendor.img", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Ramdisk table entry 1 (dlkm) lies outside the vendor ramdisk section; not extracted\n"))
        << r.err;
}

TEST(VendorBoot, BrokenVersion4Tables) {
    // One 10-byte ramdisk, no DTB and a 4-byte bootconfig. The header page, one ramdisk page and
    // one table page put the table at 0x2000 and the bootconfig at 0x3000, giving 3 × 4096 + 4 =
    // 12292 bytes.
    ByteVec good = vendorBootV4(4096, {{"a", 1, randomBytes(10, 1)}}, {}, "x=1\n");
    struct Case {
        const char* label;
        ByteVec image;
        const char* message;
    };
    ByteVec zeroPage = good, manyEntries = good, bootconfigPast = good, cut = good;
    // Offset 12 is the vendor header's page size.
    setLe32(zeroPage, 12, 0);
    // Offset 2116 is the entry count. With 108-byte entries from 0x2000, entries up to 36 end by
    // 0x2000 + 37 × 108 = 12188. Entry 37, at 0x2f9c, would end at 12296, past the 12292-byte
    // file, and that is the one reported.
    setLe32(manyEntries, 2116, 0xffffffff);
    // Offset 2124 is the bootconfig size.
    setLe32(bootconfigPast, 2124, 0x100000);
    // One byte short of the 2128-byte version-4 vendor header.
    cut.resize(2127);
    std::vector<Case> cases = {
        {"zero page", zeroPage, "Page size is 0: the ramdisk table of this vendor boot image cannot be located\n"},
        {"entries", manyEntries, "Ramdisk table entry 37 at 0x2f9c runs past the end of the file (12292 bytes)\n"},
        {"bootconfig", bootconfigPast,
         "Boot config (1048576 bytes at 0x3000) runs past the end of the file (12292 bytes)\n"},
        {"header", cut, "Vendor boot image header truncated: the file has 2127 bytes, the header needs 2128\n"},
    };
    for (auto& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/vendor.img", c.image);
        RunResult r = runIn(dir, {"vendor.img"});
        EXPECT_EQ(r.status, 1) << c.label;
        // Each broken image must fail with exactly its one message and nothing else on stderr.
        EXPECT_EQ(r.err, c.message) << c.label;
    }
}

TEST(Bootloader, ListsAndExtractsEveryImage) {
    std::string dir = makeTempDir();
    ByteVec a = randomBytes(300, 1), b = randomBytes(4000, 2), c = randomBytes(7, 3);
    // Names are kept as given, so "dir/tz" becomes a subdirectory under extracted.
    writeFile(dir + "/bl.img", bootloader({{"sbl1", a}, {"dir/tz", b}, {"rpm", c}}));
    RunResult r = runIn(dir, {"bl.img", "extract"});
    EXPECT_EQ(r.status, 0);
    // The header and the table come before the images: with 3 entries the first image starts at
    // 0xe0 = 224. The total 4307 is 300 + 4000 + 7.
    EXPECT_EQ(r.out,
              "Boot loader detected\n"
              "3 images detected, starting at offset 0xe0. Size: 4307 bytes\n"
              "Image: 0\tSize:     300 bytes\tsbl1\n"
              "Image: 1\tSize:    4000 bytes\tdir/tz\n"
              "Image: 2\tSize:       7 bytes\trpm\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir + "/extracted/sbl1"), a);
    EXPECT_EQ(readFile(dir + "/extracted/dir/tz"), b);
    EXPECT_EQ(readFile(dir + "/extracted/rpm"), c);
}

TEST(Bootloader, TotalMismatchAndEntriesPastTheEnd) {
    std::string dir = makeTempDir();
    // The trailing 5 makes the stored total disagree with the sum of the sizes. That only warns,
    // and listing still succeeds.
    writeFile(dir + "/more.img", bootloader({{"a", randomBytes(10, 1)}, {"b", randomBytes(20, 2)}}, 5));
    RunResult r = runIn(dir, {"more.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Image: 1\tSize:      20 bytes\tb\n"));
    EXPECT_EQ(r.err, "Warning: Total mismatches reported bootloader size\n");

    ByteVec past = bootloader({{"a", randomBytes(10, 1)}, {"b", randomBytes(20, 2)}});
    // Dropping the last byte leaves image b, 20 bytes at 0xa6 = 166, ending at byte 186, one past
    // the 185-byte file.
    past.resize(past.size() - 1);
    writeFile(dir + "/past.img", past);
    r = runIn(dir, {"past.img", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Image 1 (b): 20 bytes at 0xa6 run past the end of the file (185 bytes); not extracted\n");
    // Image a, which comes before b, is still written.
    EXPECT_TRUE(exists(dir + "/extracted/a"));
    EXPECT_FALSE(exists(dir + "/extracted/b"));

    ByteVec table = bootloader({{"a", randomBytes(10, 1)}});
    // Offset 8 holds the entry count. The messages fit a 20-byte header and 68-byte entries. Two
    // entries put b at 20 + 2 × 68 + 10 = 166. 1000 entries need 20 + 68000 = 68020 bytes, while
    // the one-entry file holds 20 + 68 + 10 = 98.
    setLe32(table, 8, 1000);
    writeFile(dir + "/table.img", table);
    r = runIn(dir, {"table.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Boot loader image truncated: its 1000 entries need 68020 bytes, the file has 98\n");
}

TEST(Vbmeta, StandaloneImage) {
    std::string dir = makeTempDir();
    writeFile(dir + "/vbmeta.img", vbmeta(1, 2, "avbtool 1.2.0"));
    RunResult r = runIn(dir, {"vbmeta.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vbmeta.img: Android Verified Boot image, version 1.2, Release String avbtool 1.2.0\n");
    // Setting QCOLOR, even to an empty value, turns on ANSI colour, which wraps the file name in
    // red.
    r = runIn(dir, {"vbmeta.img"}, {{"QCOLOR", ""}});
    EXPECT_TRUE(contains(r.out, "\033[0;31mvbmeta.img\033[0;0m: Android Verified Boot image, version 1.2"));
    ByteVec cut = vbmeta(1, 2, "x");
    // Cut to 100 bytes, fewer than the 176 its header fields need.
    cut.resize(100);
    writeFile(dir + "/cut.img", cut);
    r = runIn(dir, {"cut.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vbmeta image truncated: the file has 100 bytes, its header fields need 176\n");
}

// Two table entries of one name: the second is written as "_name", and its
// line names the file it really went to.
TEST(VendorBoot, SecondPartOfOneNameIsReportedUnderItsRealName) {
    std::string dir = makeTempDir();
    ByteVec one = randomBytes(100, 7), two = randomBytes(200, 8);
    // Both entries share one name and type. The empty DTB and bootconfig leave only the two
    // ramdisks to extract.
    writeFile(dir + "/vendor.img", vendorBootV4(4096, {{"first", 1, one}, {"first", 1, two}}, {}, ""));
    RunResult r = runIn(dir, {"vendor.img", "extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The second line names _first, the file actually written, rather than the name in the table.
    EXPECT_EQ(r.err, "Extracted first (100 bytes)\nExtracted _first (200 bytes)\n");
    EXPECT_EQ(readFile(dir + "/extracted/first"), one);
    EXPECT_EQ(readFile(dir + "/extracted/_first"), two);
}
