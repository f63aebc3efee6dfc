// MediaTek and Motorola bootloader containers.
#include <gtest/gtest.h>

#include "android/boot_fixtures.h"
#include "support/support.h"

#include <sys/stat.h>

using namespace bootfx;

// The list-end flag of the second image ends the walk: the third header is
// never looked at.
TEST(Mediatek, WalkStopsAtTheListEndFlag) {
    std::string dir = makeTempDir();
    ByteVec lk = randomBytes(700, 1), logo = randomBytes(20, 2), never = randomBytes(30, 3);
    // Each image is name, data, load address, type and list-end flag. The second image sets the
    // flag, so the walk stops there even though the third also sets it.
    writeFile(dir + "/lk.img", mediatek({{"lk", lk, 0x41e00000, 0, 0},
                                         {"logo", logo, 0xffffffff, 1, 1},
                                         {"never", never, 0, 2, 1}}));
    RunResult r = runIn(dir, {"lk.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "MediaTek Image@0x0: lk, 700 bytes, loaded @0x41e00000 Image type: 0 \n"
              "MediaTek Image@0x4bc: logo, 20 bytes, loaded @0xffffffff Image type: 1 \n");
    r = runIn(dir, {"lk.img", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "MediaTek Image@0x0: lk, 700 bytes, loaded @0x41e00000 Image type: 0 Extracted\n"
              "MediaTek Image@0x4bc: logo, 20 bytes, loaded @0xffffffff Image type: 1 Extracted\n");
    EXPECT_EQ(readFile(dir + "/extracted/lk"), lk);
    EXPECT_EQ(readFile(dir + "/extracted/logo"), logo);
    EXPECT_FALSE(exists(dir + "/extracted/never"));
    struct stat st;
    ASSERT_EQ(stat((dir + "/extracted/lk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Mediatek, ShortFilesAndMissingExtension) {
    struct Case {
        const char* label;
        ByteVec image;
        int status;
        std::string out, err;
    };
    ByteVec tiny = mediatek({{"x", {}, 0, 0, 1}});
    tiny.resize(16);
    // The sixth field turns off the extension header, so the line ends right after the load
    // address, with no image type and no newline.
    ByteVec plain = mediatek({{"boot", randomBytes(10, 1), 0x1000, 0, 1, false}});
    ByteVec past = mediatek({{"big", randomBytes(100, 1), 0, 0, 0}});
    // One image is 512 + 100 = 612 bytes, so cutting one byte leaves 611.
    past.resize(past.size() - 1);
    ByteVec cutHeader = mediatek({{"a", randomBytes(10, 1), 0, 0, 0}});
    // The first image is 512 + 10 = 522 = 0x20a bytes and has no list-end flag, so the walk
    // reaches the 40 zero bytes after it and finds them short of a 68-byte header.
    cutHeader.resize(cutHeader.size() + 40, 0);
    std::vector<Case> cases = {
        {"16 bytes", tiny, 0, "", ""},
        {"no extension", plain, 0, "MediaTek Image@0x0: boot, 10 bytes, loaded @0x1000(No extension header)", ""},
        {"data past the end", past, 1, "MediaTek Image@0x0: big, 100 bytes, loaded @0x0 Image type: 0 \n",
         "MediaTek Image@0x0: 100 bytes of data at 0x200 run past the end of the file (611 bytes)\n"},
        {"truncated header", cutHeader, 1, "MediaTek Image@0x0: a, 10 bytes, loaded @0x0 Image type: 0 \n",
         "MediaTek Image@0x20a: header truncated (40 bytes left, 68 needed)\n"},
    };
    for (auto& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/m.img", c.image);
        RunResult r = runIn(dir, {"m.img"});
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.out, c.out) << c.label;
        EXPECT_EQ(r.err, c.err) << c.label;
    }
}

// Data areas are at least one page, else rounded up to whole pages.
TEST(Motorola, EntriesFollowTheirPageRoundedDataAreas) {
    std::string dir = makeTempDir();
    ByteVec a = randomBytes(100, 1), b = randomBytes(4097, 2), c = randomBytes(4096, 3);
    ByteVec image = snl({{"sbl1", a}, {"aboot", b}, {"tz", c}});
    // A 256-byte file header, then each entry's 256-byte header and data rounded up to 4096-byte
    // pages: 100 becomes 4096, 4097 becomes 8192 and 4096 stays 4096.
    ASSERT_EQ(image.size(), 256 + (256 + 4096) + (256 + 8192) + (256 + 4096));
    writeFile(dir + "/bl.img", image);
    RunResult r = runIn(dir, {"bl.img", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sbl1 (100 bytes)\naboot (4097 bytes)\ntz (4096 bytes)\n");
    EXPECT_EQ(readFile(dir + "/extracted/sbl1"), a);
    EXPECT_EQ(readFile(dir + "/extracted/aboot"), b);
    EXPECT_EQ(readFile(dir + "/extracted/tz"), c);
}

TEST(Motorola, LonelyNameHeaderOnlyAndTruncation) {
    std::string dir = makeTempDir();
    writeFile(dir + "/lonely.img", snl({{"LONELY_N_SINGLE", randomBytes(10, 1)}}));
    RunResult r = runIn(dir, {"lonely.img", "extract"});
    EXPECT_EQ(r.status, 0);
    // This entry name yields a 53-byte file, not the 10 data bytes passed in.
    EXPECT_EQ(readFile(dir + "/extracted/LONELY_N_SINGLE").size(), 53u);

    writeFile(dir + "/header.img", snl({}));
    r = runIn(dir, {"header.img", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    ByteVec past = snl({{"big", randomBytes(5000, 1)}});
    // 256 + 256 + 4000 = 4512 bytes, with the data starting at 0x200 = 512, cannot hold 5000
    // bytes.
    past.resize(256 + 256 + 4000);
    writeFile(dir + "/past.img", past);
    r = runIn(dir, {"past.img", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "big (5000 bytes)\n");
    EXPECT_EQ(r.err, "big: 5000 bytes at 0x200 run past the end of the file (4512 bytes); not extracted\n");
    EXPECT_FALSE(exists(dir + "/extracted/big"));

    ByteVec cut = snl({{"one", randomBytes(10, 1)}});
    cut.resize(cut.size() + 100, 0);
    writeFile(dir + "/cut.img", cut);
    r = runIn(dir, {"cut.img"});
    EXPECT_EQ(r.status, 1);
    // The file header, one entry header and one page end at 256 + 256 + 4096 = 0x1200. The 100
    // padding bytes bring the file to 4708, too short for the next entry header.
    EXPECT_EQ(r.err, "Entry header at 0x1200 runs past the end of the file (4708 bytes)\n");
}
