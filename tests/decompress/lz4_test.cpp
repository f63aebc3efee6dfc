// LZ4 files (frame and legacy) and the lz4 mode.
#include <gtest/gtest.h>
#include "decompress/samples.h"

namespace {

// A frame header: magic, FLG (version 01 plus `flags`), BD, checksum byte.
Bytes frameHeader(uint8_t flags, uint8_t bd = 0x40) {
    Bytes b;
    // The 0x40 puts the version bits at 01, and callers OR in the feature bits. Optional fields
    // and the header checksum byte are appended by each caller, so the header returned here is six
    // bytes.
    b.le32(0x184D2204).u8(0x40 | flags).u8(bd);
    return b;
}

class Lz4Files : public testing::Test {
protected:
    // The sample is built once per suite and shared read-only by every test in it, Lz4Mode's tests
    // included, since that fixture derives from this one.
    static void SetUpTestSuite() { plain = new ByteVec(sampleContent()); }
    static void TearDownTestSuite() { delete plain; }
    static ByteVec* plain;
};
ByteVec* Lz4Files::plain;

TEST_F(Lz4Files, RoundTripsThroughTheRealTool) {
    ByteVec frame = compressWith("lz4 -q -c in > out", *plain);
    // The tool sets no dictionary id; add one (blocks do not use it).
    ByteVec withDictId = frame;
    // Offset 4 is FLG, after the four magic bytes, and its bit 0 announces a dictionary id. The
    // id's four bytes go at offset 6, right after BD and ahead of the header checksum byte.
    withDictId[4] |= 0x01;
    withDictId.insert(withDictId.begin() + 6, {0x11, 0x22, 0x33, 0x44});
    // A null argument leaves the command at two words. In that case the test expects the single
    // output to be named extracted/all.
    struct Case {
        const char* what;
        ByteVec data;
        const char* input;
        const char* argument;
        const char* output;
    } cases[] = {
        {"frame", frame, "boot.img.lz4", "all", "extracted/boot.img"},
        {"named by the argument", frame, "payload.bin", nullptr, "extracted/all"},
        {"legacy", compressWith("lz4 -q -l -c in > out", *plain), "k.lz4", "all", "extracted/k"},
        {"content size", compressWith("lz4 -q --content-size -c in > out", *plain), "c.lz4", "all", "extracted/c"},
        {"block and content checksums", compressWith("lz4 -q -B4 -BX --content-size -c in > out", *plain), "x.lz4",
         "all", "extracted/x"},
        {"linked blocks", compressWith("lz4 -q -B4 -BD -c in > out", *plain), "d.lz4", "all", "extracted/d"},
        {"dictionary id", withDictId, "i.lz4", "all", "extracted/i"},
        {"legacy after a few bytes", concat(bytesOf("junk0123"), compressWith("lz4 -q -l -c in > out", *plain)),
         "j.lz4", "all", "extracted/j"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh directory, so outputs() lists only the files this run made.
        std::string dir = makeTempDir();
        writeFile(dir + "/" + c.input, c.data);
        std::vector<std::string> args = {c.input, "extract"};
        if (c.argument) args.push_back(c.argument);
        RunResult r = runIn(dir, args);
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        // The whole of standard error must be this one line, naming the input and the one file it
        // became.
        EXPECT_EQ(r.err, std::string(c.input) + " uncompressed into " + c.output + "\n") << c.what;
        EXPECT_EQ(outputs(dir, c.input), std::vector<std::string>{c.output}) << c.what;
        EXPECT_EQ(readFile(dir + "/" + c.output), *plain) << c.what;
    }
}

TEST_F(Lz4Files, LongStreamsAndConcatenatedFrames) {
    // Over 8 MiB: several legacy blocks; linked 64 KiB blocks reaching into
    // earlier ones; two frames back to back.
    ByteVec big = sampleContent(300000, 100000);
    ByteVec second = bytesOf("the second frame\n");
    struct Case {
        const char* what;
        ByteVec data;
        ByteVec expected;
    } cases[] = {
        {"legacy", compressWith("lz4 -q -l -c in > out", big), big},
        {"linked", compressWith("lz4 -q -B4 -BD -BX -c in > out", big), big},
        {"two frames", concat(compressWith("lz4 -q -c in > out", big), compressWith("lz4 -q -c in > out", second)),
         concat(big, second)},
    };
    for (const Case& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/big.lz4", c.data);
        RunResult r = runIn(dir, {"big.lz4", "extract"});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        // EXPECT_TRUE on == keeps a failure from printing megabytes of bytes, as EXPECT_EQ would.
        EXPECT_TRUE(readFile(dir + "/extracted/big") == c.expected) << c.what;
    }
}

TEST_F(Lz4Files, IdentificationLines) {
    ByteVec sized = compressWith("lz4 -q --content-size -c in > out", *plain);
    // A content size of 3 GiB: counted in MB, and no obstacle to decoding,
    // since one block at a time is decoded.
    ByteVec huge = sized;
    // This writes bytes 6 to 13, the content size field after magic, FLG and BD, in little-endian
    // order. For 0xC0000000 the bytes are 00 00 00 C0 00 00 00 00. That is 3221225472 bytes, and
    // dividing by 1048576 gives 3072 MB.
    for (int i = 0; i < 8; i++) huge[6 + i] = (uint8_t)(0xC0000000ull >> (8 * i));
    // The test expects both the compressed and the plain size to round down to 0MB.
    std::string sizes = ", compressed " + std::to_string(sized.size()) + " (0MB), uncompressed: " +
                        std::to_string(plain->size()) + " bytes (0MB)";
    struct Case {
        ByteVec data;
        std::string line;  // after the name and ": "
    } cases[] = {
        {compressWith("lz4 -q -c in > out", *plain), "LZ4 compressed archive\n"},
        {compressWith("lz4 -q -l -c in > out", *plain), "LZ4 compressed archive (legacy) \n"},
        {sized, "LZ4 compressed archive" + sizes + "\n"},
        {huge, "LZ4 compressed archive, compressed " + std::to_string(sized.size()) +
                   " (0MB), uncompressed: 3221225472 bytes (3072MB)\n"},
    };
    for (const Case& c : cases) {
        for (bool color : {false, true}) {
            std::string dir = makeTempDir();
            writeFile(dir + "/f.lz4", c.data);
            std::map<std::string, std::string> env;
            if (color) env["QCOLOR"] = "1";
            RunResult r = runIn(dir, {"f.lz4"}, env);
            // With QCOLOR set, the file name is wrapped in the red escape and the reset escape,
            // and the rest of the line is unchanged.
            EXPECT_EQ(r.err, (color ? "\033[0;31mf.lz4\033[0;0m: " : "f.lz4: ") + c.line);
            EXPECT_EQ(r.status, 0);
        }
    }
    // The same patched file still extracts to the sample, because the 3 GiB size is only reported
    // and never allocated.
    std::string dir = makeTempDir();
    writeFile(dir + "/h.lz4", huge);
    RunResult r = runIn(dir, {"h.lz4", "extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/extracted/h"), *plain);
}

TEST_F(Lz4Files, DebugLinesDescribeTheWalk) {
    std::string dir = makeTempDir();
    // 0x20 marks independent blocks and 0x08 a content size, so FLG becomes 0x68, as the debug
    // line shows. BD 0x40 gives the 65536-byte block room.
    Bytes f = frameHeader(0x28);  // independent blocks, content size
    f.le64(5).u8(0xAB);            // content size, header checksum
    // A block size word with the high bit set is a stored block of the low bits' length, here 5.
    // The trailing zero word is the end mark. The header takes 15 bytes, so the data sits at 0x13
    // to 0x18 and the file ends at 0x1c, which is 28 bytes, the "Extracting 28".
    f.le32(0x80000005).put("hello").le32(0);
    writeFile(dir + "/t.lz4", f);
    RunResult r = runIn(dir, {"t.lz4", "extract"}, {{"QDEBUG", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Have content size - 0x5 (5 bytes)\n"
                     "HC: ab , Flags: 0x68. Extracting 28 -> 65536\n"
                     "UNCOMPRESSED BLOCK @0x13-0x18/0x5-0x1c to 0x0/0x10000\n"
                     "t.lz4 uncompressed into extracted/t\n");
    EXPECT_EQ(readFile(dir + "/extracted/t"), bytesOf("hello"));
}

TEST_F(Lz4Files, BadStreamsStopWithAMessage) {
    ByteVec frame = compressWith("lz4 -q -B4 -c in > out", *plain);
    ByteVec legacy = compressWith("lz4 -q -l -c in > out", *plain);
    Bytes overRoom = frameHeader(0x20);
    // After magic, FLG and BD, the zero byte stands as the header checksum, so the block size word
    // starts at 0x7. It asks for 0x20000 compressed bytes, twice the 0x10000 that BD 0x40 allows.
    overRoom.u8(0).le32(0x20000).pad(0x20000).le32(0);
    Bytes badBlock = frameHeader(0x20);
    // A three-byte compressed block: a zero token (no literals, a minimum-length match), then a
    // two-byte match offset of zero.
    badBlock.u8(0).le32(3).u8(0).u8(0).u8(0).le32(0);  // a match at offset 0
    Bytes badBD = frameHeader(0x20, 0x20);
    // BD's bits 6 to 4 pick the block room. 0x20 gives 2, which is outside the sizes the frame
    // format defines.
    badBD.u8(0).le32(0);
    Bytes legacyLie;
    // Legacy magic followed by a block size of 0x7FFFFF00, far above the 8 MiB legacy room, with
    // only 64 bytes behind it.
    legacyLie.le32(0x184C2102).le32(0x7FFFFF00).pad(64);
    struct Case {
        const char* what;
        ByteVec data;
        int status;
        std::string err;
    } cases[] = {
        {"cut inside a block", ByteVec(frame.begin(), frame.begin() + (long)frame.size() / 2), 1,
         "but only 0x"},
        {"no end mark", ByteVec(frame.begin(), frame.end() - 8), 1,
         "LZ4: the frame is cut short at 0x" },
        {"block over the room", overRoom, 1,
         "LZ4: the block at 0x7 claims 0x20000 bytes, more than the 0x10000 a block may hold\n"},
        {"block that does not decode", badBlock, 1, "decomp error: -2\n"},  // never the decoder's code
        {"no valid block size", badBD, 1, "LZ4: the frame names no valid block size (BD 0x20)\n"},
        {"header cut short", Bytes().le32(0x184D2204).u8(0x68).u8(0x40).le32(7), 1,
         "LZ4: the frame header is cut short (10 bytes)\n"},
        {"legacy block past the end", legacyLie, 1, "more than the 0x800000 a block may hold\n"},
        {"legacy cut", ByteVec(legacy.begin(), legacy.end() - 100), 1, "but only 0x"},
    };
    for (const Case& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/bad.lz4", c.data);
        RunResult r = runIn(dir, {"bad.lz4", "extract"});
        EXPECT_EQ(r.signal, 0) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        // Only a substring is matched, because the offsets in these messages depend on how the
        // tool compressed the sample.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("uncompressed into"), std::string::npos) << c.what;
        // A partial output may remain, but only under the name the full extraction would have
        // used.
        for (auto& f : outputs(dir, "bad.lz4")) EXPECT_EQ(f, "extracted/bad") << c.what;
    }
}

TEST_F(Lz4Files, WhatDecodedBeforeAFaultStays) {
    ByteVec frame = compressWith("lz4 -q -B4 -c in > out", *plain);
    std::string dir = makeTempDir();
    // With -B4 blocks of 64 KiB, half the frame ends inside some block after at least one whole
    // one.
    writeFile(dir + "/p.lz4", ByteVec(frame.begin(), frame.begin() + (long)frame.size() / 2));
    RunResult r = runIn(dir, {"p.lz4", "extract"});
    EXPECT_EQ(r.status, 1);
    ByteVec got = readFile(dir + "/extracted/p");
    ASSERT_GE(got.size(), 65536u);
    // Output is written a whole block at a time, so the part kept is a multiple of 65536 and a
    // prefix of the sample.
    EXPECT_EQ(got.size() % 65536, 0u);  // whole 64 KiB blocks
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain->begin()));
}

TEST_F(Lz4Files, OutputThatCannotBeOpened) {
    std::string dir = makeTempDir();
    writeFile(dir + "/o.lz4", compressWith("lz4 -q -c in > out", *plain));
    // A directory already sits where the output file must go, so opening it fails.
    ASSERT_EQ(sh("mkdir -p extracted/o", dir), 0);
    RunResult r = runIn(dir, {"o.lz4", "extract"});
    // The exit status is one unsigned byte, so a status of -5 shows up as 251.
    EXPECT_EQ(r.status, 256 - 5);  // status -5
    EXPECT_EQ(r.err, "o: Is a directory\n");
}

class Lz4Mode : public Lz4Files {
protected:
    void SetUp() override {
        dir = makeTempDir();
        // Running the binary through a link named lz4 selects the lz4 mode by program name.
        ASSERT_EQ(sh("ln -s '" + tarvokBinary() + "' lz4", dir), 0);
    }
    // Inside Lz4Mode tests this member hides the free runIn. It runs in the fixture's directory
    // with argv0 set to the link and the input on standard input.
    RunResult runIn(const std::vector<std::string>& args, const ByteVec& input) {
        RunOptions o;
        o.dir = dir;
        o.argv0 = dir + "/lz4";
        o.stdinData.assign(input.begin(), input.end());
        return runTarvok(args, o);
    }
    std::string dir;
};

TEST_F(Lz4Mode, DecodesStandardInputToStandardOutput) {
    std::string expected(plain->begin(), plain->end());
    struct Case {
        const char* what;
        const char* option;
        ByteVec data;
    } cases[] = {
        {"frame", "-d", compressWith("lz4 -q -c in > out", *plain)},
        {"legacy", "-q", compressWith("lz4 -q -l -c in > out", *plain)},
        {"checksums", "-d", compressWith("lz4 -q -B4 -BX --content-size -c in > out", *plain)},
    };
    for (const Case& c : cases) {
        RunResult r = runIn({c.option}, c.data);
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_TRUE(r.out == expected) << c.what << " (" << r.out.size() << " bytes)";
    }
    // Decoding to standard output must leave no file behind in the directory.
    EXPECT_EQ(listFiles(dir), std::vector<std::string>{"lz4"});  // nothing but the link
}

TEST_F(Lz4Mode, IdentifiesWithoutOptionAndReadsAFileOnStandardInput) {
    ByteVec frame = compressWith("lz4 -q -c in > out", *plain);
    // Without -d, an argument only brings identification, and the data is read from standard
    // input, which is why the name is /dev/stdin.
    RunResult r = runIn({"whatever.lz4"}, frame);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "/dev/stdin: LZ4 compressed archive\n");
    EXPECT_EQ(r.out, "");

    writeFile(dir + "/f.lz4", frame);
    // The same decode through a real shell redirect, reading the file and writing only to out.
    EXPECT_EQ(sh("./lz4 -d < f.lz4 > out 2> err", dir), 0);
    EXPECT_EQ(readFile(dir + "/out"), *plain);
    EXPECT_EQ(readFile(dir + "/err"), ByteVec{});
}

}  // namespace
