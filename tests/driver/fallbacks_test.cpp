// Raw scans that run when no handler took the input.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

// The fields written before padTo fill exactly 100 bytes, so with the default headerLength padTo
// adds nothing and the data starts at byte 100; a headerLength of 0 only changes the declared
// word.
ByteVec huaweiEntry(const std::string& name, const ByteVec& data, uint32_t headerLength = 100) {
    Bytes e;
    e.le32(0xA55AAA55).le32(headerLength).pad(16).le32((uint32_t)data.size());
    e.str("2026.01.02", 16).str("03.04.05", 16).str(name, 32).le32(0x11).le32(0x22);
    e.padTo(headerLength).put(data);
    return e.b;
}

// Uses a fresh temporary directory unless dir is given, so each run's extracted/ directory is its
// own.
RunResult runOn(const ByteVec& input, std::vector<std::string> extra = {}, const std::string& dir = "") {
    std::string d = dir.empty() ? makeTempDir() : dir;
    writeFile(d + "/in.bin", input);
    std::vector<std::string> args = {"in.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runTarvok(args, {.dir = d});
}

}  // namespace

// The header is 8 + 16 bytes and each entry 40, so logo's offset 104 (printed as 68) is exactly
// where LOGO sits, while huge at 0xFFFFF000 lies past the 108-byte input.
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
    // No extract argument was given, yet the table's entries are still written.
    EXPECT_EQ(readFile(r.dir + "/extracted/logo"), bytesOf("LOGO"));
    EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{"logo"});
}

TEST(Fallbacks, HuaweiUpdateListsAndExtracts) {
    ByteVec a = bytesOf("bootdata!"), b = bytesOf("sys");
    Bytes f;
    // BOOT spans 0x10 to 0x7D, and the three 0xEE filler bytes bring SYSTEM to 0x80, where the
    // listing expects it.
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
    // TWO starts at 0x68 and would end at 0xF4; cut to 0xD6, only 0xD6 - (0x68 + 100) = 0xA of its
    // 0x28 data bytes remain.
    f.b.resize(f.b.size() - 30);
    RunResult r = runOn(f.b, {"extract"});
    EXPECT_EQ(r.status, 1);  // TWO is written only in part
    EXPECT_EQ(r.err, "Huawei update image detected\nPremature end of file! (0xf4 > 0xd6)\n"
                     "TWO: only 0xa of 0x28 bytes written\n");
    // Listed only, a short last entry is no failure.
    EXPECT_EQ(runOn(f.b).status, 0);
    // r is still the extract run; the listing-only run above used a directory of its own.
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

// $FPT at 0x40, a 32-byte header and three 32-byte entries put payload! at 0xC0, which is 0x40 +
// FTPR's 0x80, so offsets count from the table.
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
    // The four 0xFF bytes of FTPR's name field are expected as four zero bytes in the listing.
    expect += std::string(4, '\0');
    expect += "\tOffset 80 Size: 8  1 2 3 4\n";
    expect += "\tPartition 1: NVRAMABC\tOffset ffffffff Size: 8  0 0 0 0\n";
    expect += "\tPartition 2: BADPART!\tOffset 7fffff00 Size: 1000  0 0 0 0\n";
    EXPECT_EQ(r.out, expect);
    EXPECT_EQ(readFile(r.dir + "/extracted/FTPR"), bytesOf("payload!"));
    // NVRAMABC's offset 0xFFFFFFFF is skipped with no message on standard error, unlike BADPART!.
    EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{"FTPR"});
    EXPECT_EQ(r.err, "$FPT: partition BADPART! lies outside the image; not written\n");
}

TEST(Fallbacks, FirstWordsEmptyAndUnknown) {
    Bytes lzma;
    // The 16 bytes after the marker are needed, because a marker with fewer than 16 bytes after it
    // is not reported.
    lzma.pad(40, 1).put(ByteVec{0x98, 0x58, 0x4E, 0xEE, 0x14, 0x39, 0x59, 0x42, 0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}).pad(16, 1);
    Bytes sboot;
    sboot.le32(0xB0).le32(0).le32(0).le32(0).le32(0x14000004).le32(0).pad(40, 7);
    // INst shows only whole 32-bit words, so abcdefg gives one word and then zeros; empty means
    // every byte is zero, so a few bytes of text are not empty.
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
        // Unrecognized inputs still end with status 0.
        EXPECT_EQ(r.status, 0) << c.what;
        if (!c.out.empty()) EXPECT_EQ(r.out, c.out) << c.what;
        else EXPECT_EQ(r.out.rfind("INst: 0x", 0), 0u) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

// Inputs larger than the window the whole-input scans share: markers across
// a window's border and in the last bytes are found as in a small input, and
// one byte of data at the end is not nothing.
TEST(Fallbacks, WholeInputScansOverManyWindows) {
    // 262144 and 716800 bytes; the zip offsets expected below, 262142 and 716796, are kWindow - 2
    // and n - 4.
    const size_t kWindow = 256 << 10, n = 700 << 10;
    const ByteVec lzma = {0x98, 0x58, 0x4E, 0xEE, 0x14, 0x39, 0x59, 0x42, 0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF};
    const ByteVec ffs1 = {0xD9, 0x54, 0x93, 0x7A, 0x68, 0x04, 0x4A, 0x44, 0x81, 0xCE, 0x0B, 0xF6, 0x17, 0xD8, 0x90, 0xDF};
    const ByteVec ffs2 = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
    auto filled = [&](uint8_t fill, std::vector<std::pair<size_t, ByteVec>> marks) {
        ByteVec b(n, fill);
        for (auto& m : marks) std::copy(m.second.begin(), m.second.end(), b.begin() + (long)m.first);
        return b;
    };
    const std::string unknown = "in.bin: not a recognized image. Sorry\n";
    // The version-2 marker at 0x3FFFC is reported at 0x3FFEC and the lone version-1 marker at
    // 0x7FFEC at 0x7FFDC, 16 bytes before each; an LZMA marker at n - 32 leaves 16 bytes after it
    // and is found, but at n - 31 it is not.
    struct Case {
        const char* what;
        ByteVec input;
        std::string errStart;  // standard error starts so
        std::string outHas;    // and standard output holds this
    } cases[] = {
        {"zeros", ByteVec(n, 0), "in.bin: empty\n", ""},
        {"zeros and a last byte", filled(0, {{n - 1, {1}}}), unknown, ""},
        {"zeros and a byte after the first window", filled(0, {{kWindow, {1}}}), unknown, ""},
        {"LZMA marker across the border", filled(1, {{kWindow - 8, lzma}}), "LZMA detected\n" + unknown, ""},
        {"LZMA marker ending 16 bytes before the end", filled(1, {{n - 32, lzma}}), "LZMA detected\n" + unknown, ""},
        {"LZMA marker in the last 16 bytes", filled(1, {{n - 31, lzma}}), unknown, ""},
        {"a later version-2 volume wins over an earlier version-1 one", filled(1, {{100, ffs1}, {kWindow - 4, ffs2}}),
         "UEFI firmware image detected at offset 0x3ffec\n", ""},
        {"a version-1 volume alone", filled(1, {{2 * kWindow - 20, ffs1}}), "UEFI firmware image detected at offset 0x7ffdc\n", ""},
        {"zip header across the border", filled(1, {{kWindow - 2, bytesOf("PK\x03\x04")}}), "",
         "Got zip magic after 262142 bytes"},
        {"zip header in the last bytes", filled(1, {{n - 4, bytesOf("PK\x03\x04")}}), "", "Got zip magic after 716796 bytes"},
    };
    for (const Case& c : cases) {
        RunResult r = runOn(c.input);
        // Only the prefix is compared, since detections go on to print more.
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << c.what << "\n" << r.err;
        if (c.errStart == unknown || c.errStart == "in.bin: empty\n") {
            EXPECT_EQ(r.err, c.errStart) << c.what;
        }
        // For the zip cases errStart is empty, so this is their only real check.
        EXPECT_TRUE(contains(r.out, c.outHas)) << c.what << "\n" << r.out;
    }
}
