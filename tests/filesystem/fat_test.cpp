// FAT12/16/32: images made by mkfs.vfat and filled by mcopy from a tree the
// test builds, extracted and compared; boot sector checks of detection; and
// damaged chains, directories and names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "driver/driver.h"
#include "filesystem/erofs_fat_support.h"
#include "filesystem/filesystem.h"

namespace {

// Sets both the access and the modification time to t; utimes follows links, and this tree has
// none.
void setTime(const std::string& path, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

// Files of several sizes (empty to over 1 MiB), nested and empty
// directories, an 8.3 name, lower-case, mixed-case, long, spaced and
// non-ASCII names. Times are even seconds: FAT keeps two-second steps.
std::vector<std::string> makeTree(const std::string& root) {
    std::vector<std::string> files = {"README.TXT", "lower.txt", "MixedCase.Txt", "empty", "big.bin",
                                      "sub/file with spaces.dat", "sub/deeper/Ünïcödé naïve ☃.txt",
                                      "sub/deeper/a_really_long_file_name_that_exceeds_eight_dot_three.text"};
    std::vector<std::string> dirs = {"sub", "sub/deeper", "sub/emptydir"};
    EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
    for (const std::string& d : dirs) EXPECT_EQ(mkdir((root + "/" + d).c_str(), 0755), 0);
    uint32_t seed = 11;
    for (const std::string& f : files) {
        // Sizes: empty gets 0 bytes, big.bin 1572941, the rest 100 + 3000 × (seed mod 7). The seed
        // starts at 11 and steps once per file, so README.TXT (seed 11) gets 12100 bytes and
        // lower.txt (seed 12) 15100.
        size_t size = f == "empty" ? 0 : f == "big.bin" ? 1536 * 1024 + 77 : 100 + 3000 * (seed % 7);
        writeFile(root + "/" + f, randomBytes(size, seed++));
        EXPECT_EQ(chmod((root + "/" + f).c_str(), 0644), 0);
    }
    // Starting even and stepping by 7200 keeps every time on an even second, which FAT's
    // two-second steps hold exactly; README.TXT gets 1600007200. Directory times are left alone
    // because differences compares mtimes of regular files only.
    time_t t = 1600000000;
    for (const std::string& f : files) setTime(root + "/" + f, t += 7200);
    std::vector<std::string> all = files;
    all.insert(all.end(), dirs.begin(), dirs.end());
    return all;
}

// mkfs.vfat then mcopy of the tree's top-level entries, times kept.
std::string fatCommand(const std::string& mkfsOptions, int kib) {
    return "mkfs.vfat " + mkfsOptions + " -n TESTVOL -C img.fat " + std::to_string(kib) +
           " >/dev/null && (cd tree && TZ=UTC mcopy -s -m -i ../img.fat ./* ::/)";
}

}  // namespace

TEST(Fat, ImagesOfEachTypeExtractToTheTree) {
    std::string dir = makeTempDir();
    std::vector<std::string> paths = makeTree(dir + "/tree");
    struct Case {
        int type;
        const char* options;
        int kib;
    };
    // Each row gives the type fatGeometry must report, the mkfs.vfat options and the size in KiB;
    // the second FAT16 row uses 2048-byte sectors, two per cluster.
    const Case cases[] = {{12, "-F 12", 4000}, {16, "-F 16 -s 1", 8000}, {16, "-F 16 -S 2048 -s 2", 40000},
                          {32, "-F 32", 40000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        sh("rm -rf extracted img.fat", dir);
        ASSERT_EQ(sh(fatCommand(c.options, c.kib), dir), 0);

        ByteVec image = readFile(dir + "/img.fat");
        FatGeometry g;
        ASSERT_TRUE(fatGeometry(image.data(), image.size(), &g));
        EXPECT_EQ(g.type, c.type);

        RunResult id = runIn(dir, {"img.fat"});
        EXPECT_EQ(id.status, 0);
        EXPECT_EQ(id.out, "FAT" + std::to_string(c.type) + " filesystem image, Volume label: TESTVOL\n");

        RunResult list = runIn(dir, {"-v", "img.fat"});
        EXPECT_EQ(list.status, 0) << list.err;
        for (const std::string& p : paths) EXPECT_TRUE(fsimg::listingNames(list.out, p)) << p << "\n" << list.out;

        RunResult r = runIn(dir, {"img.fat", "extract"});
        EXPECT_EQ(r.status, 0) << r.err;
        fsimg::CompareRules rules;
        // FAT stores no Unix permission bits, so every extracted file must be 0644 and every
        // directory 0755, whatever the source modes; mtimes are still compared.
        rules.modes = false;
        rules.fileMode = 0644;
        rules.dirMode = 0755;
        EXPECT_EQ(fsimg::differences(dir + "/tree", dir + "/extracted", rules), "");
        EXPECT_TRUE(fsimg::strayFiles(dir, {"img.fat"}).empty());
    }
}

namespace {

// A FAT16 image of 512-byte clusters: README.TXT (8.3 only), a file of
// three clusters and a directory with one long-named file.
struct Fat16 {
    std::string dir;
    ByteVec image;
    FatGeometry g;
    // Builds the tree with shell commands: three.bin is 1500 'x' bytes, which fills three clusters
    // at one 512-byte sector per cluster.
    Fat16() {
        dir = makeTempDir();
        EXPECT_EQ(sh("mkdir -p tree/sub && printf hello > tree/README.TXT && head -c 1500 /dev/zero | tr '\\0' x > "
                     "tree/three.bin && printf inner > tree/sub/a_long_name_inside.txt && " +
                         fatCommand("-F 16 -s 1", 8000),
                     dir),
                  0);
        image = readFile(dir + "/img.fat");
        EXPECT_TRUE(fatGeometry(image.data(), image.size(), &g));
    }
    // The short entry named `name83` (11 bytes, space-padded) in the
    // directory that starts at byte `start`.
    size_t entry(size_t start, const char* name83) {
        // Steps through 32-byte slots from start to the end of the image, not just through the
        // directory, and returns the first slot whose 11 name bytes match.
        for (size_t at = start; at + 32 <= image.size(); at += 32)
            if (memcmp(image.data() + at, name83, 11) == 0) return at;
        ADD_FAILURE() << "no entry " << name83;
        return 0;
    }
    // The first cluster's low 16 bits, little-endian at bytes 26–27 of the entry; on FAT16 these
    // are all of it.
    uint16_t cluster(size_t entryAt) { return (uint16_t)(image[entryAt + 26] | image[entryAt + 27] << 8); }
    // Data clusters are numbered from 2, so cluster 2 starts at dataStart, and cluster 5 with
    // 512-byte clusters starts at dataStart + 1536.
    size_t clusterStart(uint32_t c) { return g.dataStart + (size_t)(c - 2) * g.clusterSize; }
    // Writes the 16-bit little-endian entry for c in the first FAT only.
    void setFat(uint32_t c, uint16_t next) {
        image[g.fatStart + 2 * c] = (uint8_t)next;
        image[g.fatStart + 2 * c + 1] = (uint8_t)(next >> 8);
    }
    RunResult extract() {
        sh("rm -rf extracted", dir);
        writeFile(dir + "/bad.fat", image);
        return runIn(dir, {"bad.fat", "extract"});
    }
};

}  // namespace

// Names: the lower-case bits of an 8.3 entry, and long names whose pieces
// do not match the short entry's checksum give way to the 8.3 name.
TEST(Fat, ShortNamesAndLongNameChecksums) {
    Fat16 f;
    size_t readme = f.entry(f.g.rootStart, "README  TXT");
    size_t sub = f.entry(f.g.rootStart, "SUB        ");
    struct Case {
        const char* what;
        // Written to byte 12 of README.TXT's entry. As the expected names show, 0x08 lower-cases
        // the base and 0x10 the extension.
        uint8_t caseBits;
        bool breakChecksum;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"as written", 0x00, false, {"README.TXT", "sub/a_long_name_inside.txt"}},
        {"lower-case base", 0x08, false, {"readme.TXT"}},
        {"lower-case both", 0x18, false, {"readme.txt"}},
        {"long name with a wrong checksum", 0x00, true, {"README.TXT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The copy shares dir with f, so every case reuses the same bad.fat and extracted, but it
        // edits only its own image bytes.
        Fat16 g = f;
        g.image[readme + 12] = c.caseBits;
        if (c.breakChecksum) {
            // Long-name slots carry 0x0F in the low six attribute bits. Flipping their byte 13,
            // the short-name checksum, makes them disagree with the short entry that follows.
            size_t start = g.clusterStart(g.cluster(sub));
            for (size_t at = start; at < start + g.g.clusterSize; at += 32)
                if ((g.image[at + 11] & 0x3F) == 0x0F) g.image[at + 13] ^= 0xFF;
        }
        RunResult r = g.extract();
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string& n : c.names) EXPECT_TRUE(exists(g.dir + "/extracted/" + n)) << n;
        if (c.breakChecksum) {
            // With the long name rejected, the only file in sub comes out under its generated
            // short name, which holds a '~', and it must still hold "inner".
            std::vector<std::string> inside = fsimg::walk(g.dir + "/extracted/sub");
            ASSERT_EQ(inside.size(), 1u);
            EXPECT_EQ(inside[0].find('~') != std::string::npos, true) << inside[0];
            EXPECT_EQ(readFile(g.dir + "/extracted/sub/" + inside[0]), bytesOf("inner"));
        }
    }
}

TEST(Fat, DamagedChainsAndDirectoriesAreFaults) {
    Fat16 f;
    size_t three = f.entry(f.g.rootStart, "THREE   BIN");
    size_t sub = f.entry(f.g.rootStart, "SUB        ");
    // three.bin's first cluster. The cases assume its chain runs first, first + 1, first + 2, as
    // the freshly made image lays it out.
    uint16_t first = f.cluster(three);
    struct Case {
        const char* what;
        std::function<void(Fat16&)> damage;
        const char* message;
    };
    // Pointing first + 1 at itself loops; 0xFFFF there ends the chain one cluster short; 0 at
    // first names a free cluster and 0xFFF0 no data cluster. The cut keeps 700 bytes of three.bin,
    // 188 into its second cluster.
    const Case cases[] = {
        {"chain that loops", [&](Fat16& g) { g.setFat(first + 1, first + 1); }, "does not end with the file"},
        {"chain that ends early", [&](Fat16& g) { g.setFat(first + 1, 0xFFFF); }, "ends early"},
        {"chain into a free cluster", [&](Fat16& g) { g.setFat(first, 0); }, "bad cluster 0"},
        {"chain past the last cluster", [&](Fat16& g) { g.setFat(first, 0xFFF0); }, "bad cluster"},
        {"file without a first cluster", [&](Fat16& g) { g.image[three + 26] = 0; g.image[three + 27] = 0; },
         "no valid first cluster"},
        {"directory that holds itself",
         [&](Fat16& g) {
             // Skips "." and "..", then the long-name slots, to reach the inner file's short
             // entry. It then marks that entry a directory (0x10) pointing at sub's own first
             // cluster, so walking sub reaches sub again.
             size_t inner = g.clusterStart(g.cluster(sub));
             size_t e = inner + 64;  // after "." and ".."
             while ((g.image[e + 11] & 0x3F) == 0x0F) e += 32;
             g.image[e + 11] = 0x10;
             g.image[e + 26] = g.image[sub + 26];
             g.image[e + 27] = g.image[sub + 27];
         },
         "met twice"},
        {"directory chain that loops",
         [&](Fat16& g) { g.setFat(g.cluster(sub), g.cluster(sub)); }, "loops at cluster"},
        {"image cut in the data", [&](Fat16& g) { g.image.resize(g.clusterStart(first) + 700); },
         "past the end of the image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fat16 g = f;
        c.damage(g);
        RunResult r = g.extract();
        EXPECT_EQ(r.signal, 0);
        EXPECT_FALSE(r.timedOut);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(fsimg::strayFiles(g.dir, {"bad.fat", "img.fat"}).empty());
        // What is whole still comes out.
        EXPECT_EQ(readFile(g.dir + "/extracted/README.TXT"), bytesOf("hello"));
    }
}

// Detection: a boot sector passes only with every check; one that another
// row names (an "MSDOS" OEM name at 3) keeps that row.
TEST(Fat, BootSectorChecks) {
    Fat16 f;
    // The first 64 KiB start with the boot sector; each case edits a copy of it.
    ByteVec good(f.image.begin(), f.image.begin() + 64 * 1024);
    struct Case {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;
        int32_t code;
    };
    // Offsets follow the boot sector fields: 0 is the jump opcode, 11–12 bytes per sector (0x03E8
    // is 1000, 0x2000 is 8192), 13 sectors per cluster, 14–15 reserved sectors, 16 the FAT count,
    // and 510–511 the 0x55 0xAA signature.
    const Case cases[] = {
        {"as made", 0, {}, 106},
        {"near jump", 0, {0xE9}, 106},
        {"no jump", 0, {0x00}, 0},
        {"512-byte sectors as 1000", 11, {0xE8, 0x03}, 0},
        {"8192-byte sectors", 11, {0x00, 0x20}, 0},
        {"3 sectors per cluster", 13, {3}, 0},
        {"no reserved sectors", 14, {0, 0}, 0},
        {"no FAT", 16, {0}, 0},
        {"no signature", 510, {0x55, 0x00}, 0},
        {"OEM name MSDOS5.0", 3, {'M', 'S', 'D', 'O', 'S', '5', '.', '0'}, 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByteVec b = good;
        std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + c.at);
        // Since no row expects -1, a call that writes no code fails every row.
        int32_t code = -1;
        const char* description = nullptr;
        detectImageType(b.data(), b.size(), &code, &description);
        EXPECT_EQ(code, c.code);
        if (c.code == 106) {
            EXPECT_STREQ(description, "FAT12/16/32 Filesystem Image");
        }
    }
}
