// The one-shot chunk decoders and the zip entry inflater.
#include <gtest/gtest.h>

#include "core/runstate.h"
#include "decompress/decompress.h"
#include "decompress/samples.h"

#include <cstdlib>
#include <zlib.h>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using Decoder = uint8_t* (*)(const uint8_t*, uint32_t, uint8_t*, int32_t*);

struct Outcome {
    bool ok = false;
    ByteVec bytes;  // the produced bytes on success
    std::string err;
};

Outcome decode(Decoder decoder, const ByteVec& input, int32_t room) {
    ByteVec out((size_t)room + 1, 0xEE);
    int32_t length = room;
    CaptureStderr();
    uint8_t* result = decoder(input.data(), (uint32_t)input.size(), out.data(), &length);
    Outcome o;
    o.err = GetCapturedStderr();
    o.ok = result != nullptr;
    if (result) {
        EXPECT_EQ(result, out.data());
        EXPECT_LE(length, room);
        o.bytes.assign(out.begin(), out.begin() + length);
    }
    return o;
}

ByteVec prefix(const ByteVec& v, size_t n) { return ByteVec(v.begin(), v.begin() + (long)n); }

// Raw DEFLATE, as zip entries hold it.
ByteVec rawDeflate(const ByteVec& data) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    ByteVec out(deflateBound(&s, data.size()));
    s.next_in = const_cast<uint8_t*>(data.data());
    s.avail_in = (uInt)data.size();
    s.next_out = out.data();
    s.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

class ChunkDecoders : public testing::Test {
protected:
    static void SetUpTestSuite() {
        plain = new ByteVec(sampleContent());
        gz = new ByteVec(compressWith("gzip -c in > out", *plain));
        bz = new ByteVec(compressWith("bzip2 -c in > out", *plain));
        xz = new ByteVec(compressWith("xz -c in > out", *plain));
    }
    static void TearDownTestSuite() {
        delete plain;
        delete gz;
        delete bz;
        delete xz;
    }
    static ByteVec* plain;
    static ByteVec* gz;
    static ByteVec* bz;
    static ByteVec* xz;
    int32_t size() const { return (int32_t)plain->size(); }
};
ByteVec* ChunkDecoders::plain;
ByteVec* ChunkDecoders::gz;
ByteVec* ChunkDecoders::bz;
ByteVec* ChunkDecoders::xz;

TEST_F(ChunkDecoders, GzipNeedsTheWholeRoom) {
    Outcome exact = decode(decompressGZChunk, *gz, size());
    ASSERT_TRUE(exact.ok);
    EXPECT_EQ(exact.bytes, *plain);
    EXPECT_EQ(decode(decompressGZChunk, *gz, size() * 2).bytes, *plain);

    Outcome small = decode(decompressGZChunk, *gz, size() - 1);
    EXPECT_FALSE(small.ok);
    EXPECT_EQ(small.err, "");  // the gzip decoder prints nothing
    EXPECT_FALSE(decode(decompressGZChunk, prefix(*gz, gz->size() / 2), size()).ok);

    ByteVec empty = compressWith("gzip -c < /dev/null > out", {});
    Outcome none = decode(decompressGZChunk, empty, 0);
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(none.bytes.empty());
}

TEST_F(ChunkDecoders, Bzip2CutsAtTheRoomButRefusesTruncatedStreams) {
    EXPECT_EQ(decode(decompressBZChunk, *bz, size()).bytes, *plain);
    EXPECT_EQ(decode(decompressBZChunk, *bz, size() + 1000).bytes, *plain);

    // Too small a room gives exactly the room's worth, reported as success.
    Outcome cut = decode(decompressBZChunk, *bz, 1000);
    ASSERT_TRUE(cut.ok);
    EXPECT_EQ(cut.bytes, prefix(*plain, 1000));

    // The input ending inside the stream, with room to spare, is no success.
    EXPECT_FALSE(decode(decompressBZChunk, prefix(*bz, bz->size() - 10), size() + 1000).ok);
    EXPECT_FALSE(decode(decompressBZChunk, prefix(*bz, bz->size() / 2), size()).ok);
    ByteVec corrupt = *bz;
    for (size_t i = 100; i < 140; i++) corrupt[i] ^= 0x5A;
    EXPECT_FALSE(decode(decompressBZChunk, corrupt, size()).ok);
}

TEST_F(ChunkDecoders, XzRoomsAndStreamForms) {
    // A room that the stream fills exactly is enough.
    Outcome exact = decode(decompressXZChunk, *xz, size());
    ASSERT_TRUE(exact.ok) << exact.err;
    EXPECT_EQ(exact.bytes, *plain);
    EXPECT_EQ(exact.err, "");

    Outcome small = decode(decompressXZChunk, *xz, size() - 1);
    EXPECT_FALSE(small.ok);
    EXPECT_EQ(small.err, "OVERFLOW! Bufsize of " + std::to_string(size() - 1) + " isn't enough\n");

    // Two streams back to back decode as one output.
    ByteVec second = compressWith("printf 'and a second stream\\n' | xz -c > out", {});
    Outcome both = decode(decompressXZChunk, concat(*xz, second), size() + 100);
    ASSERT_TRUE(both.ok) << both.err;
    EXPECT_EQ(both.bytes, concat(*plain, bytesOf("and a second stream\n")));

    // The LZMA "alone" format (properties byte 5D).
    ByteVec alone = compressWith("xz --format=lzma -c in > out", *plain);
    ASSERT_EQ(alone[0], 0x5D);
    EXPECT_EQ(decode(decompressXZChunk, alone, size()).bytes, *plain);
}

TEST_F(ChunkDecoders, XzFailuresNameTheirCause) {
    ByteVec corrupt = *xz;
    for (size_t i = 200; i < 240; i++) corrupt[i] ^= 0x5A;
    ByteVec garbage = bytesOf("this is no compressed stream at all");
    struct Case {
        const char* what;
        ByteVec input;
        const char* err;
    } cases[] = {
        {"truncated", prefix(*xz, xz->size() - 40),
         " Decoder error: Compressed file is truncated or otherwise corrupt (error code 10)\n"},
        {"corrupt", corrupt, " Decoder error: Compressed file is corrupt (error code 9)\n"},
        {"not xz", garbage, " Decoder error: The input is not in the .xz format (error code 7)\n"},
    };
    for (const Case& c : cases) {
        Outcome o = decode(decompressXZChunk, c.input, size());
        EXPECT_FALSE(o.ok) << c.what;
        EXPECT_EQ(o.err, c.err) << c.what;
    }
}

TEST_F(ChunkDecoders, XzDebugAndSuccessLines) {
    setenv("QCOMP", "1", 1);
    setenv("QDEBUG", "1", 1);
    loadEnvironment();
    Outcome o = decode(decompressXZChunk, *xz, size());
    unsetenv("QCOMP");
    unsetenv("QDEBUG");
    loadEnvironment();
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.err, "Decomp: 0xfffffffd 0x37 0x7a...\nOK!  (" + std::to_string(size()) + " bytes)\n");
}

TEST(UncompressFile, StoredAndUnsupportedMethods) {
    ByteVec data = bytesOf("stored entry bytes");
    EXPECT_EQ(uncompressFile(data.data(), data.size(), data.size(), 0), data.data());
    EXPECT_EQ(uncompressFile(data.data(), data.size(), data.size(), 12), nullptr);
    EXPECT_EQ(uncompressFile(data.data(), data.size(), data.size(), 1), nullptr);
}

TEST(UncompressFile, InflatesRawDeflate) {
    ByteVec plain = sampleContent(3000, 5000);
    ByteVec packed = rawDeflate(plain);
    uint8_t* out = uncompressFile(packed.data(), packed.size(), plain.size(), 8);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ByteVec(out, out + plain.size()), plain);
    free(out);

    // A stream that ends before the declared size leaves zeros, not old heap.
    out = uncompressFile(packed.data(), packed.size(), plain.size() + 64, 8);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ByteVec(out, out + plain.size()), plain);
    EXPECT_EQ(ByteVec(out + plain.size(), out + plain.size() + 64), ByteVec(64, 0));
    free(out);
}

TEST(UncompressFile, FailuresPrintTheDecoderStatus) {
    ByteVec plain = sampleContent(3000, 0);
    ByteVec packed = rawDeflate(plain);
    ByteVec corrupt = packed;
    corrupt[0] = 0xFF;  // block type 3 does not exist
    struct Case {
        ByteVec input;
        uint64_t declared;
        const char* out;
    } cases[] = {
        {corrupt, plain.size(), "RC: -3\n"},
        {prefix(packed, packed.size() / 2), plain.size(), "RC: -5\n"},  // input ends early
        {packed, plain.size() - 1, "RC: -5\n"},                          // room one byte short
    };
    for (const Case& c : cases) {
        CaptureStdout();
        uint8_t* out = uncompressFile(c.input.data(), c.input.size(), c.declared, 8);
        EXPECT_EQ(GetCapturedStdout(), c.out);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(UncompressFile, SizeLimits) {
    ByteVec plain = sampleContent(3000, 0);
    ByteVec packed = rawDeflate(plain);

    // Above 4 GiB only the first 128 MiB are decoded, and returned.
    CaptureStderr();
    uint8_t* out = uncompressFile(packed.data(), packed.size(), 0x100000001ull, 8);
    EXPECT_EQ(GetCapturedStderr(), "Not handling >4GB files yet..\n");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ByteVec(out, out + plain.size()), plain);
    free(out);

    // A size no deflate stream of that length can reach is not allocated.
    CaptureStderr();
    out = uncompressFile(packed.data(), 10, 0xF0000000ull, 8);
    EXPECT_EQ(GetCapturedStderr(), "An entry of 4026531840 bytes cannot come from 10 deflated bytes; not inflated\n");
    EXPECT_EQ(out, nullptr);
}

}  // namespace
