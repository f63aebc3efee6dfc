// File-system sniffers: real ext2/3/4 and EROFS images, crafted APFS ones.
#include <gtest/gtest.h>

#include "apple/apple.h"
#include "filesystem/ext.h"
#include "android/ota_support.h"

using namespace ota;

// Each case formats a 4 MiB image with mke2fs and expects exactly one stdout line naming the
// generation. The line adds ", Volume name: ..." only when -L gave a label. "sixteen_chars_xy" is
// 16 characters and so fills the ext volume name field with no terminator.
TEST(FileSystems, ExtGenerationsAndVolumeNames) {
    struct Case {
        const char* options;
        const char* line;
    };
    const Case cases[] = {
        {"-t ext2 -L plainlabel", "Linux Ext2 filesystem image, Volume name: plainlabel\n"},
        {"-t ext3 -L journalled", "Linux Ext3 filesystem image, Volume name: journalled\n"},
        {"-t ext4 -L sixteen_chars_xy", "Linux Ext4 filesystem image, Volume name: sixteen_chars_xy\n"},
        {"-t ext2 -r 0", "Linux Ext2 filesystem image\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string dir = makeTempDir();
        // -q and -F let mke2fs write a plain file without prompting or chatter.
        ASSERT_EQ(sh(std::string("mke2fs -q -F ") + c.options + " fs.img 4M", dir), 0);
        RunResult r = runIn(dir, {"fs.img"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.line);
    }
}

// The first buffer puts the 0xEF53 magic 1080 bytes in, where an ext superblock holds it, but
// stops at 2047 bytes, one short of the 2048 that reach the end of that superblock. It must return
// 1 and print nothing. An all-zero 4096-byte buffer returns 2 with the only message on either
// stream being the no-magic line.
TEST(FileSystems, ExtHandlerOnShortOrForeignBuffers) {
    Bytes shortImage;
    shortImage.pad(1080).le16(0xEF53).padTo(2047);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(handleEXT(shortImage.b.data(), shortImage.size()), 1);
    Bytes noMagic;
    noMagic.padTo(4096);
    EXPECT_EQ(handleEXT(noMagic.b.data(), noMagic.size()), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not an Ext filesystem (no 0xEF53 magic in superblock)\n");
}

// EROFS is recognised but only named on standard error, with status 0 and nothing on standard
// output.
TEST(FileSystems, ErofsOneLiner) {
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("mkdir tree && echo hello > tree/a && mkfs.erofs erofs.img tree >/dev/null 2>&1", dir), 0);
    RunResult r = runIn(dir, {"erofs.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Huawei EROFS (not handled yet)\n");
    EXPECT_EQ(r.out, "");
}

namespace {

// Container superblock "NXSB" at 32 of block 0, volume superblock "APSB" at 32
// of block `volumeBlock`, its name 672 bytes after the magic.
Bytes apfsImage(const std::string& label, size_t volumeBlock = 1, size_t blocks = 3) {
    // Offsets: "NXSB" at 32, "APSB" at 4096 * volumeBlock + 32, and the label at 4096 *
    // volumeBlock + 704, which is 672 past the volume magic. With the defaults the image is three
    // 4096-byte blocks.
    Bytes b;
    b.pad(32).put("NXSB").padTo(4096 * volumeBlock + 32).put("APSB");
    b.padTo(4096 * volumeBlock + 704).put(label).padTo(4096 * blocks);
    return b;
}

}  // namespace

TEST(FileSystems, ApfsLabel) {
    struct Case {
        const char* what;
        Bytes image;
        bool verbose;
        std::string label;  // "" when no label line
    };
    // The copy writes a second "APSB" at offset 100 of block 0, before the real one at 4128. The
    // case expects no label line, so a first match away from a block's offset 32 must give no
    // label.
    Bytes stray = apfsImage("Macintosh HD");
    std::copy_n("APSB", 4, stray.b.begin() + 100);  // first occurrence not at a block's offset 32
    // A 300-byte name is expected to come out cut to 256 bytes.
    Bytes unterminated = apfsImage(std::string(300, 'L'));
    // padTo(4096) does nothing here, since the image is already past 4096 + 704. The resize to
    // 4805 bytes ends the file right after the five bytes of "Short", leaving the name with no
    // terminator.
    Bytes atEnd = apfsImage("", 1, 1);
    atEnd.b.resize(4096 + 704 + 5);
    std::copy_n("Short", 5, atEnd.b.begin() + 4096 + 704);
    const Case cases[] = {
        {"without -v", apfsImage("Macintosh HD"), false, ""},
        {"with -v", apfsImage("Macintosh HD"), true, "\tLabel: Macintosh HD\n"},
        {"APSB first elsewhere", stray, true, ""},
        {"name field of 256 bytes without a terminator", unterminated, true, "\tLabel: " + std::string(256, 'L') + "\n"},
        {"name cut by the end of the image", atEnd, true, "\tLabel: Short\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = makeTempDir();
        writeFile(dir + "/apfs.img", c.image.b);
        std::vector<std::string> args = {"apfs.img"};
        // The label line is only expected under -v.
        if (c.verbose) args.push_back("-v");
        RunResult r = runIn(dir, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "apfs.img: Apple Proprietary Filesystem (APFS) raw image\n" + c.label);
    }
}
