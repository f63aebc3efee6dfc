// Block transfer-list replay (plain and Brotli new data).
#include <gtest/gtest.h>

#include "android/ota_support.h"

using namespace ota;

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t kBlock = 4096;

// Copies block n of the test data; the caller must keep (n + 1) * kBlock within data.size(), since
// this slice is not bounds-checked.
ByteVec block(const ByteVec& data, size_t n) {
    return ByteVec(data.begin() + n * kBlock, data.begin() + (n + 1) * kBlock);
}
// Returns an empty vector when the image is too short, so a comparison against a full block fails
// instead of reading past the end. For example, a 2-block image (8192 bytes) asked for n = 2 needs
// 12288 bytes and gets {}.
ByteVec blockOf(const ByteVec& image, size_t n) {
    if (image.size() < (n + 1) * kBlock) return {};
    return ByteVec(image.begin() + n * kBlock, image.begin() + (n + 1) * kBlock);
}

// Bundles one run's temp directory, exit result, and the bytes of out.img read back after the run.
struct Replay {
    std::string dir;
    RunResult r;
    ByteVec image;
};

// Lays out the inputs under the fixed names the tool is run with ("stl system.new.dat"), runs it
// inside the fresh directory, and then reads dir/out.img whatever OUTFILE said.
Replay replay(const std::string& list, const ByteVec& newData, std::map<std::string, std::string> env = {},
              const ByteVec& existing = {}) {
    Replay p;
    p.dir = makeTempDir();
    writeFile(p.dir + "/system.transfer.list", list);
    writeFile(p.dir + "/system.new.dat", newData);
    // An empty `existing` means no out.img is there before the run, so the tool creates the file.
    if (!existing.empty()) writeFile(p.dir + "/out.img", existing);
    // A caller's OUTFILE, such as /dev/full or a missing directory, is kept; only an unset one
    // defaults to dir/out.img.
    if (!env.count("OUTFILE")) env["OUTFILE"] = p.dir + "/out.img";
    p.r = runIn(p.dir, {"stl", "system.new.dat"}, env);
    p.image = readFile(p.dir + "/out.img");
    return p;
}

}  // namespace

TEST(TransferList, NewAndZeroBlocks) {
    ByteVec data = randomBytes(3 * kBlock, 31);
    // Header: version 4, 5 blocks in total. "new 2,0,3" takes 3 blocks from the stream into blocks
    // 0-2, and "zero 2,3,5" clears blocks 3 and 4. QDEBUG is set so the chunk trace lines checked
    // below are expected on stderr.
    Replay p = replay("4\n5\n0\n0\nnew 2,0,3\nzero 2,3,5\n", data, {{"QDEBUG", "1"}});
    EXPECT_EQ(p.r.status, 0);
    ASSERT_EQ(p.image.size(), 5 * kBlock);
    EXPECT_TRUE(ByteVec(p.image.begin(), p.image.begin() + 3 * kBlock) == data);
    EXPECT_TRUE(ByteVec(p.image.begin() + 3 * kBlock, p.image.end()) == ByteVec(2 * kBlock, 0));
    EXPECT_TRUE(contains(p.r.err, "Writing new chunk: From 0  to 3, Off : 0\n"));
    EXPECT_TRUE(contains(p.r.err, "Writing empty chunk: From 3  to 5, Off : 3\nwriting empty block\nwriting empty block\n"));
    EXPECT_TRUE(contains(p.r.err, "Image written to " + p.dir + "/out.img\n"));
    struct stat st;
    ASSERT_EQ(stat((p.dir + "/out.img").c_str(), &st), 0);
    // Only the permission bits are compared: the created image must be 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(TransferList, StreamOrderPassedOverCommandsAndAnExistingImage) {
    ByteVec data = randomBytes(3 * kBlock, 32);
    ByteVec existing(10 * kBlock, 0xAA);
    // The last line has no newline and is not a command.
    Replay p = replay("4\n10\n0\n0\nnew 2,5,6\nerase 2,0,2\nmove 2,7,8 2,1,2\nstash x 2,0,1\nnew 4,0,1,9,10\nzero 2,8,9",
                      data, {}, existing);
    EXPECT_EQ(p.r.status, 0);
    ASSERT_EQ(p.image.size(), 10 * kBlock);
    EXPECT_TRUE(blockOf(p.image, 5) == block(data, 0));
    EXPECT_TRUE(blockOf(p.image, 0) == block(data, 1));
    EXPECT_TRUE(blockOf(p.image, 9) == block(data, 2));
    // Streaming n names the failing block in the test output.
    for (size_t n : {1, 2, 3, 4, 6, 7, 8}) EXPECT_TRUE(blockOf(p.image, n) == ByteVec(kBlock, 0xAA)) << n;

    // In a new file, erased blocks are holes that read as zeros.
    p = replay("4\n4\n0\n0\nerase 2,0,3\nnew 2,3,4\n", data);
    // The new command at block 3 alone gives the file its 4-block length.
    ASSERT_EQ(p.image.size(), 4 * kBlock);
    EXPECT_TRUE(ByteVec(p.image.begin(), p.image.begin() + 3 * kBlock) == ByteVec(3 * kBlock, 0));
}

TEST(TransferList, BrotliNewData) {
    ByteVec data = randomBytes(2 * kBlock, 33);
    // 2 random blocks plus 3 blocks of 0x5A make 5 blocks (20480 bytes), matching "new 2,0,5".
    data.insert(data.end(), 3 * kBlock, 0x5A);  // compressible too
    std::string dir = makeTempDir();
    writeFile(dir + "/new.dat", data);
    // Needs the brotli command-line tool; the test stops here if it fails.
    ASSERT_EQ(sh("brotli -c new.dat > system.new.dat.br", dir), 0);

    struct Case {
        const char* what;
        const char* secondLine;
        const char* numBlocks;
        int status;
    };
    // A header count of 2 fails because the expected message reports only 2 blocks (8192 bytes = 2
    // * kBlock) left for a 5-block command. Setting NUMBLOCKS=5 lets a header of 1 succeed.
    const Case cases[] = {
        {"block count from the list", "5", nullptr, 0},
        {"NUMBLOCKS overrides the list", "1", "5", 0},
        {"too few blocks: the new data runs out", "2", nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir + "/list", std::string("4\n") + c.secondLine + "\n0\n0\nnew 2,0,5\n");
        std::map<std::string, std::string> env = {{"OUTFILE", dir + "/out.img"}};
        if (c.numBlocks) env["NUMBLOCKS"] = c.numBlocks;
        // Removes the previous case's image so a stale out.img cannot pass the comparison.
        sh("rm -f out.img", dir);
        RunResult r = runIn(dir, {"stl=list", "system.new.dat.br"}, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.signal, 0);
        if (c.status == 0) {
            EXPECT_TRUE(readFile(dir + "/out.img") == data);
        } else {
            EXPECT_TRUE(contains(r.err, "New data exhausted: a command needs 5 blocks, only 2 remain of 8192 bytes"))
                << r.err;
        }
    }
}

TEST(TransferList, BlocksBeyondFourGiB) {
    ByteVec data = randomBytes(kBlock, 34);
    Replay p;
    p.dir = makeTempDir();
    // Block 1048576 starts at 1048576 * 4096 = 2^32 bytes, so its offset only fits in 64 bits. The
    // expected size is 4294971392 bytes.
    writeFile(p.dir + "/l", std::string("4\n1048577\n0\n0\nnew 2,1048576,1048577\n"));
    writeFile(p.dir + "/d", data);
    RunResult r = runIn(p.dir, {"stl=l", "d"}, {{"OUTFILE", p.dir + "/out.img"}});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((p.dir + "/out.img").c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, (1048576ull + 1) * kBlock);
    int fd = open((p.dir + "/out.img").c_str(), O_RDONLY);
    ByteVec last(kBlock);
    // Reads the last block directly at its 64-bit offset instead of loading the whole 4 GiB sparse
    // file.
    EXPECT_EQ(pread(fd, last.data(), kBlock, 1048576ll * kBlock), (ssize_t)kBlock);
    close(fd);
    EXPECT_TRUE(last == data);
}

// Malformed range sets skip their command (the stream cursor does not move)
// and the next command still runs; the image is then incomplete, and the
// replay ends with the status of the first malformed command (6 to 9).
TEST(TransferList, MalformedRangeSetsSkipTheirCommand) {
    ByteVec data = randomBytes(2 * kBlock, 35);
    struct Case {
        const char* line;
        const char* message;
        int status;
    };
    // 2251799813685248 is 2^51; times 4096 it is 2^63, past the signed 64-bit byte range. The
    // 20-digit value does not fit in 64 bits at all. "new 4,0,1" claims 4 numbers but gives 2.
    const Case cases[] = {
        {"new 4,0,1", "Malformed block list..\n", 7},
        {"new x", "Unable to figure out how many new blocks we have..\n", 6},
        {"new -2,0,1", "Unable to figure out how many new blocks we have..\n", 6},
        {"new 2,0,z", "Malformed block element at z\n", 8},
        {"new 2,-1,3", "Malformed block element at -1,3\n", 8},
        {"zero 2,0,99999999999999999999", "Malformed block element at 99999999999999999999\n", 8},
        {"new 2,0,2251799813685248", "Malformed block element at 2251799813685248\n", 8},
        {"zero 3,0,1,2", "Odd count (3) in block list: start,end pairs expected - command skipped\n", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The good "new 2,1,2" that follows takes data block 0, because the skipped command
        // consumed nothing. Block 0 is then never written and stays zero.
        Replay p = replay(std::string("4\n2\n0\n0\n") + c.line + "\nnew 2,1,2\n", data);
        EXPECT_EQ(p.r.status, c.status);
        EXPECT_TRUE(contains(p.r.err, "1 malformed command skipped; the image is incomplete\n")) << p.r.err;
        EXPECT_TRUE(contains(p.r.err, c.message)) << p.r.err;
        ASSERT_EQ(p.image.size(), 2 * kBlock);
        EXPECT_TRUE(blockOf(p.image, 1) == block(data, 0));
        EXPECT_TRUE(blockOf(p.image, 0) == ByteVec(kBlock, 0));
    }
}

TEST(TransferList, ListsAndStreamsThatCannotBeReplayed) {
    ByteVec data = randomBytes(2 * kBlock, 36);
    struct Case {
        const char* what;
        std::string list;
        // The table's "more new blocks" case has a 2-block stream: the first new uses 1 block,
        // leaving 1 for a command needing 8. That case alone leaves out.img behind, with block 0
        // written.
        std::string outfile;  // "" for the test's own
        int status;
        const char* message;
        bool outputExists;
    };
    const Case cases[] = {
        {"empty list", "", "", 1, "Transfer list has fewer than four header lines - nothing written\n", false},
        {"three header lines", "4\n2\n0\n", "", 1, "Transfer list has fewer than four header lines", false},
        {"more new blocks than the stream holds", "4\n9\n0\n0\nnew 2,0,1\nnew 2,1,9\n", "", 1,
         "New data exhausted: a command needs 8 blocks, only 1 remain of 8192 bytes of new data\n", true},
        {"output cannot be opened", "4\n2\n0\n0\nnew 2,0,1\n", "/nonexistent-dir/out.img", 4,
         "/nonexistent-dir/out.img: No such file or directory\n", false},
        {"write fails", "4\n2\n0\n0\nnew 2,0,1\n", "/dev/full", 4, "write: No space left on device\nRC: -1\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> env;
        // Cases that send output elsewhere leave dir/out.img uncreated, which outputExists=false
        // checks.
        if (!c.outfile.empty()) env["OUTFILE"] = c.outfile;
        Replay p = replay(c.list, data, env);
        EXPECT_EQ(p.r.signal, 0);
        EXPECT_EQ(p.r.status, c.status);
        EXPECT_TRUE(contains(p.r.err, c.message)) << p.r.err;
        EXPECT_FALSE(contains(p.r.err, "Image written"));
        EXPECT_EQ(exists(p.dir + "/out.img"), c.outputExists);
        if (c.outputExists) {
            EXPECT_TRUE(blockOf(p.image, 0) == block(data, 0));  // written up to the failure
        }
    }
    struct stat st;
    // Confirms /dev/full is the character device the write-failure case relies on.
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(TransferList, DefaultOutputPath) {
    // Skips instead of overwriting or deleting a file this test did not create at the shared path.
    if (exists("/tmp/extracted.img")) GTEST_SKIP() << "/tmp/extracted.img belongs to someone else";
    ByteVec data = randomBytes(kBlock, 37);
    Replay p;
    p.dir = makeTempDir();
    writeFile(p.dir + "/system.transfer.list", std::string("4\n1\n0\n0\nnew 2,0,1\n"));
    writeFile(p.dir + "/system.new.dat", data);
    RunResult r = runIn(p.dir, {"stl", "system.new.dat"});
    EXPECT_TRUE(contains(r.err, "Image written to /tmp/extracted.img\n"));
    EXPECT_TRUE(readFile("/tmp/extracted.img") == data);
    unlink("/tmp/extracted.img");
    // A link planted at the shared default path is not followed.
    ASSERT_EQ(symlink((p.dir + "/victim").c_str(), "/tmp/extracted.img"), 0);
    r = runIn(p.dir, {"stl", "system.new.dat"});
    // Removes the planted link before any checks, so a failure does not leave it at /tmp.
    unlink("/tmp/extracted.img");
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(contains(r.err, "/tmp/extracted.img: Too many levels of symbolic links\n")) << r.err;
    // Status 4 with ELOOP and no victim file means the open refused to follow the link.
    EXPECT_FALSE(exists(p.dir + "/victim"));
}

// Zero and erase ranges past the image's end extend it as a hole: disk use
// follows the data written. Zeros inside the image still overwrite it.
TEST(TransferList, ZerosPastTheEndAreHoles) {
    // 65536 blocks * 4096 = 256 MiB of length from an empty stream. st_blocks counts 512-byte
    // units, so disk use must stay under 1 MiB.
    Replay p = replay("4\n5\n0\n0\nzero 2,0,65536\n", {});
    EXPECT_EQ(p.r.status, 0) << p.r.err;
    struct stat st;
    ASSERT_EQ(stat((p.dir + "/out.img").c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, 256ull << 20);
    EXPECT_LT((uint64_t)st.st_blocks * 512, 1ull << 20);

    ByteVec data = randomBytes(2 * kBlock, 33);
    // The existing image has 2 blocks. "zero 2,1,3" overwrites block 1 and extends the file to 3
    // blocks, and "erase 2,8,20" extends it to 20. Every block but 0 reads as zero.
    p = replay("4\n5\n0\n0\nzero 2,1,3\nnew 2,0,1\nerase 2,8,20\n", data, {}, randomBytes(2 * kBlock, 34));
    EXPECT_EQ(p.r.status, 0) << p.r.err;
    ASSERT_EQ(p.image.size(), 20 * kBlock);
    EXPECT_TRUE(blockOf(p.image, 0) == block(data, 0));
    EXPECT_TRUE(ByteVec(p.image.begin() + kBlock, p.image.end()) == ByteVec(19 * kBlock, 0));
    ASSERT_EQ(stat((p.dir + "/out.img").c_str(), &st), 0);
    // A 20-block file must occupy less than 4 blocks on disk.
    EXPECT_LT((uint64_t)st.st_blocks * 512, 4 * kBlock);
}
