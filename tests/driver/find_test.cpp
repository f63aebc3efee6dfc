// Pattern search and byte-range extraction.
#include <gtest/gtest.h>

#include "support/support.h"
#include "decompress/portion.h"
#include "driver/driver.h"

#include <unistd.h>

// Context is capped at 61 bytes from the hit, followed by .. when more remains; a pattern holding
// a \x escape prints offsets alone.
TEST(Find, HitsContextAndEscapes) {
    std::string dir = makeTempDir();
    std::string boot = "ANDROID!" + std::string(80, 'k');
    writeFile(dir + "/boot.img", boot);
    writeFile(dir + "/aaa", std::string("aaaaaa"));
    writeFile(dir + "/zero", std::string("xx key=v\0 key=w\n\0", 18));
    // The literal is split after \x7f because a C++ hex escape would take the following E as a
    // digit; the second marker sits at 8.
    ByteVec elfs = bytesOf("\x7f" "ELF....\x7f" "ELF");
    writeFile(dir + "/elfs", elfs);
    struct Case {
        const char* file;
        const char* pattern;
        std::string out;
    } cases[] = {
        {"boot.img", "ANDROID!", "0x0: ANDROID!" + std::string(53, 'k') + "..\n"},
        {"aaa", "aaa", "0x0: aaaaaa\n0x3: aaa\n"},  // no overlapping hits; context ends at the buffer
        {"zero", "key", "0x3: key=v\n0xa: key=w\n"},  // cut at the zero byte, trailing newline dropped
        {"elfs", "\\x7fELF", "0x0\n0x8\n"},
        {"aaa", "", ""},
        {"aaa", "b", ""},
    };
    for (auto& c : cases) {
        RunResult r = runTarvok({"-f", c.pattern, c.file}, {.dir = dir});
        EXPECT_EQ(r.status, 0) << c.pattern;
        EXPECT_EQ(r.out, c.out) << c.pattern;
    }
    // With QCOLOR set, the offset is printed in the default colour and the hit's context in red.
    RunResult r = runTarvok({"-f", "aaa", "aaa"}, {.env = {{"QCOLOR", ""}}, .dir = dir});
    EXPECT_EQ(r.out, "\033[0;0m0x0: \033[0;31maaaaaa\033[0;0m\n0x3: \033[0;31maaa\033[0;0m\n");
}

TEST(Find, MalformedEscapesEndTheRun) {
    std::string dir = makeTempDir();
    writeFile(dir + "/f", std::string("abc"));
    // An uppercase hex digit, a non-hex digit, one digit and no digit are all refused with status
    // 1.
    for (const char* p : {"\\x7F", "\\xg0", "\\x1", "\\x"}) {
        RunResult r = runTarvok({"-f", p, "f"}, {.dir = dir});
        EXPECT_EQ(r.status, 1) << p;
        EXPECT_EQ(r.err, "Incorrect escape sequence!\n") << p;
    }
    // A backslash not followed by x is an ordinary byte.
    writeFile(dir + "/g", std::string("a\\b"));
    // In source, \\b is a backslash followed by b: two plain bytes, found at offset 1.
    RunResult r = runTarvok({"-f", "\\b", "g"}, {.dir = dir});
    EXPECT_EQ(r.out, "0x1: \\b\n");
}

// start-end stops before end, start+length adds, and a lone start runs to the input's end; the 0x
// prefix is required. A bad start or range ends with 254, a bad end with 253, and a zero length
// writes an empty file.
TEST(Range, FormsAndRefusals) {
    std::string dir = makeTempDir();
    ByteVec data = randomBytes(0x400, 7);
    writeFile(dir + "/in.bin", data);
    // Captures data by reference, so the expected slices include the bytes changed below.
    auto slice = [&](size_t a, size_t b) { return ByteVec(data.begin() + a, data.begin() + b); };
    struct Case {
        const char* range;
        int status;
        const char* file;  // nullptr: nothing written
        size_t from, to;
        std::string err;
    } cases[] = {
        {"0x100-0x200", 0, "portion.0x100-0x200", 0x100, 0x200, "Extracted to extracted/portion.0x100-0x200\n"},
        {"0x100+0x10", 0, "portion.0x100-0x110", 0x100, 0x110, "Extracted to extracted/portion.0x100-0x110\n"},
        {"0x3f0", 0, "portion.0x3f0-0x400", 0x3f0, 0x400, "Extracted to extracted/portion.0x3f0-0x400\n"},
        {"0abc", 254, nullptr, 0, 0, "Extraction needs a valid offset, specified in hex, not '0abc'\n"},
        {"0zz", 254, nullptr, 0, 0, "Extraction needs a valid offset, specified in hex, not '0zz'\n"},
        {"0x10zz-0x20", 254, nullptr, 0, 0, "Extraction needs a valid offset, specified in hex, not '0x10zz'\n"},
        {"0x10-0x0", 254, nullptr, 0, 0, "Range 0x10-0x0 ends before it starts; nothing written\n"},
        {"0x10+0x0", 0, "portion.0x10-0x10", 0x10, 0x10, "Extracted to extracted/portion.0x10-0x10\n"},
        {"0x100-zz", 253, nullptr, 0, 0, "Extraction needs a valid range, specified in hex, not 'zz'\n"},
        {"0x200-0x100", 254, nullptr, 0, 0, "Range 0x200-0x100 ends before it starts; nothing written\n"},
        {"0x100-0x401", 254, nullptr, 0, 0, "Range 0x100-0x401 lies outside the input (0x400 bytes); nothing written\n"},
        {"0x401", 254, nullptr, 0, 0, "Range 0x401-0x400 lies outside the input (0x400 bytes); nothing written\n"},
        {"0x1+0xffffffffffffffff", 254, nullptr, 0, 0, "Range 0x1+0xffffffffffffffff is too large\n"},
    };
    // A portion that starts like an LZMA stream comes out unchanged.
    data[0x100] = 0x5D;
    data[0x101] = 0;
    for (auto& c : cases) {
        // Each case gets a fresh directory, so the extracted check sees only that case's files.
        std::string run = makeTempDir();
        writeFile(run + "/in.bin", data);
        RunResult r = runTarvok({"in.bin", "extract", c.range}, {.dir = run});
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.err, c.err) << c.range;
        if (c.file) EXPECT_EQ(readFile(run + "/extracted/" + c.file), slice(c.from, c.to)) << c.range;
        else EXPECT_TRUE(listFiles(run + "/extracted").empty()) << c.range;
    }
}

TEST(Find, LargeInputsAreSearchedAcrossWindowBorders) {
    // Inputs of several MiB are streamed in windows; hits on a border, hits
    // that would overlap and a hit at the very end must all come out as in memory.
    std::string dir = makeTempDir();
    // NEEDLE at 0x3FFFFD straddles 0x400000, the one inside NENEEDLEEDLE starts at 0x800000, and
    // the last ends on the final byte, 0x8FFFFF.
    const size_t size = 9 * 1024 * 1024 + 5;
    ByteVec data(size, 0);
    auto put = [&](size_t at, const std::string& s) { std::copy(s.begin(), s.end(), data.begin() + at); };
    put(0x3ffffd, "NEEDLE");
    put(0x7ffffe, "NENEEDLEEDLE");
    put(size - 6, "NEEDLE");
    writeFile(dir + "/big.bin", data);
    // Must give the same three offsets as the plain search below, without context.
    RunResult r = runTarvok({"-f", "\\x4eEEDLE", "big.bin"}, {.dir = dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0x3ffffd\n0x800000\n0x8fffff\n");
    r = runTarvok({"-f", "NEEDLE", "big.bin"}, {.dir = dir});
    EXPECT_EQ(r.out, "0x3ffffd: NEEDLE\n0x800000: NEEDLEEDLE\n0x8fffff: NEEDLE\n");
    // Seven a's hit at 0x500000 and 0x500003, as in the small case; the second context stops at
    // the zero byte after them.
    put(0x500000, "aaaaaaa");
    writeFile(dir + "/big.bin", data);
    r = runTarvok({"-f", "aaa", "big.bin"}, {.dir = dir});
    EXPECT_EQ(r.out, "0x500000: aaaaaaa\n0x500003: aaaa\n");
}

// A portion that looks like LZMA but does not decode is written whole.
TEST(Range, UndecodableLzmaPortionIsWrittenWhole) {
    // extractPortion writes extracted/ under the working directory, so the test runs in a fresh
    // directory and returns to the saved one at the end.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    std::string dir = makeTempDir();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    resetRunState();
    ByteVec data = randomBytes(100, 9);
    data[0] = 0x5D;
    data[1] = 0;
    data[2] = 0xFF;   // no valid properties
    testing::internal::CaptureStderr();
    // Returns 0 although decoding failed, because the raw bytes are written instead.
    EXPECT_EQ(extractPortion(data.data(), 0, data.size(), "lzma", 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "Decoding error: Writing raw (compressed) data\n")) << err;
    EXPECT_EQ(readFile(dir + "/extracted/lzma"), data);
    ASSERT_EQ(chdir(old), 0);
}
