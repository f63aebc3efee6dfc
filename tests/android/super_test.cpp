// Dynamic-partition (super.img) listing, extraction and repack check.
#include <gtest/gtest.h>

#include "android/android.h"
#include "android/ota_support.h"
#include "support/components.h"

using namespace ota;

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One partition table entry: its name (written into a 36-byte field), attribute bits, extent sizes
// in sectors and group index.
struct LpPartition {
    std::string name;
    uint32_t attributes;
    std::vector<uint64_t> extentSectors;
    uint32_t group;
    // Where each extent lies, in sectors; empty: one after the other in
    // table order from the first logical sector, each rounded up to the
    // alignment, as images are laid out. ~0 marks a zero extent.
    std::vector<uint64_t> extentAt = {};
};

// buildSuper writes an extent marked this way with target type 1 and target 0 instead of a sector.
const uint64_t kZeroExtent = ~0ull;

// The defaults put the first logical sector at byte 2048 × 512 = 0x100000 and align extents to 1
// MiB, with group 1 given flag 1.
struct LpLayout {
    uint16_t minor = 0;
    uint32_t blockSize = 4096;
    uint64_t firstSector = 2048;
    uint32_t alignment = 0x100000;
    std::vector<std::pair<std::string, uint32_t>> groups = {{"default", 0}, {"main", 1}};
    std::vector<LpPartition> partitions;
};

// Geometry at 4096, metadata header one block later, tables after the header.
Bytes buildSuper(const LpLayout& l) {
    // p partitions, e extents over all partitions and g groups; these counts size the four table
    // descriptors.
    uint32_t p = (uint32_t)l.partitions.size(), e = 0;
    for (auto& part : l.partitions) e += (uint32_t)part.extentSectors.size();
    uint32_t g = (uint32_t)l.groups.size();
    Bytes b;
    b.pad(4096);
    // The geometry sits at byte 4096: magic, struct size 52, 32 zero bytes, then 65536, 2 and the
    // block size. The listing reports the 2 as slots and the last as Blocksize.
    b.put("gDla").le32(52).pad(32).le32(65536).le32(2).le32(l.blockSize);
    // The metadata header starts one block after the geometry, so the block size decides where it
    // lies: 4096 + 4096 = 8192 by default.
    b.padTo(4096 + l.blockSize);
    size_t header = b.size();
    // The header holds magic, major 10, minor and a header size of 256 for minor 2, else 128. The
    // tables follow right after it, which the listing shows as 0x2100 or 0x2080.
    b.put("0PLA").le16(10).le16(l.minor).le32(l.minor == 2 ? 256 : 128).pad(32).le32(0).pad(32);
    // Each descriptor is offset, count and entry size. With the standard layout (p=4, e=3, g=2),
    // partitions start at 0, extents at 208, groups at 280 and the one 64-byte block device entry
    // at 376.
    b.le32(0).le32(p).le32(52);
    b.le32(52 * p).le32(e).le32(24);
    b.le32(52 * p + 24 * e).le32(g).le32(48);
    b.le32(52 * p + 24 * e + 48 * g).le32(1).le32(64);
    b.padTo(header + (l.minor == 2 ? 256 : 128));
    uint32_t firstExtent = 0;
    for (auto& part : l.partitions) {
        uint32_t n = (uint32_t)part.extentSectors.size();
        // Each partition entry is 36 + 4 × 4 = 52 bytes. A partition without extents gets first
        // index 0.
        b.str(part.name, 36).le32(part.attributes).le32(n ? firstExtent : 0).le32(n).le32(part.group);
        firstExtent += n;
    }
    // An alignment of 4096 is placed as if it were 1 MiB, while 0 skips rounding. The value
    // written into the block device entry stays as given.
    uint64_t align = l.alignment == 4096 ? 0x100000 : l.alignment;
    uint64_t next = l.firstSector * 512;
    for (auto& part : l.partitions)
        for (size_t k = 0; k < part.extentSectors.size(); k++) {
            uint64_t s = part.extentSectors[k];
            // Without extentAt, each extent lands at the running byte offset `next`, which starts
            // at firstSector × 512.
            uint64_t at = part.extentAt.empty() ? next / 512 : part.extentAt[k];
            if (at == kZeroExtent) b.le64(s).le32(1).le64(0).le32(0);
            else b.le64(s).le32(0).le64(at).le32(0);
            next += s * 512;
            // In the standard layout, system's 16 sectors take 0x100000 to 0x102000, which rounds
            // up to 0x200000 for vendor. Vendor's 1536 bytes then round up to 0x300000. With no
            // rounding, vendor sits at 0x102000 and product at 0x102600.
            if (align) next = (next + align - 1) / align * align;
        }
    // Each group entry is a 36-byte name, 4 bytes of flags and 8 zero bytes, 48 bytes in all.
    for (auto& grp : l.groups) b.str(grp.first, 36).le32(grp.second).le64(0);
    // The block device entry holds the first sector, alignment, a zero, an 8-byte zero at offset
    // 16 for the device size, the name "super" and flags, 64 bytes in all.
    b.le64(l.firstSector).le32(l.alignment).le32(0).le64(0).str("super", 36).le32(0);
    return b;
}

void setDeviceSize(Bytes& b, uint64_t size) {
    // The block device entry is the last 64 bytes of the metadata; its size is at 16.
    const uint8_t tag[] = {'s', 'u', 'p', 'e', 'r', 0};
    // Searches for "super" followed by NUL from byte 8192 on, so it must run before any step that
    // moves the metadata. The name lies at byte 24 of the entry, so the size is at match − 24 +
    // 16.
    auto it = std::search(b.b.begin() + 8192, b.b.end(), tag, tag + sizeof tag);
    size_t at = (size_t)(it - b.b.begin()) - 24 + 16;
    b.setLe32(at, (uint32_t)size).setLe32(at + 4, (uint32_t)(size >> 32));
}

void putAt(Bytes& b, size_t offset, const ByteVec& data) {
    // Pads up to offset and grows the buffer when needed. Bytes already present at the offset are
    // overwritten.
    b.padTo(offset);
    if (b.size() < offset + data.size()) b.b.resize(offset + data.size());
    std::copy(data.begin(), data.end(), b.b.begin() + offset);
}

ByteVec extImage(size_t size) {
    Bytes fs;
    // Puts 0xEF53 at byte 1080, the ext2 superblock magic, which the listing then reports as an
    // ext filesystem image.
    fs.pad(1080).le16(0xEF53).padTo(size);
    return fs.b;
}

// system and vendor in group 0, odm (empty) and product in group 1, listed out
// of table order by group.
LpLayout standardLayout() {
    LpLayout l;
    // system's attribute 1 is listed as read-only and odm, which has no extents, as empty.
    // Vendor's 3 sectors (1536 bytes) and product's 2 sectors (1024 bytes) follow system's 16
    // sectors.
    l.partitions = {{"system", 1, {16}, 0}, {"odm", 0, {}, 1}, {"vendor", 0, {3}, 0}, {"product", 0, {2}, 1}};
    return l;
}

struct Contents {
    // Sizes equal the extents: 8192, 1536 and 1024 bytes, with fixed random seeds so every run
    // matches.
    ByteVec system = extImage(8192), vendor = randomBytes(1536, 21), product = randomBytes(1024, 22);
};

// Places the standard contents at the given offsets; the device size is the file size.
Bytes standardImage(const LpLayout& l, uint64_t systemAt, uint64_t vendorAt, uint64_t productAt, const Contents& c) {
    Bytes b = buildSuper(l);
    putAt(b, systemAt, c.system);
    putAt(b, vendorAt, c.vendor);
    putAt(b, productAt, c.product);
    // Sets the device size equal to the file size, so no truncation warning appears.
    setDeviceSize(b, b.size());
    return b;
}

std::string listingAfterMmap(const std::string& out) {
    // Drops the first line, whose "MMapped:" text is checked separately by prefix.
    size_t nl = out.find('\n');
    return nl == std::string::npos ? "" : out.substr(nl + 1);
}

}  // namespace

TEST(Super, ListsGroupsAndPartitionsAndExtractsThem) {
    Contents c;
    // These offsets are the ones the default 1 MiB placement gives, so the data lies where the
    // extents point.
    Bytes img = standardImage(standardLayout(), 0x100000, 0x200000, 0x300000, c);
    std::string dir = makeTempDir();
    writeFile(dir + "/super.img", img.b);

    RunResult r = runIn(dir, {"super.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("MMapped: ", 0), 0u);
    // The 3 MB device is the file size: 0x300000 plus product's 1024 bytes, 3146752 bytes in all.
    EXPECT_EQ(listingAfterMmap(r.out),
              "LP MD Header @0x2000, version 10.0, with 4 logical partitions @0x0 on block device of 3 MB, at partition "
              "super, first sector: 0x800\n"
              "Partitions @0x2080 in 2 groups:\n"
              "\tGroup 0: default\n"
              "\t\tName: system (read-only, Linux Ext2/3/4/? Filesystem Image, @0x100000 spanning 1 extents of 8 KB)\n"
              "\t\tName: vendor (Unknown, @0x200000 spanning 1 extents of 1 KB)\n"
              "\tGroup 1: main (slot-suffixed)\n"
              "\t\tName: odm ( empty)\n"
              "\t\tName: product (Unknown, @0x300000 spanning 1 extents of ?!)\n");
    EXPECT_EQ(r.err, "liblp dynamic partition (super.img) - Blocksize 0x1000, 2 slots\n");

    r = runIn(dir, {"super.img", "extract", "all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "@0x200000 spanning 1 extents of 1 KB) - extracted\n"));
    EXPECT_TRUE(contains(r.out, "\t\tName: odm ( empty) - extracted\n"));
    EXPECT_TRUE(readFile(dir + "/extracted/system.img") == c.system);
    EXPECT_TRUE(readFile(dir + "/extracted/vendor.img") == c.vendor);
    EXPECT_TRUE(readFile(dir + "/extracted/product.img") == c.product);
    // A partition with no extents still produces a file, and that file is empty.
    EXPECT_TRUE(exists(dir + "/extracted/odm.img") && readFile(dir + "/extracted/odm.img").empty());
    struct stat st;
    ASSERT_EQ(stat((dir + "/extracted/vendor.img").c_str(), &st), 0);
    // The permission bits must be exactly 0666.
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    std::string one = makeTempDir();
    writeFile(one + "/super.img", img.b);
    // Naming one partition writes only that file. A name that matches nothing still exits 0 and
    // writes nothing new.
    r = runIn(one, {"super.img", "extract", "vendor"});
    EXPECT_EQ(listFiles(one), (std::vector<std::string>{"extracted/vendor.img", "super.img"}));
    r = runIn(one, {"super.img", "extract", "nothing"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listFiles(one), (std::vector<std::string>{"extracted/vendor.img", "super.img"}));
}

TEST(Super, LayoutRules) {
    struct Case {
        const char* what;
        uint16_t minor;
        uint32_t alignment;
        uint64_t vendorAt, productAt;
        uint32_t headerBlocks;  // the header one or two blocks after the geometry
    };
    const Case cases[] = {
        {"1 MiB alignment", 0, 0x100000, 0x200000, 0x300000, 1},
        {"4096 means 1 MiB", 1, 4096, 0x200000, 0x300000, 1},
        {"minor version 2 moves the tables", 2, 0x100000, 0x200000, 0x300000, 1},
        {"alignment 0 means no rounding", 0, 0, 0x102000, 0x102600, 1},
        {"512-byte alignment", 0, 512, 0x102000, 0x102600, 1},
        {"header two blocks after the geometry", 0, 0x100000, 0x200000, 0x300000, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        LpLayout l = standardLayout();
        l.minor = k.minor;
        l.alignment = k.alignment;
        Contents c;
        Bytes img = standardImage(l, 0x100000, k.vendorAt, k.productAt, c);
        // Keeps the zero block and the geometry, inserts one block and shifts the metadata up. The
        // data from 0x100000 on is put back in place, so the extents still point at it while the
        // header moves to 0x3000.
        if (k.headerBlocks == 2) {  // move everything after the geometry one block on
            Bytes moved;
            moved.put(ByteVec(img.b.begin(), img.b.begin() + 8192)).pad(4096);
            moved.put(ByteVec(img.b.begin() + 8192, img.b.begin() + 0x100000 - 4096));
            putAt(moved, 0x100000, ByteVec(img.b.begin() + 0x100000, img.b.end()));
            img = moved;
        }
        std::string dir = makeTempDir();
        writeFile(dir + "/super.img", img.b);
        RunResult r = runIn(dir, {"super.img", "extract", "all"});
        EXPECT_EQ(r.status, 0) << r.err;
        char vendor[64], product[64];
        snprintf(vendor, sizeof vendor, "@0x%llx spanning", (unsigned long long)k.vendorAt);
        snprintf(product, sizeof product, "@0x%llx spanning", (unsigned long long)k.productAt);
        EXPECT_TRUE(contains(r.out, vendor) && contains(r.out, product)) << r.out;
        EXPECT_TRUE(readFile(dir + "/extracted/vendor.img") == c.vendor);
        EXPECT_TRUE(readFile(dir + "/extracted/product.img") == c.product);
        // The table offset is the header offset plus the header size: 0x2000 + 0x100 for minor 2,
        // 0x3000 + 0x80 for the moved header, else 0x2000 + 0x80.
        std::string tableLine = k.minor == 2 ? "Partitions @0x2100 in 2 groups:\n"
                                : k.headerBlocks == 2 ? "Partitions @0x3080 in 2 groups:\n"
                                                      : "Partitions @0x2080 in 2 groups:\n";
        EXPECT_TRUE(contains(r.out, tableLine)) << r.out;
    }
}

TEST(Super, TruncatedImageListsWhatIsThereAndExtractsWhatTheFileHolds) {
    Contents c;
    Bytes img = standardImage(standardLayout(), 0x100000, 0x200000, 0x300000, c);
    std::string dir = makeTempDir();
    // Cutting 512 bytes leaves 3146240 bytes against a declared 3146752. Only the first 512 of
    // product's 1024 bytes remain.
    ByteVec cut(img.b.begin(), img.b.end() - 512);
    writeFile(dir + "/super.img", cut);
    RunResult r = runIn(dir, {"super.img", "extract", "all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Warning - Image is truncated! Block device specifies 3146752 bytes, but file size is "
                                "only 3146240\n"));
    EXPECT_TRUE(contains(r.out, "Name: vendor (Unknown, @0x200000"));
    EXPECT_TRUE(contains(r.out, "Name: product ((image truncated - won't try fs detection), @0x300000 spanning 1 "
                                "extents of ?!) - extracted (only 0x200 of its 0x400 bytes are in the file)\n"))
        << r.out;
    EXPECT_TRUE(readFile(dir + "/extracted/product.img") == ByteVec(c.product.begin(), c.product.begin() + 512));

    // One byte short: everything that lies inside is still detected.
    Bytes shortByOne = img;
    // The device is declared one byte longer than the file. Product still lies wholly inside, so
    // fs detection runs for it.
    setDeviceSize(shortByOne, img.size() + 1);
    writeFile(dir + "/super.img", shortByOne.b);
    r = runIn(dir, {"super.img"});
    EXPECT_TRUE(contains(r.err, "Warning - Image is truncated!"));
    EXPECT_TRUE(contains(r.out, "Name: product (Unknown, @0x300000"));
}

TEST(Super, NamesFillingTheirFieldAreBounded) {
    LpLayout l;
    // Names of exactly 36 characters fill their field with no NUL after them. They must be printed
    // and used for the file name in full.
    std::string longName(36, 'n');
    l.groups = {{std::string(36, 'g'), 0}};
    l.partitions = {{longName, 0, {2}, 0}};
    Bytes img = buildSuper(l);
    // 0x100000 is where the lone extent lands with the default first sector.
    putAt(img, 0x100000, randomBytes(1024, 5));
    setDeviceSize(img, img.size());
    std::string dir = makeTempDir();
    writeFile(dir + "/super.img", img.b);
    RunResult r = runIn(dir, {"super.img", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "\tGroup 0: " + std::string(36, 'g') + "\n\t\tName: " + longName + " (Unknown"));
    EXPECT_TRUE(exists(dir + "/extracted/" + longName + ".img"));
}

// Damaged metadata: a message and a clean status, no signal, nothing written
// outside extracted.
TEST(Super, DamagedMetadata) {
    Contents c;
    LpLayout base = standardLayout();
    Bytes good = standardImage(base, 0x100000, 0x200000, 0x300000, c);
    // The header sits at 8192 and the 128-byte header is followed directly by the partition table.
    const size_t header = 8192, tables = 8192 + 128;
    // Copies the good image and overwrites one little-endian 32-bit word.
    auto patched = [&](size_t at, uint32_t v) { Bytes b = good; b.setLe32(at, v); return b; };
    struct Case {
        const char* what;
        Bytes image;
        int status;
        const char* out;  // expected in stdout ("" for none)
        const char* err;  // expected in stderr
    };
    LpLayout traversal = base;
    traversal.partitions[0].name = "../../escaped";
    LpLayout far = base;
    far.firstSector = 0x7FFFFFFFFFFFFFFull;
    LpLayout huge = base;
    huge.partitions[2].extentSectors = {0x0FFFFFFFFFFFFFFFull};
    Bytes noHeader = good;
    // Zeroing the header magic makes the header search fail.
    noHeader.setLe32(header, 0);
    Bytes tinyGeometry;
    // Leaves only ten bytes: the geometry magic and six zeros.
    tinyGeometry.put("gDla").pad(6);
    // The offsets are fields of the structures above. 4096 + 48 is the geometry's block size.
    // header + 84 is the partition count, header + 108 the group count and header + 116 the block
    // device offset. tables + 40, + 44 and + 48 are system's first extent, extent count and group.
    const Case cases[] = {
        {"no metadata header", noHeader, 1, "",
         "Can't find LpMetadataHeader magic in the next block, or after it (@0x1000)!\n"},
        {"block size 0", patched(4096 + 48, 0), 1, "", "Can't find LpMetadataHeader magic"},
        {"geometry cut off", tinyGeometry, 6, "", "Not a super..\n"},
        {"partition count past the end", patched(header + 84, 0x10000000), 1, "", "tables run past the end of the file"},
        {"group count past the end", patched(header + 108, 0x7FFFFFFF), 1, "", "tables run past the end of the file"},
        {"block device past the end", patched(header + 116, 0xFFFFFF00), 1, "", "tables run past the end of the file"},
        {"extent index past the table", patched(tables + 40, 0x7FFFFFFF), 0,
         "Name: system (read-only, extents 2147483647-2147483647 lie outside the extents table of 3 entries)\n", ""},
        {"extent count past the table", patched(tables + 44, 0xFFFFFFFF), 0, "lie outside the extents table", ""},
        {"group index out of range", patched(tables + 48, 7), 0, "\tGroup 0: default\n\t\tName: vendor", ""},
        {"name that climbs out", standardImage(traversal, 0x100000, 0x200000, 0x300000, c), 1, "",
         "Refusing to write '../../escaped.img'"},
        {"partitions far past the end", standardImage(far, 0x100000, 0x200000, 0x300000, c), 0,
         "(image truncated - won't try fs detection)", ""},
        {"extent of 2^60 sectors", standardImage(huge, 0x100000, 0x200000, 0x300000, c), 0,
         "Name: vendor ((image truncated - won't try fs detection), @0x200000", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string dir = makeTempDir();
        // Runs inside inner, and afterwards only inner/super.img and files under inner/extracted
        // may exist below dir.
        sh("mkdir inner", dir);
        Bytes image = k.image;
        writeFile(dir + "/inner/super.img", image.b);
        RunResult r = runIn(dir + "/inner", {"super.img", "extract", "all"});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_TRUE(contains(r.out, k.out)) << r.out;
        EXPECT_TRUE(contains(r.err, k.err)) << r.err;
        for (const std::string& f : listFiles(dir))
            EXPECT_TRUE(f == "inner/super.img" || f.rfind("inner/extracted/", 0) == 0) << f;
    }

    // Cut at every structure boundary: a clean end each time.
    for (size_t keep : {4096ul + 20, 8192ul + 10, 8192ul + 100, tables + 60, tables + 52 * 4 + 30, tables + 400,
                        (size_t)0x100000 + 100}) {
        SCOPED_TRACE(keep);
        std::string dir = makeTempDir();
        writeFile(dir + "/super.img", ByteVec(good.b.begin(), good.b.begin() + keep));
        RunResult r = runIn(dir, {"super.img", "extract", "all"});
        EXPECT_EQ(r.signal, 0);
        EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 6) << r.status;
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(Super, RepackArgumentCheck) {
    Contents c;
    Bytes img = standardImage(standardLayout(), 0x100000, 0x200000, 0x300000, c);
    std::string dir = makeTempDir();
    writeFile(dir + "/new.img", std::string("replacement"));
    std::string newImg = dir + "/new.img";
    Bytes truncated = img;
    truncated.b.resize(img.size() - 512);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        const Bytes* image;
        int status;
        const char* err;
        bool listed;
    };
    const Case cases[] = {
        {"no arguments", {}, &img, 0, "No arguments - can't tell how to repack\n", false},
        {"known label", {"system=" + newImg}, &img, 0, "", true},
        {"every label is looked up", {"system=" + newImg, "nosuch=" + newImg}, &img, 5,
         "Couldn't find 'nosuch' in super.img to repack..\n", true},
        {"unknown label", {"nosuch=" + newImg}, &img, 5, "Couldn't find 'nosuch' in super.img to repack..\n", true},
        {"no equals sign", {"system"}, &img, 3, "Malformed repack argument 'system' - expected _label_=_file_\n", false},
        {"unreadable file", {"system=" + dir + "/missing"}, &img, 5,
         "Unable to open %DIR%/missing for repacking as system into ref.img\n", false},
        {"truncated image", {"system=" + newImg}, &truncated, 11, "Repacking is doomed to fail - aborting\n", false},
    };
    // The new image is written in the current directory.
    char old[4096];
    // repackSuper writes repacked.img into the current directory, so the test works from dir and
    // restores the old directory afterwards.
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> storage = {"ref.img"};
        storage.insert(storage.end(), k.args.begin(), k.args.end());
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(s.data());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // argv[0] is the reference name and each following argument is label=file.
        int rc = repackSuper(k.image->b.data(), k.image->size(), (int)argv.size(), argv.data());
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, k.status);
        std::string expected = k.err;
        // The expected message names the temporary directory, which is only known at run time.
        if (size_t at = expected.find("%DIR%"); at != std::string::npos) expected.replace(at, 5, dir);
        EXPECT_TRUE(contains(err, expected)) << err;
        EXPECT_EQ(contains(out, "Name: system"), k.listed) << out;
        // repacked.img may exist only after status 0 with at least one argument. It is removed
        // each time, so every case starts without it.
        EXPECT_EQ(exists(dir + "/repacked.img"), k.status == 0 && !k.args.empty()) << out;
        unlink((dir + "/repacked.img").c_str());
    }
    ASSERT_EQ(chdir(old), 0);

    // Through the repack verb: the statuses reach the process.
    writeFile(dir + "/super.img", img.b);
    // The same checks run through the repack verb, whose statuses become the process exit status.
    RunResult r = runIn(dir, {"repack", "super.img", "vendor=new.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Name: vendor"));
    EXPECT_TRUE(contains(r.out, "Repacked image to repacked.img\n"));
    unlink((dir + "/repacked.img").c_str());
    r = runIn(dir, {"repack", "super.img", "nosuch=new.img"});
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(contains(r.err, "Couldn't find 'nosuch' in super.img to repack..\n"));
    EXPECT_FALSE(exists(dir + "/repacked.img"));
}

// Extents are read at their own sectors: laid out against table order, split
// in two, or zero.
TEST(Super, ExtentsAreReadWhereTheySay) {
    LpLayout l;
    l.groups = {{"default", 0}};
    ByteVec a = randomBytes(4096, 31), b1 = randomBytes(1024, 32), b2 = randomBytes(2048, 33);
    // Sector 0x3000 × 512 = 0x600000. beta takes 1024 bytes at 0x100000, 2048 bytes at 0x200000
    // and a two-sector zero extent, 8 sectors or 4 KB in all.
    l.partitions = {{"alpha", 0, {8}, 0, {0x3000}},               // at 6 MiB
                    {"beta", 0, {2, 4, 2}, 0, {0x800, 0x1000, kZeroExtent}}};   // 1 MiB, then 2 MiB, then zeros
    Bytes img = buildSuper(l);
    putAt(img, 0x100000, b1);
    putAt(img, 0x200000, b2);
    putAt(img, 0x600000, a);
    setDeviceSize(img, img.size());
    std::string dir = makeTempDir();
    writeFile(dir + "/super.img", img.b);
    RunResult r = runIn(dir, {"super.img", "extract", "all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Name: alpha (Unknown, @0x600000 spanning 1 extents of 4 KB) - extracted\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Name: beta (Unknown, @0x100000 spanning 3 extents of 4 KB) - extracted\n")) << r.out;
    EXPECT_TRUE(readFile(dir + "/extracted/alpha.img") == a);
    ByteVec beta = b1;
    beta.insert(beta.end(), b2.begin(), b2.end());
    // The zero extent contributes 2 × 512 zero bytes to the expected file.
    beta.insert(beta.end(), 1024, 0);
    EXPECT_TRUE(readFile(dir + "/extracted/beta.img") == beta);
}

// repack writes a new image: the reference copied, each named partition's
// extents overwritten with its file and zero-filled after it.
TEST(Super, RepackWritesANewImage) {
    LpLayout l;
    l.groups = {{"default", 0}};
    // system's 16 sectors lie at 0x400000. vendor's first half is at 0x200000 and its second half
    // at the lower 0x100000, so the write must follow table order, not byte order.
    l.partitions = {{"system", 0, {16}, 0, {0x2000}}, {"vendor", 0, {8, 8}, 0, {0x1000, 0x800}}};
    Bytes img = buildSuper(l);
    putAt(img, 0x400000, ByteVec(8192, 0xAA));
    putAt(img, 0x200000, randomBytes(4096, 34));
    putAt(img, 0x300000, randomBytes(4096, 35));
    setDeviceSize(img, img.size());
    std::string dir = makeTempDir();
    writeFile(dir + "/super.img", img.b);
    // A 6000-byte ext image, zero-filled to vendor's 8192 bytes. The first 4096 bytes go to
    // 0x200000 and the remaining 1904 bytes plus zeros to 0x100000.
    ByteVec fs = extImage(6000);
    writeFile(dir + "/vendor.new", fs);
    writeFile(dir + "/big.new", randomBytes(8193, 36));

    RunResult r = runIn(dir, {"repack", "super.img", "vendor=vendor.new"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Repacked image to repacked.img\n")) << r.out;
    ByteVec out = readFile(dir + "/repacked.img");
    ASSERT_EQ(out.size(), img.size());
    ByteVec expected = img.b;
    ByteVec vendorBytes = fs;
    vendorBytes.resize(8192, 0);
    std::copy_n(vendorBytes.begin(), 4096, expected.begin() + 0x200000);
    std::copy_n(vendorBytes.begin() + 4096, 4096, expected.begin() + 0x100000);
    EXPECT_TRUE(out == expected);

    // Listing the result shows the new ext image in vendor, while system, filled with 0xAA, stays
    // Unknown.
    r = runIn(dir, {"repacked.img"});
    EXPECT_TRUE(contains(r.out, "Name: vendor (Linux Ext2/3/4/? Filesystem Image, @0x200000")) << r.out;
    EXPECT_TRUE(contains(r.out, "Name: system (Unknown")) << r.out;

    sh("rm repacked.img", dir);
    r = runIn(dir, {"repack", "super.img", "system=big.new"});
    // 8193 bytes exceed system's 16 × 512 = 8192 bytes, which gives status 12 and no file.
    EXPECT_EQ(r.status, 12);
    EXPECT_TRUE(contains(r.err, "big.new (8193 bytes) does not fit partition system (8192 bytes) - nothing written\n")) << r.err;
    EXPECT_FALSE(exists(dir + "/repacked.img"));

    // One unknown label stops the repack with status 5, even though system=vendor.new alone would
    // succeed.
    r = runIn(dir, {"repack", "super.img", "system=vendor.new", "nosuch=vendor.new"});
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(contains(r.err, "Couldn't find 'nosuch' in super.img to repack..\n"));
    EXPECT_FALSE(exists(dir + "/repacked.img"));
}

// --json: each partition is a component; listed without extract, skipped when
// not named, written under the path written: a second partition of the same
// name takes "_name.img", one whose extents lie outside the table is refused.
TEST(Super, JsonReportsEachPartitionWithItsFate) {
    Contents c;
    Bytes standard = standardImage(standardLayout(), 0x100000, 0x200000, 0x300000, c);
    LpLayout twice = standardLayout();
    twice.partitions = {{"a", 0, {2}, 0}, {"a", 0, {2}, 0}};
    Bytes twins = buildSuper(twice);
    // The 0x5A fill covers both "a" extents: the first at 0x100000 and the second at 0x200000
    // after rounding.
    twins.padTo(0x200000 + 1024, 0x5A);
    setDeviceSize(twins, twins.size());
    Bytes stray = twins;
    // Sets the first partition's first extent index to 50, past the table of 2 extents. That copy
    // is refused, so the second keeps the plain name a.img.
    stray.setLe32(8192 + 128 + 40, 50);  // the first partition's first extent, past the table of 2
    struct Case {
        const char* what;
        ByteVec input;
        std::vector<std::string> args;
        std::vector<JsonComponent> components;
    } cases[] = {
        {"listing", standard.b, {"-v"},
         {{"system", "listed", "", ""}, {"vendor", "listed", "", ""}, {"odm", "listed", "", ""},
          {"product", "listed", "", ""}}},
        {"one by name", standard.b, {"extract", "vendor"},
         {{"system", "skipped", "", ""}, {"vendor", "written", "extracted/vendor.img", ""}, {"odm", "skipped", "", ""},
          {"product", "skipped", "", ""}}},
        {"same name twice", twins.b, {"extract", "all"},
         {{"a", "written", "extracted/a.img", ""}, {"a", "written", "extracted/_a.img", ""}}},
        {"extents outside the table", stray.b, {"extract", "all"},
         {{"a", "refused", "", "its extents lie outside the extents table"}, {"a", "written", "extracted/a.img", ""}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string dir = makeTempDir();
        writeFile(dir + "/super.img", k.input);
        std::vector<std::string> args = k.args;
        // Every run gets --json and the input name in front of its case arguments.
        args.insert(args.begin(), {"--json", "super.img"});
        RunResult r = runIn(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(jsonComponents(r.out), k.components) << r.out;
        for (const JsonComponent& j : jsonComponents(r.out)) {
            // Each component reported as written must exist at its reported path.
            if (j.fate == "written") {
                EXPECT_TRUE(exists(dir + "/" + j.path)) << j.path;
            }
        }
    }
}
