// EROFS: images made by mkfs.erofs from a tree the test builds, extracted and
// compared entry by entry; hand-made images for what the tool does not make
// (MicroLZMA clusters) and for damaged structures.
#include <gtest/gtest.h>

#include <lzma.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>

#include "filesystem/erofs_fat_support.h"
#include "filesystem/filesystem.h"

namespace {

const char* kIdentification = "Huawei EROFS (not handled yet)\n";

void setTime(const std::string& path, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(lutimes(path.c_str(), tv), 0) << path;
}

// Text that compresses, random bytes that do not, and both interleaved so
// that a compressed file also holds stored clusters.
ByteVec mixedBytes(size_t n) {
    ByteVec out;
    uint32_t seed = 7;
    while (out.size() < n) {
        std::string text;
        for (int i = 0; i < 400; i++) text += "line " + std::to_string(out.size() + i) + " of some text\n";
        out.insert(out.end(), text.begin(), text.end());
        ByteVec noise = randomBytes(9000, seed++);
        out.insert(out.end(), noise.begin(), noise.end());
    }
    out.resize(n);
    return out;
}

// The source tree: files of several sizes (empty to over 1 MiB), nested and
// empty directories, symbolic links, a set-user-id file, odd names.
std::vector<std::string> makeTree(const std::string& root) {
    std::vector<std::string> paths = {"empty", "small.txt", "random.bin", "mixed.bin", "zeros.bin", "setuid",
                                      "private", "d1", "d1/d2", "d1/d2/deep file with spaces", "d1/ünïcödé-名前",
                                      "d1/link", "d1/dangling", "d1/emptydir", "d1/text.txt"};
    EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((root + "/d1").c_str(), 0755), 0);
    EXPECT_EQ(mkdir((root + "/d1/d2").c_str(), 0750), 0);
    EXPECT_EQ(mkdir((root + "/d1/emptydir").c_str(), 0700), 0);
    writeFile(root + "/empty", std::string());
    writeFile(root + "/small.txt", std::string("hello, world\n"));
    writeFile(root + "/random.bin", randomBytes(5000, 3));
    writeFile(root + "/mixed.bin", mixedBytes(1536 * 1024 + 123));
    writeFile(root + "/zeros.bin", ByteVec(3 << 20, 0));
    writeFile(root + "/setuid", std::string("#!/bin/sh\necho set-user-id\n"));
    writeFile(root + "/private", randomBytes(4096, 4));
    writeFile(root + "/d1/d2/deep file with spaces", randomBytes(70000, 5));
    writeFile(root + "/d1/ünïcödé-名前", std::string("unicode\n"));
    std::string text;
    for (int i = 0; i < 40000; i++) text += "row " + std::to_string(i) + "\n";
    writeFile(root + "/d1/text.txt", text);
    EXPECT_EQ(symlink("../small.txt", (root + "/d1/link").c_str()), 0);
    EXPECT_EQ(symlink("/system/bin/nowhere", (root + "/d1/dangling").c_str()), 0);
    EXPECT_EQ(chmod((root + "/setuid").c_str(), 04755), 0);
    EXPECT_EQ(chmod((root + "/private").c_str(), 0600), 0);
    time_t t = 1500000000;
    for (const std::string& p : paths) setTime(root + "/" + p, t += 3600);
    return paths;
}

}  // namespace

// Every layout mkfs.erofs makes: uncompressed (flat, inline, chunked),
// LZ4 and LZ4HC with compacted and legacy indexes, big pclusters, tail
// packing, compact and extended inodes.
TEST(Erofs, ImagesOfEveryLayoutExtractToTheTree) {
    std::string dir = makeTempDir();
    std::vector<std::string> paths = makeTree(dir + "/tree");
    struct Case {
        const char* options;
        bool mtimes;  // compact inodes carry the build time only
    };
    const Case cases[] = {
        {"", true},
        {"-Enoinline_data", true},
        {"--chunksize=8192", true},
        {"-Eforce-inode-compact", false},
        {"-zlz4", true},
        {"-zlz4hc", true},
        {"-zlz4hc,12 -C65536", true},
        {"-zlz4 -Eztailpacking", true},
        {"-zlz4hc -C16384 -Eztailpacking", true},
        {"-zlz4 -Elegacy-compress", true},
        {"-zlz4hc -C16384 -Elegacy-compress", true},
        {"-zlz4 -Eforce-inode-extended -Enoinline_data", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        sh("rm -rf extracted img.erofs", dir);
        ASSERT_EQ(sh(std::string("mkfs.erofs ") + c.options + " img.erofs tree >/dev/null 2>&1", dir), 0);

        RunResult id = runIn(dir, {"img.erofs"});
        EXPECT_EQ(id.status, 0);
        EXPECT_EQ(id.out, "");
        EXPECT_EQ(id.err, kIdentification);

        RunResult list = runIn(dir, {"-v", "img.erofs"});
        EXPECT_EQ(list.status, 0) << list.err;
        for (const std::string& p : paths) EXPECT_TRUE(fsimg::listingNames(list.out, p)) << p << "\n" << list.out;

        RunResult r = runIn(dir, {"img.erofs", "extract"});
        EXPECT_EQ(r.status, 0) << r.err;
        fsimg::CompareRules rules;
        rules.mtimes = c.mtimes;
        EXPECT_EQ(fsimg::differences(dir + "/tree", dir + "/extracted", rules), "");
        EXPECT_TRUE(fsimg::strayFiles(dir, {"img.erofs"}).empty());
    }
}

namespace {

// A hand-made image: block 0 the superblock, block 1 the inodes (32-byte
// slots), blocks from 2 the data. The root (nid 0) holds its entries inline.
struct Crafted {
    ByteVec image = ByteVec(3 * 4096, 0);
    void put(size_t at, const ByteVec& data) {
        if (image.size() < at + data.size()) image.resize(at + data.size());
        std::copy(data.begin(), data.end(), image.begin() + at);
    }
    void le16(size_t at, uint16_t v) { put(at, {(uint8_t)v, (uint8_t)(v >> 8)}); }
    void le32(size_t at, uint32_t v) { put(at, {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}); }
    // A compact inode.
    void inode(uint64_t nid, unsigned layout, uint16_t mode, uint32_t size, uint32_t u) {
        size_t at = 4096 + nid * 32;
        le16(at, (uint16_t)(layout << 1));
        le16(at + 4, mode);
        le16(at + 6, 1);
        le32(at + 8, size);
        le32(at + 16, u);
    }
    // Directory entries ("." and ".." first, then in name order).
    static ByteVec directory(const std::vector<std::pair<std::string, uint64_t>>& entries) {
        ByteVec out(12 * entries.size(), 0);
        std::string names;
        for (size_t i = 0; i < entries.size(); i++) {
            uint16_t offset = (uint16_t)(12 * entries.size() + names.size());
            for (int b = 0; b < 8; b++) out[12 * i + b] = (uint8_t)(entries[i].second >> (8 * b));
            out[12 * i + 8] = (uint8_t)offset;
            out[12 * i + 9] = (uint8_t)(offset >> 8);
            names += entries[i].first;
        }
        out.insert(out.end(), names.begin(), names.end());
        return out;
    }
    Crafted() {
        le32(1024, 0xE0F5E1E2);
        image[1024 + 12] = 12;     // 4 KiB blocks
        le32(1024 + 40, 1);        // inodes from block 1
        le32(1024 + 80, 1);        // LZ4 zero padding
    }
    void root(const std::vector<std::pair<std::string, uint64_t>>& children) {
        std::vector<std::pair<std::string, uint64_t>> all = {{".", 0}, {"..", 0}};
        all.insert(all.end(), children.begin(), children.end());
        ByteVec d = directory(all);
        inode(0, 2, 040755, (uint32_t)d.size(), 0);
        put(4096 + 32, d);
    }
};

ByteVec microLzma(const ByteVec& input, size_t room) {
    lzma_options_lzma options;
    EXPECT_FALSE(lzma_lzma_preset(&options, 6));
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_microlzma_encoder(&s, &options), LZMA_OK);
    ByteVec out(room);
    s.next_in = input.data();
    s.avail_in = input.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    EXPECT_EQ(s.total_in, input.size());
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

// Root with one file "f" (nid 8): a compressed file of one 4 KiB cluster,
// compacted 4-byte index, its pcluster in block 2 (the stream at its end).
Crafted lzmaImage(const ByteVec& content, const ByteVec& stream) {
    Crafted c;
    c.root({{"f", 8}});
    c.inode(8, 3, 0100644, (uint32_t)content.size(), 1);
    size_t header = 4096 + 8 * 32 + 32;  // 8-aligned after the inode
    c.image[header + 6] = 1;             // MicroLZMA
    size_t pack = header + 8;            // index 0 in a 4-byte pack
    c.le16(pack, 0x1000);                // a head at offset 0
    c.le32(pack + 4, 2 - 1);             // the pack's block address, less the head's own
    c.put(2 * 4096 + 4096 - stream.size(), stream);
    return c;
}

}  // namespace

TEST(Erofs, MicroLzmaClustersDecode) {
    std::string text;
    for (int i = 0; text.size() < 3500; i++) text += "entry " + std::to_string(i) + "\n";
    ByteVec content(text.begin(), text.end());
    Crafted c = lzmaImage(content, microLzma(content, 4096));
    std::string dir = makeTempDir();
    writeFile(dir + "/lzma.erofs", c.image);
    RunResult r = runIn(dir, {"lzma.erofs", "extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/extracted/f"), content);
}

// Damaged structures end in a message naming what is wrong and a non-zero
// status, without a crash or a hang, and write nothing outside extracted.
TEST(Erofs, DamagedStructuresAreFaults) {
    std::string text;
    for (int i = 0; text.size() < 3500; i++) text += "entry " + std::to_string(i) + "\n";
    ByteVec content(text.begin(), text.end());
    ByteVec stream = microLzma(content, 4096);
    struct Case {
        const char* what;
        Crafted image;
        const char* message;
        bool inData;  // found only when the file's data is read (extracting)
    };
    std::vector<Case> cases;
    {
        Crafted c = lzmaImage(content, stream);
        c.image[2 * 4096 + 4096 - stream.size()] = 0x01;  // properties 0xFE: no such LZMA model
        cases.push_back({"stream that does not decode", c, "does not decode", true});
    }
    {
        Crafted c = lzmaImage(content, stream);
        c.le32(4096 + 8 * 32 + 32 + 8 + 4, 1000000);
        cases.push_back({"cluster outside the image", c, "outside the image", true});
    }
    {
        Crafted c = lzmaImage(content, stream);
        c.image[4096 + 8 * 32 + 32 + 6] = 9;
        cases.push_back({"unknown algorithm", c, "unknown compression algorithm 9", true});
    }
    {
        Crafted c = lzmaImage(content, stream);
        c.le16(4096 + 8 * 32 + 32 + 8, 0x2005);  // a non-head first cluster
        cases.push_back({"file that begins inside an extent", c, "begins inside an extent", true});
    }
    {
        Crafted c;
        c.root({{"x", 8}});
        c.inode(8, 0, 0100644, 1 << 20, 2);
        cases.push_back({"flat data past the end", c, "outside the image", true});
    }
    {
        Crafted c;
        c.root({{"x", 8}});
        c.inode(8, 0, 0100644, 0xFFFFFFF0, 2);
        cases.push_back({"file larger than the image could yield", c, "256 times the image", true});
    }
    {
        Crafted c;
        c.root({{"again", 0}});
        cases.push_back({"directory that holds itself", c, "loop", false});
    }
    {
        Crafted c;
        c.root({{"far", 1u << 30}});
        cases.push_back({"inode past the end", c, "outside the image", false});
    }
    {
        Crafted c;
        c.root({{"x", 8}});
        c.inode(8, 2, 040755, 40, 0);
        c.put(4096 + 9 * 32, ByteVec{0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 2, 0});  // first name offset 5
        cases.push_back({"directory block with a bad first entry", c, "bad directory block", false});
    }
    {
        Crafted c;
        c.image[1024 + 12] = 30;
        cases.push_back({"block size out of range", c, "block size", false});
    }
    {
        Crafted c;
        c.le32(1024 + 80, 0x101);
        cases.push_back({"unknown feature", c, "unsupported features 0x100", false});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = makeTempDir();
        writeFile(dir + "/bad.erofs", c.image.image);
        RunResult list = runIn(dir, {"-v", "bad.erofs"});
        RunResult extract = runIn(dir, {"bad.erofs", "extract"});
        for (const RunResult* r : {&list, &extract}) {
            EXPECT_EQ(r->signal, 0);
            EXPECT_FALSE(r->timedOut);
            EXPECT_EQ(r->err.rfind(kIdentification, 0), 0u) << r->err;
        }
        if (c.inData) {
            EXPECT_EQ(list.status, 0) << list.err;
            EXPECT_TRUE(fsimg::listingNames(list.out, "x") || fsimg::listingNames(list.out, "f")) << list.out;
        } else {
            EXPECT_NE(list.status, 0);
            EXPECT_TRUE(contains(list.err, c.message)) << list.err;
        }
        EXPECT_NE(extract.status, 0);
        EXPECT_TRUE(contains(extract.err, c.message)) << extract.err;
        EXPECT_TRUE(fsimg::strayFiles(dir, {"bad.erofs"}).empty());
        // A file whose data failed leaves nothing half-written.
        if (c.inData) {
            EXPECT_FALSE(exists(dir + "/extracted/x") || exists(dir + "/extracted/f"));
        }
    }
}

// Real images cut short or with bytes overwritten: never a crash, a hang or
// a write outside extracted; a cut image never ends with status 0.
TEST(Erofs, CutAndOverwrittenImages) {
    std::string dir = makeTempDir();
    makeTree(dir + "/tree");
    for (const char* options : {"-zlz4hc -C16384 -Eztailpacking", "-zlz4 -Elegacy-compress", ""}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(sh(std::string("mkfs.erofs ") + options + " full.erofs tree >/dev/null 2>&1", dir), 0);
        ByteVec full = readFile(dir + "/full.erofs");
        std::vector<ByteVec> images;
        for (size_t cut : {(size_t)2100, (size_t)4096 + 100, full.size() / 3, full.size() / 2, full.size() - 4096})
            images.emplace_back(full.begin(), full.begin() + cut);
        ErofsInfo info;
        ASSERT_TRUE(erofsSuperblock(full.data(), full.size(), &info));
        size_t meta = (size_t)info.metaBlock << info.blockBits;
        for (size_t i = 0; i < 24; i++) {
            ByteVec b = full;
            size_t at = meta + (i * 977) % 8192;
            for (size_t k = 0; k < 16 && at + k < b.size(); k++) b[at + k] = (uint8_t)(0xA5 ^ (i * 31 + k));
            images.push_back(b);
        }
        for (size_t i = 0; i < images.size(); i++) {
            sh("rm -rf extracted", dir);
            writeFile(dir + "/bad.erofs", images[i]);
            RunResult r = runIn(dir, {"bad.erofs", "extract"});
            EXPECT_EQ(r.signal, 0) << i;
            EXPECT_FALSE(r.timedOut) << i;
            if (images[i].size() < full.size()) {
                EXPECT_NE(r.status, 0) << "cut at " << images[i].size();
            }
            if (r.status != 0) {
                EXPECT_GT(r.err.size(), strlen(kIdentification)) << i;
            }
            EXPECT_TRUE(fsimg::strayFiles(dir, {"bad.erofs", "full.erofs"}).empty()) << i;
        }
        sh("rm -f full.erofs bad.erofs", dir);
    }
}

// -vv names each entry's SELinux context, whether the image keeps it in the
// inode or in the shared attribute area (-x1 shares those used twice).
TEST(Erofs, SelinuxContextsInTheDetailedListing) {
    std::string dir = makeTempDir();
    ASSERT_EQ(mkdir((dir + "/tree").c_str(), 0755), 0);
    const char* contexts[] = {"u:object_r:system_file:s0", "u:object_r:vendor_file:s0", "u:object_r:system_file:s0"};
    for (int i = 0; i < 3; i++) {
        std::string path = dir + "/tree/f" + std::to_string(i);
        writeFile(path, std::string("file ") + std::to_string(i));
        if (setxattr(path.c_str(), "security.selinux", contexts[i], strlen(contexts[i]) + 1, 0) != 0)
            GTEST_SKIP() << "this file system keeps no security attributes for us: " << strerror(errno);
    }
    ASSERT_EQ(setxattr((dir + "/tree/f1").c_str(), "user.note", "x", 1, 0), 0);
    for (const char* options : {"", "-x1"}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(sh(std::string("mkfs.erofs ") + options + " ctx.erofs tree >/dev/null 2>&1", dir), 0);
        RunResult r = runIn(dir, {"-vv", "ctx.erofs"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(contains(r.out, " /f" + std::to_string(i) + " selinux=" + contexts[i] + "\n")) << r.out;
        sh("rm -f ctx.erofs", dir);
    }
}
