// bzip2 decoded block by block on several threads must give exactly what the
// one-thread decoder gives: the same bytes, status and messages (plus the
// block that failed), on files from every bzip2 writer.
#include <gtest/gtest.h>

#include "decompress/bz2parallel.h"
#include "decompress/samples.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct Result {
    int status = -1;
    ByteVec bytes;
    std::string err;
};

bool collect(void* context, const uint8_t* data, uint64_t length) {
    ByteVec* v = (ByteVec*)context;
    v->insert(v->end(), data, data + length);
    return true;
}
std::string note(void* context) { return std::to_string(((ByteVec*)context)->size()) + " bytes"; }

Result decode(const ByteVec& input, unsigned threads) {
    Result r;
    DecodeSink sink{&r.bytes, collect, note};
    CaptureStderr();
    r.status = decodeBzip2Streams(input.data(), input.size(), threads, sink);
    r.err = GetCapturedStderr();
    return r;
}

// Bit offsets of a 48-bit pattern anywhere in `data`.
std::vector<uint64_t> magicsIn(const ByteVec& data, uint64_t magic) {
    std::vector<uint64_t> at;
    uint64_t w = 0;
    for (uint64_t bit = 0; bit < data.size() * 8; bit++) {
        w = ((w << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1)) & 0xFFFFFFFFFFFFull;
        if (bit >= 47 && w == magic) at.push_back(bit - 47);
    }
    return at;
}
const uint64_t kBlockMagic = 0x314159265359ull;

// Bytes drawn only from the values whose presence the block's symbol map
// records as 0x3141 0x5926 0x5359: every block then holds a block magic
// inside its own data. No byte repeats, so that no run adds its length byte
// to the map.
ByteVec falseMagicContent(size_t n) {
    std::vector<uint8_t> values;
    const uint16_t masks[3] = {0x3141, 0x5926, 0x5359};
    for (int range = 0; range < 3; range++)
        for (int i = 0; i < 16; i++)
            if (masks[range] & (0x8000 >> i)) values.push_back((uint8_t)(range * 16 + i));
    ByteVec r = randomBytes(n, 11), v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = values[r[i] % values.size()];
        if (i && v[i] == v[i - 1]) v[i] = values[(r[i] + 1) % values.size()];
    }
    return v;
}

}  // namespace

TEST(Bzip2Parallel, MatchesTheOneThreadDecoderOnEveryWriter) {
    ByteVec text = sampleContent(60000, 250000);  // about 1.6 MB
    ByteVec zeros(3000000, 0);                    // runs: blocks larger than what is held
    ByteVec tricky = falseMagicContent(400000);
    ByteVec small = bytesOf("a few bytes\n");
    struct Case {
        const char* name;
        ByteVec input;
        ByteVec expected;
    } cases[] = {
        {"bzip2 -1, many blocks", compressWith("bzip2 -1 -c in > out", text), text},
        {"bzip2 -9", compressWith("bzip2 -9 -c in > out", text), text},
        {"lbzip2", compressWith("lbzip2 -n 2 -c in > out", text), text},
        {"pbzip2, a stream per block", compressWith("pbzip2 -1 -p2 -c in > out", text), text},
        {"one small block", compressWith("bzip2 -c in > out", small), small},
        {"empty", compressWith("bzip2 -c in > out", ByteVec{}), ByteVec{}},
        {"long runs", compressWith("bzip2 -1 -c in > out", zeros), zeros},
        {"streams of different levels",
         concat(concat(compressWith("bzip2 -1 -c in > out", text), compressWith("bzip2 -c in > out", ByteVec{})),
                compressWith("bzip2 -7 -c in > out", small)),
         concat(text, small)},
        {"magics inside the data", compressWith("bzip2 -1 -c in > out", tricky), tricky},
        {"zeros after the stream", concat(compressWith("bzip2 -c in > out", small), ByteVec(5000, 0)), small},
    };
    // The crafted content really puts a second magic into each of its five
    // blocks.
    EXPECT_GE(magicsIn(cases[8].input, kBlockMagic).size(), 10u);
    for (const Case& c : cases) {
        Result one = decode(c.input, 1);
        EXPECT_EQ(one.status, 0) << c.name << one.err;
        EXPECT_TRUE(one.bytes == c.expected) << c.name;
        for (unsigned threads : {2u, 3u, 8u}) {
            Result many = decode(c.input, threads);
            EXPECT_EQ(many.status, 0) << c.name << " on " << threads << many.err;
            EXPECT_EQ(many.err, one.err) << c.name << " on " << threads;
            EXPECT_TRUE(many.bytes == c.expected) << c.name << " on " << threads;
        }
    }
}

// A damaged block: the blocks before it are written, the one-thread
// decoder's message comes with the block's offset, status 1. A cut file, a
// wrong stream CRC and bytes after the stream behave as on one thread.
TEST(Bzip2Parallel, FaultsAreReportedAsOnOneThreadWithTheBlock) {
    ByteVec text = sampleContent(60000, 250000);
    ByteVec bz = compressWith("bzip2 -1 -c in > out", text);
    std::vector<uint64_t> blocks = magicsIn(bz, kBlockMagic);
    ASSERT_GE(blocks.size(), 4u);
    // Damage inside the third block, well past its header.
    uint64_t third = blocks[2];
    ByteVec corrupt = bz;
    for (size_t i = third / 8 + 2000; i < third / 8 + 2040; i++) corrupt[i] ^= 0x33;
    ByteVec badSum = bz;
    badSum[bz.size() - 2] ^= 0x01;  // inside the stream's CRC
    ByteVec second = concat(bz, corrupt);
    char where[64];
    snprintf(where, sizeof where, "at 0x%llx bit %u, does not decode", (unsigned long long)(third / 8),
             (unsigned)(third % 8));
    struct Case {
        const char* name;
        ByteVec input;
        int status;
        std::string serial;  // a line the one-thread decoder gives
        std::string extra;   // what the threads add
    } cases[] = {
        {"corrupt", corrupt, 1, "BZ2: stream 1 at 0x0 does not decode (the data is corrupt); ",
         std::string("BZ2: block 3 of stream 1, ") + where},
        {"second stream corrupt", second, 1,
         "BZ2: stream 2 at 0x" + [&] { char t[32]; snprintf(t, sizeof t, "%zx", bz.size()); return std::string(t); }() +
             " does not decode (the data is corrupt); ",
         "BZ2: block 3 of stream 2, at 0x"},
        {"cut", ByteVec(bz.begin(), bz.begin() + (long)bz.size() * 2 / 3), 1, "BZ2: stream 1 at 0x0 is cut short; ",
         "BZ2: block "},
        {"stream CRC", badSum, 1, "BZ2: stream 1 at 0x0 does not decode (the data is corrupt); ",
         "BZ2: the CRC of stream 1 does not match its blocks"},
        {"garbage after", concat(bz, bytesOf("not bzip2")), 0, "BZ2: 9 bytes after the end of the stream were left alone",
         ""},
    };
    for (const Case& c : cases) {
        Result one = decode(c.input, 1);
        EXPECT_EQ(one.status, c.status) << c.name;
        EXPECT_NE(one.err.find(c.serial), std::string::npos) << c.name << ": " << one.err;
        for (unsigned threads : {2u, 4u}) {
            Result many = decode(c.input, threads);
            EXPECT_EQ(many.status, c.status) << c.name;
            EXPECT_TRUE(many.bytes == one.bytes) << c.name << " on " << threads;
            EXPECT_EQ(many.err.substr(0, one.err.size()), one.err) << c.name;
            EXPECT_NE(many.err.find(c.extra), std::string::npos) << c.name << ": " << many.err;
            if (c.extra.empty()) {
                EXPECT_EQ(many.err, one.err) << c.name;
            }
        }
    }
    // What came before the damage is all there.
    Result r = decode(corrupt, 2);
    ASSERT_GE(r.bytes.size(), 2 * 99000u);
    EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.begin() + 2 * 99000, text.begin()));
}
