// xz files and PBZX chunks decoded on several threads give exactly what one
// thread gives: the same bytes, messages and status, on multi-block,
// single-block, concatenated, damaged and cut inputs.
#include <gtest/gtest.h>

#include "apple/apple_fixtures.h"
#include "decompress/samples.h"

namespace {

struct Seen {
    RunResult run;
    ByteVec output;
};

// Writes the input under `name` into a fresh temporary directory and runs `extract` there with
// THREADS set, so no run sees another's files. If extracted/<output> is missing, as after an early
// failure, `output` stays empty, so failing runs can still be compared byte for byte.
Seen extractWith(const std::string& name, const ByteVec& input, const std::string& threads, const char* output) {
    std::string dir = makeTempDir();
    writeFile(dir + "/" + name, input);
    Seen s;
    s.run = runIn(dir, {name, "extract"}, {{"THREADS", threads}});
    if (exists(dir + "/extracted/" + output)) s.output = readFile(dir + "/extracted/" + output);
    return s;
}

// The one-thread run, for further checks.
Seen expectSameOnEveryThreadCount(const std::string& name, const ByteVec& input, const char* output, int status,
                                  const ByteVec* expected) {
    // The one-thread run is the reference: its status must be the expected one, and its bytes must
    // equal `expected` only when a caller gives it, since damaged inputs have no defined output.
    Seen one = extractWith(name, input, "1", output);
    EXPECT_EQ(one.run.status, status) << name << one.run.err;
    if (expected) {
        EXPECT_TRUE(one.output == *expected) << name;
    }
    // Two and four threads must match the reference in status, both streams and extracted bytes,
    // so even the partial output left by a failure has to be identical.
    for (const char* threads : {"2", "4"}) {
        Seen many = extractWith(name, input, threads, output);
        EXPECT_EQ(many.run.status, one.run.status) << name << " on " << threads;
        EXPECT_EQ(many.run.out, one.run.out) << name << " on " << threads;
        EXPECT_EQ(many.run.err, one.run.err) << name << " on " << threads;
        EXPECT_TRUE(many.output == one.output) << name << " on " << threads;
    }
    return one;
}

// XORs `n` bytes starting at `at` with 0x55, which changes every byte it touches; the range is
// clipped at the end, so an `at` past the end returns the input unchanged.
ByteVec damaged(ByteVec v, size_t at, size_t n) {
    for (size_t i = at; i < at + n && i < v.size(); i++) v[i] ^= 0x55;
    return v;
}

}  // namespace

TEST(XzParallel, FilesDecodeAsOnOneThread) {
    ByteVec plain = sampleContent(40000, 600000);  // about 1.5 MB
    // Several 200 KiB blocks in one stream, against a single-threaded encode that holds all of
    // `plain` in one block.
    ByteVec multi = compressWith("xz -T0 --block-size=200KiB -c in > out", plain);
    ByteVec single = compressWith("xz -T1 -c in > out", plain);
    // Two whole streams back to back, which must decode to `plain` twice.
    ByteVec both = concat(multi, single);
    struct Case {
        const char* name;
        ByteVec input;
        int status;
        bool whole;  // decodes to `expected`
        ByteVec expected;
    } cases[] = {
        {"multi.xz", multi, 0, true, plain},
        {"single.xz", single, 0, true, plain},
        {"both.xz", both, 0, true, concat(plain, plain)},
        {"bad.xz", damaged(multi, multi.size() / 2, 40), 1, false, {}},
        {"cut.xz", ByteVec(multi.begin(), multi.begin() + (long)multi.size() * 2 / 3), 1, false, {}},
        {"badsecond.xz", concat(multi, damaged(multi, multi.size() / 3, 40)), 1, false, {}},
    };
    for (const Case& c : cases) {
        // The output name is the case name less its last three characters, e.g. "both.xz" gives
        // "both"; cases with `whole` false pass no expected bytes.
        std::string output = std::string(c.name).substr(0, strlen(c.name) - 3);
        expectSameOnEveryThreadCount(c.name, c.input, output.c_str(), c.status, c.whole ? &c.expected : nullptr);
    }
}

TEST(XzParallel, PbzxChunksDecodeAsOnOneThread) {
    ByteVec plain = sampleContent(30000, 400000);
    std::vector<apple::Chunk> chunks;
    ByteVec expected;
    // Pieces of 150000 bytes, the last one shorter; `i` counts the chunks from 0.
    for (size_t at = 0, i = 0; at < plain.size(); at += 150000, i++) {
        ByteVec piece(plain.begin() + (long)at, plain.begin() + (long)std::min(plain.size(), at + 150000));
        // Every third chunk stored, the rest xz streams; one of two
        // concatenated streams, one declaring more than is decoded ahead.
        ByteVec data = i % 3 == 1 ? piece : apple::xzOf(piece);
        // Chunk 2 (2 % 3 is not 1, so it is an xz stream) gets a second stream appended, and its
        // expected piece grows by the same bytes.
        if (i == 2) {
            ByteVec more = sampleContent(300, 5000);
            data = concat(data, apple::xzOf(more));
            piece = concat(piece, more);
        }
        // Chunk 0 declares 40 << 20 = 41943040 bytes against the 150000 it decodes to; every other
        // chunk declares its exact decoded size.
        chunks.push_back({data, i == 0 ? 40ull << 20 : piece.size()});
        expected = concat(expected, piece);
    }
    // Index 3 is damaged and index 5 cut below, so at least six chunks must exist.
    ASSERT_GE(chunks.size(), 6u);
    std::vector<apple::Chunk> bad = chunks;
    // Chunks 3 and 5 have i % 3 != 1, so both are xz streams rather than stored pieces.
    bad[3].data = damaged(bad[3].data, bad[3].data.size() / 2, 20);
    std::vector<apple::Chunk> cut = chunks;
    cut[5].data.resize(cut[5].data.size() - 30);
    expectSameOnEveryThreadCount("x.pbzx", apple::pbzx(chunks), "decompressed", 0, &expected);
    Seen one = expectSameOnEveryThreadCount("bad.pbzx", apple::pbzx(bad), "decompressed", 1, nullptr);
    // The damaged chunk is named with its data's offset.
    uint64_t at = 12;
    // Twelve bytes precede the first chunk and each chunk takes 16 bytes plus its data, so after
    // three chunks `at` is where index 3 begins and `at + 16` is its data; the message counts
    // chunks from 1, hence "#4".
    for (size_t i = 0; i < 3; i++) at += 16 + chunks[i].data.size();
    char line[80];
    snprintf(line, sizeof line, "PBZX: XZ chunk #4 at 0x%llx does not decode\n", (unsigned long long)(at + 16));
    EXPECT_NE(one.run.err.find(line), std::string::npos) << one.run.err;
    expectSameOnEveryThreadCount("cut.pbzx", apple::pbzx(cut), "decompressed", 1, nullptr);
}
