// gzip, bzip2, xz and Zstandard files through the command line.
#include <gtest/gtest.h>
#include "decompress/samples.h"

#include <cerrno>
#include <zlib.h>

namespace {

// Each compressor's output, written under the given name, is extracted. Exactly one output must
// appear, equal to the sample, with the expected line on stderr. gzip, bzip2 and zstd write
// "decompressed". xz drops a ".xz" suffix and keeps any other name whole, so image.xz gives image
// while image.bin stays image.bin.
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
        {"zstd -q --check -c in > out", "x.zst", "extracted/decompressed", ""},
    };
    for (const Case& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/" + c.input, compressWith(c.command, plain));
        RunResult r = runIn(dir, {c.input, "extract"});
        EXPECT_EQ(r.status, 0) << c.input << r.err;
        EXPECT_EQ(outputs(dir, c.input), std::vector<std::string>{c.output}) << c.input;
        EXPECT_EQ(readFile(dir + "/" + c.output), plain) << c.input;
        // An empty expected line is found in any stderr, so the gzip and zstd cases check only
        // status and output here.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.input << r.err;
    }
}

// Without "extract" a file is only identified: one stderr line, status 0 and no outputs. The gzip
// header is edited in place. Byte 9 set to 255 drops the system from the line. Byte 2 changed from
// deflate turns "deflated" into "compressed". 42 is shown as unknown.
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
        // Each case runs twice. With QCOLOR set, only the file name is wrapped in the red and
        // reset escape sequences, and the rest of the line stays the same.
        for (bool color : {false, true}) {
            std::string dir = makeTempDir();
            writeFile(dir + "/" + c.name, c.data);
            std::map<std::string, std::string> env;
            if (color) env["QCOLOR"] = "1";
            RunResult r = runIn(dir, {c.name}, env);
            std::string name = color ? std::string("\033[0;31m") + c.name + "\033[0;0m" : c.name;
            EXPECT_EQ(r.err, name + ": " + c.err) << c.name;
            EXPECT_EQ(r.status, 0) << c.name;
            // Identifying must never create anything, so the output list is empty for every format
            // and either colour setting.
            EXPECT_EQ(outputs(dir, c.name), std::vector<std::string>{}) << c.name;
        }
    }
}

// N makes the xz handler start that many bytes into the input. Sixteen bytes of another xz stream
// are put in front of the real one, so N=16 must decode exactly the sample.
TEST(CompressedFiles, XzSkipsNBytes) {
    std::string dir = makeTempDir();
    ByteVec plain = sampleContent(2000, 100);
    ByteVec other = compressWith("echo other | xz -c > out", {});
    ByteVec shifted = concat(ByteVec(other.begin(), other.begin() + 16), compressWith("xz -c in > out", plain));
    writeFile(dir + "/s.xz", shifted);
    RunResult r = runIn(dir, {"s.xz", "extract"}, {{"N", "16"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/extracted/s"), plain);

    // An N past the input's end fails with status 1, and the message names the value as given.
    r = runIn(dir, {"s.xz", "extract"}, {{"N", "999999"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("N=999999 is not an offset inside the input"), std::string::npos) << r.err;
}

// Streams made of several members, streams or frames, far above any fixed
// ratio, or followed by padding: every byte comes out, as the standard tools
// give it.
TEST(CompressedFiles, WholeStreamsComeOut) {
    ByteVec small = sampleContent(200, 50), large = sampleContent(20000, 5000);
    ByteVec zeros(1000000, 0), manyZeros(10000000, 0);
    // A hand-built frame placed between the two zstd frames. The expected output shows it adds no
    // bytes.
    ByteVec skippable = Bytes().le32(0x184D2A50).le32(4).put("skip");
    struct Case {
        const char* name;
        ByteVec data;
        ByteVec expected;
        std::string err;  // after the identification line
    } cases[] = {
        {"small-first.gz", concat(compressWith("gzip -c in > out", small), compressWith("gzip -c in > out", large)),
         concat(small, large), ""},
        {"large-first.gz", concat(compressWith("gzip -c in > out", large), compressWith("gzip -c in > out", small)),
         concat(large, small), ""},
        {"padded.gz", concat(compressWith("gzip -c in > out", large), ByteVec(512, 0)), large, ""},
        {"two-padded.gz",
         concat(concat(compressWith("gzip -c in > out", large), compressWith("gzip -c in > out", small)),
                ByteVec(512, 0)),
         concat(large, small), ""},
        {"trailing.gz", concat(compressWith("gzip -c in > out", small), bytesOf("junk!")), small,
         "GZip: 5 bytes after the end of the stream were left alone\n"},
        {"two.bz2", concat(compressWith("bzip2 -c in > out", large), compressWith("bzip2 -c in > out", small)),
         concat(large, small), "Written to extracted/decompressed\n"},
        {"zeros.bz2", compressWith("bzip2 -c in > out", zeros), zeros, "Written to extracted/decompressed\n"},
        {"zeros.xz", compressWith("xz -c in > out", manyZeros), manyZeros, "Written to extracted/zeros\n"},
        {"two.xz", concat(compressWith("xz -c in > out", large), compressWith("xz -c in > out", small)),
         concat(large, small), "Written to extracted/two\n"},
        {"two.zst",
         concat(concat(compressWith("zstd -q --check -c in > out", large), skippable),
                concat(compressWith("zstd -q -c in > out", small), ByteVec(64, 0))),
         concat(large, small), "\n"},
        {"zeros.zst", compressWith("zstd -q -c in > out", manyZeros), manyZeros, "\n"},
    };
    // Each case must exit 0 and leave one output holding every member, stream or frame back to
    // back. Padding of zeros is dropped without a word, while non-zero trailing bytes are counted
    // in a message, as "junk!" gives 5.
    for (const Case& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/" + c.name, c.data);
        RunResult r = runIn(dir, {c.name, "extract"});
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        size_t line = r.err.find('\n');
        // The identification line is dropped by keeping only what follows the first newline. With
        // no newline at all, the whole of stderr is kept.
        std::string after = r.err.substr(line == std::string::npos ? 0 : line + 1);
        if (std::string(c.name).ends_with(".xz")) after = after.substr(after.find('\n') + 1);  // the "fd 37 7a..." line
        // zstd cases compare the whole of stderr, which they expect to be a lone newline.
        if (std::string(c.name).ends_with(".zst")) after = r.err;
        EXPECT_EQ(after, c.err) << c.name;
        std::vector<std::string> files = outputs(dir, c.name);
        ASSERT_EQ(files.size(), 1u) << c.name;
        // Comparing whole files also covers the 10 MB zero inputs, whose output is far larger than
        // their compressed form.
        EXPECT_TRUE(readFile(dir + "/" + files[0]) == c.expected) << c.name;
    }
}

// A stream that breaks off or does not decode ends with status 1 and a
// message naming the member, stream or frame; what was decoded before it
// stays (and is exactly the start of the content where the input is cut).
TEST(CompressedFiles, BadStreamsFailCleanly) {
    // Each damaged input is made from a good stream of the same sample, so a leftover output can
    // be checked as a prefix of it.
    ByteVec plain = sampleContent(5000, 1000);
    ByteVec gz = compressWith("gzip -c in > out", plain);
    ByteVec bz = compressWith("bzip2 -c in > out", plain);
    ByteVec xz = compressWith("xz -c in > out", plain);
    ByteVec zst = compressWith("zstd -q --check -c in > out", plain);
    ByteVec gzZeroSize = gz, gzCorrupt = gz, bzCorrupt = bz, gzMethod = gz, zstCheck = zst;
    for (int i = 1; i <= 4; i++) gzZeroSize[gz.size() - i] = 0;  // ISIZE 0, content not empty
    for (size_t i = 40; i < 80; i++) gzCorrupt[i] ^= 0x33;
    for (size_t i = 60; i < 100; i++) bzCorrupt[i] ^= 0x33;
    gzMethod[2] = 7;                   // not deflate
    zstCheck[zst.size() - 1] ^= 0x01;  // the content checksum
    // The first gzip stream's length in hex, which is where the second member starts in
    // second-cut.gz. For example, a 4096-byte stream gives "0x1000".
    std::string gzSize = "0x" + [&] { char t[32]; snprintf(t, sizeof t, "%zx", gz.size()); return std::string(t); }();
    // kNothing means no output may exist. kPrefix means any output must be a prefix of the sample.
    // kAnything applies only the at-most-one-file rule.
    enum Left { kNothing, kPrefix, kAnything };
    struct Case {
        const char* name;
        ByteVec data;
        std::string err;  // a line that must appear
        Left left;        // what may stay in extracted
    } cases[] = {
        {"short.gz", Bytes().u8(0x1f).u8(0x8b).u8(8).u8(0), "short.gz: GZip - truncated, only 4 bytes\n", kNothing},
        {"zero.gz", gzZeroSize, "GZip: member 1 at 0x0 does not decode (incorrect length check); ", kPrefix},
        {"corrupt.gz", gzCorrupt, "GZip: member 1 at 0x0 does not decode (", kAnything},
        {"method.gz", gzMethod, "GZip: member 1 at 0x0 does not decode (unknown compression method); nothing written\n",
         kNothing},
        {"cut.gz", ByteVec(gz.begin(), gz.begin() + (long)gz.size() / 2), "GZip: member 1 at 0x0 is cut short; ",
         kPrefix},
        {"second-cut.gz", concat(gz, ByteVec(gz.begin(), gz.begin() + (long)gz.size() / 2)),
         "GZip: member 2 at " + gzSize + " is cut short; ", kAnything},
        {"cut.bz2", ByteVec(bz.begin(), bz.begin() + (long)bz.size() / 2), "BZ2: stream 1 at 0x0 is cut short; ",
         kPrefix},
        {"corrupt.bz2", bzCorrupt, "BZ2: stream 1 at 0x0 does not decode (the data is corrupt); ", kAnything},
        {"cut.xz", ByteVec(xz.begin(), xz.begin() + (long)xz.size() / 2),
         " Decoder error: Compressed file is truncated or otherwise corrupt (error code 10)\nDecomp error: 0\n",
         kPrefix},
        {"cut.zst", ByteVec(zst.begin(), zst.begin() + (long)zst.size() / 2),
         "Zstandard: frame 1 at 0x0 is cut short; ", kPrefix},
        {"check.zst", zstCheck, "Zstandard: frame 1 at 0x0 does not decode (Restored data doesn't match checksum); ",
         kAnything},
    };
    for (const Case& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/" + c.name, c.data);
        RunResult r = runIn(dir, {c.name, "extract"});
        // The run must end by exiting, not by a signal, however the input is damaged.
        EXPECT_EQ(r.signal, 0) << c.name;
        EXPECT_EQ(r.status, 1) << c.name << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        // "Written to" appears only on success, so no failed case may print it.
        EXPECT_EQ(r.err.find("Written to"), std::string::npos) << c.name;
        std::vector<std::string> files = outputs(dir, c.name);
        if (c.left == kNothing) {
            EXPECT_EQ(files, std::vector<std::string>{}) << c.name;
        }
        EXPECT_LE(files.size(), 1u) << c.name;
        // The size check comes first so that std::equal, which reads as many sample bytes as were
        // produced, stays inside the sample.
        if (c.left == kPrefix && files.size() == 1) {
            ByteVec got = readFile(dir + "/" + files[0]);
            EXPECT_LE(got.size(), plain.size()) << c.name;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin())) << c.name;
        }
    }
}

// Each case makes extracted/<name> unusable before the run. The exit status is then the errno of
// the failed open: EISDIR for a directory, ELOOP for a symbolic link. The link's target beside
// extracted must never be created.
TEST(CompressedFiles, OutputThatCannotBeOpenedGivesTheErrorNumber) {
    ByteVec plain = sampleContent(2000, 100);
    struct Case {
        const char* command;
        const char* input;
        const char* block;  // makes extracted/<name> unusable
        int status;
        std::string err;
    } cases[] = {
        {"bzip2 -c in > out", "x.bz2", "mkdir -p extracted/decompressed", EISDIR,
         "decompressed: Is a directory\n"},
        {"xz -c in > out", "x.xz", "mkdir -p extracted/x", EISDIR, "x: Is a directory\n"},
        // A link planted where the output goes is never followed, and the
        // message says so.
        {"xz -c in > out", "x.xz", "mkdir extracted && ln -s ../victim extracted/x", ELOOP,
         "x: not written: a symbolic link stands there, and links are never followed\n"},
        {"bzip2 -c in > out", "x.bz2", "mkdir extracted && ln -s ../victim extracted/decompressed", ELOOP,
         "decompressed: not written: a symbolic link stands there, and links are never followed\n"},
    };
    for (const Case& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/" + c.input, compressWith(c.command, plain));
        // The blocking command runs in the case's directory and must succeed, or the case would
        // test an ordinary run.
        ASSERT_EQ(sh(c.block, dir), 0);
        RunResult r = runIn(dir, {c.input, "extract"});
        EXPECT_EQ(r.status, c.status) << c.input;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.input << ": " << r.err;
        EXPECT_EQ(r.err.find("Written to"), std::string::npos) << c.input;
        EXPECT_FALSE(exists(dir + "/victim")) << c.input;
    }
}

// No room is sized from the input any more: inputs far beyond the old
// multiples (14 and 20 times the input in a 32-bit count) decode. A stream
// followed by zeros up to such a size stands in for a large input.
TEST(CompressedFiles, LargeInputsAreNotRefused) {
    // truncate grows each file with zeros to 160M and 120M after its stream. Both must still
    // decode to the sample. stderr must hold only the identification and "Written to" lines, with
    // no note about the zeros.
    ByteVec plain = sampleContent(2000, 100);
    std::string dir = makeTempDir();
    writeFile(dir + "/big.bz2", compressWith("bzip2 -c in > out", plain));
    writeFile(dir + "/big.xz", compressWith("xz -c in > out", plain));
    ASSERT_EQ(sh("truncate -s 160M big.bz2 && truncate -s 120M big.xz", dir), 0);
    RunResult r = runIn(dir, {"big.bz2", "extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "big.bz2: BZ2\nWritten to extracted/decompressed\n");
    EXPECT_TRUE(readFile(dir + "/extracted/decompressed") == plain);
    r = runIn(dir, {"big.xz", "extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "big.xz: XZ\nfd 37 7a...\nWritten to extracted/big\n");
    EXPECT_TRUE(readFile(dir + "/extracted/big") == plain);
}

// The dictionary an xz stream asks for is allocated before anything is
// decoded; one beyond what xz itself can make (1.5 GiB) is refused with the
// memory it would need, never allocated.
TEST(CompressedFiles, XzDictionaryBeyondTheLimitIsRefused) {
    // The LZMA2 property byte is raised to ask for a 3 GiB dictionary. The header's CRC32 is then
    // recomputed so that only the dictionary size is wrong.
    ByteVec plain = sampleContent(200, 10);
    ByteVec xz = compressWith("xz --lzma2=preset=0,dict=64KiB -c in > out", plain);
    // Block header at 12: size, flags, filter id 0x21, one property byte.
    size_t header = 12, length = ((size_t)xz[header] + 1) * 4;
    ASSERT_EQ(xz[header + 2], 0x21);
    ASSERT_EQ(xz[header + 3], 1);
    xz[header + 4] = 39;  // 3 GiB
    uint32_t crc = (uint32_t)crc32(0, xz.data() + header, (uInt)(length - 4));
    // The new CRC is stored little-endian in the header's last four bytes.
    for (int i = 0; i < 4; i++) xz[header + length - 4 + i] = (uint8_t)(crc >> (8 * i));
    std::string dir = makeTempDir();
    writeFile(dir + "/d.xz", xz);
    RunResult r = runIn(dir, {"d.xz", "extract"});
    EXPECT_EQ(r.status, 1);
    // The decoder's generic error comes first and the memory line last. 3072 MiB is the 3 GiB the
    // edited byte asks for, and nothing may be written.
    EXPECT_EQ(r.err, "d.xz: XZ\nfd 37 7a...\n Decoder error: Unknown error, possibly a bug (error code 6)\n"
                     "Decomp error: 0\nXZ: decoding needs 3072 MiB of memory, more than the 1600 MiB allowed\n");
    EXPECT_EQ(outputs(dir, "d.xz"), std::vector<std::string>{});
}

}  // namespace

namespace {

// The "components" list of a --json document.
std::string componentsOf(const std::string& document) {
    // Takes from the "components" key up to, but not including, the comma before "messages". If
    // either is missing, it returns an empty string, which no expectation matches.
    size_t from = document.find("\"components\":"), to = document.find(",\"messages\":");
    return from == std::string::npos || to == std::string::npos ? "" : document.substr(from, to - from);
}

}  // namespace

// Each decompressor reports its one output: listed in a listing (never
// written), written at the path it was written as (a second run's output
// goes to "_name" where the handler keeps earlier files, and is reported
// there), failed when it does not decode.
TEST(CompressedFiles, ReportTheirOneOutput) {
    // A --json run without "extract" lists the one output at offset 0 with fate "listed". Its size
    // is the sample's for gzip and lz4, and 0 for the others. Two extracting runs follow, then a
    // run on a cut stream.
    ByteVec plain = sampleContent(300, 1000);
    std::string size = std::to_string(plain.size());
    struct Case {
        const char* command;
        const char* input;
        const char* output;
        std::string listedSize;
        bool keepsEarlier;
    } cases[] = {
        {"gzip -c in > out", "x.gz", "decompressed", size, true},
        {"bzip2 -c in > out", "x.bz2", "decompressed", "0", false},
        {"xz -c in > out", "image.xz", "image", "0", false},
        {"zstd -q -c in > out", "x.zst", "decompressed", "0", true},
        {"lz4 -q --content-size -c in > out", "image.lz4", "image", size, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string dir = makeTempDir();
        ByteVec packed = compressWith(c.command, plain);
        writeFile(dir + "/" + c.input, packed);
        std::string name = std::string("{\"name\":\"") + c.output + "\",\"offset\":0,\"size\":";
        RunResult r = runIn(dir, {"--json", c.input});
        EXPECT_EQ(componentsOf(r.out), "\"components\":[" + name + c.listedSize + ",\"format\":null,\"fate\":\"listed\",\"depth\":0}]");
        // For handlers that keep earlier files, the second run writes "_" before the name and
        // reports that path.
        for (std::string written : {"", "_"}) {
            // Handlers that replace earlier files write the plain name on both runs.
            if (!c.keepsEarlier) written = "";
            r = runIn(dir, {"--json", c.input, "extract"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(componentsOf(r.out), "\"components\":[" + name + size + ",\"format\":null,\"fate\":\"written\",\"path\":\"extracted/" +
                                               written + c.output + "\",\"depth\":0}]");
            EXPECT_EQ(readFile(dir + "/extracted/" + written + c.output), plain);
        }
        // Half the packed stream makes the run fail. The component's fate must be "failed" with
        // the decoding reason, and "written" must appear nowhere in the list.
        ByteVec cut(packed.begin(), packed.begin() + (long)packed.size() / 2);
        writeFile(dir + "/" + c.input, cut);
        r = runIn(dir, {"--json", c.input, "extract"});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(componentsOf(r.out).find("\"fate\":\"failed\",\"reason\":\"does not decode\""), std::string::npos) << r.out;
        EXPECT_EQ(componentsOf(r.out).find("written"), std::string::npos) << r.out;
    }
}
