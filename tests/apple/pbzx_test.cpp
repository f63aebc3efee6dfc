// PBZX streams: XZ and stored chunks, what the decoded stream holds, and
// damaged records.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "apple/apple_fixtures.h"

using namespace apple;

namespace {

// Text-like content that no detection rule takes.
ByteVec plainContent(size_t n, uint32_t seed) {
    // Each word is chosen by a random byte modulo 6, cycling through `r` when more words are
    // needed than there are bytes. The loop can overshoot `n` by up to one word, and the resize
    // below trims that.
    ByteVec r = randomBytes(n, seed), out;
    const std::string words[] = {"kernel ", "cache ", "firmware ", "update\n", "payload ", "chunk "};
    for (size_t i = 0; out.size() < n; i++) {
        const std::string& w = words[r[i % r.size()] % 6];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
    out[0] = 'T';
    return out;
}

// Builds the exact warning expected for a chunk stored without XZ. It gives the chunk's offset in
// hex and its first four bytes read little-endian, so bytes 01 02 03 04 print as 0x4030201. `data`
// needs at least four bytes.
std::string storedWarning(uint64_t dataOffset, const ByteVec& data) {
    char line[200];
    snprintf(line, sizeof line,
             "Warning: Can't find XZ header at offset 0x%lx. Instead have 0x%x(?).. This is likely not XZ data.\n",
             (unsigned long)dataOffset, (unsigned)(data[0] | data[1] << 8 | data[2] << 16 | (uint32_t)data[3] << 24));
    return line;
}

// The content is split 100000 / 70000 / 130000. The first and last pieces are XZ-compressed and
// the middle one is stored as is.
TEST(PBZX, XZAndStoredChunksGiveBackTheContent) {
    ByteVec content = plainContent(300000, 5);
    ByteVec p1(content.begin(), content.begin() + 100000), p2(content.begin() + 100000, content.begin() + 170000),
        p3(content.begin() + 170000, content.end());
    ByteVec x1 = xzOf(p1), x3 = xzOf(p3);
    ASSERT_FALSE(x1.empty());
    // Each pair is a chunk's bytes and the decoded size recorded for it. Here the middle chunk is
    // the plain bytes themselves.
    ByteVec file = pbzx({{x1, p1.size()}, {p2, p2.size()}, {x3, p3.size()}});

    // What xz itself makes of the chunk streams, with the stored bytes between.
    std::string dir = makeTempDir();
    writeFile(dir + "/c1.xz", x1);
    writeFile(dir + "/c3.xz", x3);
    // Decoding the chunks with the real xz tool makes the expected stream independent of the
    // program under test. The assertion after it also confirms that the split covers the whole
    // content.
    ASSERT_EQ(sh("xz -dc c1.xz > d1 && xz -dc c3.xz > d3", dir), 0);
    ByteVec expected = concat({readFile(dir + "/d1"), p2, readFile(dir + "/d3")});
    ASSERT_EQ(expected, content);

    RunResult r = runOn("x.pbzx", file, {"extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "PBZX (unable to detect contents)\n");
    // 12 bytes of stream header, then chunk 1's 16-byte record, its XZ data, and chunk 2's 16-byte
    // record. The sum is where the stored bytes of chunk 2 begin.
    uint64_t storedAt = 12 + 16 + x1.size() + 16;
    EXPECT_EQ(r.err, storedWarning(storedAt, p2) + "Extracted to extracted/decompressed\n");
    EXPECT_EQ(readFile(r.dir + "/extracted/decompressed"), expected);
    EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{"decompressed"});

    // Without extract and -v: the identification line only.
    r = runOn("x.pbzx", file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "PBZX (unable to detect contents)\n");
    EXPECT_FALSE(exists(r.dir + "/extracted"));
}

TEST(PBZX, CpioArchiveInsideComesOutWhole) {
    std::string dir = makeTempDir();
    // Builds an odc cpio archive with the real tools. It holds one small file and one 70000-byte
    // random file in a subdirectory.
    ASSERT_EQ(sh("mkdir -p t/sub && printf 'alpha\\n' > t/a && head -c 70000 /dev/urandom > t/sub/b && "
                 "(cd t && find . | sort | cpio -o -H odc --quiet > ../archive.cpio)",
                 dir),
              0);
    ByteVec archive = readFile(dir + "/archive.cpio");
    // Splitting at the midpoint and compressing each half separately puts a chunk boundary inside
    // the cpio data. Detection and extraction must therefore see the joined stream.
    size_t half = archive.size() / 2;
    ByteVec a(archive.begin(), archive.begin() + half), b(archive.begin() + half, archive.end());
    ByteVec file = pbzx({{xzOf(a), a.size()}, {xzOf(b), b.size()}});
    // Both -v and extract are expected to write the decoded stream and print the same lines.
    for (const char* mode : {"-v", "extract"}) {
        RunResult r = runOn("cpio.pbzx", file, {mode});
        EXPECT_EQ(r.status, 0) << mode << r.err;
        EXPECT_EQ(r.out, "PBZX containing CPIO\n") << mode;
        EXPECT_EQ(r.err, "Extracted to extracted/decompressed\n") << mode;
        EXPECT_EQ(readFile(r.dir + "/extracted/decompressed"), archive) << mode;
        // And cpio reads it back.
        EXPECT_EQ(sh("mkdir back && cd back && cpio -i -d --quiet < ../extracted/decompressed && cmp sub/b " + dir +
                         "/t/sub/b && cmp a " + dir + "/t/a",
                     r.dir),
                  0);
    }
}

TEST(PBZX, ContentIsNamedFromTheWholeStream) {
    // Two rules search a whole buffer: a PE signature after "MZ" 00, the
    // firmware-volume GUID in an ELF file. Here they lie far past the first
    // chunk.
    const uint8_t guid[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
    // The head is padded with 'z' to 200000 bytes and the tail is appended at offset 200000. With
    // 50000-byte chunks the tail lands in the fifth chunk.
    auto with = [](const std::string& head, const ByteVec& tail) {
        ByteVec v = bytesOf(head);
        v.resize(200000, 'z');
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    struct Case {
        const char* what;
        ByteVec content;
        std::string out;
    } cases[] = {
        {"PE far in", with(std::string("MZ\0", 3), bytesOf(std::string("PE\0\0", 4))), "PBZX containing Unknown\n"},
        {"MZ without PE", with(std::string("MZ\0", 3), {}), "PBZX (unable to detect contents)\n"},
        {"ELF with a volume", with("\x7F" "ELF", ByteVec(guid, guid + 16)), "PBZX containing ELF + encapsulated UEFI Firmware volume\n"},
        {"plain ELF", with("\x7F" "ELF", {}), "PBZX containing ELF\n"},
    };
    for (const Case& c : cases) {
        ByteVec file = pbzx(storedChunks(c.content, 50000));
        RunResult r = runOn("c.pbzx", file, {"extract"});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        // A recognised stream prints one extra blank line after the identification line. An
        // unrecognised one prints none.
        EXPECT_EQ(r.out, c.out + (contains(c.out, "containing") ? "\n" : "")) << c.what;
        // Recognised or not, extract gives the content back.
        EXPECT_EQ(readFile(r.dir + "/extracted/decompressed"), c.content) << c.what;
        // One warning per stored chunk (none repeated by the look-ahead pass), one note.
        long chunks = (long)((c.content.size() + 49999) / 50000);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), chunks + 1) << c.what << r.err;
    }
}

TEST(PBZX, EmptyStreams) {
    // Covers the bare magic with nothing after it, a stream built with no chunks, and one whose
    // single chunk is empty with size 0.
    for (const ByteVec& file : {bytesOf("pbzx"), pbzx({}), pbzx({{{}, 0}})}) {
        RunResult r = runOn("e.pbzx", file, {"extract"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "PBZX (unable to detect contents)\n");
        EXPECT_TRUE(exists(r.dir + "/extracted/decompressed"));
        EXPECT_TRUE(readFile(r.dir + "/extracted/decompressed").empty());
    }
}

// A write of the decoded stream that fails (here: the output budget of a
// recursive run is spent) is said, naming the file, and fails the run.
TEST(PBZX, FailedWriteOfTheStreamFailsTheRun) {
    ByteVec content = plainContent(5000, 3);
    // The content goes in as one stored chunk. MAXOUT of 1000 allows less output than its 5000
    // bytes, so the write of the decoded stream runs out partway.
    RunResult r = runOn("w.pbzx", pbzx({{content, content.size()}}), {"-r", "extract"}, {{"MAXOUT", "1000"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "decompressed: the decoded stream was not written whole; the file is incomplete\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "Extracted to")) << r.err;
}

TEST(PBZX, DamagedRecordsFail) {
    ByteVec content = plainContent(5000, 9);
    ByteVec x = xzOf(content);
    ByteVec good = pbzx({{x, content.size()}, {content, content.size()}});
    // Keeps the header, the first record and its XZ data, and only 10 of the second 16-byte
    // record. Record #2 is therefore incomplete.
    ByteVec cutRecord(good.begin(), good.begin() + 12 + 16 + x.size() + 10);
    // Dropping the final byte leaves stored chunk #2 one byte short of its 5000.
    ByteVec cutChunk(good.begin(), good.end() - 1);
    ByteVec minus16 = pbzx({{content, content.size()}});
    // The length field, at offset 8 of the record, is read big-endian. Seven FF bytes and then F0
    // make 2^64 - 16 = 18446744073709551600, so adding it to an offset must not wrap round into
    // range.
    for (int i = 0; i < 8; i++) minus16[12 + 8 + i] = i < 7 ? 0xFF : 0xF0;
    ByteVec corrupt = good;
    // Flipping bits halfway through the XZ data makes it fail to decode.
    corrupt[12 + 16 + x.size() / 2] ^= 0x55;
    ByteVec noFooter = good;
    // Overwriting the last byte of the XZ data breaks the magic at the end of its stream footer.
    noFooter[12 + 16 + x.size() - 1] = 'Q';
    ByteVec huge = pbzx({{x, content.size()}});
    // Read big-endian, byte 3 set to 1 gives 1 << 32 = 4294967296, a length far past the end of
    // the file.
    for (int i = 0; i < 8; i++) huge[12 + 8 + i] = i == 3 ? 1 : 0;  // 2^32 bytes of chunk
    struct Case {
        const char* what;
        ByteVec data;
        std::string err;
    } cases[] = {
        {"record cut", cutRecord, "PBZX: chunk record #2 at 0x"},
        {"chunk cut", cutChunk, "PBZX: chunk #2 of 5000 bytes at 0x"},
        {"length -16", minus16, "PBZX: chunk #1 of 18446744073709551600 bytes at 0x1c runs past the end of the input\n"},
        {"corrupt xz", corrupt, "PBZX: XZ chunk #1 at 0x1c does not decode\n"},
        {"no footer", noFooter, "Warning: Can't find XZ footer at 0x"},
        {"beyond 4 GiB", huge, "PBZX: chunk #1 of 4294967296 bytes"},
    };
    for (const Case& c : cases) {
        // The plain run and extract must both fail with the same lines, and neither may leave
        // anything in `extracted`.
        for (const char* mode : {"", "extract"}) {
            std::vector<std::string> args;
            if (*mode) args.push_back(mode);
            RunResult r = runOn("x.pbzx", c.data, args);
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.out, "PBZX  - error decompressing\n") << c.what;
            EXPECT_TRUE(contains(r.err, c.err)) << c.what << r.err;
            EXPECT_TRUE(contains(r.err, "Error decompressing PBZX\n")) << c.what << r.err;
            EXPECT_TRUE(listFiles(r.dir + "/extracted").empty()) << c.what;
        }
    }
}

// Chunk 1 is stored and decodes, while chunk 2's XZ data is damaged. Identification still comes
// from what was decoded, but the run fails.
TEST(PBZX, LaterChunkThatFailsIsStillReported) {
    ByteVec first = plainContent(100000, 2), second = plainContent(4000, 3);
    ByteVec x = xzOf(second);
    x[x.size() / 2] ^= 0x55;
    ByteVec file = pbzx({{first, first.size()}, {x, second.size()}});
    for (const char* mode : {"-v", "extract"}) {
        RunResult r = runOn("x.pbzx", file, {mode});
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.out, "PBZX (unable to detect contents)\n") << mode;
        EXPECT_TRUE(contains(r.err, "PBZX: XZ chunk #2 at 0x")) << r.err;
        EXPECT_TRUE(contains(r.err, "Error decompressing PBZX\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "Extracted to")) << r.err;
    }
}

TEST(PBZX, DebugTraceAndDump) {
    ByteVec a = plainContent(3000, 4), b = plainContent(2000, 6);
    ByteVec x = xzOf(a);
    // Declares 77 decoded bytes for a 2000-byte stored chunk. The trace echoes the declared 77,
    // while the dump holds all 2000 bytes.
    ByteVec file = pbzx({{x, a.size()}, {b, 77}});
    const std::string dump = "/tmp/out1";
    struct stat st;
    // The dump path is fixed and shared. The test skips rather than touch a file another user
    // owns.
    if (lstat(dump.c_str(), &st) == 0 && st.st_uid != geteuid()) GTEST_SKIP() << dump << " belongs to another user";
    unlink(dump.c_str());

    // A link planted at the dump's path is not followed.
    std::string elsewhere = makeTempDir() + "/target";
    writeFile(elsewhere, std::string("keep"));
    ASSERT_EQ(symlink(elsewhere.c_str(), dump.c_str()), 0);
    RunResult r = runOn("x.pbzx", file, {}, {{"QDEBUG", "1"}});
    // The planted link is removed at once so the second run writes a real file at the path.
    unlink(dump.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "/tmp/out1: ")) << r.err;
    EXPECT_EQ(readFile(elsewhere), bytesOf("keep"));

    r = runOn("x.pbzx", file, {}, {{"QDEBUG", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Chunk #1 (uncomp: 3000, comp length: " + std::to_string(x.size()) + " bytes) \n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "Chunk #2 (uncomp: 77, comp length: 2000 bytes) \n")) << r.err;
    EXPECT_EQ(readFile(dump), concat({a, b}));
    // The dump is expected to be readable and writable by its owner only.
    EXPECT_EQ(modeOf(dump), 0600);
    unlink(dump.c_str());
}

}  // namespace

// One chunk of 512 MiB of zeros in a file of some 80 KB: identified, listed
// and extracted with memory that follows the decoded piece, not the chunk.
TEST(PBZX, HugeChunkTakesLittleMemory) {
    std::string dir = makeTempDir();
    // 512 MiB of zeros compressed at level 1 with one thread. The assertion below confirms the
    // result stays under 200000 bytes.
    ASSERT_EQ(sh("head -c 536870912 /dev/zero | xz -c -1 -T1 > zeros.xz", dir), 0);
    ByteVec x = readFile(dir + "/zeros.xz");
    ASSERT_LT(x.size(), 200000u);
    // 512 << 20 = 536870912, the byte count fed to head.
    ByteVec file = pbzx({{x, 512ull << 20}});
    for (const char* mode : {"", "extract"}) {
        std::vector<std::string> args;
        if (*mode) args.push_back(mode);
        std::string run = makeTempDir();
        writeFile(run + "/z.pbzx", file);
        args.insert(args.begin(), "z.pbzx");
        RunResult r = runMeasured(run, args);
        EXPECT_EQ(r.status, 0) << mode << r.err;
        EXPECT_EQ(r.out.substr(0, 5), "PBZX ") << r.out;
        // Peak memory below 64 MiB is an eighth of the decoded chunk. The check only runs where
        // the peak can be measured.
        if (memoryMeasurable()) {
        EXPECT_LT(r.peakKiB, 64 * 1024) << mode;
    }
        if (*mode) {
            struct stat st;
            ASSERT_EQ(stat((r.dir + "/extracted/decompressed").c_str(), &st), 0);
            EXPECT_EQ((uint64_t)st.st_size, 512ull << 20);
        }
    }
}
