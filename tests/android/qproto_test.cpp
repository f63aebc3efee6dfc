// Protobuf wire decoder: the published encoding and its bounds.
#include <gtest/gtest.h>

#include "core/runstate.h"

#include "android/ota_support.h"
#include "core/qproto.h"

using namespace ota;

#include <cstdlib>

namespace {

// The result of one decodeProto call: whether it returned the field passed in, the field as it was
// left, and the updated position.
struct Decoded {
    bool ok;  // decodeProto returned the field (not nullptr)
    ProtoField field;
    uint32_t position;
};

// Presets every field member to 99 and data to nullptr, so a test can tell which members
// decodeProto wrote. A limit of UINT32_MAX stands for the buffer's length. Success means the
// returned pointer is the address of d.field.
Decoded decode(const ByteVec& bytes, uint32_t position = 0, uint32_t limit = UINT32_MAX) {
    Decoded d;
    d.field = {99, 99, 99, nullptr};
    d.position = position;
    if (limit == UINT32_MAX) limit = (uint32_t)bytes.size();
    d.ok = decodeProto(&d.field, bytes.data(), &d.position, limit) == &d.field;
    return d;
}

}  // namespace

TEST(Proto, VarintsAndFields) {
    // Key 0x08 gives field 1 (0x08 >> 3) and wire type 0 (0x08 & 7). The value 0x96 0x01 is 0x16 +
    // (1 << 7) = 150.
    Decoded d = decode({0x08, 0x96, 0x01});
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.field.fieldNum, 1u);
    EXPECT_EQ(d.field.wireType, 0u);
    EXPECT_EQ(d.field.value, 150u);
    EXPECT_EQ(d.field.data, nullptr);
    EXPECT_EQ(d.position, 3u);

    // Key 0x12 gives field 2 with wire type 2, then a length of 3 and "abc". Position stops at 5,
    // before the trailing 0x99. value holds the length and data holds a heap copy, which is freed
    // below.
    d = decode({0x12, 0x03, 'a', 'b', 'c', 0x99});
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.field.fieldNum, 2u);
    EXPECT_EQ(d.field.wireType, 2u);
    EXPECT_EQ(d.field.value, 3u);
    ASSERT_NE(d.field.data, nullptr);
    EXPECT_EQ(std::string((char*)d.field.data), "abc");  // NUL after the copy
    EXPECT_EQ(d.position, 5u);
    free(d.field.data);

    // 0x80 0x01 is the varint 128, and 128 >> 3 = 16 with wire type 0. The value 0x2A is 42.
    d = decode({0x80, 0x01, 0x2A});  // field 16: a two-byte key
    EXPECT_EQ(d.field.fieldNum, 16u);
    EXPECT_EQ(d.field.value, 42u);
    EXPECT_EQ(d.position, 3u);

    // 2^63 + 5 in ten bytes.
    ByteVec ten = {0x85, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    // The first byte holds 5 in its low seven bits and the eight 0x80 bytes add nothing. The tenth
    // byte's 1 lands at bit 9 × 7 = 63.
    uint32_t count = 0;
    EXPECT_EQ(decodeVarInt(ten.data(), ten.size(), &count), (1ull << 63) + 5);
    EXPECT_EQ(count, 10u);

    // Key 0x09 gives field 1 with wire type 1. Position 9 is the key plus eight bytes, and the
    // following key 0x08 is left unread.
    d = decode({0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x08, 0x01});  // wire type 1 skips 8 bytes
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.field.fieldNum, 1u);
    EXPECT_EQ(d.field.wireType, 1u);
    EXPECT_EQ(d.field.value, 0u);
    EXPECT_EQ(d.position, 9u);

    // At the limit nothing changes.
    d = decode({0x08, 0x01}, 2);
    // A call whose position already equals the limit still returns the field, but it writes none
    // of the field's members.
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.field.fieldNum, 99u);
    EXPECT_EQ(d.field.value, 99u);
    EXPECT_EQ(d.position, 2u);
}

// Fields that run past their message, or that cannot be skipped, end the walk:
// decodeProto returns nullptr and the position does not move.
TEST(Proto, FieldsThatCannotBeWalked) {
    struct Case {
        const char* what;
        ByteVec bytes;
        uint32_t limit;  // UINT32_MAX: the whole buffer
        const char* out;
    };
    const Case cases[] = {
        {"key without its last byte", {0x80}, UINT32_MAX, ""},
        {"varint value cut off", {0x08, 0x96}, UINT32_MAX, ""},
        {"varint longer than ten bytes", ByteVec{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         UINT32_MAX, ""},
        {"length past the buffer", {0x12, 0x05, 'a', 'b'}, UINT32_MAX, ""},
        {"length past the limit", {0x12, 0x03, 'a', 'b', 'c'}, 4, ""},
        {"huge length", {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}, UINT32_MAX, ""},
        {"64-bit value cut off", {0x09, 1, 2, 3}, UINT32_MAX, ""},
        {"group start", {0x0B, 0x08, 0x01, 0x0C}, UINT32_MAX, "3 - Not yet\n"},
        {"32-bit value", {0x0D, 1, 2, 3, 4}, UINT32_MAX, "5 - Not yet\n"},
        {"wire type 7", {0x0F}, UINT32_MAX, "7 - Not yet\n"},
    };
    // Every case must fail with the position still 0 and no data allocated. stderr must be
    // non-empty. Only the wire-type cases 3, 5 and 7 print "Not yet" to stdout.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Decoded d = decode(c.bytes, 0, c.limit);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.position, 0u);
        EXPECT_EQ(d.field.data, nullptr);
        EXPECT_EQ(out, c.out);
        EXPECT_FALSE(err.empty());
    }
}

TEST(Proto, TraceWithQPROTO) {
    // loadEnvironment picks up QPROTO and turns on the stderr trace. The variable is unset and
    // reloaded after the calls, so later tests run without the trace.
    setenv("QPROTO", "1", 1);
    loadEnvironment();
    testing::internal::CaptureStderr();
    Decoded a = decode({0x08, 0x96, 0x01});
    Decoded b = decode({0x12, 0x03, 'a', 'b', 'c'});
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("QPROTO");
    loadEnvironment();
    // b's payload was copied to the heap by decodeProto, so it is freed here.
    free(b.field.data);
    EXPECT_EQ(err,
              "Offset: 0  Buf@pos = (0x8) - Field #1, Wire Type: 0\n"
              "Field num 1 Val: 0x96 (2 bytes)\n"
              "Offset: 0  Buf@pos = (0x12) - Field #2, Wire Type: 2\n"
              "Field  num 2 Value (3 bytes): \n"
              "Field num 2 Value (3 bytes): abc\n");
    EXPECT_EQ(a.field.value, 150u);
}
