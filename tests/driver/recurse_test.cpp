// Recursive extraction (-r): a factory zip down to the files of its images,
// nested listings indented by level, the depth limit and the output budget.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "support/support.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {

// Everything in `dir` other than the inputs and extracted/.
std::vector<std::string> strayOutputs(const std::string& dir, const std::vector<std::string>& inputs) {
    // Lists names in dir other than ., .., extracted, src and the given inputs; if dir cannot be
    // opened the loop never runs and the list is empty.
    std::vector<std::string> stray;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        bool known = n == "." || n == ".." || n == "extracted" || n == "src";
        for (const std::string& i : inputs) known = known || n == i;
        if (!known) stray.push_back(n);
    }
    if (d) closedir(d);
    return stray;
}

uint64_t bytesBelow(const std::string& dir) {
    uint64_t total = 0;
    for (const std::string& f : listFiles(dir)) {
        struct stat st;
        // lstat counts a symlink by its own size, not its target's; entries that fail lstat are
        // skipped.
        if (lstat((dir + "/" + f).c_str(), &st) == 0) total += (uint64_t)st.st_size;
    }
    return total;
}

}  // namespace

TEST(Recursive, FactoryZipDownToTheFilesOfItsImages) {
    std::string dir = makeTempDir();
    // One source tree, holding a regular file, a 300000-byte blob and a relative symlink, is built
    // into ext4 (then made sparse), squashfs and EROFS images and zipped with a plain text file;
    // the images are removed so only factory.zip remains.
    ASSERT_EQ(sh("set -e; mkdir -p src/etc src/bin && printf 'ro.build.id=T1\\n' > src/build.prop && "
                 "head -c 300000 /dev/urandom > src/bin/blob && printf conf > src/etc/init.rc && "
                 "ln -s ../build.prop src/etc/prop && "
                 "mke2fs -q -F -t ext4 -d src raw.img 16M >/dev/null 2>&1 && img2simg raw.img system.img && "
                 "mksquashfs src vendor.img -quiet -noappend -comp xz >/dev/null && printf notes > README.txt && "
                 "mkfs.erofs -zlz4 odm.img src >/dev/null 2>&1 && "
                 "zip -q factory.zip system.img vendor.img odm.img README.txt && "
                 "rm raw.img system.img vendor.img odm.img README.txt",
                 dir),
              0);
    RunResult r = runIn(dir, {"-r", "factory.zip", "extract"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.signal, 0);
    // The sparse image unpacks to image.img inside system.img.d, and the ext4 tree lies one level
    // further down, in image.img.d.
    std::string ext = dir + "/extracted/system.img.d/image.img.d";
    std::string squash = dir + "/extracted/vendor.img.d";
    std::string erofs = dir + "/extracted/odm.img.d";
    for (const std::string& root : {ext, squash, erofs}) {
        SCOPED_TRACE(root);
        EXPECT_TRUE(readFile(root + "/build.prop") == readFile(dir + "/src/build.prop"));
        EXPECT_TRUE(readFile(root + "/bin/blob") == readFile(dir + "/src/bin/blob"));
        EXPECT_TRUE(readFile(root + "/etc/init.rc") == bytesOf("conf"));
        char target[64] = {};
        // 13 is the length of "../build.prop"; readlink writes no terminator, so the zero-filled
        // buffer is what makes the string comparison work.
        EXPECT_EQ(readlink((root + "/etc/prop").c_str(), target, sizeof target - 1), 13);
        EXPECT_STREQ(target, "../build.prop");
    }
    EXPECT_TRUE(readFile(dir + "/extracted/README.txt") == bytesOf("notes"));
    EXPECT_FALSE(exists(dir + "/extracted/README.txt.d"));  // not recognised: nothing made
    EXPECT_TRUE(contains(r.out, "system.img: Android Sparse Image, extracted into extracted/system.img.d/\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "vendor.img: Squashfs Filesystem Image, extracted into extracted/vendor.img.d/\n"));
    EXPECT_TRUE(contains(r.out, "odm.img: Huawei EROFS Filesystem Image, extracted into extracted/odm.img.d/\n"));
    // Nothing but extracted/ may be created beside the input, so no temporary files may be left
    // behind.
    EXPECT_TRUE(strayOutputs(dir, {"factory.zip"}).empty());

    // -v: each level's listing indented by two spaces per level.
    sh("rm -rf extracted", dir);
    r = runIn(dir, {"-r", "-v", "factory.zip", "extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Indentation is two spaces per level: the squashfs entry sits at level 1, and the ext4 link
    // inside the sparse image at level 2.
    EXPECT_TRUE(contains(r.out, "\n  -rw-r--r-- 0/0 4 ")) << r.out;  // etc/init.rc in the squashfs image, level 1
    EXPECT_TRUE(contains(r.out, "\n    lrwxrwxrwx 0/0 13 ")) << r.out;  // etc/prop in the ext4 image, level 2
    EXPECT_TRUE(contains(r.out, "\n  system.img.d/image.img: Linux Ext2/3/4/? Filesystem Image, extracted into "
                                "extracted/system.img.d/image.img.d/\n"))
        << r.out;
}

TEST(Recursive, DepthLimitAndOutputBudget) {
    std::string dir = makeTempDir();
    // Ten gzip layers: only eight levels are looked into.
    ASSERT_EQ(sh("printf inner > x && for i in 1 2 3 4 5 6 7 8 9 10; do gzip -n x && mv x.gz x; done && "
                 "mv x layers.gz && "
                 "head -c 20000000 /dev/zero | gzip -n > zeros.gz && tar cf bomb.tar zeros.gz",
                 dir),
              0);
    RunResult r = runIn(dir, {"-r", "layers.gz", "extract"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "nesting deeper than 8 levels")) << r.err;
    size_t deepest = 0;
    for (const std::string& f : listFiles(dir + "/extracted")) {
        size_t levels = 0;
        // Each ".d/" in a path is one level looked into; with ten layers the deepest must be
        // exactly 8.
        for (size_t at = f.find(".d/"); at != std::string::npos; at = f.find(".d/", at + 1)) levels++;
        deepest = std::max(deepest, levels);
    }
    EXPECT_EQ(deepest, 8u);

    // The budget holds across levels: a 20 MB expansion inside a tar is cut.
    r = runIn(dir, {"-r", "bomb.tar", "extract"}, {{"MAXOUT", "1M"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "output budget")) << r.err;
    EXPECT_LE(bytesBelow(dir + "/extracted"), 1u << 20);

    r = runIn(dir, {"-r", "bomb.tar", "extract"}, {{"MAXOUT", "lots"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "MAXOUT=lots: not a size")) << r.err;
}

TEST(Recursive, OutputBudgetSizes) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t bytes;
    };
    // Suffixes K, G and T are binary shifts, and lowercase is accepted; an empty string, a sign,
    // an unknown or two-letter suffix and a value that overflows 64 bits are rejected.
    const Case cases[] = {
        {"4096", true, 4096},        {"64K", true, 64ull << 10}, {"2g", true, 2ull << 30},
        {"1T", true, 1ull << 40},    {"", false, 0},            {"-5", false, 0},
        {"12Q", false, 0},           {"5MB", false, 0},         {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t bytes = 0;
        EXPECT_EQ(parseOutputBudget(c.text, &bytes), c.ok);
        // The bytes are only compared when parsing succeeds; nothing is expected of them after a
        // rejection.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}
