// ext2/3/4 and squashfs images made by the real tools from one source tree:
// extraction gives the tree back (types, bytes, modes less setuid, link
// targets, times, holes), the listing names every entry, and damaged images
// end with a message and a non-zero status, never a signal or a write
// outside extracted.
#include <gtest/gtest.h>

#include "support/support.h"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The source tree every image is made from.
const char* kMakeTree =
    "set -e; mkdir -p src/a/b/c src/ro src/many 'src/with space' && cd src && "
    ": > empty && printf 'hello\\n' > small.txt && "
    "head -c 70000 /dev/urandom > mid.bin && head -c 1572864 /dev/urandom > big.bin && "
    "truncate -s 8M sparse.bin && head -c 4096 /dev/urandom | dd of=sparse.bin bs=4096 seek=1024 conv=notrunc "
    "status=none && head -c 4096 /dev/urandom | dd of=sparse.bin bs=4096 seek=2047 conv=notrunc status=none && "
    "printf deep > a/b/c/deep.txt && printf x > 'with space/f i l e' && printf u > \xC3\xBCnic\xC3\xB8" "de.txt && "
    "printf s > suid && chmod 4755 suid && printf r > ro/inside && chmod 0555 ro && "
    "for i in $(seq 1 300); do printf $i > many/entry_with_a_longer_name_$i; done && "
    "ln -s a/b/c/deep.txt link && ln -s /system/bin/sh dangling && ln -s a dirlink && "
    "ln -s $(printf 'x%.0s' $(seq 1 200)) longlink && "
    "touch -h -d '2021-02-03 04:05:06 UTC' link && touch -d '2019-01-01 00:00:00 UTC' small.txt a/b";

struct Node {
    char type = '?';
    unsigned mode = 0;
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string target;
    ByteVec data;
    uint64_t allocated = 0;
};

void scan(const std::string& root, const std::string& rel, std::map<std::string, Node>& out) {
    std::string full = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(full.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && !(rel.empty() && n == "lost+found")) names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        std::string p = root + "/" + r;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        Node node;
        node.mode = st.st_mode & 07777;
        node.mtime = st.st_mtime;
        node.allocated = (uint64_t)st.st_blocks * 512;
        if (S_ISDIR(st.st_mode)) {
            node.type = 'd';
            scan(root, r, out);
        } else if (S_ISLNK(st.st_mode)) {
            node.type = 'l';
            char buf[PATH_MAX];
            ssize_t len = readlink(p.c_str(), buf, sizeof buf);
            node.target.assign(buf, len > 0 ? (size_t)len : 0);
        } else if (S_ISREG(st.st_mode)) {
            node.type = 'f';
            node.size = (uint64_t)st.st_size;
            node.data = readFile(p);
        }
        out[r] = node;
    }
}

// The extraction equals the tree: same entries, types, bytes, link targets,
// modes without setuid/setgid/sticky, times; the sparse file keeps its hole.
void expectSameTree(const std::string& source, const std::string& extracted) {
    std::map<std::string, Node> want, got;
    scan(source, "", want);
    scan(extracted, "", got);
    ASSERT_GT(want.size(), 300u);
    for (const auto& [path, w] : want) {
        SCOPED_TRACE(path);
        auto it = got.find(path);
        ASSERT_NE(it, got.end()) << "missing";
        const Node& g = it->second;
        EXPECT_EQ(g.type, w.type);
        if (w.type != 'l') {
            EXPECT_EQ(g.mode, w.mode & 0777);
        }
        EXPECT_EQ(g.mtime, w.mtime);
        EXPECT_EQ(g.target, w.target);
        EXPECT_EQ(g.size, w.size);
        EXPECT_TRUE(g.data == w.data);
    }
    EXPECT_EQ(got.size(), want.size());
    ASSERT_TRUE(got.count("sparse.bin"));
    EXPECT_LT(got["sparse.bin"].allocated, 1u << 20) << "the hole was written out";
}

// Every path the listing names ("... /path" or "... /path -> target").
bool listingNames(const std::string& out, const std::string& path) {
    return contains(out, " /" + path + "\n") || contains(out, " /" + path + " -> ");
}

std::string treeDir() {
    static std::string dir;
    if (dir.empty()) {
        dir = makeTempDir();
        EXPECT_EQ(sh(kMakeTree, dir), 0);
    }
    return dir;
}

struct ImageCase {
    const char* name;
    const char* command;  // run in a directory holding src/; makes fs.img
    const char* fsName;
};

const ImageCase kImages[] = {
    {"ext4", "mke2fs -q -F -t ext4 -d src fs.img 32M", "ext4"},
    {"ext4 without metadata_csum, 32-bit", "mke2fs -q -F -t ext4 -O ^metadata_csum,^64bit -d src fs.img 32M", "ext4"},
    {"ext4 inline_data", "mke2fs -q -F -t ext4 -O inline_data -I 256 -d src fs.img 32M", "ext4"},
    {"ext4 1 KiB blocks", "mke2fs -q -F -t ext4 -b 1024 -d src fs.img 32M", "ext4"},
    {"ext3", "mke2fs -q -F -t ext3 -d src fs.img 32M", "ext3"},
    {"ext2", "mke2fs -q -F -t ext2 -d src fs.img 32M", "ext2"},
    {"squashfs gzip", "mksquashfs src fs.img -quiet -noappend -comp gzip", "squashfs"},
    {"squashfs xz", "mksquashfs src fs.img -quiet -noappend -comp xz", "squashfs"},
    {"squashfs lz4", "mksquashfs src fs.img -quiet -noappend -comp lz4", "squashfs"},
    {"squashfs zstd", "mksquashfs src fs.img -quiet -noappend -comp zstd", "squashfs"},
    {"squashfs lzo", "mksquashfs src fs.img -quiet -noappend -comp lzo", "squashfs"},
};

std::string imageDir(const ImageCase& c) {
    std::string dir = makeTempDir();
    EXPECT_EQ(sh("cp -a '" + treeDir() + "/src' . && " + c.command + " > /dev/null 2>&1", dir), 0) << c.command;
    return dir;
}

// Everything in `dir` other than what the test put there and extracted/.
std::vector<std::string> strayOutputs(const std::string& dir) {
    std::vector<std::string> stray;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "extracted" && n != "src" && n.find(".img") == std::string::npos) stray.push_back(n);
    }
    if (d) closedir(d);
    return stray;
}

}  // namespace

TEST(FsImages, ExtractionGivesTheTreeBackAndTheListingNamesEveryEntry) {
    for (const ImageCase& c : kImages) {
        SCOPED_TRACE(c.name);
        std::string dir = imageDir(c);
        RunResult r = runIn(dir, {"fs.img", "extract"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.signal, 0);
        EXPECT_TRUE(contains(r.out, std::string(c.fsName) + ": ")) << r.out;
        expectSameTree(dir + "/src", dir + "/extracted");

        r = runIn(dir, {"-v", "fs.img"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, Node> want;
        scan(dir + "/src", "", want);
        for (const auto& [path, node] : want) EXPECT_TRUE(listingNames(r.out, path)) << path;
        EXPECT_TRUE(contains(r.out, "-rwsr-xr-x 0/0 1 ")) << "setuid shown in the listing";
        EXPECT_TRUE(contains(r.out, " /link -> a/b/c/deep.txt\n"));
        EXPECT_TRUE(contains(r.out, "lrwxrwxrwx 0/0 14 2021-02-03 04:05 /link")) << r.out.substr(0, 2000);
    }
}

TEST(FsImages, ExtractOnePathAndMissingPaths) {
    for (const ImageCase& c : {kImages[0], kImages[7]}) {
        SCOPED_TRACE(c.name);
        std::string dir = imageDir(c);
        RunResult r = runIn(dir, {"fs.img", "extract", "/a/b"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listFiles(dir + "/extracted"), std::vector<std::string>{"a/b/c/deep.txt"});
        sh("rm -rf extracted", dir);
        r = runIn(dir, {"fs.img", "extract", "big.bin"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listFiles(dir + "/extracted"), std::vector<std::string>{"big.bin"});
        EXPECT_TRUE(readFile(dir + "/extracted/big.bin") == readFile(dir + "/src/big.bin"));
        r = runIn(dir, {"fs.img", "extract", "a/nothing"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "no entry named '/a/nothing'")) << r.err;
    }
}

TEST(FsImages, VeryVerboseListingShowsInodesAndSelinuxContexts) {
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("mkdir src && printf x > src/f && mke2fs -q -F -t ext4 -d src fs.img 8M >/dev/null 2>&1 && "
                 "debugfs -w -R 'ea_set /f security.selinux u:object_r:system_file:s0' fs.img >/dev/null 2>&1",
                 dir),
              0);
    RunResult r = runIn(dir, {"-vv", "fs.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The root directory is inode 2 in every ext file system; /f is the
    // first inode mke2fs hands out after lost+found.
    EXPECT_TRUE(contains(r.out, "\n2 drwx")) << r.out;
    EXPECT_TRUE(contains(r.out, "\n12 -rw-r--r-- 0/0 1 ")) << r.out;
    EXPECT_TRUE(contains(r.out, " /f selinux=u:object_r:system_file:s0\n")) << r.out;
    // -v shows neither.
    r = runIn(dir, {"-v", "fs.img"});
    EXPECT_FALSE(contains(r.out, "selinux=")) << r.out;
    EXPECT_TRUE(contains(r.out, "\n-rw-r--r-- 0/0 1 ")) << r.out;
}

// Cut and corrupted images: a message, status 1, no signal, nothing outside
// extracted. Random damage must not crash; what it may do to the status
// depends on where it lands, so only the deterministic cases check it.
TEST(FsImages, DamagedImagesFailCleanly) {
    for (const ImageCase& c : {kImages[0], kImages[5], kImages[6], kImages[8]}) {
        SCOPED_TRACE(c.name);
        std::string dir = imageDir(c);
        ByteVec image = readFile(dir + "/fs.img");
        struct Damage {
            const char* what;
            ByteVec bytes;
            bool mustFail;
        };
        std::vector<Damage> damages;
        // Short of the data of the large files in every image.
        ByteVec cut(image.begin(), image.begin() + (long)std::min<size_t>(image.size() / 8, 1u << 20));
        damages.push_back({"cut", cut, true});
        ByteVec head(image.begin(), image.begin() + 4096);
        damages.push_back({"superblock only", head, true});
        for (uint32_t seed = 1; seed <= 6; seed++) {
            ByteVec bad = image;
            ByteVec noise = randomBytes(64, seed);
            // Inside the metadata near the start, past the superblock itself.
            size_t at = 2048 + (size_t)(seed * 7919u) % (image.size() < 200000 ? image.size() / 2 : 100000);
            for (size_t i = 0; i < noise.size() && at + i < bad.size(); i++) bad[at + i] ^= noise[i];
            damages.push_back({"noise", bad, false});
        }
        for (const Damage& d : damages) {
            SCOPED_TRACE(d.what);
            sh("rm -rf extracted bad.img", dir);
            writeFile(dir + "/bad.img", d.bytes);
            RunResult r = runIn(dir, {"bad.img", "extract"});
            EXPECT_EQ(r.signal, 0) << r.err;
            EXPECT_FALSE(r.timedOut);
            EXPECT_TRUE(strayOutputs(dir).empty());
            if (d.mustFail) {
                EXPECT_EQ(r.status, 1) << r.out << r.err;
                EXPECT_FALSE(r.err.empty());
            }
            r = runIn(dir, {"-vv", "bad.img"});
            EXPECT_EQ(r.signal, 0) << r.err;
        }
    }
}

// A file of several names comes out as one file with several names, as in
// the image; a name extracted on its own is a plain file.
TEST(FsImages, HardLinksStayLinked) {
    const char* makers[] = {
        "mke2fs -q -F -t ext4 -d src fs.img 8M",
        "mke2fs -q -F -t ext2 -d src fs.img 8M",
        "mksquashfs src fs.img -quiet -noappend -comp gzip",
        "mkfs.erofs fs.img src",
        "mkfs.erofs -zlz4 fs.img src",
        "mkfs.erofs -Eforce-inode-compact fs.img src",
    };
    for (const char* maker : makers) {
        SCOPED_TRACE(maker);
        std::string dir = makeTempDir();
        ASSERT_EQ(sh(std::string("mkdir -p src/x src/y && head -c 100000 /dev/urandom > src/one && ln src/one src/x/two && "
                                 "ln src/one src/y/three && printf other > src/other && ") +
                         maker + " >/dev/null 2>&1",
                     dir),
                  0);
        RunResult r = runIn(dir, {"fs.img", "extract"});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat one, two, three, other;
        ASSERT_EQ(lstat((dir + "/extracted/one").c_str(), &one), 0);
        ASSERT_EQ(lstat((dir + "/extracted/x/two").c_str(), &two), 0);
        ASSERT_EQ(lstat((dir + "/extracted/y/three").c_str(), &three), 0);
        ASSERT_EQ(lstat((dir + "/extracted/other").c_str(), &other), 0);
        EXPECT_EQ(one.st_nlink, 3u);
        EXPECT_EQ(two.st_ino, one.st_ino);
        EXPECT_EQ(three.st_ino, one.st_ino);
        EXPECT_EQ(other.st_nlink, 1u);
        EXPECT_TRUE(readFile(dir + "/extracted/y/three") == readFile(dir + "/src/one"));

        sh("rm -rf extracted", dir);
        r = runIn(dir, {"fs.img", "extract", "x/two"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listFiles(dir + "/extracted"), std::vector<std::string>{"x/two"});
        EXPECT_TRUE(readFile(dir + "/extracted/x/two") == readFile(dir + "/src/one"));
    }
}

// Files are decoded ahead of the one being written: a file whose compressed
// data is damaged, in the middle of many, is reported by its own name with the
// decoder's reason and left unwritten, and every file after it still comes
// out whole.
TEST(FsImages, DamagedFileAmongFilesDecodedAhead) {
    struct Maker {
        const char* command;
        const char* reason;
    };
    const Maker makers[] = {
        {"mkfs.erofs -zlz4 fs.img src", "does not decode"},
        {"mksquashfs src fs.img -quiet -noappend -no-fragments -comp lz4", "block 0: compressed data does not decode"},
    };
    const int kFiles = 40, kDamaged = 17;
    for (const Maker& m : makers) {
        SCOPED_TRACE(m.command);
        std::string dir = makeTempDir();
        ASSERT_EQ(sh("mkdir -p src/d0 src/d1 src/d2", dir), 0);
        std::vector<ByteVec> contents;
        std::string text;
        for (int i = 0; text.size() < 30000; i++) text += "ro.property." + std::to_string(i % 97) + "=value\n";
        for (int i = 0; i < kFiles; i++) {
            // A random marker first: LZ4 keeps it as literals, so it shows
            // where the file's compressed data starts.
            ByteVec data = randomBytes(32, 100 + i);
            data.insert(data.end(), text.begin(), text.end() - i * 50);
            writeFile(dir + "/src/d" + std::to_string(i % 3) + "/f" + std::to_string(i), data);
            contents.push_back(data);
        }
        ASSERT_EQ(sh(std::string(m.command) + " >/dev/null 2>&1", dir), 0);
        ByteVec image = readFile(dir + "/fs.img");
        const ByteVec& marker = contents[kDamaged];
        auto found = std::search(image.begin(), image.end(), marker.begin(), marker.begin() + 32);
        ASSERT_NE(found, image.end());
        // Literal lengths that run past the end of the block.
        std::fill(found + 32, found + 96, 0xFF);
        writeFile(dir + "/fs.img", image);
        RunResult r = runIn(dir, {"fs.img", "extract"});
        EXPECT_EQ(r.status, 1) << r.err;
        std::string damaged = "d" + std::to_string(kDamaged % 3) + "/f" + std::to_string(kDamaged);
        EXPECT_TRUE(contains(r.err, ": " + damaged + ": ")) << r.err;
        EXPECT_TRUE(contains(r.err, m.reason)) << r.err;
        EXPECT_FALSE(exists(dir + "/extracted/" + damaged));
        for (int i = 0; i < kFiles; i++) {
            if (i == kDamaged) continue;
            std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
            EXPECT_TRUE(readFile(dir + "/extracted/" + name) == contents[i]) << name;
        }
    }
}
