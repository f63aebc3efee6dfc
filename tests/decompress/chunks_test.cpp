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

// What one decoder call gave: ok is whether it returned a pointer at all, and err is everything it
// printed to stderr during that call.
struct Outcome {
    bool ok = false;
    ByteVec bytes;  // the produced bytes on success
    std::string err;
};

// Runs the decoder into a buffer one byte larger than `room` and filled with 0xEE, passing `room`
// as the length. On success the decoder must return that same buffer and write back a produced
// length no greater than `room`. Only those produced bytes are kept, so bytes past them are never
// compared.
Outcome decode(Decoder decoder, const ByteVec& input, int32_t room) {
    ByteVec out((size_t)room + 1, 0xEE);
    int32_t length = room;
    CaptureStderr();
    uint8_t* result = decoder(input.data(), (uint32_t)input.size(), out.data(), &length);
    Outcome o;
    o.err = GetCapturedStderr();
    o.ok = result != nullptr;
    // A null result is a failure, and bytes stays empty.
    if (result) {
        EXPECT_EQ(result, out.data());
        EXPECT_LE(length, room);
        o.bytes.assign(out.begin(), out.begin() + length);
    }
    return o;
}

// The first n bytes of v; n must not exceed v.size().
ByteVec prefix(const ByteVec& v, size_t n) { return ByteVec(v.begin(), v.begin() + (long)n); }

// The sample and its gzip and xz forms are made once for the whole suite and shared by every test.
// size() gives the plain length as the int32 room the decoders take.
class ChunkDecoders : public testing::Test {
protected:
    static void SetUpTestSuite() {
        plain = new ByteVec(sampleContent());
        gz = new ByteVec(compressWith("gzip -c in > out", *plain));
        xz = new ByteVec(compressWith("xz -c in > out", *plain));
    }
    static void TearDownTestSuite() {
        delete plain;
        delete gz;
        delete xz;
    }
    static ByteVec* plain;
    static ByteVec* gz;
    static ByteVec* xz;
    int32_t size() const { return (int32_t)plain->size(); }
};
ByteVec* ChunkDecoders::plain;
ByteVec* ChunkDecoders::gz;
ByteVec* ChunkDecoders::xz;

// The room must hold the whole output. Exactly the plain size or more succeeds. One byte short
// fails without a message. Half the stream fails even with full room.
TEST_F(ChunkDecoders, GzipNeedsTheWholeRoom) {
    Outcome exact = decode(decompressGZChunk, *gz, size());
    ASSERT_TRUE(exact.ok);
    EXPECT_EQ(exact.bytes, *plain);
    EXPECT_EQ(decode(decompressGZChunk, *gz, size() * 2).bytes, *plain);

    Outcome small = decode(decompressGZChunk, *gz, size() - 1);
    EXPECT_FALSE(small.ok);
    EXPECT_EQ(small.err, "");  // the gzip decoder prints nothing
    EXPECT_FALSE(decode(decompressGZChunk, prefix(*gz, gz->size() / 2), size()).ok);

    // An empty gzip stream decodes into a room of zero and yields no bytes.
    ByteVec empty = compressWith("gzip -c < /dev/null > out", {});
    Outcome none = decode(decompressGZChunk, empty, 0);
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(none.bytes.empty());
}

TEST_F(ChunkDecoders, XzRoomsAndStreamForms) {
    // A room that the stream fills exactly is enough.
    Outcome exact = decode(decompressXZChunk, *xz, size());
    ASSERT_TRUE(exact.ok) << exact.err;
    EXPECT_EQ(exact.bytes, *plain);
    EXPECT_EQ(exact.err, "");

    // One byte short, the xz decoder fails and names the room it was given. For example, a
    // 1000-byte sample gives "Bufsize of 999".
    Outcome small = decode(decompressXZChunk, *xz, size() - 1);
    EXPECT_FALSE(small.ok);
    EXPECT_EQ(small.err, "OVERFLOW! Bufsize of " + std::to_string(size() - 1) + " isn't enough\n");

    // Two streams back to back decode as one output.
    ByteVec second = compressWith("printf 'and a second stream\\n' | xz -c > out", {});
    // The room is 100 bytes over the sample so that the second stream's 20 bytes fit behind it.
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
    // Forty bytes from offset 200 are flipped, so the stream keeps its length but its data no
    // longer decodes.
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

// loadEnvironment runs after the variables are set and again after they are cleared. The decode
// sees them, and later tests do not.
TEST_F(ChunkDecoders, XzDebugAndSuccessLines) {
    setenv("QCOMP", "1", 1);
    setenv("QDEBUG", "1", 1);
    loadEnvironment();
    Outcome o = decode(decompressXZChunk, *xz, size());
    unsetenv("QCOMP");
    unsetenv("QDEBUG");
    loadEnvironment();
    EXPECT_TRUE(o.ok);
    // With both variables set, a successful decode prints a line of the first bytes before
    // decoding and an OK line with the produced length after.
    EXPECT_EQ(o.err, "Decomp: 0xfffffffd 0x37 0x7a...\nOK!  (" + std::to_string(size()) + " bytes)\n");
}

}  // namespace
