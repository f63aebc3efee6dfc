// The reader contract: the format table, outcomes and exit statuses, and one
// run sequence for the program, the fuzz target and in-process callers.
#include <gtest/gtest.h>

#include "android/boot_fixtures.h"
#include "core/typecodes.h"
#include "driver/driver.h"
#include "driver/formats.h"
#include "support/support.h"

#include <fstream>
#include <set>
#include <sstream>

using namespace bootfx;

// Every seed of the fuzz corpus that detection named before the table was
// introduced keeps its type, description and position.
TEST(FormatTable, CorpusKeepsItsDetection) {
    std::ifstream table(std::string(TARVOK_SOURCE_DIR) + "/tests/driver/corpus_detection.tsv");
    ASSERT_TRUE(table.good());
    std::string line;
    int rows = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, code, description, hdr;
        std::getline(fields, name, '\t');
        std::getline(fields, code, '\t');
        std::getline(fields, description, '\t');
        std::getline(fields, hdr, '\t');
        ByteVec data = readFile(std::string(TARVOK_SOURCE_DIR) + "/fuzz/corpus/" + name);
        int32_t type = -7;
        const char* text = nullptr;
        const uint8_t* at = detectImageType(data.data(), data.size(), &type, &text);
        EXPECT_EQ(type, std::stoi(code)) << name;
        EXPECT_EQ(std::string(text), description) << name;
        EXPECT_EQ(at ? (long long)(at - data.data()) : -1LL, std::stoll(hdr)) << name;
        rows++;
    }
    EXPECT_GT(rows, 0);
}

TEST(FormatTable, OutcomesTellNotHandledFromAFailure) {
    resetRunState();
    ByteVec elf = Bytes().put("\x7F" "ELF").pad(60);
    testing::internal::CaptureStdout();
    Outcome o = readImage(elf.data(), elf.size(), elf.data(), kTypeELF, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ELF!\n");
    EXPECT_FALSE(o.handled);  // the fallbacks scan ELF files
    o = readImage(elf.data(), elf.size(), elf.data(), kTypeUnknown, nullptr, nullptr);
    EXPECT_FALSE(o.handled);
    o = readImage(elf.data(), elf.size(), elf.data(), 12345, nullptr, nullptr);
    EXPECT_FALSE(o.handled);
}

// A reader's own failure value ends the run with its low eight bits and never
// reaches the fallbacks; a failure is never status 0.
TEST(FormatTable, ExitStatusesOfResults) {
    EXPECT_EQ(exitStatusOf(0), 0);
    EXPECT_EQ(exitStatusOf(-1), 255);
    EXPECT_EQ(exitStatusOf(-2), 254);
    EXPECT_EQ(exitStatusOf(-5), 251);
    EXPECT_EQ(exitStatusOf(256), 1);
    EXPECT_EQ(exitStatusOf(-256), 1);

    std::string dir = makeTempDir();
    ByteVec lz4 = Bytes().le32(0x184D2204).u8(0x40).u8(0x70).u8(0xDF).le32(0);
    writeFile(dir + "/x.lz4", lz4);
    sh("mkdir -p extracted && mkdir extracted/x", dir);  // the output name is taken by a directory
    RunResult r = runIn(dir, {"x.lz4", "extract"});
    EXPECT_EQ(r.status, 251);
    EXPECT_TRUE(contains(r.err, "x: Is a directory\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "not a recognized image")) << r.err;

    // Not handled: "ELF!" and then the fallbacks decide.
    writeFile(dir + "/e.bin", Bytes().put("\x7F" "ELF").pad(60, 0x11));
    r = runIn(dir, {"e.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ELF!\nINst: 0x464c457f, 0x11111111, 0x11111111\n");
    EXPECT_TRUE(contains(r.err, "not a recognized image")) << r.err;
}

// A frame whose block does not decode ends with status 1 and says so.
TEST(FormatTable, FailedLz4DecodeIsNeverSuccess) {
    std::string dir = makeTempDir();
    // Frame header (independent blocks, 64 KiB), one compressed block of junk, end mark.
    Bytes f;
    f.le32(0x184D2204).u8(0x60).u8(0x40).u8(0x82).le32(8).put("\xF0\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8).le32(0);
    writeFile(dir + "/bad.lz4", f);
    RunResult r = runIn(dir, {"bad.lz4", "extract"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(contains(r.err, "uncompressed into")) << r.err;
}

// The program, the fuzz target and in-process callers share one sequence:
// detection, the reader, then the fallbacks.
TEST(RunSequence, InProcessRunsMatchTheProgram) {
    std::string dir = makeTempDir();
    ByteVec table = Bytes().put("IMGDATA!").le32(1).le32(1).le32(0).le32(0);
    struct Case {
        const char* label;
        ByteVec data;
        int status;
        bool handled;
    };
    std::vector<Case> cases = {
        {"empty", {}, 0, false},
        {"unknown", bytesOf("just some text that is not a format"), 0, false},
        {"image table", table, 1, false},  // its one entry lies past the end
        {"cpio", bytesOf("070707rest"), 0, true},
    };
    for (auto& c : cases) {
        writeFile(dir + "/in.bin", c.data);
        RunResult program = runIn(dir, {"in.bin"});
        resetRunState();
        g_endRunThrows = 1;
        fileName = "in.bin";
        setInputSpan(c.data.data(), c.data.size());
        bool handled = !c.handled;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = runImageCaught(ImageRun{c.data.data(), c.data.size(), nullptr, nullptr, 0, &handled});
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        resetRunState();
        EXPECT_EQ(status, c.status) << c.label;
        EXPECT_EQ(program.status, c.status) << c.label;
        EXPECT_EQ(handled, c.handled) << c.label;
        EXPECT_EQ(out, program.out) << c.label;
        EXPECT_EQ(err, program.err) << c.label;
    }
}

// In lz4 mode the output is standard output itself: ">>" appends, and not a
// byte but the data reaches it, colour or not.
TEST(RunSequence, Lz4ModeWritesOnlyDataToTheGivenStandardOutput) {
    std::string dir = makeTempDir();
    ByteVec plain = randomBytes(100000, 7);
    writeFile(dir + "/plain", plain);
    ASSERT_EQ(sh("lz4 -q -c plain > x.lz4 && ln -s " + tarvokBinary() + " lz4", dir), 0);
    ASSERT_EQ(sh("printf head > f && ./lz4 -d < x.lz4 >> f && QCOLOR=1 ./lz4 -d < x.lz4 > g", dir), 0);
    ByteVec expected = bytesOf("head");
    expected.insert(expected.end(), plain.begin(), plain.end());
    EXPECT_TRUE(readFile(dir + "/f") == expected);
    EXPECT_TRUE(readFile(dir + "/g") == plain);
    EXPECT_FALSE(exists(dir + "/extracted"));
}

// A Brotli-compressed sparse image is expanded from the decoded bytes, never
// imported from the compressed file the descriptor points at.
TEST(RunSequence, BrotliSparseImageIsReadFromTheDecodedInput) {
    std::string dir = makeTempDir();
    ByteVec raw(4u << 20, 0);
    ByteVec mark = bytesOf("hello sparse");
    std::copy(mark.begin(), mark.end(), raw.begin() + 8192);
    writeFile(dir + "/raw.img", raw);
    ASSERT_EQ(sh("img2simg raw.img s.img && brotli -c s.img > s.img.br", dir), 0);
    RunResult r = runIn(dir, {"s.img.br", "extract"}, {{"NUMBLOCKS", "16"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Extracted image is in extracted/image.img")) << r.out;
    EXPECT_TRUE(readFile(dir + "/extracted/image.img") == raw);
}

namespace {

// Every source file below src/, with its path relative to src/.
std::vector<std::pair<std::string, std::string>> sourceFiles() {
    std::vector<std::pair<std::string, std::string>> files;
    std::string root = std::string(TARVOK_SOURCE_DIR) + "/src";
    for (const std::string& rel : listFiles(root)) {
        if (!(rel.ends_with(".cpp") || rel.ends_with(".h"))) continue;
        std::ifstream in(root + "/" + rel);
        std::stringstream text;
        text << in.rdbuf();
        files.push_back({rel, text.str()});
    }
    return files;
}

// The code of a file without its comments and string literals.
std::string codeOnly(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n') i++;
            out += '\n';
        } else if (s.compare(i, 2, "/*") == 0) {
            size_t end = s.find("*/", i + 2);
            i = end == std::string::npos ? s.size() : end + 1;
        } else if (s[i] == '"') {
            for (i++; i < s.size() && s[i] != '"'; i++)
                if (s[i] == '\\') i++;
            out += "\"\"";
        } else {
            out += s[i];
        }
    }
    return out;
}

// True when `code` calls the function `name`, or with `prefix`, any
// function whose name starts with it.
bool callsFunction(const std::string& code, const std::string& name, bool prefix = false) {
    auto inName = [](char c) { return isalnum((unsigned char)c) || c == '_'; };
    for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
        if (at > 0 && inName(code[at - 1])) continue;
        size_t after = at + name.size();
        while (prefix && after < code.size() && inName(code[after])) after++;
        while (after < code.size() && code[after] == ' ') after++;
        if (after < code.size() && code[after] == '(') return true;
    }
    return false;
}

}  // namespace

// The base layer stands on nothing above it, and only the driver ends a run:
// readers return their outcome.
TEST(Layering, CoreIncludesNothingAboveItAndOnlyTheDriverEndsARun) {
    auto files = sourceFiles();
    ASSERT_GT(files.size(), 20u);
    for (const auto& [rel, text] : files) {
        if (rel.starts_with("core/")) {
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line)) {
                if (!line.starts_with("#include \"")) continue;
                EXPECT_TRUE(line.starts_with("#include \"core/")) << rel << ": " << line;
            }
        }
        if (rel.starts_with("driver/") || rel == "main.cpp") continue;
        std::string code = codeOnly(text);
        EXPECT_FALSE(callsFunction(code, "endRun")) << rel << " ends the run";
        EXPECT_FALSE(callsFunction(code, "exit")) << rel << " exits";
        EXPECT_FALSE(callsFunction(code, "_exit")) << rel << " exits";
    }
}

TEST(Layering, TheCheckSeesCallsButNotWordsInText) {
    EXPECT_TRUE(callsFunction(codeOnly("x; endRun (1);"), "endRun"));
    EXPECT_TRUE(callsFunction(codeOnly("if (a) exit(2);"), "exit"));
    EXPECT_FALSE(callsFunction(codeOnly("// endRun(1) is the driver's\nint y;"), "endRun"));
    EXPECT_FALSE(callsFunction(codeOnly("printf(\"exit(1)\");"), "exit"));
    EXPECT_FALSE(callsFunction(codeOnly("atexit(f); exited(3);"), "exit"));
    EXPECT_TRUE(callsFunction(codeOnly("n = LZ4_decompress_safe_usingDict (a, b);"), "LZ4_decompress", true));
    EXPECT_TRUE(callsFunction(codeOnly("rc = inflate(&z, 0);"), "inflate", true));
    EXPECT_FALSE(callsFunction(codeOnly("reinflate(x); // inflate(&z)\nputs(\"inflate(\");"), "inflate", true));
    EXPECT_FALSE(callsFunction(codeOnly("int lzma_code = 0;"), "lzma_code", true));
}

// Decoding goes through the one streaming decoder: outside src/decompress no
// file calls a compression library's decoder, and only the version listing
// and checksum users (zip's crc32) include a library's header.
TEST(Layering, OnlyTheStreamingDecoderCallsACompressionLibrary) {
    const std::set<std::string> includeOnly = {"driver/version.cpp", "archive/zip.cpp"};
    const char* decoders[] = {"inflate", "BZ2_bzDecompress", "lzma_code", "LZ4_decompress",
                              "LZ4F_decompress", "ZSTD_decompress", "BrotliDecoderDecompress"};
    const char* headers[] = {"zlib.h", "bzlib.h", "lzma.h", "lz4.h", "lz4frame.h", "zstd.h", "brotli/decode.h"};
    int decoding = 0;
    for (const auto& [rel, text] : sourceFiles()) {
        std::string code = codeOnly(text);
        bool inDecompress = rel.starts_with("decompress/");
        for (const char* name : decoders) {
            bool calls = callsFunction(code, name, true);
            decoding += calls && inDecompress;
            if (!inDecompress) {
                EXPECT_FALSE(calls) << rel << " calls " << name;
            }
        }
        if (inDecompress || includeOnly.count(rel)) continue;
        for (const char* header : headers)
            EXPECT_EQ(text.find(std::string("#include <") + header + ">"), std::string::npos) << rel << " includes " << header;
    }
    EXPECT_GT(decoding, 0);  // the check sees the decoder's own calls
}
