// Compressed payloads of firmware files: LZMA and gzip data decoded and
// walked as sections holding volumes; undecodable, oversized and nested ones.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "fv_fixtures.h"

using namespace fv;

namespace {

// `command` (reading in.raw, writing out.bin) applied to `data`.
ByteVec through(const std::string& command, const ByteVec& data) {
    // Each call gets its own temporary directory, and the shell command runs there on the fixed
    // names in.raw and out.bin.
    std::string d = makeTempDir();
    writeFile(d + "/in.raw", data);
    // EXPECT rather than ASSERT: a failed command is recorded, and whatever out.bin then holds is
    // still read and returned.
    EXPECT_EQ(sh(command + " < in.raw > out.bin", d), 0);
    return readFile(d + "/out.bin");
}
// The legacy .lzma container: a properties byte, a 4-byte dictionary size at bytes 1 to 4 and an
// 8-byte size come before the stream; the greedy case below edits bytes 1 to 4.
ByteVec lzmaOf(const ByteVec& data) { return through("xz --format=lzma -c", data); }
// -n keeps the name and time stamp out of the gzip header, so the same input always gives the same
// bytes.
ByteVec gzipOf(const ByteVec& data) { return through("gzip -c -n", data); }

// Runs tarvok in a fresh directory on in.bin, with the extra arguments after the file name;
// anything extracted lands under that directory.
RunResult runOn(const ByteVec& input, std::vector<std::string> extra = {}) {
    std::string d = makeTempDir();
    writeFile(d + "/in.bin", input);
    std::vector<std::string> args = {"in.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runTarvok(args, {.dir = d});
}

// Built with an explicit length of 16 so the two NUL bytes after MZ stay in the data.
const ByteVec kPE = bytesOf(std::string("MZ\0\0inner-driver", 16));

// One driver file of 60 bytes (PE32 section 0x14, UI section 0x10, 24-byte file header) at 0x48;
// rounded to 64 and followed by 0x40 of free space, the volume is 72 + 64 + 64 = 0xc8 bytes.
ByteVec innerVolume() {
    return volume({file("12345678-0000-0000-0000-00000000000A", 0x07, 0, sections({section(0x10, kPE), uiSection("Inner")}))});
}
// What firmware builds compress: a raw pad section, then the volume image section.
ByteVec decodedData() { return sections({section(0x19, ByteVec(8, 0)), section(0x17, innerVolume())}); }

// Lower-case hex without a 0x prefix, the form tarvok prints sizes and offsets in.
std::string hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "%llx", (unsigned long long)v);
    return b;
}

// Expected standard output for innerVolume: sections start 24 bytes into the file (0x60, then 0x74
// after 0x14 bytes), and the 0xFF free space at 0x88 is listed as a file of type 0xff and size
// 0xffffff.
const char kInnerListing[] =
    "Size: c8, tag: 4856465f, attr: 4feff, checksum:1234, version: 2, blockSize: 0xc8, blockCount:0x1\n"
    "Next GUID@0x48: 12345678-0000-0000-0000-00000000000A (60/0x3c bytes, type Driver, attr 0)\n"
    "\tSection @0x60 Type: PE32, Size: 0x14 \n"
    "\tSection @0x74 Type: UI, Size: 0x10 Inner\n"
    "Next GUID@0x88: FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF (16777215/0xffffff bytes, type 0xff (unknown), attr ff)\n";
// Printed to standard error each time a walk reaches free space, so once per volume walked.
const char kFreeSpace[] = "Malformed GUID portion (OK if this was 0xfff.....); breaking\n";

}  // namespace

TEST(FirmwarePayload, LzmaAndGzipPayloadsHoldVolumes) {
    ByteVec decoded = decodedData();
    struct Case {
        const char* what;
        std::string sectionGuid;
        ByteVec payload;
        std::string label;
    } cases[] = {
        {"LZMA", kLzmaSection, lzmaOf(decoded), "LZMA! "},
        {"gzip", kGzipSection, gzipOf(decoded), "ZLIB! "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The payload starts 48 bytes into the file (24 of file header, 4 of section header, 16 of
        // GUID, two 16-bit fields), at 0x48 + 0x30 = 0x78 as the Magic line expects.
        ByteVec f = compressedFile(kQcomPackage, c.sectionGuid, c.payload);
        RunResult r = runOn(volume({f}), {"extract"});
        EXPECT_EQ(r.status, 0);
        std::string head = "Next GUID@0x48: QCOM package (" + std::to_string(f.size()) + "/0x" + hex(f.size()) +
                           " bytes, type Firmware Volume Image, attr 0)\n" + "COMPRESSED - " + c.sectionGuid +
                           "  - Magic 0x" + hex(c.payload[0]) + "@0x78\n" + c.label + hex(c.payload.size()) +
                           " bytes\n";
        // The outer volume's length worked out as volume() does it: 72 header bytes, the file
        // rounded up to 8, then 0x40 of free space.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
                  "Size: " + hex(72 + ((f.size() + 7) / 8) * 8 + 0x40) + ", tag: 4856465f, attr: 4feff, checksum:1234, "
                  "version: 2, blockSize: 0x" + hex(72 + ((f.size() + 7) / 8) * 8 + 0x40) + ", blockCount:0x1\n");
        EXPECT_TRUE(contains(r.out, head + kInnerListing)) << r.out;
        // Exact standard error: 216 decoded bytes (a 12-byte raw section plus the 204-byte
        // volume-image section), then one free-space line from the inner volume and one from the
        // outer.
        EXPECT_EQ(r.err, "UEFI firmware image detected at offset 0x0\nexamining decompressed data (" +
                             std::to_string(decoded.size()) + " bytes)\n" + kFreeSpace + kFreeSpace);
        // Once decoded, only the inner executable is written, under its UI name; the compressed
        // file itself is not.
        EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{"Inner"});
        EXPECT_EQ(readFile(r.dir + "/extracted/Inner"), kPE);
    }
}

TEST(FirmwarePayload, DecodedDataThatIsAVolumeOrHoldsNone) {
    // Decoded data that is a bare volume, with no section around it, is still walked.
    RunResult r = runOn(volume({compressedFile(kQcomPackage, kLzmaSection, lzmaOf(innerVolume()))}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, kInnerListing));

    // Qualcomm's layout: one extended volume-image section, 8 bytes of header.
    r = runOn(volume({compressedFile(kQcomPackage, kLzmaSection, lzmaOf(extendedSection(0x17, innerVolume())))}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, kInnerListing));

    // 12 decoded bytes: one raw section of 4 header bytes and 8 of data; no volume is found, yet
    // the run still ends with status 0.
    r = runOn(volume({compressedFile(kQcomPackage, kLzmaSection, lzmaOf(sections({section(0x19, bytesOf("justraw!"))})))}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "examining decompressed data (12 bytes)\nNo firmware volume in the decompressed data\n"));
}

TEST(FirmwarePayload, UndecodablePayloadsAreWrittenRaw) {
    ByteVec lzma = lzmaOf(decodedData());
    ByteVec corrupt = lzma;
    // Bytes 0 to 19 are kept so the 13-byte header still parses; only the stream after it is
    // garbled.
    for (size_t i = 20; i < corrupt.size(); i++) corrupt[i] ^= 0x5A;
    ByteVec greedy = lzma;  // a header asking for a 4 GiB dictionary
    greedy[1] = greedy[2] = greedy[3] = greedy[4] = 0xFF;
    // 0x1000001 zero bytes is 16777217, one more than the 16777216 the expected message names.
    ByteVec huge = lzmaOf(ByteVec(0x1000001, 0));  // one byte more than the room
    struct Case {
        const char* what;
        std::string sectionGuid;
        ByteVec payload;
        std::string reason;  // standard error before "Decoding error"
    } cases[] = {
        {"unknown compression", "01234567-89AB-CDEF-0123-456789ABCDEF", bytesOf("opaque payload"), ""},
        {"corrupt LZMA", kLzmaSection, corrupt, " Decoder error: Compressed file is corrupt (error code 9)\n"},
        {"cut LZMA", kLzmaSection, ByteVec(lzma.begin(), lzma.begin() + lzma.size() / 2),
         " Decoder error: Compressed file is truncated or otherwise corrupt (error code 10)\n"},
        {"dictionary beyond the memory limit", kLzmaSection, greedy,
         " Decoder error: Unknown error, possibly a bug (error code 6)\n"},
        {"LZMA larger than the room", kLzmaSection, huge, "OVERFLOW! Bufsize of 16777216 isn't enough\n"},
        {"gzip larger than the room", kGzipSection, gzipOf(ByteVec(0x1000001, 0)), ""},
        {"corrupt gzip", kGzipSection, bytesOf("\x1f\x8b\x08\x00garbage-garbage"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = runOn(volume({compressedFile(kQcomPackage, c.sectionGuid, c.payload)}), {"extract"});
        EXPECT_EQ(r.status, 0);
        // The unknown GUID and both gzip cases add no reason line; every case ends with Decoding
        // error and one free-space line, with status 0.
        EXPECT_EQ(r.err, "UEFI firmware image detected at offset 0x0\n" + c.reason + "Decoding error\n" + kFreeSpace);
        // The undecoded payload is written byte for byte under the file's printed name.
        EXPECT_EQ(readFile(r.dir + "/extracted/QCOM package"), c.payload);
        EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{"QCOM package"});
    }
}

TEST(FirmwarePayload, NestingStopsAfterEightLevels) {
    // Each level is a volume whose one file compresses the level below.
    ByteVec level = innerVolume();
    // Nine wrappings: the top volume is found by the scan, and nine decodes would be needed to
    // reach innerVolume.
    for (int i = 0; i < 9; i++)
        level = volume({compressedFile(kQcomPackage, kGzipSection, gzipOf(sections({section(0x17, level)})))});
    RunResult r = runOn(level);
    EXPECT_EQ(r.status, 0);
    size_t examined = 0;
    // Counts occurrences; at++ moves the next search past the match just found.
    for (size_t at = 0; (at = r.err.find("examining decompressed data", at)) != std::string::npos; at++) examined++;
    // Eight decodes are allowed and the ninth is refused, so the inner listing never appears.
    EXPECT_EQ(examined, 8u);
    EXPECT_TRUE(contains(r.err, "Compressed payloads nested deeper than 8 levels; not decoded\nDecoding error\n"));
    EXPECT_FALSE(contains(r.out, "Inner"));
}

TEST(FirmwarePayload, RunWideBudgetOfDecodedBytes) {
    ByteVec decoded = decodedData();
    ByteVec image = volume({compressedFile(kQcomPackage, kGzipSection, gzipOf(decoded))});
    struct Case {
        uint64_t alreadyDecoded;
        const char* err;
    } cases[] = {
        {(1ull << 30) - decoded.size(), "examining decompressed data"},
        {(1ull << 30) - decoded.size() + 1, "Decoding error\n"},
        {1ull << 30, "This run has decoded 1073741824 bytes of payloads already; not decoded\nDecoding error\n"},
    };
    // The first case reaches exactly 2^30 and is decoded, the second would pass it by one byte and
    // is refused, the third starts at the limit.
    for (const Case& c : cases) {
        // An in-process run: state is reset each time, and the decoded-bytes counter is set by
        // hand before the image runs.
        resetRunState();
        g_endRunThrows = 1;
        fileName = "budget.bin";
        setInputSpan(image.data(), image.size());
        g_run.decodedFirmwareBytes = c.alreadyDecoded;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = runImageCaught(ImageRun{image.data(), image.size(), nullptr, nullptr, 0});
        // Standard output is captured only to keep it off the test log; only standard error is
        // checked.
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(contains(err, c.err)) << err;
    }
    // After the last case the counter still reads 2^30: a decode refused by the budget adds
    // nothing to it.
    EXPECT_EQ(g_run.decodedFirmwareBytes, 1ull << 30);
}
