// Sparse images made by img2simg, expanded by the fallback step.
#include <gtest/gtest.h>

#include "android/ota_support.h"

using namespace ota;

namespace {

// A raw image over 10 MB with raw, hole and fill regions, and its sparse form.
struct SparseFixture {
    std::string dir;
    ByteVec raw, sparse;
};

const SparseFixture& fixture() {
    static SparseFixture f = [] {
        SparseFixture s;
        s.dir = makeTempDir();
        Bytes raw;
        raw.put(randomBytes(11 * 1024 * 1024, 3));
        raw.pad(3 * 1024 * 1024);                                         // hole
        for (int i = 0; i < 1024 * 1024; i++) raw.le32(0xC0FFEE11);       // fill
        raw.put(randomBytes(2 * 1024 * 1024 + 4096, 4));
        raw.pad(1024 * 1024);                                             // trailing hole
        s.raw = raw.b;
        writeFile(s.dir + "/raw.img", s.raw);
        if (sh("img2simg raw.img sparse.img", s.dir) == 0) s.sparse = readFile(s.dir + "/sparse.img");
        return s;
    }();
    return f;
}

std::string percentLine(uint64_t fileSize, uint64_t blocks) {
    char line[160];
    snprintf(line, sizeof line, "%llu blocks of 4096 bytes compressed into", (unsigned long long)blocks);
    long long pct = 100 - (long long)(fileSize * 100 / (4096 * blocks));
    return std::string(line) + " " + "%CHUNKS% chunks (" + std::to_string(pct) + "% compressed)\n";
}

}  // namespace

TEST(Sparse, ExpandsToTheRawImageAtStartAndInsideAContainer) {
    const SparseFixture& f = fixture();
    ASSERT_GT(f.sparse.size(), 10000000u);
    uint32_t chunks = (uint32_t)f.sparse[20] | (uint32_t)f.sparse[21] << 8;
    uint64_t blocks = f.raw.size() / 4096;

    for (uint64_t prefix : {0ull, 4096ull}) {
        SCOPED_TRACE(prefix);
        std::string dir = makeTempDir();
        Bytes input;
        input.pad(prefix).put(f.sparse);
        writeFile(dir + "/in.img", input.b);
        RunResult r = runIn(dir, {"in.img", "extract"});
        EXPECT_EQ(r.status, 0) << r.err;
        char first[120];
        snprintf(first, sizeof first, "Sparse image v1.0 detected (in container at offset 0x%llx)\n",
                 (unsigned long long)prefix);
        std::string second = percentLine(input.size(), blocks);
        second.replace(second.find("%CHUNKS%"), 8, std::to_string(chunks));
        EXPECT_EQ(r.out, std::string(first) + second + "0 - Extracted image is in extracted/image.img\n");
        EXPECT_TRUE(readFile(dir + "/extracted/image.img") == f.raw);
    }
}

TEST(Sparse, ListingOnlyAndReplacingAnExistingImage) {
    const SparseFixture& f = fixture();
    std::string dir = makeTempDir();
    writeFile(dir + "/s.img", f.sparse);
    RunResult r = runIn(dir, {"s.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Sparse image v1.0 detected (in container at offset 0x0)\n"));
    EXPECT_FALSE(exists(dir + "/extracted"));

    // A longer stale file is replaced, not patched.
    sh("mkdir -p extracted && head -c 40000000 /dev/urandom > extracted/image.img", dir);
    r = runIn(dir, {"s.img", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(readFile(dir + "/extracted/image.img") == f.raw);
}

// A small image made by img2simg from a mke2fs file system: expanded when it
// starts the input, whatever its size; inside a small container it is not
// searched for.
TEST(Sparse, SmallImagesAtTheStartAreExpanded) {
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("truncate -s 64M fs.img && mke2fs -q -F -t ext4 fs.img > /dev/null 2>&1 && img2simg fs.img small.img && "
                 "{ head -c 4096 /dev/zero; cat small.img; } > inside.img",
                 dir),
              0);
    ByteVec fs = readFile(dir + "/fs.img");
    RunResult r = runIn(dir, {"small.img", "extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Sparse image v1.0 detected (in container at offset 0x0)\n16384 blocks of 4096 bytes")) << r.out;
    EXPECT_TRUE(readFile(dir + "/extracted/image.img") == fs);

    r = runIn(dir, {"inside.img", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "inside.img: not a recognized image. Sorry\n")) << r.err;
}

TEST(Sparse, CompressionPercentageOfLargeExpansions) {
    // 4 GiB expanded from a 10.5 MB input: the product does not overflow.
    std::string dir = makeTempDir();
    Bytes header;
    header.le32(0xED26FF3A).le16(1).le16(0).le16(28).le16(12).le32(4096).le32(0x100000).le32(1).le32(0);
    header.padTo(10500000);
    writeFile(dir + "/big.img", header.b);
    RunResult r = runIn(dir, {"big.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "1048576 blocks of 4096 bytes compressed into 1 chunks (100% compressed)\n")) << r.out;
}

// Truncated and corrupted sparse images: a message and a clean status, never
// a signal, nothing outside extracted.
TEST(Sparse, DamagedImagesStopCleanly) {
    const SparseFixture& f = fixture();
    struct Case {
        const char* what;
        size_t offset;        // byte to overwrite (SIZE_MAX: none)
        std::vector<uint8_t> bytes;
        size_t keep;          // bytes kept (0: all)
        int status;
        const char* message;
    };
    const size_t all = 0, none = SIZE_MAX;
    const Case cases[] = {
        {"block size 0", 12, {0, 0, 0, 0}, all, 255, "Failed to import sparse file\n"},
        {"block size not a multiple of 4", 12, {3, 0, 0, 0}, all, 255, "Failed to import sparse file\n"},
        {"chunk count too large", 20, {0xFF, 0xFF, 0xFF, 0x7F}, all, 255, "Failed to import sparse file\n"},
        {"unknown chunk type", 28, {0x99, 0x99}, all, 255, "Failed to import sparse file\n"},
        {"chunk size past the data", 32, {0xFF, 0xFF, 0xFF, 0x0F}, all, 255, "Failed to import sparse file\n"},
        // A raw chunk whose total size is smaller than its blocks would make the
        // library read past the buffer.
        {"raw chunk total size short of its blocks", 36, {0x0C, 0x10, 0, 0}, all, 255,
         "Sparse chunk 1 of "},
        {"chunks cover fewer blocks than the header", 16, {0xFF, 0xFF, 0xFF, 0x0F}, all, 255,
         "its chunks cover "},
        {"major version 2", 4, {2, 0}, all, 255, "Invalid sparse image: major version 2\n"},
        {"cut inside the first raw chunk", none, {}, 10500000, 255, "Failed to import sparse file\n"},
        {"cut inside the last chunk header", none, {}, f.sparse.size() - 6, 255, "runs past the end of the input\n"},
    };
    // At the start the image is read from the file, in a container from memory.
    for (size_t prefix : {0, 4096})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(prefix));
            Bytes b;
            b.pad(prefix).put(f.sparse);
            if (c.offset != none) std::copy(c.bytes.begin(), c.bytes.end(), b.b.begin() + prefix + c.offset);
            if (c.keep) b.b.resize(prefix + c.keep);
            std::string dir = makeTempDir();
            writeFile(dir + "/bad.img", b.b);
            RunResult r = runIn(dir, {"bad.img", "extract"});
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_TRUE(contains(r.err, c.message)) << r.err;
            // Nothing half-made is left behind.
            EXPECT_EQ(listFiles(dir), (std::vector<std::string>{"bad.img"}));
        }
}

TEST(Sparse, TruncatedLastRawChunkIsRefused) {
    // The chunk headers are all there but the data of the last raw chunk is cut;
    // inside a container too, where the bytes are read from memory.
    std::string dir = makeTempDir();
    Bytes raw;
    raw.put(randomBytes(11 * 1024 * 1024, 8)).pad(1024 * 1024).put(randomBytes(1024 * 1024, 9));
    writeFile(dir + "/raw.img", raw.b);
    ASSERT_EQ(sh("img2simg raw.img s.img && head -c -5000 s.img > cut.img && "
                 "{ head -c 4096 /dev/zero; cat cut.img; } > inside.img", dir), 0);
    for (const char* name : {"cut.img", "inside.img"}) {
        SCOPED_TRACE(name);
        RunResult r = runIn(dir, {name, "extract"});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(contains(r.err, "Sparse chunk 3 of 3 at 0x") && contains(r.err, "runs past the end of the input\n"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "Failed to import sparse file\n"));
    }
}

// A sparse image inside a container is streamed: peak memory does not follow
// the image's size.
TEST(Sparse, ContainerExpansionIsStreamed) {
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("head -c 99999744 /dev/urandom > raw.img && img2simg raw.img s.img && "
                 "{ head -c 4096 /dev/zero; cat s.img; } > inside.img && rm s.img",
                 dir),
              0);
    ASSERT_EQ(sh("/usr/bin/time -f %M -o rss " + tarvokBinary() + " inside.img extract > /dev/null 2>&1", dir), 0);
    ByteVec rss = readFile(dir + "/rss");
    long peakKiB = std::stol(std::string(rss.begin(), rss.end()));
    EXPECT_LT(peakKiB, 48 * 1024) << peakKiB << " KiB";
    EXPECT_EQ(sh("cmp -s raw.img extracted/image.img", dir), 0);
}

// With standard error on a terminal a progress line is drawn and cleared; the
// same run with standard error piped (every other test) has none.
TEST(Sparse, ProgressLineOnlyOnATerminal) {
    const SparseFixture& f = fixture();
    std::string dir = makeTempDir();
    writeFile(dir + "/s.img", f.sparse);
    ASSERT_EQ(sh("script -qec '" + tarvokBinary() + " s.img extract' /dev/null > tty.txt", dir), 0);
    std::string tty;
    for (uint8_t c : readFile(dir + "/tty.txt")) tty += (char)c;
    EXPECT_TRUE(contains(tty, "\rimage.img:   0% ")) << tty;
    EXPECT_TRUE(contains(tty, " MB/s\r\033[K")) << tty;
    RunResult r = runIn(dir, {"s.img", "extract"});
    EXPECT_FALSE(contains(r.err, "MB/s")) << r.err;
    EXPECT_TRUE(readFile(dir + "/extracted/image.img") == f.raw);
}
