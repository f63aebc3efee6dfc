// A run that did not write what it was asked to never ends with status 0:
// refused entries, entries outside the input, and outputs that cannot be
// written (here: `extracted` is a plain file) each end non-zero with a
// message naming what was not written.
#include <gtest/gtest.h>

#include "android/boot_fixtures.h"
#include "archive/archive_fixtures.h"
#include "firmware/fv_fixtures.h"
#include "support/support.h"

namespace {

// SBOOT words (header length 0xB0, branch at 16), then one SPKG at `at`.
ByteVec sbootWith(uint32_t declaredSize, const std::string& name, const ByteVec& payload) {
    Bytes b;
    b.le32(0xB0).le32(0).le32(0).le32(0).le32(0x14000004).le32(0).padTo(64, 7);
    b.put("SPKG").le32(declaredSize).pad(4).le32((uint32_t)name.size()).pad(4).put(name).put(payload);
    return b.b;
}

// "$FPT" at 64 with one entry at `offset` from the table.
ByteVec flashTable(uint32_t offset, uint32_t size) {
    Bytes f;
    f.pad(64).put("$FPT").le32(1).pad(24);
    f.put("WRAP\xff\xff\xff\xff").le32(offset).le32(size).le32(0).le32(0).le32(0).le32(0);
    f.put("0123456789abcdef0123456789abcdef");
    return f.b;
}

ByteVec imageTable() {
    Bytes t;
    t.put("IMGDATA!").le32(1).le32(1).le32(3).le32(4);
    t.str("logo", 16).le32(2).le32(2).le32(0).le32(0).le32(64).le32(4);
    t.put("LOGO");
    return t.b;
}

ByteVec uefiVolume() {
    return fv::volume({fv::file("11111111-2222-3333-4444-555555555555", 0x01, 0x40, bytesOf("raw file body"))});
}

struct Case {
    const char* what;
    ByteVec input;
    std::vector<std::string> args;
    bool blockExtracted;     // a plain file named extracted stands in the way
    std::string named;       // the message names this
};

}  // namespace

TEST(Failures, NoRunThatMissedAWriteEndsWithZero) {
    using namespace bootfx;
    ByteVec data = randomBytes(600, 3);
    ByteVec junk = bytesOf("no format starts like this text..");
    ByteVec partialZip = junk;
    ByteVec zip = archfx::zipOf({archfx::stored("../evil", data)});
    partialZip.insert(partialZip.end(), zip.begin(), zip.end());
    LegacyBoot boot;
    boot.kernel = data;
    boot.ramdisk = randomBytes(100, 4);
    boot.second = randomBytes(50, 5);

    const Case cases[] = {
        {"partial zip, entry refused", partialZip, {"extract"}, false, "evil"},
        {"SBOOT, entry past the end", sbootWith(4096, "sboot.bin", data), {"extract"}, false, "sboot.bin"},
        {"SBOOT, extracted unwritable", sbootWith(600, "sboot.bin", data), {"extract"}, true, "extracted"},
        {"$FPT, offset wraps 32 bits", flashTable(0xFFFFFFF0, 0x10), {"extract"}, false, "WRAP"},
        {"IMGDATA, extracted unwritable", imageTable(), {}, true, "extracted"},
        {"UEFI volume, extracted unwritable", uefiVolume(), {"extract"}, true, "extracted"},
        {"boot image, extracted unwritable", legacyBoot(boot), {"extract"}, true, "extracted"},
        {"bootloader, extracted unwritable", bootloader({{"abl", data}}), {"extract"}, true, "extracted"},
        {"MediaTek, extracted unwritable", mediatek({{"lk", data, 0x1000, 0, 1}}), {"extract"}, true, "extracted"},
        {"Motorola, extracted unwritable", snl({{"boot", data}}), {"extract"}, true, "extracted"},
        {"DTBH, extracted unwritable", dtbh({{1, 2, 3, 4, 5, fdt(64)}}), {"extract"}, true, "extracted"},
    };
    for (const Case& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/in.bin", c.input);
        if (c.blockExtracted) writeFile(dir + "/extracted", bytesOf("a file, not a directory"));
        std::vector<std::string> args = {"in.bin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = runIn(dir, args);
        EXPECT_NE(r.status, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(r.signal, 0) << c.what;
        EXPECT_TRUE(contains(r.err + r.out, c.named)) << c.what << "\n" << r.err;
    }
}

TEST(Failures, FlashTableEntryOutsideTheInputWritesNothing) {
    std::string dir = makeTempDir();
    writeFile(dir + "/in.bin", flashTable(0xFFFFFFF0, 0x10));
    RunResult r = runIn(dir, {"in.bin", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "$FPT: partition WRAP lies outside the image; not written\n");
    EXPECT_EQ(listFiles(dir + "/extracted"), std::vector<std::string>{});
    // Inside the input, the same entry is written.
    writeFile(dir + "/in.bin", flashTable(0x40, 0x10));
    r = runIn(dir, {"in.bin", "extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/extracted/WRAP"), bytesOf("0123456789abcdef"));
}

TEST(Failures, TransferListCommandsThatAreSkippedMakeTheReplayFail) {
    std::string dir = makeTempDir();
    writeFile(dir + "/system.new.dat", ByteVec(8192, 0x5A));
    writeFile(dir + "/system.transfer.list", std::string("4\n2\n0\n0\nnew 2,0,1\nzero 3,4,5,6\nnew 2,1,2\n"));
    RunResult r = runIn(dir, {"system.new.dat", "stl"}, {{"OUTFILE", dir + "/out.img"}});
    EXPECT_EQ(r.status, 9);  // the odd count of the zero command
    EXPECT_TRUE(contains(r.err, "1 malformed command skipped; the image is incomplete")) << r.err;
    EXPECT_EQ(readFile(dir + "/out.img"), ByteVec(8192, 0x5A));
    // A list that is well formed replays with 0.
    writeFile(dir + "/system.transfer.list", std::string("4\n2\n0\n0\nnew 2,0,2\n"));
    r = runIn(dir, {"system.new.dat", "stl"}, {{"OUTFILE", dir + "/out2.img"}});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Every fixture of the fuzz corpus (a few for each reader), extracted where
// `extracted` cannot be made: whatever a reader tried to write failed, so a
// run that ends with 0 must not say that it extracted anything.
TEST(Failures, NothingClaimsExtractionWhenExtractedIsUnwritable) {
    std::string corpus = std::string(TARVOK_SOURCE_DIR) + "/fuzz/corpus";
    std::vector<std::string> seeds = listFiles(corpus);
    ASSERT_GT(seeds.size(), 50u);
    int failedRuns = 0;
    for (const std::string& seed : seeds) {
        std::string dir = makeTempDir();
        writeFile(dir + "/in.bin", readFile(corpus + "/" + seed));
        writeFile(dir + "/extracted", bytesOf("a file, not a directory"));
        RunResult r = runIn(dir, {"in.bin", "extract"});
        EXPECT_EQ(r.signal, 0) << seed;
        EXPECT_FALSE(r.timedOut) << seed;
        if (r.status != 0) {
            failedRuns++;
            continue;
        }
        std::string all = r.out + r.err;
        for (const char* claim : {"Extracted", "extracted/", "Written", "Extracting"})
            EXPECT_FALSE(contains(all, claim)) << seed << " ends with 0 but says \"" << claim << "\":\n" << all;
    }
    EXPECT_GT(failedRuns, 0);  // the readers that write did fail
}
