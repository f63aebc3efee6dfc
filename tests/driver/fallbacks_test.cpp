// Raw scans that run when no handler took the input.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

ByteVec huaweiEntry(const std::string& name, const ByteVec& data, uint32_t headerLength = 100) {
    Bytes e;
    e.le32(0xA55AAA55).le32(headerLength).pad(16).le32((uint32_t)data.size());
    e.str("2026.01.02", 16).str("03.04.05", 16).str(name, 32).le32(0x11).le32(0x22);
    e.padTo(headerLength).put(data);
    return e.b;
}

RunResult runOn(const ByteVec& input, std::vector<std::string> extra = {}, const std::string& dir = "") {
    std::string d = dir.empty() ? makeTempDir() : dir;
    writeFile(d + "/in.bin", input);
    std::vector<std::string> args = {"in.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runTarvok(args, {.dir = d});
}

}  // namespace

TEST(Fallbacks, ImageTableIsWrittenWithoutExtract) {
    Bytes t;
    t.put("IMGDATA!").le32(1).le32(2).le32(3).le32(4);
    t.str("logo", 16).le32(480).le32(640).le32(7).le32(8).le32(104).le32(4);
    t.str("huge", 16).le32(1).le32(1).le32(0).le32(0).le32(0xFFFFF000).le32(0x2000);
    t.put("LOGO");
    RunResult r = runOn(t.b);
    EXPECT_EQ(r.status, 1);  // an entry was not written
    EXPECT_EQ(r.out, "Image Data detected\n2 images detected, 1, 3 4\n"
                     "Image: 0\tName:             logo\tDimensions:   640x480   Unknowns:     7     8 Offset:      68 Size:       4\n"
                     "Image: 1\tName:             huge\tDimensions:     1x1     Unknowns:     0     0 Offset: fffff000 Size:    2000\n");
    EXPECT_EQ(r.err, "Image table: huge lies outside the image; not written\n");
    EXPECT_EQ(readFile(r.dir + "/extracted/logo"), bytesOf("LOGO"));
    EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{"logo"});
}

TEST(Fallbacks, HuaweiUpdateListsAndExtracts) {
    ByteVec a = bytesOf("bootdata!"), b = bytesOf("sys");
    Bytes f;
    f.pad(16).put(huaweiEntry("BOOT", a)).alignTo(4, 0xEE).put(huaweiEntry("SYSTEM", b)).alignTo(4).pad(8);
    RunResult r = runOn(f.b, {"extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Huawei update image detected\n");
    EXPECT_EQ(r.out, "0x10: Name: BOOT (9 bytes) Date: 2026.01.02 Time: 03.04.05 (0x11, 0x22)\n"
                     "0x80: Name: SYSTEM (3 bytes) Date: 2026.01.02 Time: 03.04.05 (0x11, 0x22)\n");
    EXPECT_EQ(readFile(r.dir + "/extracted/BOOT"), a);
    EXPECT_EQ(readFile(r.dir + "/extracted/SYSTEM"), b);
}

TEST(Fallbacks, HuaweiEntriesThatRunPastTheEndOrClimbOut) {
    // The last entry's data runs past the end: what is there is written and the walk stops.
    Bytes f;
    f.put(huaweiEntry("ONE", bytesOf("1234"))).put(huaweiEntry("TWO", ByteVec(40, 'x')));
    f.b.resize(f.b.size() - 30);
    RunResult r = runOn(f.b, {"extract"});
    EXPECT_EQ(r.status, 1);  // TWO is written only in part
    EXPECT_EQ(r.err, "Huawei update image detected\nPremature end of file! (0xf4 > 0xd6)\n"
                     "TWO: only 0xa of 0x28 bytes written\n");
    // Listed only, a short last entry is no failure.
    EXPECT_EQ(runOn(f.b).status, 0);
    EXPECT_EQ(readFile(r.dir + "/extracted/TWO"), ByteVec(10, 'x'));
    // A name that climbs out is refused and ends the run with status 1.
    r = runOn(huaweiEntry("../../evil", bytesOf("x")), {"extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(r.dir + "/evil"));
    // An entry that does not advance ends the walk instead of spinning.
    r = runOn(huaweiEntry("Z", {}, 0));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("does not advance"), std::string::npos);
}

TEST(Fallbacks, FlashPartitionTable) {
    Bytes f;
    f.pad(64).put("$FPT").le32(3).pad(24);
    f.put("FTPR\xff\xff\xff\xff").le32(0x80).le32(8).le32(1).le32(2).le32(3).le32(4);
    f.put("NVRAMABC").le32(0xFFFFFFFF).le32(8).le32(0).le32(0).le32(0).le32(0);
    f.put("BADPART!").le32(0x7FFFFF00).le32(0x1000).le32(0).le32(0).le32(0).le32(0);
    f.put("payload!");
    RunResult r = runOn(f.b, {"extract"});
    EXPECT_EQ(r.status, 1);  // BADPART! was not written
    std::string expect = "Got $FPT @0x@40\n";
    expect += "\tPartition 0: FTPR";
    expect += std::string(4, '\0');
    expect += "\tOffset 80 Size: 8  1 2 3 4\n";
    expect += "\tPartition 1: NVRAMABC\tOffset ffffffff Size: 8  0 0 0 0\n";
    expect += "\tPartition 2: BADPART!\tOffset 7fffff00 Size: 1000  0 0 0 0\n";
    EXPECT_EQ(r.out, expect);
    EXPECT_EQ(readFile(r.dir + "/extracted/FTPR"), bytesOf("payload!"));
    EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{"FTPR"});
    EXPECT_EQ(r.err, "$FPT: partition BADPART! lies outside the image; not written\n");
}

TEST(Fallbacks, FirstWordsEmptyAndUnknown) {
    Bytes lzma;
    lzma.pad(40, 1).put(ByteVec{0x98, 0x58, 0x4E, 0xEE, 0x14, 0x39, 0x59, 0x42, 0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}).pad(16, 1);
    Bytes sboot;
    sboot.le32(0xB0).le32(0).le32(0).le32(0).le32(0x14000004).le32(0).pad(40, 7);
    struct Case {
        const char* what;
        ByteVec input;
        std::string out, err;
    } cases[] = {
        {"zeros", ByteVec(4096, 0), "INst: 0x0, 0x0, 0x0\n", "in.bin: empty\n"},
        // A few bytes of text are not nothing.
        {"seven bytes", bytesOf("abcdefg"), "INst: 0x64636261, 0x0, 0x0\n", "in.bin: not a recognized image. Sorry\n"},
        {"five bytes", bytesOf("text\n"), "INst: 0x74786574, 0x0, 0x0\n", "in.bin: not a recognized image. Sorry\n"},
        {"seven zero bytes", ByteVec(7, 0), "INst: 0x0, 0x0, 0x0\n", "in.bin: empty\n"},
        {"nothing at all", ByteVec(), "INst: 0x0, 0x0, 0x0\n", "in.bin: empty\n"},
        {"random", randomBytes(24, 5), "", "in.bin: not a recognized image. Sorry\n"},
        {"lzma marker", lzma.b, "INst: 0x1010101, 0x1010101, 0x1010101\n", "LZMA detected\nin.bin: not a recognized image. Sorry\n"},
        // The SBOOT reader takes it (no SPKG inside) and the run ends there.
        {"sboot words", sboot.b, "INst: 0xb0, 0x14000004, 0x0\nSBOOT\n", ""},
    };
    for (auto& c : cases) {
        RunResult r = runOn(c.input);
        EXPECT_EQ(r.status, 0) << c.what;
        if (!c.out.empty()) EXPECT_EQ(r.out, c.out) << c.what;
        else EXPECT_EQ(r.out.rfind("INst: 0x", 0), 0u) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}
