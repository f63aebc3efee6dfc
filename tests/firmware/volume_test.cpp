// Firmware volumes found by the raw scan: the file walk, sections, names,
// what extraction writes, and malformed volumes.
#include <gtest/gtest.h>

#include "firmware/firmware.h"
#include "fv_fixtures.h"
#include "support/components.h"

using namespace fv;

namespace {

// Like runOn in the payload tests, with environment variables passed to the run as well.
RunResult runOn(const ByteVec& input, std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::string d = makeTempDir();
    writeFile(d + "/in.bin", input);
    std::vector<std::string> args = {"in.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runTarvok(args, {.env = env, .dir = d});
}

// Explicit length 16 keeps the NUL bytes after MZ.
const ByteVec kPE = bytesOf(std::string("MZ\0\0PE-BODY-1234", 16));

// Pad file, a driver named by a later UI section, a named GUID with an empty
// raw section, a file named by its first section, a 0x40 file, free space.
ByteVec sampleVolume() {
    // Offsets through volume(): pad file 0x20 at 0x48; driver 0x46 at 0x68, ending 0xae, rounded
    // to 0xb0; DXE Main 0x34 to 0xe4, rounded to 0xe8; the named file 0x28 to 0x110; the last 0x20
    // to 0x130, where free space starts; 72 + 0xe8 + 0x40 = 0x170.
    return volume({
        file("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", 0xF0, 0, ByteVec(8, 0xFF)),
        file("11111111-2222-3333-4444-555555555555", 0x07, 0,
             sections({section(0x10, kPE), uiSection("Hello"), section(0x14, bytesOf(std::string("\x01\x00" "1\0\0\0", 6)))})),
        file(kDxeMain, 0x05, 0, sections({uiSection("Core"), section(0x19, ByteVec(8, 0))})),
        file("AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA", 0x0A, 0, uiSection("Named")),
        file("BBBBBBBB-BBBB-BBBB-BBBB-BBBBBBBBBBBB", 0x01, 0x40, bytesOf("BODY1234")),
    });
}

// Section lines end with the name found so far in the file; the file line shows a name only for a
// GUID with a known name or a UI section placed first, so the driver keeps its GUID there.
const char kSampleListing[] =
    "Size: 170, tag: 4856465f, attr: 4feff, checksum:1234, version: 2, blockSize: 0x170, blockCount:0x1\n"
    "Next GUID@0x48: FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF (32/0x20 bytes, type Padding, attr 0)\n"
    "Next GUID@0x68: 11111111-2222-3333-4444-555555555555 (70/0x46 bytes, type Driver, attr 0)\n"
    "\tSection @0x80 Type: PE32, Size: 0x14 \n"
    "\tSection @0x94 Type: UI, Size: 0x10 Hello\n"
    "\tSection @0xa4 Type: Version, Size: 0xa Hello\n"
    "Next GUID@0xb0: DXE Main (52/0x34 bytes, type Driver eXecution Environment Core, attr 0)\n"
    "\tSection @0xc8 Type: UI, Size: 0xe Core\n"
    "\tSection @0xd8 Type: Raw, Size: 0xc (empty) Core\n"
    "Next GUID@0xe8: Named (40/0x28 bytes, type 0xa (unknown), attr 0)\n"
    "\tSection @0x100 Type: UI, Size: 0x10 Named\n"
    "Next GUID@0x110: BBBBBBBB-BBBB-BBBB-BBBB-BBBBBBBBBBBB (32/0x20 bytes, type Raw, attr 40)\n"
    "Next GUID@0x130: FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF (16777215/0xffffff bytes, type 0xff (unknown), attr ff)\n";

// Only the free space at 0x130 reaches standard error; the pad file and the empty raw section add
// nothing.
const char kSampleErr[] =
    "UEFI firmware image detected at offset 0x0\n"
    "Malformed GUID portion (OK if this was 0xfff.....); breaking\n";

}  // namespace

TEST(FirmwareVolume, ListsFilesSectionsAndNames) {
    // Without extract or EX nothing is written, not even the extracted directory.
    RunResult r = runOn(sampleVolume());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kSampleListing);
    EXPECT_EQ(r.err, kSampleErr);
    EXPECT_FALSE(exists(r.dir + "/extracted"));
}

TEST(FirmwareVolume, NamesAreRedOnlyWhenFound) {
    // QCOLOR=1 wraps only names in red escapes; a file shown by its GUID gets none.
    RunResult r = runOn(sampleVolume(), {}, {{"QCOLOR", "1"}});
    EXPECT_TRUE(contains(r.out, "Next GUID@0xb0: \033[0;31mDXE Main\033[0;0m (52/0x34"));
    EXPECT_TRUE(contains(r.out, "Next GUID@0xe8: \033[0;31mNamed\033[0;0m (40/0x28"));
    EXPECT_TRUE(contains(r.out, "Next GUID@0x68: 11111111-2222-3333-4444-555555555555 (70"));
}

TEST(FirmwareVolume, ExtractWritesBodiesAndExecutables) {
    // Extraction writes the PE32 body under its UI name and the body of the raw-type file with
    // attribute 0x40 under its GUID; the pad file, the empty raw section and the UI-only file
    // write nothing.
    RunResult r = runOn(sampleVolume(), {"extract"});
    EXPECT_EQ(r.status, 0);
    // Extraction leaves standard output the same as a plain listing.
    EXPECT_EQ(r.out, kSampleListing);
    EXPECT_EQ(listFiles(r.dir + "/extracted"),
              (std::vector<std::string>{"BBBBBBBB-BBBB-BBBB-BBBB-BBBBBBBBBBBB", "Hello"}));
    EXPECT_EQ(readFile(r.dir + "/extracted/Hello"), kPE);
    EXPECT_EQ(readFile(r.dir + "/extracted/BBBBBBBB-BBBB-BBBB-BBBB-BBBBBBBBBBBB"), bytesOf("BODY1234"));
}

TEST(FirmwareVolume, EXWritesCodeSectionsWithoutExtract) {
    // EX=1 writes executable sections only: the raw-type file's body is left out.
    RunResult r = runOn(sampleVolume(), {}, {{"EX", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{"Hello"});
    EXPECT_EQ(readFile(r.dir + "/extracted/Hello"), kPE);
}

TEST(FirmwareVolume, KeptSectionsTEAndRawBesideAnExecutable) {
    ByteVec te = bytesOf("VZ-terse-image!!"), raw = bytesOf("raw-data");
    ByteVec v = volume({
        // A later raw section does not replace the executable: both are written.
        file("CCCCCCCC-0000-0000-0000-000000000001", 0x07, 0,
             sections({section(0x12, te), uiSection("Tiny"), section(0x19, raw)})),
        // Only a raw section: written under the file's printed name.
        file("CCCCCCCC-0000-0000-0000-000000000002", 0x02, 0, section(0x19, raw)),
    });
    RunResult r = runOn(v, {"extract"});
    EXPECT_EQ(r.status, 0);
    // The TE section is 24 bytes into the file at 0x48; 16 bytes of body plus 4 of header make
    // 0x14. Executble is the text as printed.
    EXPECT_TRUE(contains(r.out, "\tSection @0x60 Type: Terse Executble, Size: 0x14 \n"));
    // The raw section beside an executable gets .raw after the executable's name; the raw-only
    // file is named by its GUID.
    EXPECT_EQ(listFiles(r.dir + "/extracted"),
              (std::vector<std::string>{"CCCCCCCC-0000-0000-0000-000000000002", "Tiny", "Tiny.raw"}));
    EXPECT_EQ(readFile(r.dir + "/extracted/Tiny"), te);
    EXPECT_EQ(readFile(r.dir + "/extracted/Tiny.raw"), raw);
    EXPECT_EQ(readFile(r.dir + "/extracted/CCCCCCCC-0000-0000-0000-000000000002"), raw);
}

// --json: what the volume walk writes is reported, under the path written
// ("_name" for a name written before in the run); a listing writes and
// reports nothing.
TEST(FirmwareVolume, JsonReportsWhatTheWalkWrites) {
    ByteVec te = bytesOf("VZ-terse-image!!"), raw = bytesOf("raw-data");
    ByteVec v = volume({
        file("CCCCCCCC-0000-0000-0000-000000000001", 0x07, 0,
             sections({section(0x12, te), uiSection("Tiny"), section(0x19, raw)})),
        file("CCCCCCCC-0000-0000-0000-000000000002", 0x07, 0, sections({section(0x10, kPE), uiSection("Tiny")})),
        file("BBBBBBBB-BBBB-BBBB-BBBB-BBBBBBBBBBBB", 0x01, 0x40, bytesOf("BODY1234")),
    });
    // The second file's Tiny is written as _Tiny, because Tiny was already written earlier in the
    // run.
    std::vector<JsonComponent> code = {{"Tiny", "written", "extracted/Tiny", ""},
                                       {"Tiny.raw", "written", "extracted/Tiny.raw", ""},
                                       {"Tiny", "written", "extracted/_Tiny", ""}};
    std::vector<JsonComponent> all = code;
    all.push_back({"BBBBBBBB-BBBB-BBBB-BBBB-BBBBBBBBBBBB", "written", "extracted/BBBBBBBB-BBBB-BBBB-BBBB-BBBBBBBBBBBB", ""});
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::vector<JsonComponent> components;
    } cases[] = {
        {{"--json", "-v"}, {}, {}},
        {{"--json", "extract"}, {}, all},
        {{"--json"}, {{"EX", "1"}}, code},
    };
    for (const Case& c : cases) {
        // Each case is told apart by its last argument.
        SCOPED_TRACE(c.args.back());
        RunResult r = runOn(v, c.args, c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(jsonComponents(r.out), c.components) << r.out;
        // Every reported path must exist on disk, relative to the run directory.
        for (const JsonComponent& j : jsonComponents(r.out)) EXPECT_TRUE(exists(r.dir + "/" + j.path)) << j.path;
    }
    // _Tiny holds the second file's PE32, not the first file's TE body.
    EXPECT_EQ(readFile(runOn(v, {"extract"}).dir + "/extracted/_Tiny"), kPE);
}

TEST(FirmwareVolume, UserInterfaceNames) {
    struct Case {
        const char* what;
        ByteVec ui;
        std::string shown;   // on the file line
        std::string output;  // the executable's output name
    } cases[] = {
        {"unterminated: ends at the section", uiSection("Edge", false), "Edge", "Edge"},
        {"128 bytes or more: unnamed", uiSection(std::string(62, 'L')), "DDDDDDDD-0000-0000-0000-000000000001",
         "DDDDDDDD-0000-0000-0000-000000000001"},
        {"a high byte set: no name", section(0x15, bytesOf(std::string("A\x01" "B\0\0\0", 6))),
         "DDDDDDDD-0000-0000-0000-000000000001", "DDDDDDDD-0000-0000-0000-000000000001"},
        {"climbs out: the GUID text", uiSection("../../evil"), "../../evil", "DDDDDDDD-0000-0000-0000-000000000001"},
        {"a path stays below extracted", uiSection("/sub/dir"), "/sub/dir", "sub/dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The UI section comes first so the file line can show the name; 62 characters make a
        // 126-byte body and a 130-byte section, which gives no name.
        ByteVec v = volume({file("DDDDDDDD-0000-0000-0000-000000000001", 0x07, 0, sections({c.ui, section(0x10, kPE)}))});
        RunResult r = runOn(v, {"extract"});
        EXPECT_EQ(r.status, 0);
        // The file line shows the UI text even when it is not used as the output name.
        EXPECT_TRUE(contains(r.out, "Next GUID@0x48: " + c.shown + " (")) << r.out;
        EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{c.output});
        EXPECT_EQ(readFile(r.dir + "/extracted/" + c.output), kPE);
        // The listing of the whole run directory shows nothing written outside extracted, for the
        // ../../evil name as well.
        EXPECT_EQ(listFiles(r.dir), (std::vector<std::string>{"extracted/" + c.output, "in.bin"}));
    }
}

TEST(FirmwareVolume, HeaderWarnings) {
    struct Case {
        const char* what;
        VolumeOptions o;
        size_t cutTo;  // 0: whole
        ByteVec trailer;
        std::string err;
    } cases[] = {
        {"16 blocks of 0x1000 make 0x10000", {.length = 0x10000, .blockCount = 16, .blockSize = 0x1000}, 0, {}, ""},
        {"15 blocks do not", {.length = 0x10000, .blockCount = 15, .blockSize = 0x1000}, 0, {},
         "Volume header inconsistent! Reported size (65536) != blockCount (15) x blockSize (4096) (= 61440)\n"
         "This isn't necessarily an error, if headerSize > 0x48 - tell Q, he can fix this\n"},
        {"more after the volume", {.length = 0x100}, 0, ByteVec(0x40, 0),
         "Warning: additional content at offset 0x100\n"},
        {"cut short", {.length = 0x1000}, 0x200, {},
         "Volume is truncated! Reported size (4096) != actual size (512)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One 32-byte file at 0x48 (an 8-byte raw section plus the file header), then erased free
        // space, in every case.
        ByteVec v = volume({file("EEEEEEEE-0000-0000-0000-000000000001", 0x02, 0, section(0x19, bytesOf("data")))}, c.o);
        // Cutting to 0x200 keeps the file and some free space, so the file line and the free-space
        // line still appear.
        if (c.cutTo) v.resize(c.cutTo);
        v.insert(v.end(), c.trailer.begin(), c.trailer.end());
        RunResult r = runOn(v);
        EXPECT_EQ(r.status, 0);
        // Each warning falls between the detection line and the free-space line; block count times
        // block size must equal the volume length, 16 x 0x1000 = 0x10000.
        EXPECT_EQ(r.err, "UEFI firmware image detected at offset 0x0\n" + c.err +
                             "Malformed GUID portion (OK if this was 0xfff.....); breaking\n");
        EXPECT_TRUE(contains(r.out, "Next GUID@0x48: EEEEEEEE-0000-0000-0000-000000000001 (32/0x20 bytes"));
    }
}

TEST(FirmwareVolume, FreeSpaceOfEitherPolarityEndsOnlyItsVolume) {
    // Two volumes in a row, the first with erase polarity 0 (free space is
    // zeros): both are walked and the run succeeds.
    ByteVec first = volume({file("F0000000-0000-0000-0000-000000000001", 0x02, 0, section(0x19, bytesOf("one!")))},
                           {.attributes = 0x4F6FF});
    // The second volume keeps the default attributes, so its free space is 0xFF.
    ByteVec second = volume({file("F0000000-0000-0000-0000-000000000002", 0x02, 0, section(0x19, bytesOf("two!")))});
    Bytes both;
    both.put(first).put(second);
    RunResult r = runOn(both.b);
    EXPECT_EQ(r.status, 0);
    // The first volume's attributes clear bit 0x800, so volume() pads it with zeros; its free
    // space at 0x68 is listed as a file with an all-zero GUID, shown (NULL), of size 0.
    EXPECT_TRUE(contains(r.out, "Next GUID@0x68: (NULL) (0/0x0 bytes, type 0x0 (unknown), attr 0)\n"));
    char line[80], extra[80];
    // Offsets are absolute in the input: the second volume starts at first.size(), its file 0x48
    // later.
    snprintf(line, sizeof line, "Next GUID@0x%zx: F0000000-0000-0000-0000-000000000002", first.size() + 0x48);
    EXPECT_TRUE(contains(r.out, line)) << r.out;
    // The bytes after the first volume's length draw this warning, yet the second volume is still
    // found and walked.
    snprintf(extra, sizeof extra, "Warning: additional content at offset 0x%zx\n", first.size());
    EXPECT_EQ(r.err, "UEFI firmware image detected at offset 0x0\n" + std::string(extra) +
                     "Malformed GUID portion (OK if this was 0xfff.....); breaking\n"
                     "Malformed GUID portion (OK if this was 0xfff.....); breaking\n");
}

TEST(FirmwareVolume, LastFileAtTheEndOfTheInputIsEOF) {
    // The volume ends with its last file: no free space, the walk reaches the
    // last 32 bytes of the input.
    ByteVec f = file("E0F00000-0000-0000-0000-000000000001", 0x02, 0, section(0x19, bytesOf("tail")));
    // 72 + 32: the file fills the body exactly, so no padding or free space follows it.
    ByteVec v = volume({f}, {.length = 72 + 32});
    RunResult r = runOn(v);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "\tSection @0x60 Type: Raw, Size: 0x8 \nEOF\n")) << r.out;
    // No free-space line: reaching the end of the input prints EOF instead.
    EXPECT_EQ(r.err, "UEFI firmware image detected at offset 0x0\n");
}

TEST(FirmwareVolume, LargeFilesAndExtendedSections) {
    // A large file: attribute 0x01, size 0, the 64-bit size after the header.
    Bytes large;
    ByteVec body = bytesOf("LARGE-FILE-BODY!");
    // Hand-built: 24-bit size 0 and attribute 0x01, then a 64-bit size of 48 (32-byte header plus
    // 16 of body), so the file spans 0x48 to 0x78.
    large.put(guid("1A000000-0000-0000-0000-000000000001")).le16(0).u8(0x01).u8(0x01).u8(0).u8(0).u8(0).u8(0xF8);
    large.le64(32 + body.size()).put(body);
    // The extended PE32 section is 16 + 8 = 0x18 bytes at 0x78 + 24 = 0x90; the UI section for Ext
    // is 6 + 2 + 4 = 0xc bytes.
    ByteVec ext = file("1A000000-0000-0000-0000-000000000002", 0x07, 0,
                       sections({extendedSection(0x10, kPE), uiSection("Ext")}));
    RunResult r = runOn(volume({large.b, ext}), {"extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Next GUID@0x48: 1A000000-0000-0000-0000-000000000001 (48/0x30 bytes, type Raw, attr 1)\n"
                                "Next GUID@0x78: 1A000000-0000-0000-0000-000000000002 (60/0x3c bytes, type Driver, attr 0)\n"
                                "\tSection @0x90 Type: PE32, Size: 0x18 \n"
                                "\tSection @0xa8 Type: UI, Size: 0xc Ext\n"))
        << r.out;
    // The large file's body is written without its header or its 8-byte size.
    EXPECT_EQ(readFile(r.dir + "/extracted/1A000000-0000-0000-0000-000000000001"), body);
    EXPECT_EQ(readFile(r.dir + "/extracted/Ext"), kPE);
}

TEST(FirmwareVolume, MalformedInputEndsWithStatusOne) {
    ByteVec good = file("0BAD0000-0000-0000-0000-000000000001", 0x07, 0, section(0x10, kPE));
    auto withFile = [](ByteVec f) { return volume({f}); };
    // Overwrites bytes of the good volume at an absolute offset: 0x48 + 20 is the file's 24-bit
    // size, 0x48 + 18 its type, 0x60 the first section's size.
    auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
        ByteVec v = withFile(good);
        for (size_t i = 0; i < bytes.size(); i++) v[at + i] = bytes[i];
        return v;
    };
    ByteVec cutHeader = withFile(good);
    // 60 bytes, short of the 72-byte volume header.
    cutHeader.resize(60);
    struct Case {
        const char* what;
        ByteVec input;
        std::string err;  // the last line of standard error
    } cases[] = {
        {"volume header cut", cutHeader, "Malformed volume header (cut by the end of the data) at 0x0; stopping\n"},
        {"file of size 0", patched(0x48 + 20, {0, 0, 0}),
         "Malformed GUID portion (OK if this was 0xfff.....); breaking\n"},
        {"file below its header", patched(0x48 + 20, {10, 0, 0}),
         "Malformed file (smaller than its header) at 0x48; stopping\n"},
        {"file past its volume", patched(0x48 + 20, {0, 0x10, 0}),
         "Malformed file (past the end of its volume) at 0x48; stopping\n"},
        {"section of size 0", patched(0x60, {0, 0, 0}), "Malformed section (smaller than its header) at 0x60; stopping\n"},
        {"section past its file", patched(0x60, {0x40, 0, 0}),
         "Malformed section (past the end of its file) at 0x60; stopping\n"},
        {"type 0xFF, not erased", patched(0x48 + 18, {0xFF}),
         "Malformed GUID portion (OK if this was 0xfff.....); breaking\n"},
        {"compressed file below 48 bytes", withFile(file(kQcomPackage, 0x0B, 0, ByteVec(16, 1))),
         "Malformed compressed file (smaller than 48 bytes) at 0x48; stopping\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* extract : {"", "extract"}) {
            RunResult r = runOn(c.input, *extract ? std::vector<std::string>{extract} : std::vector<std::string>{});
            // Every case here ends with status 1, both listing and extracting, even those whose
            // last line is the free-space one.
            EXPECT_EQ(r.status, 1);
            ASSERT_GE(r.err.size(), c.err.size());
            // Only the last line of standard error is compared.
            EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << r.err;
            // The damaged file's PE is never written.
            EXPECT_FALSE(exists(r.dir + "/extracted/0BAD0000-0000-0000-0000-000000000001"));
        }
    }
}

TEST(FirmwareVolume, TypeNames) {
    const std::pair<uint8_t, const char*> names[] = {
        {0x01, "Raw"}, {0x02, "Freeform"}, {0x03, "Security Core"}, {0x04, "Pre-EFI Initialization Core"},
        {0x05, "Driver eXecution Environment Core"}, {0x06, "PEIM"}, {0x07, "Driver"}, {0x08, "PEIM + Driver"},
        {0x09, "Application"}, {0x0B, "Firmware Volume Image"}, {0x10, "PE32"}, {0x11, "PIC"},
        {0x12, "Terse Executble"}, {0x13, "Driver eXecution Env Dependencies"}, {0x14, "Version"}, {0x15, "UI"},
        {0x16, "User Compatibility 16"}, {0x17, "Volume Firmware Image"}, {0x18, "Freeform Subtype GUID"},
        {0x19, "Raw"}, {0x1B, "Pre-EFI Initialization Dependencies"}, {0xF0, "Padding"}, {0x0A, "0xa (unknown)"},
        {0x00, "0x0 (unknown)"}, {0x1A, "0x1a (unknown)"}, {0xFF, "0xff (unknown)"},
    };
    // File types and section types share one table: 0x01 and 0x19 both read Raw, and any other
    // value prints as hex with (unknown).
    for (auto [type, name] : names) EXPECT_EQ(typeToText(type), name) << (int)type;
}

TEST(FirmwareVolume, GuidText) {
    ByteVec g = guid("0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B");
    EXPECT_EQ(quuid_unparse(g.data()), "0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B");
    // The optional second argument selects lower case.
    EXPECT_EQ(quuid_unparse(g.data(), true), "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b");
    ByteVec zero(16, 0);
    // An all-zero GUID prints as (NULL), the text the zero-polarity free space gets in the
    // listing.
    EXPECT_EQ(quuid_unparse(zero.data()), "(NULL)");
}

TEST(FirmwareVolume, FoundAnywhereInLargeInputs) {
    // Inputs beyond one 4 MiB search window: a GUID across a window border is
    // found, and a version-2 volume wins over an earlier version-1 one.
    ByteVec v = volume({file("5CA11111-0000-0000-0000-000000000001", 0x02, 0, section(0x19, bytesOf("far!")))});
    ByteVec v1 = v;
    ByteVec ffs1 = guid("7A9354D9-0468-444A-81CE-0BF617D890DF");
    // Puts the FFS1 GUID at +16, giving a version-1 volume that is otherwise the same.
    std::copy(ffs1.begin(), ffs1.end(), v1.begin() + 16);
    struct Case {
        const char* what;
        std::vector<std::pair<size_t, ByteVec>> placed;
        std::string detected;
    } cases[] = {
        {"across the first border", {{(4u << 20) - 16 - 8, v}}, "0x3fffe8"},
        {"version 2 after version 1", {{0x1000, v1}, {(6u << 20) + 8, v}}, "0x600008"},
        {"only version 1", {{(5u << 20), v1}}, "0x500000"},
    };
    // The first case puts the volume 24 bytes before 4 MiB, so its GUID at +16 covers 8 bytes on
    // each side of the border; 0x400000 - 0x18 = 0x3fffe8.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 9 MiB of random bytes from a fixed seed, so each run sees the same filler.
        ByteVec big = randomBytes(9u << 20, 7);
        for (auto& [at, bytes] : c.placed) std::copy(bytes.begin(), bytes.end(), big.begin() + at);
        RunResult r = runOn(big);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(contains(r.err, "UEFI firmware image detected at offset " + c.detected + "\n")) << r.err;
        EXPECT_TRUE(contains(r.out, "5CA11111-0000-0000-0000-000000000001")) << r.out;
    }
    // No volume: the LZMA section GUID past the first window is still noticed.
    ByteVec big = randomBytes(9u << 20, 8);
    ByteVec lz = guid(kLzmaSection);
    // The LZMA section GUID at 3 bytes past 8 MiB, in the third 4 MiB window.
    std::copy(lz.begin(), lz.end(), big.begin() + (8u << 20) + 3);
    RunResult r = runOn(big);
    EXPECT_TRUE(contains(r.err, "LZMA detected\n")) << r.err;
}

TEST(FirmwareVolume, VolumeInsideAnELFFile) {
    Bytes elf;
    // An ELF magic and class bytes, padded to 0x200, then a volume with one 0x2c-byte file rounded
    // to 0x30, so 72 + 0x30 + 0x40 = 0xb8.
    elf.put("\x7F" "ELF").u8(2).u8(1).u8(1).padTo(0x200).put(volume({file(kDxeMain, 0x05, 0, section(0x10, kPE))}));
    elf.pad(0x100);
    RunResult r = runOn(elf.b);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "UEFI firmware image detected at offset 0x200\n")) << r.err;
    // ELF! is printed first, and file offsets count from the start of the input: 0x200 + 0x48 =
    // 0x248.
    EXPECT_TRUE(contains(r.out, "ELF!\nSize: b8, tag: 4856465f, attr: 4feff, checksum:1234, version: 2, blockSize: 0xb8, blockCount:0x1\nNext GUID@0x248: DXE Main (44/0x2c bytes")) << r.out;
}
