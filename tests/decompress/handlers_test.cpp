// gzip, bzip2, xz and Zstandard files through the command line.
#include <gtest/gtest.h>
#include "decompress/samples.h"

#include <cerrno>

namespace {

TEST(CompressedFiles, RoundTripsGiveBackTheBytes) {
    ByteVec plain = sampleContent();
    struct Case {
        const char* command;
        const char* input;
        const char* output;
        const char* err;
    } cases[] = {
        {"gzip -c in > out", "x.gz", "extracted/decompressed", ""},
        {"bzip2 -c in > out", "x.bz2", "extracted/decompressed", "Written to extracted/decompressed\n"},
        {"xz -c in > out", "image.xz", "extracted/image", "Written to extracted/image\n"},
        {"xz -c in > out", "image.bin", "extracted/image.bin", "Written to extracted/image.bin\n"},
    };
    for (const Case& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/" + c.input, compressWith(c.command, plain));
        RunResult r = runIn(dir, {c.input, "extract"});
        EXPECT_EQ(r.status, 0) << c.input << r.err;
        EXPECT_EQ(outputs(dir, c.input), std::vector<std::string>{c.output}) << c.input;
        EXPECT_EQ(readFile(dir + "/" + c.output), plain) << c.input;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.input << r.err;
    }
}

TEST(CompressedFiles, IdentificationLines) {
    ByteVec plain = sampleContent(2000, 100);
    ByteVec gz = compressWith("gzip -c in > out", plain);
    std::string size = std::to_string(plain.size()), gzSize = std::to_string(gz.size());
    ByteVec gzNoSystem = gz, gzOther = gz;
    gzNoSystem[9] = 255;
    gzOther[2] = 7;   // not deflate
    gzOther[9] = 42;  // an operating system without a name
    ByteVec xzBytes = compressWith("xz -c in > out", plain);
    struct Case {
        const char* name;
        ByteVec data;
        std::string err;  // after the name and ": "
    } cases[] = {
        {"a.gz", gz, "GZip - " + size + " bytes deflated into " + gzSize + " bytes, from UNIX\n"},
        {"b.gz", gzNoSystem, "GZip - " + size + " bytes deflated into " + gzSize + " bytes\n"},
        {"c.gz", gzOther, "GZip - " + size + " bytes compressed into " + gzSize + " bytes, from unknown\n"},
        {"d.bz2", compressWith("bzip2 -c in > out", plain), "BZ2\n"},
        {"e.xz", xzBytes, "XZ\nfd 37 7a...\n"},
        {"f.zst", compressWith("zstd -q -c in > out", plain), "ZStandard compressed archive (not yet)\n"},
    };
    for (const Case& c : cases) {
        for (bool color : {false, true}) {
            std::string dir = makeTempDir();
            writeFile(dir + "/" + c.name, c.data);
            std::map<std::string, std::string> env;
            if (color) env["QCOLOR"] = "1";
            RunResult r = runIn(dir, {c.name}, env);
            std::string name = color ? std::string("\033[0;31m") + c.name + "\033[0;0m" : c.name;
            EXPECT_EQ(r.err, name + ": " + c.err) << c.name;
            EXPECT_EQ(r.status, 0) << c.name;
            EXPECT_EQ(outputs(dir, c.name), std::vector<std::string>{}) << c.name;
        }
    }
}

TEST(CompressedFiles, XzSkipsNBytesAndZstdIsNotDecoded) {
    std::string dir = makeTempDir();
    ByteVec plain = sampleContent(2000, 100);
    ByteVec other = compressWith("echo other | xz -c > out", {});
    ByteVec shifted = concat(ByteVec(other.begin(), other.begin() + 16), compressWith("xz -c in > out", plain));
    writeFile(dir + "/s.xz", shifted);
    RunResult r = runIn(dir, {"s.xz", "extract"}, {{"N", "16"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/extracted/s"), plain);

    r = runIn(dir, {"s.xz", "extract"}, {{"N", "999999"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("N=999999 is not an offset inside the input"), std::string::npos) << r.err;

    writeFile(dir + "/z.zst", compressWith("zstd -q -c in > out", plain));
    r = runIn(dir, {"z.zst", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "\n");
}

TEST(CompressedFiles, BadStreamsFailCleanly) {
    ByteVec plain = sampleContent(5000, 1000);
    ByteVec gz = compressWith("gzip -c in > out", plain);
    ByteVec bz = compressWith("bzip2 -c in > out", plain);
    ByteVec xz = compressWith("xz -c in > out", plain);
    ByteVec gzZeroSize = gz, gzCorrupt = gz, bzCorrupt = bz;
    for (int i = 1; i <= 4; i++) gzZeroSize[gz.size() - i] = 0;  // ISIZE 0, content not empty
    for (size_t i = 40; i < 80; i++) gzCorrupt[i] ^= 0x33;
    for (size_t i = 60; i < 100; i++) bzCorrupt[i] ^= 0x33;
    struct Case {
        const char* name;
        ByteVec data;
        int status;
        const char* err;  // a line that must appear ("" for none)
    } cases[] = {
        {"short.gz", Bytes().u8(0x1f).u8(0x8b).u8(8).u8(0), 1, "short.gz: GZip - truncated, only 4 bytes\n"},
        {"zero.gz", gzZeroSize, 1, ""},
        {"corrupt.gz", gzCorrupt, 1, ""},
        {"cut.gz", ByteVec(gz.begin(), gz.begin() + (long)gz.size() / 2), 1, ""},
        {"cut.bz2", ByteVec(bz.begin(), bz.begin() + (long)bz.size() / 2), 1,
         "BZ2: the stream is corrupt or truncated; nothing written\n"},
        {"corrupt.bz2", bzCorrupt, 1, "BZ2: the stream is corrupt or truncated; nothing written\n"},
        {"cut.xz", ByteVec(xz.begin(), xz.begin() + (long)xz.size() / 2), 1,
         " Decoder error: Compressed file is truncated or otherwise corrupt (error code 10)\nDecomp error: 0\n"},
    };
    for (const Case& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/" + c.name, c.data);
        RunResult r = runIn(dir, {c.name, "extract"});
        EXPECT_EQ(r.signal, 0) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << r.err;
        EXPECT_EQ(r.err.find("Written to"), std::string::npos) << c.name;
        EXPECT_EQ(outputs(dir, c.name), std::vector<std::string>{}) << c.name;
    }
}

TEST(CompressedFiles, OutputThatCannotBeOpenedGivesTheErrorNumber) {
    ByteVec plain = sampleContent(2000, 100);
    struct Case {
        const char* command;
        const char* input;
        const char* blocked;
    } cases[] = {
        {"bzip2 -c in > out", "x.bz2", "extracted/decompressed"},
        {"xz -c in > out", "x.xz", "extracted/x"},
    };
    for (const Case& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/" + c.input, compressWith(c.command, plain));
        ASSERT_EQ(sh(std::string("mkdir -p ") + c.blocked, dir), 0);
        RunResult r = runIn(dir, {c.input, "extract"});
        EXPECT_EQ(r.status, EISDIR) << c.input;
        EXPECT_EQ(r.err.find("Written to"), std::string::npos) << c.input;
    }
}

// Rooms of 14 (bzip2) or 20 (xz) times the input stop fitting a 32-bit count
// a little above 100 MiB; a sparse file stands in for such an input.
TEST(CompressedFiles, RoomsBeyondTheCountAreRefused) {
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("printf 'BZh91AY&SY' > big.bz2 && truncate -s 160M big.bz2 && "
                 "printf '\\375\\067\\172\\130\\132\\000' > big.xz && truncate -s 120M big.xz", dir), 0);
    RunResult r = runIn(dir, {"big.bz2", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "big.bz2: BZ2\nBZ2: an input of 167772160 bytes needs a room of 14 times its size, beyond the "
                     "decoder's 2 GiB; not decompressed\n");
    r = runIn(dir, {"big.xz", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "big.xz: XZ\nfd 37 7a...\nXZ: an input of 125829120 bytes needs a room of 20 times its size, "
                     "beyond the decoder's 2 GiB; not decompressed\n");
    EXPECT_EQ(outputs(dir, "big.bz2"), (std::vector<std::string>{"big.xz"}));
}

}  // namespace
