// EFI capsules (header on standard error, then the body's volume) and PE32+
// images.
#include <gtest/gtest.h>

#include "core/typecodes.h"
#include "driver/nested.h"
#include "fv_fixtures.h"

using namespace fv;

namespace {

// Writes `input` to in.bin in a fresh temporary directory and runs the tool on it with any extra
// arguments. The result's dir is used to reach extracted/.
RunResult runOn(const ByteVec& input, std::vector<std::string> extra = {}) {
    std::string d = makeTempDir();
    writeFile(d + "/in.bin", input);
    std::vector<std::string> args = {"in.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runTarvok(args, {.dir = d});
}

// imageSize 0 means the built capsule's own length is patched in. body defaults to 0x50, the
// header's size, so the body follows the header directly.
struct CapsuleFields {
    uint32_t imageSize = 0;  // 0: the file's size
    uint32_t split = 0, oem = 0, author = 0, shortDesc = 0, longDesc = 0, devices = 0;
    uint32_t body = 0x50;
};
// The 80-byte header layout is: capsule GUID, header size 0x50 at 16, flags 0x10001 at 20, a zero
// at 24, 7 at 28, the instance GUID at 32, then split, body, OEM, author, a zero, short and long
// descriptions, and devices, ending at 80. The zero at 24 is later overwritten with the image
// size.
ByteVec capsule(const ByteVec& body, CapsuleFields c = {}) {
    Bytes h;
    h.put(guid(kCapsule)).le32(0x50).le32(0x10001).le32(0).le32(7);
    h.put(guid("C0C0C0C0-1111-2222-3333-444455556666")).le32(c.split).le32(c.body).le32(c.oem).le32(c.author);
    h.le32(0).le32(c.shortDesc).le32(c.longDesc).le32(c.devices);
    h.padTo(c.body).put(body);
    h.setLe32(24, c.imageSize ? c.imageSize : (uint32_t)h.size());
    return h.b;
}

// A volume holding one file of type 0x02 with a 0x19 section of "cap!". The expected output names
// these Freeform and Raw.
ByteVec bodyVolume() { return volume({file("CAB00000-0000-0000-0000-000000000001", 0x02, 0, section(0x19, bytesOf("cap!")))}); }

}  // namespace

// The capsule header goes to standard error, the volume's listing to standard output. The file is
// extracted under its GUID holding the section's bytes.
TEST(Capsule, HeaderThenBodyVolume) {
    ByteVec c = capsule(bodyVolume());
    RunResult r = runOn(c, {"extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "EFI software capsule (3B6686BD-0D76-4030-B70E-B5519E2FC5A0):\n"
                     "\tHeader Size: 80 bytes\n\tFlags: 0x10001\n\tImage Size: " + std::to_string(c.size()) + " bytes\n"
                     "\tInstance GUID: C0C0C0C0-1111-2222-3333-444455556666\n"
                     "\tBody: 0x50\n\n"
                     "Malformed GUID portion (OK if this was 0xfff.....); breaking\n");
    EXPECT_TRUE(contains(r.out, "Next GUID@0x98: CAB00000-0000-0000-0000-000000000001 (32/0x20 bytes, type Freeform, attr 0)\n"
                                "\tSection @0xb0 Type: Raw, Size: 0x8 \n"));
    EXPECT_EQ(readFile(r.dir + "/extracted/CAB00000-0000-0000-0000-000000000001"), bytesOf("cap!"));
}

TEST(Capsule, OptionalFieldsAndSizeNote) {
    ByteVec c = capsule(bodyVolume(), {.split = 1, .oem = 2, .author = 3, .shortDesc = 0, .longDesc = 5, .devices = 6});
    // Byte 24 is the low byte of the little-endian image size, so decrementing it makes the
    // recorded size one less than the file's length.
    c[24]--;  // one byte less than the file
    RunResult r = runOn(c);
    EXPECT_EQ(r.status, 0);
    // The nonzero optional fields follow Body. The short and long descriptions share one "Desc:"
    // line, the short one shown as 0x0 here.
    EXPECT_TRUE(contains(r.err, " bytes(not same as file size?)\n\tInstance GUID: C0C0C0C0-1111-2222-3333-444455556666\n"
                                "\tBody: 0x50\n\tSplit Info: 0x1\n\tOEM: 0x2\n\tAuthor: 0x3\n\tDesc: 0x0/0x5\n"
                                "\tDevices: 0x6\n\n"))
        << r.err;
}

// A 79-byte header is cut. A body offset of 0x1000 lies past the data. A body of 71 bytes is too
// short for a volume header. A body of 0x11 filler still succeeds, with a warning and a note that
// no volume was found.
TEST(Capsule, CutOrEmptyCapsules) {
    ByteVec full = capsule(bodyVolume());
    ByteVec notAVolume = capsule(ByteVec(0x100, 0x11));
    struct Case {
        const char* what;
        ByteVec input;
        int status;
        std::string errEnd;
    } cases[] = {
        {"header under 80 bytes", ByteVec(full.begin(), full.begin() + 79), 1,
         "EFI capsule header cut by the end of the file (79 of 80 bytes)\n"},
        {"body past the end", capsule(ByteVec(), {.body = 0x1000}), 1,
         "Capsule body at 0x1000 leaves no room for a volume header\n"},
        {"body volume header cut", ByteVec(full.begin(), full.begin() + 0x50 + 71), 1,
         "Capsule body at 0x50 leaves no room for a volume header\n"},
        {"no volume in the body", notAVolume, 0, "Warning: non zeros in header\nNo firmware volume in the capsule body\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = runOn(c.input);
        EXPECT_EQ(r.status, c.status);
        // Only the end of standard error is compared. The ASSERT keeps substr from being called
        // with a start past the string.
        ASSERT_GE(r.err.size(), c.errEnd.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.errEnd.size()), c.errEnd) << r.err;
    }
}

namespace {

// "MZ" 00 00, the DOS header's pointer at 0x3C, then the PE header.
ByteVec peImage(uint16_t machine, uint16_t magic, uint32_t entry, uint32_t peAt = 0x80, size_t cutTo = 0) {
    // Layout: "PE\0\0" at peAt, machine at peAt+4, a section count of 1 at peAt+6, the optional
    // header's magic at peAt+24 and the entry point at peAt+40. A nonzero cutTo truncates the
    // image to that many bytes.
    Bytes p;
    p.put(std::string("MZ\0\0", 4)).padTo(0x3C).le32(peAt).padTo(peAt);
    p.put(std::string("PE\0\0", 4)).le16(machine).le16(1).pad(16).le16(magic).pad(14).le32(entry).pad(64);
    if (cutTo) p.b.resize(cutTo);
    return p.b;
}

}  // namespace

// The cut cases end at peAt+20, before the magic, and at peAt+42, inside the entry point field;
// both give the same message. The stub case plants "PE\0\0" at 0x60, but the header at 0x3C points
// to 0x100, and the entry point read from there must win.
TEST(PE, MachineAndEntryPoint) {
    ByteVec stubFirst = peImage(0xAA64, 0x20B, 0x1234, 0x100);
    memcpy(stubFirst.data() + 0x60, "PE\0\0", 4);  // a signature in the DOS stub, before the real one
    struct Case {
        const char* what;
        ByteVec input;
        int status;
        std::string out, err;
    } cases[] = {
        {"PE32+ x86-64", peImage(0x8664, 0x20B, 0x6610), 0, "PE32+ (64-bit) for machine 0x8664 Entry Point: 0x6610\n",
         "Not handling architectures others than AArch64\n"},
        {"PE32+ AArch64", peImage(0xAA64, 0x20B, 0x72E4), 0, "PE32+ (64-bit) for machine 0xaa64 Entry Point: 0x72e4\n", ""},
        {"PE32 AArch64 prints nothing", peImage(0xAA64, 0x10B, 0x1000), 0, "", ""},
        {"the DOS header's pointer wins", stubFirst, 0, "PE32+ (64-bit) for machine 0xaa64 Entry Point: 0x1234\n", ""},
        {"optional header cut", peImage(0x8664, 0x20B, 0, 0x80, 0x80 + 20), 1, "",
         "PE header at 0x80 cut by the end of the file\n"},
        {"entry point cut", peImage(0x8664, 0x20B, 0, 0x80, 0x80 + 42), 1, "",
         "PE header at 0x80 cut by the end of the file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = runOn(c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Setting the byte after "MZ" to 0x90 must keep the image from being typed as PE. Restoring the
// zero makes detection report kTypePE. type starts at -1 so a stale value cannot pass the first
// check.
TEST(PE, OrdinaryDosHeaderIsNotTypePE) {
    ByteVec p = peImage(0x8664, 0x20B, 0x10);
    p[2] = 0x90;
    int32_t type = -1;
    detectImageType(p.data(), p.size(), &type, nullptr);
    EXPECT_NE(type, kTypePE);
    p[2] = 0;
    detectImageType(p.data(), p.size(), &type, nullptr);
    EXPECT_EQ(type, kTypePE);
}
