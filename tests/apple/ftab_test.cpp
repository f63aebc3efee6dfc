// RTKit firmware tables and Darwin symbol caches.
#include <gtest/gtest.h>

#include <algorithm>

#include "apple/apple_fixtures.h"

using namespace apple;

namespace {

TEST(FTAB, ListsAndExtractsImagesUnderTheirTags) {
    // Begins with 0x5D 0x00, which looks like an LZMA header; it must still come out byte for
    // byte.
    ByteVec rtkt = randomBytes(700, 1), lzmaLooking = Bytes().u8(0x5D).u8(0).pad(60, 7).b;
    ByteVec file = ftab({{"rkos", rtkt}, {"lzma", lzmaLooking}, {"rkos", bytesOf("again")}, {"rsvd", bytesOf("r"), 5}});
    // The magic is at 0x20, the header takes 16 bytes and the entries 4 × 16, so the first image
    // starts at 0x70. The images follow back to back: rkos runs 0x70 to 0x32C.
    uint32_t first = 0x20 + 16 + 4 * 16;
    char lines[400];
    // `%%s` survives this pass as `%s`, which `listing` then fills with one mark for each line.
    snprintf(lines, sizeof lines,
             "rkos\t@0x%x-0x%x (0x2bc bytes)%%s\nlzma\t@0x%x-0x%x (0x3e bytes)%%s\nrkos\t@0x%x-0x%x (0x5 bytes)%%s\n"
             "rsvd\t@0x%x-0x%x (0x1 bytes)%%s\n",
             first, first + 700, first + 700, first + 762, first + 762, first + 767, first + 767, first + 768);
    auto listing = [&](const char* mark) {
        char out[600];
        snprintf(out, sizeof out, lines, mark, mark, mark, mark);
        return "fw.bin: AAPL RTKit FTAB File with 4 images\n" + std::string(out);
    };

    RunResult r = runOn("fw.bin", file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "fw.bin: AAPL RTKit FTAB File with 4 images\n");
    // Standard error carries only this line when nothing is extracted.
    EXPECT_EQ(r.err, "!?!\n");

    r = runOn("fw.bin", file, {"-v"});
    EXPECT_EQ(r.out, listing(""));

    r = runOn("fw.bin", file, {"extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, listing(" - Extracted"));
    EXPECT_EQ(readFile(r.dir + "/extracted/rkos"), rtkt);
    // A second image with the same tag takes a leading underscore.
    EXPECT_EQ(readFile(r.dir + "/extracted/_rkos"), bytesOf("again"));
    EXPECT_EQ(readFile(r.dir + "/extracted/lzma"), lzmaLooking);  // unchanged
    EXPECT_EQ(readFile(r.dir + "/extracted/rsvd"), bytesOf("r"));
}

TEST(FTAB, TableEndsWhereTheFirstImageBegins) {
    // The first image at 0x100 and the magic at 0x20: entries at 0x30 up to
    // 0xF0, thirteen of them, whatever the count says.
    Bytes b;
    b.pad(0x20).put("rkosftab").le32(2).le32(0);
    // Each entry has 16 bytes: a four-character name, offset 0x100, size 4 and a zero. The 13
    // entries fill 0x30 to 0x100.
    for (int i = 0; i < 13; i++) b.str("im" + std::string(1, (char)('a' + i)) + "_", 4).le32(0x100).le32(4).le32(0);
    b.padTo(0x100).put("DATA");
    RunResult r = runOn("t.bin", b.b, {"-v"});
    EXPECT_EQ(r.status, 0);
    std::string out = "t.bin: AAPL RTKit FTAB File with 2 images\n";
    for (int i = 0; i < 13; i++) out += "im" + std::string(1, (char)('a' + i)) + "_\t@0x100-0x104 (0x4 bytes)\n";
    // The summary still prints the stored count of 2, while all 13 entries are listed.
    EXPECT_EQ(r.out, out);
}

TEST(FTAB, DamagedTables) {
    ByteVec good = ftab({{"ABCD", bytesOf("12345678")}, {"EFGH", bytesOf("abc")}});
    ByteVec outside = good;
    // Past the 16-byte header and the first entry, +8 is the size field of the second entry. The
    // first image's 8 bytes start at 0x50, so the second starts at 0x58.
    outside[0x20 + 16 + 16 + 8] = 0x40;  // second image 0x40 bytes long
    // Of these four names, only "a/b" ends up written.
    ByteVec dotdot = ftab({{"../x", bytesOf("1")}, {"..", bytesOf("2")}, {"a/b", bytesOf("3")}, {"", bytesOf("4")}});
    struct Case {
        const char* what;
        ByteVec data;
        int status;
        std::string err;
        std::vector<std::string> files;
    } cases[] = {
        {"cut in the header", ByteVec(good.begin(), good.begin() + 0x2C), 1, "FTAB header runs past the end", {}},
        {"cut in the table", ByteVec(good.begin(), good.begin() + 0x20 + 16 + 20), 1, "", {}},
        {"cut in an image", ByteVec(good.begin(), good.end() - 1), 1, "EFGH: image at 0x", {"ABCD"}},
        {"image outside", outside, 1, "EFGH: image at 0x58 (0x40 bytes) lies outside the file", {"ABCD"}},
        {"names leaving extracted", dotdot, 1, "Refusing to write '../x'", {"a/b"}},
    };
    for (const Case& c : cases) {
        RunResult r = runOn("t.bin", c.data, {"extract"});
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << c.what << r.err;
        EXPECT_EQ(listFiles(r.dir + "/extracted"), c.files) << c.what;
        // Besides `extracted`, the run directory holds only the input.
        EXPECT_EQ(listFiles(r.dir).size(), c.files.size() + 1) << c.what;  // the input besides
    }
}

TEST(SymCache, EntryLinesAndEnd) {
    ByteVec file = symCache(3, 9, 2,
                            {{"dyld", 4096, {100, 2, -1, 0, 7}}, {"twelvechars!", -5, {1, 2, 3, 4, 5}}});
    // The header is 24 bytes and each entry 56, so 24 + 2 × 56 = 136 bytes are read out of the
    // 137.
    file.push_back(0xAA);  // a trailing byte
    RunResult r = runOn("s.cache", file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Darwin symbol cache (version 3) with 2/9 entries\n"
              "0: dyld 4096 Size: 100 Gen: 2, -1 ,0,7\n"
              "1: twelvechars! -5 Size: 1 Gen: 2, 3 ,4,5\n"
              "NOW AT offset : 136/137\n");

    r = runOn("s.cache", symCache(1, 0, 0, {}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Darwin symbol cache (version 1) with 0/0 entries\nNOW AT offset : 24/24\n");
}

TEST(SymCache, TruncatedFiles) {
    // The header claims three entries while only two are present, so reading stops at entry 2.
    ByteVec file = symCache(2, 3, 3, {{"a", 1, {0, 0, 0, 0, 0}}, {"b", 2, {0, 0, 0, 0, 0}}});
    struct Case {
        ByteVec data;
        std::string out, err;
    } cases[] = {
        {file, "Darwin symbol cache (version 2) with 3/3 entries\n0: a 1 Size: 0 Gen: 0, 0 ,0,0\n1: b 2 Size: 0 Gen: 0, 0 ,0,0\n",
         "File truncated at entry 2!\n"},
        {ByteVec(file.begin(), file.begin() + 24 + 55), "Darwin symbol cache (version 2) with 3/3 entries\n",
         "File truncated at entry 0!\n"},
        {ByteVec(file.begin(), file.begin() + 23), "", "Darwin symbol cache too short for its header (23 bytes)\n"},
        {symCache(1, 1, 0xFFFFFFFF, {}), "Darwin symbol cache (version 1) with -1/1 entries\n", "File truncated at entry 0!\n"},
    };
    for (const Case& c : cases) {
        RunResult r = runOn("s.cache", c.data);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace

// "Extracted" only for an image that was written: a tag the output layer
// refuses is listed, said why on standard error, and ends the run with 1.
TEST(FTAB, RefusedTagIsNotCalledExtracted) {
    ByteVec good = randomBytes(32, 1), bad = randomBytes(16, 2);
    // rkos sits at 0x50 to 0x70 (0x20 + 16 + 2 × 16) and ".." at 0x70 to 0x80.
    ByteVec file = ftab({{"rkos", good}, {"..", bad}});
    RunResult r = runOn("fw.bin", file, {"extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "rkos\t@0x50-0x70 (0x20 bytes) - Extracted\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\t@0x70-0x80 (0x10 bytes)\n")) << r.out;
    // No other text in the listing has a capital E, so this counts the "Extracted" marks.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), 'E'), 1) << r.out;  // one "Extracted" only
    EXPECT_TRUE(contains(r.err, "Refusing to write '..'")) << r.err;
    EXPECT_EQ(readFile(r.dir + "/extracted/rkos"), good);
}
