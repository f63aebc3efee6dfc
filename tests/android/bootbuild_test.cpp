// The boot image builder: "make" and "repack".
#include <gtest/gtest.h>

#include "android/boot_fixtures.h"
#include "support/support.h"

#include <sys/stat.h>

using namespace bootfx;

namespace {

// Reads a little-endian word; the caller must keep at + 3 inside b.
uint32_t le32At(const ByteVec& b, size_t at) {
    return (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) | ((uint32_t)b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}
uint64_t be64At(const ByteVec& b, size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | b[at + i];
    return v;
}
// The caller must keep at + n within b.
ByteVec slice(const ByteVec& b, size_t at, size_t n) { return ByteVec(b.begin() + at, b.begin() + at + n); }
bool allZero(const ByteVec& b, size_t at, size_t n) {
    for (size_t i = at; i < at + n; i++)
        if (b[i]) return false;
    return true;
}
// The command-line field starts at 44 and is read up to the first zero or 1536 bytes.
std::string cmdlineOf(const ByteVec& img) {
    return std::string((const char*)img.data() + 44, strnlen((const char*)img.data() + 44, 1536));
}

// What unpack_bootimg reports and writes for an image.
struct Unpacked {
    ByteVec kernel, ramdisk;
    std::string cmdline;
};
// Runs unpack_bootimg inside dir, with its listing saved to unpacked-<image>.txt. The command line
// is cut from the "command line args: " line, which is 19 characters long, and stays empty if that
// line is absent.
Unpacked unpack(const std::string& dir, const std::string& image) {
    std::string out = dir + "/unpacked-" + image;
    EXPECT_EQ(sh("unpack_bootimg --boot_img " + image + " --out unpacked-" + image + " > unpacked-" + image + ".txt",
                 dir),
              0);
    Unpacked u;
    u.kernel = readFile(out + "/kernel");
    u.ramdisk = readFile(out + "/ramdisk");
    ByteVec text = readFile(out + ".txt");
    std::string t(text.begin(), text.end());
    size_t at = t.find("command line args: ");
    if (at != std::string::npos) u.cmdline = t.substr(at + 19, t.find('\n', at) - at - 19);
    return u;
}

// kRoom is the span the carried block occupies in the base; the kRoom - kBlock bytes after the
// block are zero.
const size_t kBlock = 0xBADBAD, kRoom = 0xBAE000;

// A base as the builder expects it: empty kernel, ramdisk at page 1, the
// carried block after it, then the rest of the image, vbmeta and AVB footer.
struct BigBase {
    ByteVec image;
    size_t blockAt, restAt, vbmetaAt;
};
BigBase bigBase(size_t ramdiskSize) {
    BigBase b;
    // The kernel is empty, so the ramdisk starts at 4096.
    b.image = modernBoot(3, {}, randomBytes(ramdiskSize, 11), "base cmdline");
    // A 5000-byte ramdisk gives (1 + 2) * 4096 = 0x3000, which is where the repack output expects
    // the block.
    b.blockAt = ((ramdiskSize >> 12) + 2) * 4096;
    b.image.resize(b.blockAt);
    ByteVec block = randomBytes(kBlock, 12);
    b.image.insert(b.image.end(), block.begin(), block.end());
    // The block is zero-padded to kRoom, so the rest of the image starts at blockAt + kRoom.
    b.image.resize(b.blockAt + kRoom, 0);
    b.restAt = b.image.size();
    ByteVec rest = randomBytes(40000, 13);
    b.image.insert(b.image.end(), rest.begin(), rest.end());
    b.vbmetaAt = b.image.size();
    ByteVec vb = vbmeta(1, 0, "avbtool");
    b.image.insert(b.image.end(), vb.begin(), vb.end());
    // The footer ends 65536 bytes after the vbmeta start; the bytes between vbmeta and footer are
    // zero.
    appendAvbFooter(b.image, b.vbmetaAt + 65536, b.vbmetaAt, vb.size());
    return b;
}

}  // namespace

TEST(Make, ImageUnpacksToWhatWentIn) {
    std::string dir = makeTempDir();
    ByteVec kernel = randomBytes(8193, 1), ramdisk = randomBytes(8192, 2);
    writeFile(dir + "/kernel.bin", kernel);
    writeFile(dir + "/ramdisk.bin", ramdisk);
    // The invalid addr value only produces a warning; the build still succeeds.
    RunResult r = runIn(dir, {"make", "out.img", "kernel.bin", "ramdisk.bin", "cmdline=console=ttyS0 quiet",
                            "addr=zz"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "Warning: Address 'zz' is not valid hex\n"
              "Using supplied kernel: kernel.bin, 8193 bytes\n"
              "Setting cmdline='console=ttyS0 quiet'\n");
    EXPECT_EQ(r.out,
              "Ramdisk size: 8192\n"
              "Using cmdline: console=ttyS0 quiet\n"
              "Padding past BIH\n"
              "Excess bytes: 8192\n"
              "Repacked image to out.img\n");
    ByteVec img = readFile(dir + "/out.img");
    // Header page, kernel padded by 4095 zero bytes, ramdisk already aligned.
    ASSERT_EQ(img.size(), 4096u + 12288 + 8192);
    EXPECT_EQ(le32At(img, 40), 3u);
    // A version 3 header records a header size of 1580.
    EXPECT_EQ(le32At(img, 20), 1580u);
    EXPECT_EQ(slice(img, 4096, kernel.size()), kernel);
    EXPECT_TRUE(allZero(img, 4096 + 8193, 4095));
    EXPECT_EQ(slice(img, 16384, ramdisk.size()), ramdisk);
    struct stat st;
    ASSERT_EQ(stat((dir + "/out.img").c_str(), &st), 0);
    // The output file is created with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Unpacked u = unpack(dir, "out.img");
    EXPECT_EQ(u.kernel, kernel);
    EXPECT_EQ(u.ramdisk, ramdisk);
    EXPECT_EQ(u.cmdline, "console=ttyS0 quiet");

    // The program's own extract mode must give back the inputs unchanged.
    r = runIn(dir, {"out.img", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(dir + "/extracted/kernel"), kernel);
    EXPECT_EQ(readFile(dir + "/extracted/ramdisk"), ramdisk);
}

TEST(Make, FailuresAreReported) {
    std::string dir = makeTempDir();
    writeFile(dir + "/k", randomBytes(10, 1));
    writeFile(dir + "/r", randomBytes(10, 2));
    ASSERT_EQ(sh("mkdir sub", dir), 0);
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string err;
    } cases[] = {
        {{"make", "o.img", "missing", "r"}, {}, "missing: No such file or directory\n"},
        {{"make", "o.img", "k", "missing"}, {}, "missing: No such file or directory\n"},
        {{"make", "o.img", "sub", "r"}, {}, "sub: not a regular file\n"},
        {{"make", "o.img", "k", "r"}, {{"CMDLINE", std::string(1536, 'c')}},
         "CMDLINE is 1536 characters long, but the command line field holds at most 1535\n"},
        {{"make", "k", "k", "r"}, {}, "k: this file is also one of the inputs; choose another name for the output\n"},
        {{"make", "nodir/o.img", "k", "r"}, {}, "nodir/o.img: No such file or directory\n"},
    };
    // Every case fails with status 1, leaves no o.img, and leaves the input k at 10 bytes,
    // including the case naming k as the output.
    for (auto& c : cases) {
        RunResult r = runIn(dir, c.args, c.env);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_FALSE(exists(dir + "/o.img"));
        EXPECT_EQ(readFile(dir + "/k").size(), 10u);
    }
}

TEST(Make, CommandLineLimits) {
    std::string dir = makeTempDir();
    writeFile(dir + "/k", randomBytes(10, 1));
    writeFile(dir + "/r", randomBytes(10, 2));
    // 1535 characters is the most CMDLINE may hold, while 600 exceeds the 511 that a cmdline=
    // argument keeps.
    std::string env(1535, 'e'), arg(600, 'a');
    // The printed line shows the argument, but the expected image field holds the CMDLINE value.
    RunResult r = runIn(dir, {"make", "env.img", "k", "r", "cmdline=from-argument"}, {{"CMDLINE", env}});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Using cmdline: from-argument\n"));
    EXPECT_EQ(cmdlineOf(readFile(dir + "/env.img")), env);

    r = runIn(dir, {"make", "long.img", "k", "r", "cmdline=" + arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Warning: cmdline cut to 511 characters (use CMDLINE for up to 1535)\n"));
    EXPECT_EQ(cmdlineOf(readFile(dir + "/long.img")), std::string(511, 'a'));

    // A cut command line does not run on into the base's longer one.
    r = runIn(dir, {"repack", "env.img", "cmdline=" + arg});
    // The base field held 1535 characters, so the 511-character cut must be zero-terminated in the
    // repacked field.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cmdlineOf(readFile(dir + "/repacked.img")), std::string(511, 'a'));
}

// repack of an image made by "make": the new kernel with the old ramdisk.
TEST(Repack, NewKernelKeepsTheRamdisk) {
    std::string dir = makeTempDir();
    ByteVec kernel = randomBytes(5000, 1), ramdisk = randomBytes(3000, 2), kernel2 = randomBytes(9000, 3);
    writeFile(dir + "/kernel.bin", kernel);
    writeFile(dir + "/ramdisk.bin", ramdisk);
    writeFile(dir + "/kernel2.bin", kernel2);
    ASSERT_EQ(runIn(dir, {"make", "made.img", "kernel.bin", "ramdisk.bin", "cmdline=console=ttyS1"}).status, 0);
    RunResult r = runIn(dir, {"repack", "made.img", "Kernel=kernel2.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    // made.img ends at 0x4000, so there is no room for the carried block; the repack warns but
    // still succeeds.
    EXPECT_TRUE(contains(r.err, "Base image too short for the carried block (0xbadbad bytes from 0x4000, the base has "
                                "0x4000): carrying nothing\n"))
        << r.err;
    ByteVec img = readFile(dir + "/repacked.img");
    EXPECT_EQ(img.size(), 4096u + 12288 + 4096);  // nothing after the ramdisk
    Unpacked u = unpack(dir, "repacked.img");
    EXPECT_EQ(u.kernel, kernel2);
    EXPECT_EQ(u.ramdisk, ramdisk);
    EXPECT_EQ(u.cmdline, "console=ttyS1");
    r = runIn(dir, {"repacked.img", "extract"});
    EXPECT_EQ(readFile(dir + "/extracted/kernel"), kernel2);
    EXPECT_EQ(readFile(dir + "/extracted/ramdisk"), ramdisk);
}

// A mkbootimg image given a new ramdisk keeps its kernel and command line;
// parts that are accepted but unused change nothing.
TEST(Repack, MkbootimgBaseKeepsWhatIsNotReplaced) {
    std::string dir = makeTempDir();
    ByteVec kernel = randomBytes(7000, 1), ramdisk = randomBytes(3000, 2), ramdisk2 = randomBytes(6000, 3);
    writeFile(dir + "/kernel.bin", kernel);
    writeFile(dir + "/ramdisk.bin", ramdisk);
    writeFile(dir + "/ramdisk2.bin", ramdisk2);
    ASSERT_EQ(sh("mkbootimg --kernel kernel.bin --ramdisk ramdisk.bin --header_version 3 --cmdline 'init=/x' "
                 "--os_version 12.0.0 --os_patch_level 2022-05 -o boot.img",
                 dir),
              0);
    ByteVec base = readFile(dir + "/boot.img");
    // dt and tags are accepted but must leave the result equal to a plain ramdisk replacement.
    RunResult r = runIn(dir, {"repack", "boot.img", "ramdisk=ramdisk2.bin", "dt=x", "tags=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The expected message has two spaces before the size.
    EXPECT_TRUE(contains(r.err, "Using kernel from base:  7000 bytes\n"));
    ByteVec img = readFile(dir + "/repacked.img");
    EXPECT_EQ(le32At(img, 16), le32At(base, 16));  // OS version from the base
    Unpacked u = unpack(dir, "repacked.img");
    EXPECT_EQ(u.kernel, kernel);
    EXPECT_EQ(u.ramdisk, ramdisk2);
    EXPECT_EQ(u.cmdline, "init=/x");

    // With only secondary, name and id given, the rebuilt image must equal the base byte for byte.
    r = runIn(dir, {"repack", "boot.img", "secondary=a", "name=b", "id=c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(dir + "/repacked.img"), base);  // rebuilt from the base alone
}

TEST(Repack, ArgumentsAndReferenceErrors) {
    std::string dir = makeTempDir();
    writeFile(dir + "/k", randomBytes(10, 1));
    writeFile(dir + "/v3.img", modernBoot(3, randomBytes(10, 1), randomBytes(10, 2), "x"));
    LegacyBoot f;
    f.version = 2;
    f.kernel = randomBytes(5000, 4);
    writeFile(dir + "/v2.img", legacyBoot(f));
    writeFile(dir + "/plain", randomBytes(100, 3));
    ASSERT_EQ(sh("gzip -c plain > plain.gz", dir), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"repack", "v3.img"}, 1,
         "repack: Need more arguments. At a minimum, provide reference image and at least one component\n"},
        {{"repack", "v3.img", "kernel"}, 1, "Malformed argument: kernel. Was expecting part=value\n"},
        {{"repack", "v3.img", "kernel=k", "initrd=x"}, 2, "Malformed arugment: initrd - part not recognized or supported\n"},
        {{"repack", "plain.gz", "kernel=k"}, 255, "Unrecognized base image type. Can't continue\n"},
        {{"repack", "nothing.img", "kernel=k"}, 255, "nothing.img: No such file or directory\n"},
        {{"repack", "v2.img", "kernel=k"}, 1,
         "Base image has a version 2 header; only images of version 3 and later can be rebuilt\n"},
        {{"repack", "v3.img", "kernel=missing"}, 1, "missing: No such file or directory\n"},
    };
    for (auto& c : cases) {
        RunResult r = runIn(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_FALSE(exists(dir + "/repacked.img")) << c.err;
    }
    // The output may not replace the image it is built from.
    ASSERT_EQ(sh("cp v3.img repacked.img", dir), 0);
    RunResult r = runIn(dir, {"repack", "repacked.img", "kernel=k"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "repacked.img: this file is also one of the inputs; choose another name for the output\n"));
    EXPECT_EQ(readFile(dir + "/repacked.img"), readFile(dir + "/v3.img"));
}

// A ramdisk one page larger moves the carried block by a page; the rest of the
// image keeps its offsets and the AVB footer points at the vbmeta's new place.
TEST(Repack, CarriedBlockRestOfImageAndAvbFooter) {
    std::string dir = makeTempDir();
    // Growing the ramdisk from 5000 to 9096 bytes takes it from two pages to three, moving the
    // block from 0x3000 to 0x4000.
    BigBase b = bigBase(5000);
    writeFile(dir + "/base.img", b.image);
    writeFile(dir + "/bigger.bin", randomBytes(5000 + 4096, 4));
    RunResult r = runIn(dir, {"repack", "base.img", "ramdisk=bigger.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "DT should be @0x3000\nsaving DT of 12245933  from 0x3000\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "copying saved DT to 0x4000\n"
                                "Embedding device tree data from 0x3000  (0x4000)  (12245933 bytes)\n"));
    EXPECT_TRUE(contains(r.out, "Need to pad by 1107 bytes\nExcess bytes: 4096\n")) << r.out;
    char rest[200];
    snprintf(rest, sizeof rest, "Found AVB Footer version 1.0 Copying rest of image: from 0x%zx to AVB header (0x%zx)\n",
             0x4000 + kRoom, b.vbmetaAt);
    EXPECT_TRUE(contains(r.err, rest)) << r.err;

    ByteVec img = readFile(dir + "/repacked.img");
    ASSERT_EQ(img.size(), b.image.size() - 4096);
    // The carried block must be copied intact to its new place, with zeros up to the end of kRoom.
    EXPECT_EQ(slice(img, 0x4000, kBlock), slice(b.image, b.blockAt, kBlock));
    EXPECT_TRUE(allZero(img, 0x4000 + kBlock, kRoom - kBlock));
    size_t restAt = 0x4000 + kRoom;
    EXPECT_EQ(slice(img, restAt, b.vbmetaAt - restAt), slice(b.image, restAt, b.vbmetaAt - restAt));
    EXPECT_EQ(slice(img, b.vbmetaAt, 256), slice(b.image, b.vbmetaAt, 256));
    size_t footer = img.size() - 64;
    EXPECT_EQ(std::string(img.begin() + footer, img.begin() + footer + 4), "AVBf");
    // appendAvbFooter set both fields to vbmetaAt. The first is now expected 2048 lower, and the
    // second unchanged.
    EXPECT_EQ(be64At(img, footer + 12), b.vbmetaAt - 2048);
    EXPECT_EQ(be64At(img, footer + 20), b.vbmetaAt);
    // The size field and padding at the end of the footer carry over unchanged.
    EXPECT_EQ(slice(img, footer + 28, 36), slice(b.image, b.image.size() - 36, 36));

    Unpacked u = unpack(dir, "repacked.img");
    EXPECT_EQ(u.ramdisk, readFile(dir + "/bigger.bin"));
}

// A smaller ramdisk: the vbmeta copy stops at the base's footer, so the
// footer is not repeated and the output keeps the base's size.
TEST(Repack, NegativeExcessWithAvbFooter) {
    std::string dir = makeTempDir();
    BigBase b = bigBase(5000);
    writeFile(dir + "/base.img", b.image);
    writeFile(dir + "/smaller.bin", randomBytes(900, 4));
    RunResult r = runIn(dir, {"repack", "base.img", "ramdisk=smaller.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 900 bytes fit in one page instead of two, so the excess is one page negative. This is only a
    // warning and the status stays 0.
    EXPECT_TRUE(contains(r.out, "Excess bytes: -4096\n"));
    EXPECT_TRUE(contains(r.err, "Warning: Your modded ramdisk is smaller than original - Q ain't handling this yet\n"));
    ByteVec img = readFile(dir + "/repacked.img");
    ASSERT_EQ(img.size(), b.image.size());
    size_t footer = img.size() - 64;
    // Everything from the vbmeta up to the footer matches the base.
    EXPECT_EQ(slice(img, b.vbmetaAt, footer - b.vbmetaAt), slice(b.image, b.vbmetaAt, footer - b.vbmetaAt));
    EXPECT_EQ(std::string(img.begin() + footer, img.begin() + footer + 4), "AVBf");
    EXPECT_EQ(be64At(img, footer + 20), b.vbmetaAt);
}

// A base without room for the carried block still hands on its vbmeta and
// footer, which then point at the vbmeta's place in the shorter output.
TEST(Repack, ShortBaseKeepsItsVbmeta) {
    std::string dir = makeTempDir();
    // The kernel of 3000 bytes and the ramdisk of 2000 take one page each after the header, so the
    // vbmeta starts at 12288.
    ByteVec base = modernBoot(3, randomBytes(3000, 1), randomBytes(2000, 2), "c");
    size_t vbAt = base.size();
    ByteVec vb = vbmeta(1, 0, "avbtool");
    base.insert(base.end(), vb.begin(), vb.end());
    appendAvbFooter(base, vbAt + 16384, vbAt, vb.size());
    writeFile(dir + "/base.img", base);
    writeFile(dir + "/bigger.bin", randomBytes(9000, 3));
    RunResult r = runIn(dir, {"repack", "base.img", "ramdisk=bigger.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "carrying nothing\n"));
    ByteVec img = readFile(dir + "/repacked.img");
    // The new layout is a 4096 header, 3000 bytes of kernel in one page, and 9000 bytes of ramdisk
    // in three pages, giving 20480.
    size_t vbNew = 4096 + 4096 + 12288;
    // The output is the new vbmeta position plus everything the base had from its vbmeta on:
    // vbmeta, zeros and footer.
    ASSERT_EQ(img.size(), vbNew + (base.size() - vbAt));
    EXPECT_EQ(slice(img, vbNew, base.size() - 64 - vbAt), slice(base, vbAt, base.size() - 64 - vbAt));
    size_t footer = img.size() - 64;
    EXPECT_EQ(std::string(img.begin() + footer, img.begin() + footer + 4), "AVBf");
    EXPECT_EQ(be64At(img, footer + 20), vbNew);
    EXPECT_EQ(std::string(img.begin() + vbNew, img.begin() + vbNew + 4), "AVB0");
}

// A version 4 base announcing a boot signature: the repacked image carries no
// signature section, so its header announces none.
TEST(Repack, Version4HeaderMatchesWhatFollows) {
    std::string dir = makeTempDir();
    writeFile(dir + "/kernel.bin", randomBytes(5000, 4));
    writeFile(dir + "/ramdisk.bin", randomBytes(3000, 5));
    writeFile(dir + "/kernel2.bin", randomBytes(9000, 6));
    // This mkbootimg writes version 3 at most: the version 4 fields are set by hand.
    ASSERT_EQ(sh("mkbootimg --kernel kernel.bin --ramdisk ramdisk.bin --header_version 3 -o boot.img", dir), 0);
    ByteVec base = readFile(dir + "/boot.img");
    // Only the low bytes of the version and header-size fields are patched, relying on mkbootimg's
    // upper bytes.
    base[40] = 4;
    base[20] = (uint8_t)(1584 & 0xFF);
    base[21] = (uint8_t)(1584 >> 8);
    // signature_size, then the signature page after the ramdisk's.
    for (int i = 0; i < 4; i++) base[1580 + i] = (uint8_t)(4096 >> (8 * i));
    base.resize(base.size() + 4096, 0x5C);
    writeFile(dir + "/boot.img", base);
    RunResult r = runIn(dir, {"repack", "boot.img", "kernel=kernel2.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    ByteVec img = readFile(dir + "/repacked.img");
    EXPECT_EQ(le32At(img, 40), 4u);
    // The repacked header must record a zero signature size, since no signature section follows.
    EXPECT_EQ(le32At(img, 1580), 0u);
    // The kernel size field reflects the replacement kernel.
    EXPECT_EQ(le32At(img, 8), 9000u);
}
