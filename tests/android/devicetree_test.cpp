// Device-tree containers: FDT search, DTBO, DTBH and DHTB.
#include <gtest/gtest.h>

#include "android/android.h"
#include "android/boot_fixtures.h"
#include "driver/driver.h"
#include "support/support.h"

#include <memory>
#include <sys/stat.h>

using namespace bootfx;

namespace {

// Returns only the permission bits, or -1 when stat fails, so a missing file fails a mode check
// instead of matching any mode.
int modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
}

// An exact-size heap copy, so that any read past the end is caught.
struct Exact {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
    // An empty vector still gets a one-byte allocation so bytes.get() is never null, while size
    // stays 0 so the reader under test sees an empty buffer.
    explicit Exact(const ByteVec& v) : bytes(new uint8_t[v.size() ? v.size() : 1]), size(v.size()) {
        std::copy(v.begin(), v.end(), bytes.get());
    }
};

// Compiles a one-node source with the external dtc tool inside dir. A failed compile is recorded
// by EXPECT_EQ, but the test goes on and reads whatever t.dtb holds.
ByteVec dtsTree(const std::string& dir, const std::string& model) {
    writeFile(dir + "/t.dts", "/dts-v1/;\n/ { model = \"" + model + "\"; };\n");
    EXPECT_EQ(sh("dtc -q -I dts -O dtb -o t.dtb t.dts", dir), 0);
    return readFile(dir + "/t.dtb");
}

}  // namespace

// The search range excludes its last four bytes, so a magic there is not seen.
TEST(HandleDT, RangeEdges) {
    // The 0x55 filler holds no magic, so the only tree is the one planted at offset 20; the word
    // after it is read as the tree's size, making a found tree end at 20 + 0x20 = 52.
    ByteVec buf(64, 0x55);
    setBe32(buf, 20, 0xd00dfeed);
    setBe32(buf, 24, 0x20);
    Exact e(buf);
    struct Case {
        uint64_t start, end;
        uint32_t result;
    } cases[] = {
        {20, 24, 0},       // exactly four bytes
        {0, 24, 0},        // the magic starts four bytes before the end
        {0, 25, 20 + 0x20},
        {20, 0, 0},        // end 0: an empty range
        {0, 1000, 20 + 0x20},  // the range is cut at the buffer's end
        {70, 80, 0},       // entirely past the buffer
    };
    for (const Case& c : cases) {
        // Stderr is captured for each case so the "Unable to locate" message can be required
        // exactly when the result is 0 and forbidden otherwise.
        testing::internal::CaptureStderr();
        uint32_t got = handleDT(e.bytes.get(), e.size, c.start, c.end, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.result) << c.start << "-" << c.end;
        EXPECT_EQ(err == " Unable to locate device tree\n", c.result == 0) << err;
    }
    // A tree claiming more than the buffer ends at the buffer.
    setBe32(buf, 24, 0x7fffffff);
    Exact big(buf);
    EXPECT_EQ(handleDT(big.bytes.get(), big.size, 0, 64, 0), 64u);
}

TEST(HandleDT, TreeAppendedToKernel) {
    std::string dir = makeTempDir();
    ByteVec tree = dtsTree(dir, "appended");
    LegacyBoot f;
    f.kernel = ByteVec(3000, 0x33);
    f.kernel.insert(f.kernel.end(), tree.begin(), tree.end());
    f.ramdisk = randomBytes(100, 1);
    writeFile(dir + "/boot.img", legacyBoot(f));
    RunResult r = runIn(dir, {"boot.img", "extract"}, {{"QDEBUG", "1"}});
    EXPECT_EQ(r.status, 0);
    // 0x13b8 is 5048: a 2048-byte header page plus the 3000 filler bytes of kernel that come
    // before the appended tree.
    EXPECT_TRUE(contains(r.err, "Found DT - " + std::to_string(tree.size()) + " bytes@0x13b8\n")) << r.err;
    // From the tree to the end of the kernel.
    EXPECT_EQ(readFile(dir + "/extracted/devicetree.dtb"), tree);
    // The appended tree is written with mode 0600, unlike the per-tree DTBH files, which get 0644.
    EXPECT_EQ(modeOf(dir + "/extracted/devicetree.dtb"), 0600);
}

TEST(Dtbh, FileListsAndExtractsEachTree) {
    std::string dir = makeTempDir();
    ByteVec t1 = fdt(0x40, 1), t2 = fdt(0x60, 2);
    // Each entry is chip, platform, subtype, the hw_rev range and the tree. The trees follow a
    // 12-byte header and two 32-byte entries, so the first sits at 12 + 64 = 0x4c and the second
    // at 0x4c + 0x40 = 0x8c.
    ByteVec table = dtbh({{0x1234, 0x10, 0x20, 1, 3, t1}, {0x1234, 0x11, 0x21, 4, 5, t2}});
    writeFile(dir + "/dt.img", table);
    RunResult r = runIn(dir, {"dt.img", "extract"});
    EXPECT_EQ(r.status, 0);  // not the table's length
    EXPECT_EQ(r.err,
              "Found Samsung DTBH @0x0 with 2 trees\n"
              "\tTree@0x4c (0x40 bytes): Chip:0x1234 Platform:0x10 subtype:0x20 hw_rev:0x1-0x3"
              "\tTree@0x8c (0x60 bytes): Chip:0x1234 Platform:0x11 subtype:0x21 hw_rev:0x4-0x5");
    // Each tree reports " - extracted" on stdout, while the table description goes to stderr.
    EXPECT_EQ(r.out, " - extracted\n - extracted\n");
    // File names carry platform, subtype and the hw_rev range in hex, so two trees that share a
    // chip still get distinct names.
    EXPECT_EQ(readFile(dir + "/extracted/dt.platform_0x10_subType_0x20_rev_0x1-0x3"), t1);
    EXPECT_EQ(readFile(dir + "/extracted/dt.platform_0x11_subType_0x21_rev_0x4-0x5"), t2);
    EXPECT_EQ(modeOf(dir + "/extracted/dt.platform_0x11_subType_0x21_rev_0x4-0x5"), 0644);
    // A standalone table is split into its trees, and no whole-table copy is written; compare
    // InsideBootImageIsWrittenWhole.
    EXPECT_FALSE(exists(dir + "/extracted/dtbh"));
}

// The table's length is the end of the tree with the greatest offset, even
// when a later entry lies before an earlier one.
TEST(Dtbh, LengthFollowsTheGreatestOffset) {
    ByteVec table = dtbh({{1, 1, 1, 1, 1, fdt(0x40)}, {2, 2, 2, 2, 2, fdt(0x80)}});
    // Swap the entries' positions: entry 0 now names the later tree.
    ByteVec swapped = table;
    // Entries are 32 bytes starting at offset 12, so swapping bytes 12..43 with 44..75 exchanges
    // the two entries whole.
    for (int i = 0; i < 32; i++) std::swap(swapped[12 + i], swapped[44 + i]);
    // Trailing 0xEE padding shows that the length comes from the entries and not from the buffer's
    // end.
    table.resize(table.size() + 100, 0xEE);
    swapped.resize(swapped.size() + 100, 0xEE);
    for (const ByteVec* t : {&table, &swapped}) {
        Exact e(*t);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        uint32_t end = handleDT(e.bytes.get(), e.size, 0, e.size, 0);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // The first tree is at 76 and the second at 76 + 0x40 = 140, so either order gives an end
        // of 140 + 0x80 = 268.
        EXPECT_EQ(end, 12u + 64 + 0x40 + 0x80);
    }
}

TEST(Dtbh, InsideBootImageIsWrittenWhole) {
    std::string dir = makeTempDir();
    LegacyBoot f;
    f.version = 2;
    f.kernel = randomBytes(100, 1);
    f.ramdisk = randomBytes(100, 2);
    f.dtb = dtbh({{7, 8, 9, 0, 1, fdt(0x40)}});
    writeFile(dir + "/boot.img", legacyBoot(f));
    RunResult r = runIn(dir, {"boot.img", "extract"});
    EXPECT_EQ(r.status, 0);
    // 0x1800 is three 2048-byte pages: header, 100-byte kernel and 100-byte ramdisk. The tree is
    // at 0x1800 + 12 + 32 = 0x182c.
    EXPECT_TRUE(contains(r.err, "Found Samsung DTBH @0x1800 with 1 trees\n\tTree@0x182c (0x40 bytes)")) << r.err;
    EXPECT_TRUE(contains(r.err, "Written dtbh to extracted/dtbh (you may apply tarvok again on it, to extract "
                                "individual trees)\n"));
    EXPECT_EQ(readFile(dir + "/extracted/dtbh"), f.dtb);
    // Inside a boot image the table is saved whole as extracted/dtbh, and no per-tree files are
    // written.
    for (auto& name : listFiles(dir + "/extracted")) EXPECT_EQ(name.find("dt.platform"), std::string::npos);
}

TEST(Dtbo, ListingAndExtraction) {
    std::string dir = makeTempDir();
    ByteVec good = fdt(0x50, 3), odd(0x20, 0x77);
    // A 32-byte header and two 32-byte entries put the first tree at 0x60; 0x60 + 0x50 = 0xb0, and
    // 0xb0 + 0x20 = 0xd0 = 208, the total size reported below.
    ByteVec image = dtbo({{good, 0x10, 2}, {odd, 0x11, 0}});
    writeFile(dir + "/dtbo.img", image);

    RunResult r = runIn(dir, {"dtbo.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "DTBO version 0, with 2 entries over 208 bytes (Page size: 0x800) (-v to list)\n");
    // Without -v the listing is suppressed, but an entry whose data is not a tree is still flagged
    // on stdout.
    EXPECT_EQ(r.out, " -  ?\n");  // an entry that is no tree is flagged even unlisted

    r = runIn(dir, {"-v", "dtbo.img"});
    EXPECT_EQ(r.err, "DTBO version 0, with 2 entries over 208 bytes (Page size: 0x800)\n");
    EXPECT_EQ(r.out,
              "\t0: @0x60-0xb0 (0x50) ID: 0x10 Rev: 2 - OK\n"
              "\t1: @0xb0-0xd0 (0x20) ID: 0x11 Rev: 0 -  ?\n");

    r = runIn(dir, {"dtbo.img", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "\t0: @0x60-0xb0 (0x50) ID: 0x10 Rev: 2 - extracted OK\n"
              "\t1: @0xb0-0xd0 (0x20) ID: 0x11 Rev: 0 - extracted  ?\n");
    EXPECT_EQ(readFile(dir + "/extracted/DeviceTree0.dtb"), good);
    // The entry that is not a tree is still extracted byte for byte.
    EXPECT_EQ(readFile(dir + "/extracted/DeviceTree1.dtb"), odd);
    EXPECT_EQ(modeOf(dir + "/extracted/DeviceTree0.dtb"), 0644);

    writeFile(dir + "/empty.img", dtbo({}));
    r = runIn(dir, {"-v", "empty.img"});
    // An image with no entries is just its 32-byte header and lists nothing.
    EXPECT_EQ(r.err, "DTBO version 0, with 0 entries over 32 bytes (Page size: 0x800)\n");
    EXPECT_EQ(r.out, "");
}

TEST(Dtbo, EntriesPastTheEnd) {
    std::string dir = makeTempDir();
    ByteVec image = dtbo({{fdt(0x50), 1, 1}, {fdt(0x40), 2, 2}});
    // The second entry begins at 32 + 32 = 64, and its offset word sits 4 bytes into the entry.
    // The reported end is 0x7ffffff0 + 0x40 = 0x80000030.
    setBe32(image, 32 + 32 + 4, 0x7ffffff0);  // second entry's offset
    ByteVec many = dtbo({{fdt(0x50), 1, 1}});
    // Word 16 is the entry count. The file is 32 + 32 + 0x50 = 144 bytes, so (144 - 32) / 32 = 3
    // whole entries fit after the header.
    setBe32(many, 16, 1000);
    writeFile(dir + "/past.img", image);
    writeFile(dir + "/many.img", many);
    RunResult r = runIn(dir, {"past.img", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "\t1: @0x7ffffff0-0x80000030 (0x40) ID: 0x2 Rev: 2 - runs past the end of the file, "
                                "skipped\n"))
        << r.out;
    // The status is 1 for the skipped entry, but entries that lie inside the file are still
    // extracted.
    EXPECT_TRUE(exists(dir + "/extracted/DeviceTree0.dtb"));
    EXPECT_FALSE(exists(dir + "/extracted/DeviceTree1.dtb"));
    r = runIn(dir, {"many.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "DTBO entry table runs past the end of the file: 1000 entries declared, 3 fit\n"))
        << r.err;
}

TEST(Dtbo, InsideBootImageIsExtractedAsDtbo) {
    std::string dir = makeTempDir();
    LegacyBoot f;
    f.version = 2;
    f.kernel = randomBytes(100, 1);
    f.ramdisk = randomBytes(100, 2);
    f.dtb = dtbo({{fdt(0x40), 1, 1}});
    writeFile(dir + "/boot.img", legacyBoot(f));
    RunResult r = runIn(dir, {"boot.img", "extract"}, {{"QDEBUG", "1"}});
    EXPECT_EQ(r.status, 0);
    // The range 0x1800-0x1880 covers 0x80 bytes: a 32-byte header, one 32-byte entry and the
    // 0x40-byte tree.
    EXPECT_TRUE(contains(r.err, "Found DTBO @0x1800-0x1880\n")) << r.err;
    EXPECT_EQ(readFile(dir + "/extracted/dtbo"), f.dtb);
}

TEST(Dhtb, DescribesAndExtractsThePayload) {
    std::string dir = makeTempDir();
    ByteVec payload = randomBytes(1000, 4), signature = randomBytes(256, 5);
    writeFile(dir + "/boot.dhtb", dhtb(payload, signature));
    RunResult r = runIn(dir, {"boot.dhtb"});
    EXPECT_EQ(r.status, 0);
    // The payload of 1000 = 0x3e8 bytes begins at 0x200, so the signature is at 0x200 + 0x3e8 =
    // 0x5e8 and the file ends 256 bytes later at 0x6e8.
    EXPECT_EQ(r.err, "boot.dhtb: DHTB - Payload size: 0x3e8 signature@0x5e8, FileSize 0x6e8\n");
    r = runIn(dir, {"boot.dhtb", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "boot.dhtb: DHTB - Payload size: 0x3e8 signature@0x5e8, FileSize 0x6e8 -  \xE2\x9C\x93  - Extracted\n");
    EXPECT_EQ(readFile(dir + "/extracted/boot.dhtb"), payload);

    // Typed with a path, the payload is still named after the file.
    sh("mkdir sub && cp boot.dhtb sub/ && rm -rf extracted", dir);
    r = runIn(dir, {"sub/boot.dhtb", "extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listFiles(dir + "/extracted"), std::vector<std::string>{"boot.dhtb"});
    EXPECT_EQ(readFile(dir + "/extracted/boot.dhtb"), payload);

    ByteVec cut = dhtb(payload, signature);
    // Cut to 71 bytes, the file ends with status 2 and prints nothing on either stream.
    cut.resize(71);
    writeFile(dir + "/cut.dhtb", cut);
    r = runIn(dir, {"cut.dhtb", "extract"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    ByteVec past = dhtb(payload, signature);
    // At 1000 bytes the file cannot hold the payload, which needs 0x200 + 0x3e8 = 0x5e8 bytes.
    past.resize(1000);
    writeFile(dir + "/past.dhtb", past);
    r = runIn(dir, {"past.dhtb", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, " - the payload (0x3e8 bytes at 0x200) runs past the end of the file (0x3e8 bytes); "
                                "not extracted\n"));
    EXPECT_FALSE(exists(dir + "/extracted/past.dhtb"));
}
