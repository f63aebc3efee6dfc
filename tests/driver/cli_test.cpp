// The command line: forms, usage text, input errors and their statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "support/support.h"

namespace {

// Builds the exact text expected on standard error. In colour, headings are wrapped in the
// underline-bold and reset sequences and the text opens with a reset; without colour both strings
// are empty.
std::string usageText(bool color, const std::string& program) {
    std::string u = color ? "\033[1;4m" : "", r = color ? "\033[0;0m" : "";
    std::string t = color ? r : "";
    t += u + "Usage:" + r + " " + program + " _img_name_  [extract [_name_/0x...]]\n";
    t += "\n";
    t += "Where: _img_name_ is the name of any supported image, compressed file or archive format (see below)\n";
    t += "       -f: find a pattern (\\x to escape non-printable in hex)\n";
    t += "       -v: list contents, -vv to list full details\n";
    t += "       [extract ...]: leave empty or use 'all' for all components\n";
    t += "                 or   specify component name (shown by -v)\n";
    t += "                 or   specify a range in the form of 0x....-0x... (start-end), or 0x...+0x... (start+size)\b";
    t += "\n\nTarvok can now be used like 'file' to identify images (big shoutout to Edvin Marsh!)\n";
    t += "\n" + u + "Supported image formats:" + r + "\n";
    t += "\tANDROID! (bootimg v1-4), VNDRBOOT (v3-4) BOOTLDR!, Sparse images,\n";
    t += "\tsystem.transfer.dat (blocks), Huawei OTA, QCom FBPK (v1-2),\n";
    t += "\tEFI SCAP, UEFI, CrAu, TOC (Samsung), DTBO, super.img (liblp)\n";
    t += "\tMotorola SnL, DTBO, DTBH (Samsung)\n";
    t += "\tSpreadtrum/UniSoc PAC(ket)\n";
    t += "\tAR (.a library archives)\n";
    t += "\n" + u + "Supported compression/archiving formats:" + r + "\n";
    t += "\tPOSIX (non-GNU, as in Apple) TAR\n";
    t += "\tAA/YAA (Apple Archiver format)\n";
    t += "\tZIP (including partial zip support)\n";
    t += "\tGZ\n";
    t += "\tBZ2 (Compiled with BZ2 support)\n";
    t += "\tXZ, PBZX (Compiled with LZMA/LZ4 support)\n";
    t += "\tBR (Compiled with Br\xC3\xB6tli support - https://github.com/google/brotli, MIT License)\n";
    t += "\n" + u + "Environment Variables:" + r + "\n";
    // The aside is only part of the coloured text.
    t += std::string("\tQCOLOR: For ANSI colors and icons") + (color ? " (but you knew that :-)" : "") + "\n";
    t += "\tQDEBUG: For verbose debugging output I use internally, but also walks you through some file formats\n";
    return t;
}

}  // namespace

TEST(Usage, TextIsExactWithAndWithoutColour) {
    for (bool color : {false, true}) {
        RunOptions o;
        // Setting QCOLOR, even to the empty string, is expected to turn colour on.
        if (color) o.env["QCOLOR"] = "";
        RunResult r = runTarvok({}, o);
        EXPECT_EQ(r.status, 0);
        // In colour, standard output carries only the reset sequence.
        EXPECT_EQ(r.out, color ? "\033[0;0m" : "");
        std::string expected = usageText(color, tarvokBinary());
        // `substr(expected.size())` below throws when the position is past the end, so a short
        // error text must stop the test here.
        ASSERT_GE(r.err.size(), expected.size());
        EXPECT_EQ(r.err.substr(0, expected.size()), expected);
        // Banner with the build date (Mmm dd yyyy), then the closing paragraph.
        std::string rest = r.err.substr(expected.size());
        // `rfind(x, 0) == 0` is a prefix test.
        EXPECT_EQ(rest.rfind("\nThis is Tarvok v2.0.3-Vel (with a fix for LZ4 large files", 0), 0u);
        // The date is a three-letter month, a day padded with a space, a four-digit year, then
        // three newlines.
        EXPECT_TRUE(std::regex_search(rest, std::regex("\" submitted by someone as a format request\\) compiled on "
                                                       "[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}\n\n\n")));
        EXPECT_NE(rest.find("\n\t\thttps://"), std::string::npos);
    }
}

// Each run happens in a directory holding a 64-byte image.bin and an empty directory, adir.
// Argument errors give status 1, a directory 7 and a missing file 5. An offset of 64, equal to the
// size, is refused like -1, so offsets 0 to 63 are the accepted range.
TEST(CommandLine, ErrorsAndStatuses) {
    std::string dir = makeTempDir();
    writeFile(dir + "/image.bin", std::string(64, 'z'));
    mkdir((dir + "/adir").c_str(), 0755);
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string err;
    } cases[] = {
        {{"image.bin", "-f", "zz"}, {}, 1, "-f: requires a search argument\n"},
        {{"-f"}, {}, 1, "-f: requires a search argument\n"},
        {{"extract", "image.bin"}, {}, 1, "Need a filename\n"},
        {{"-v"}, {}, 1, "Need a filename\n"},
        {{"adir"}, {}, 7, "Not handling directories (yet)\n"},
        {{"missing.bin"}, {}, 5, "missing.bin: No such file or directory\n"},
        {{"image.bin", "stl.img"}, {}, 1, "Unable to find transfer list file (img)\n"},
        {{"image.bin", "stl"}, {}, 1, "Unable to find transfer list file (system.transfer.list)\n"},
        {{"make", "out.img", "kernel"}, {}, 1, "Make: Requires at least three arguments - image name, kernel and ramdisk\n"},
        {{"image.bin", "offset=64"}, {}, 1, "offset=64 lies outside the input (64 bytes)\n"},
        {{"image.bin", "offset=-1"}, {}, 1, "offset=-1 lies outside the input (64 bytes)\n"},
        {{"image.bin", "-f", "\\x7FELF", "image.bin"}, {}, 1, "Incorrect escape sequence!\n"},
    };
    for (auto& c : cases) {
        RunResult r = runTarvok(c.args, {.env = c.env, .dir = dir});
        // Only the first two arguments label a failure; an empty argument list gives "".
        std::string shown = c.args.empty() ? "" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

TEST(CommandLine, ExtractCreatesTheDirectoryEvenWhenTheRunFails) {
    // The upper-case "EXTRACT" still creates extracted/ with mode 0755, although the missing input
    // ends the run with status 5.
    RunResult r = runTarvok({"nothing-here.bin", "EXTRACT"});
    EXPECT_EQ(r.status, 5);
    struct stat st;
    ASSERT_EQ(stat((r.dir + "/extracted").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(CommandLine, OffsetMovesTheStartOfTheImage) {
    std::string dir = makeTempDir();
    Bytes data;
    // 4096 bytes of 0x41, then "hello" with its terminating zero (6 bytes), 4102 in all; after
    // offset=4096 the match is reported at 0x0.
    data.pad(4096, 0x41).put(std::string("hello", 6));
    writeFile(dir + "/c.bin", data.b);
    RunResult r = runTarvok({"offset=4096", "-f", "hello", "c.bin"}, {.dir = dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0x0: hello\n");
    // The range form sees the shortened image too.
    r = runTarvok({"c.bin", "offset=4096", "extract", "0x1"}, {.dir = dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(dir + "/extracted/portion.0x1-0x6"), bytesOf(std::string("ello") + '\0'));
}

TEST(CommandLine, BrotliInputNeedsABlockCount) {
    std::string dir = makeTempDir();
    // The content is not Brotli at all; the message is given anyway, before any decoding.
    writeFile(dir + "/new.dat.br", std::string("not brotli at all"));
    RunResult r = runTarvok({"new.dat.br"}, {.dir = dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't decompress brotli without knowing number of blocks a priori. Specify stl= or NUMBLOCKS=\n");
}

TEST(CommandLine, BrotliInputIsDecodedBeforeDetection) {
    std::string dir = makeTempDir();
    // 4096 bytes whose decoded form is a search target.
    std::string plain = std::string("MAGICWORD") + std::string(4096 - 9, '\0');
    writeFile(dir + "/blocks", plain);
    ASSERT_EQ(sh("brotli -q 5 -o blocks.br blocks", dir), 0);
    RunResult r = runTarvok({"-f", "MAGICWORD", "blocks.br"}, {.env = {{"NUMBLOCKS", "2"}}, .dir = dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Attempting Brotli decompression with 2 blocks (8192 bytes). If this crashes, just supply "
                     "NUMBLOCKS=(2nd line on the list) while Q works this feature.\n");
    EXPECT_EQ(r.out, "0x0: MAGICWORD\n");
    // Output that is not whole blocks is flagged.
    writeFile(dir + "/short", std::string("abc"));
    ASSERT_EQ(sh("brotli -q 5 -o short.br short", dir), 0);
    r = runTarvok({"short.br"}, {.env = {{"NUMBLOCKS", "1"}}, .dir = dir});
    EXPECT_NE(r.err.find("Warning: short.br is likely truncated or still compressed\n"), std::string::npos);
}

// Corrupt Brotli data ends the run; a stream merely cut short still gives
// its decoded part, with the warning. The buffer of the declared count costs
// only the pages the decoder fills; a count no mapping can hold is refused.
TEST(CommandLine, BrotliDamageCutsAndLargeCounts) {
    std::string dir = makeTempDir();
    // 8192 bytes: MAGICWORD at offset 0 padded with zeros to 4096, then 4096 random bytes.
    ByteVec plain = bytesOf(std::string("MAGICWORD") + std::string(4096 - 9, '\0')), noise = randomBytes(4096, 41);
    plain.insert(plain.end(), noise.begin(), noise.end());
    writeFile(dir + "/plain", plain);
    ASSERT_EQ(sh("brotli -q 5 -o whole.br plain", dir), 0);
    ByteVec whole = readFile(dir + "/whole.br");
    ByteVec bad = whole;
    // Zeroing byte 5 is checked with the brotli tool itself, so the case does not depend on this
    // decoder alone.
    bad[5] = 0;
    writeFile(dir + "/bad.br", bad);
    ASSERT_NE(sh("brotli -t bad.br 2>/dev/null", dir), 0);  // the tool's own decoder refuses it too
    // Dropping the last 1000 bytes keeps a decodable prefix that still starts with MAGICWORD.
    writeFile(dir + "/cut.br", ByteVec(whole.begin(), whole.end() - 1000));
    auto attempting = [](const std::string& blocks, const std::string& bytes) {
        return "Attempting Brotli decompression with " + blocks + " blocks (" + bytes +
               " bytes). If this crashes, just supply NUMBLOCKS=(2nd line on the list) while Q works this feature.\n";
    };
    // 268435456 blocks * 4096 = 1099511627776 bytes (1 TiB) is accepted; 1099511627776 * 4096 =
    // 4503599627370496 bytes is refused, and -3 gives -12288 in the refusal.
    struct Case {
        const char* file;
        const char* blocks;
        int status;
        std::string err, out;
    } cases[] = {
        {"bad.br", "2", 1, attempting("2", "8192") + "bad.br: the Brotli stream is corrupt (", ""},
        {"cut.br", "2", 0, attempting("2", "8192") + "Warning: cut.br is likely truncated or still compressed\n",
         "0x0: MAGICWORD\n"},
        {"whole.br", "268435456", 0, attempting("268435456", "1099511627776"), "0x0: MAGICWORD\n"},
        // 4 PiB: more than an address space holds.
        {"whole.br", "1099511627776", 1, "Malloc of 1099511627776 blocks (4503599627370496 bytes) failed\n", ""},
        {"whole.br", "-3", 1, "Malloc of -3 blocks (-12288 bytes) failed\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.blocks);
        RunResult r = runTarvok({"-f", "MAGICWORD", c.file}, {.env = {{"NUMBLOCKS", c.blocks}}, .dir = dir, .measureMemory = true});
        EXPECT_EQ(r.status, c.status) << r.err;
        // Only a prefix is compared, since bad.br's message goes on with the decoder's own detail.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(r.out, c.out);
        // 64 * 1024 KiB is 64 MiB, far below the 1 TiB buffer, so only the touched pages may
        // count.
        if (memoryMeasurable()) {
            EXPECT_LT(r.peakKiB, 64 * 1024);
        }
    }
}

TEST(CommandLine, ColourResetGoesToStandardOutputFirst) {
    std::string dir = makeTempDir();
    writeFile(dir + "/x.bin", std::string(32, 'q'));
    // With colour on, standard output opens with a reset and the file name in the error is wrapped
    // in the red and reset sequences.
    RunResult r = runTarvok({"x.bin"}, {.env = {{"QCOLOR", "1"}}, .dir = dir});
    EXPECT_EQ(r.out.rfind("\033[0;0m", 0), 0u);
    EXPECT_NE(r.err.find("\033[0;31mx.bin\033[0;0m: not a recognized image. Sorry\n"), std::string::npos);
}

TEST(CommandLine, StandardInputBeyondTheBufferIsRefused) {
    std::string dir = makeTempDir();
    // Run through a link named lz4, the program reads standard input.
    ASSERT_EQ(sh("ln -s '" + tarvokBinary() + "' lz4", dir), 0);
    // 536870913 is one byte more than the 536870912 limit. The shell saves the program's status in
    // rc, so `sh` returns 0 and the status is checked from the file.
    int rc = sh("head -c 536870913 /dev/zero | ./lz4 -d > out 2> err; echo $? > rc", dir);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(readFile(dir + "/rc"), bytesOf("1\n"));
    EXPECT_EQ(readFile(dir + "/err"), bytesOf("Standard input is longer than 536870912 bytes; not handled\n"));
    EXPECT_TRUE(readFile(dir + "/out").empty());
}
