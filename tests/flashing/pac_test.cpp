// Unisoc PAC packages.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "flashing/flashing_fixtures.h"
#include "support/components.h"

#include <fcntl.h>
#include <unistd.h>

using namespace vendorfx;

namespace {

// Builds six records in a fixed order that the expectations depend on. Record 2 is flagged empty
// and has no file name. Record 4 is random bytes filed as "FDL3" under partition "modem", so a
// selection that matches "FDL3" shows how names are matched. Each call rebuilds the random data
// with the same arguments, so the tests compare it against a fresh `records()[4].data`.
std::vector<PacRecord> records() {
    const Payloads& p = payloads();
    std::vector<PacRecord> r(6);
    r[0].partition = u"FDL", r[0].file = u"fdl1.bin", r[0].data = p.gz;
    r[1].partition = u"FDL2", r[1].file = u"Fdl2-sign.bin", r[1].data = p.xz;
    r[2].partition = u"Empty", r[2].empty = true;
    r[3].partition = u"boot", r[3].file = u"boot.img", r[3].data = p.boot;
    r[4].partition = u"modem", r[4].file = u"FDL3", r[4].data = randomBytes(300, 9);
    r[5].partition = u"tool", r[5].file = u"xfdl.elf", r[5].data = p.elf;
    return r;
}

// The verbose lines of `recs` laid out by pac(): plain, or with the escapes.
std::string verboseLines(const std::vector<PacRecord>& recs, const std::vector<std::string>& descriptions, bool color) {
    // The listing assumes a 2124-byte (0x84c) header followed by 2580-byte records, with the data
    // placed after the whole table. With six records, the first data byte is at 2124 + 6 * 2580 =
    // 17604 (0x44c4).
    uint64_t at = 2124, dataAt = 2124 + 2580 * recs.size();
    std::string s;
    for (size_t i = 0; i < recs.size(); i++) {
        const PacRecord& r = recs[i];
        // An empty record is listed as 0 bytes at offset 0 and does not move `dataAt`, so the next
        // record's data starts where the previous non-empty one ended.
        uint64_t size = r.empty ? 0 : r.data.size(), offset = r.empty ? 0 : dataAt;
        // Copies each UTF-16 unit into one char, which keeps the text only because every name in
        // `records()` is ASCII.
        std::string part(r.partition.begin(), r.partition.end()), file(r.file.begin(), r.file.end());
        // In colour, empty records are grey, other partitions are red and other file names are
        // cyan.
        const char* partColor = !color ? "" : r.empty ? "\033[0;37m" : "\033[0;31m";
        const char* fileColor = !color ? "" : r.empty ? "\033[0;37m" : "\033[0;36m";
        const char* reset = color ? "\033[0;0m" : "";
        // One line per record: index, record offset, partition, file, size, data range and
        // description. For record 0 it reads "0 (@0x84c): FDL (fdl1.bin) N bytes @0x44c4-…". An
        // empty description still leaves a space before the newline.
        s += fmt("%s%d (@0x%llx):%s %s%s (%s%s%s) %llu bytes @0x%llx-0x%llx %s%s%s\n", color ? "\033[1;1m\033[1;4m" : "",
                 (int)i, (unsigned long long)at, partColor, part.c_str(), reset, fileColor, file.c_str(), reset,
                 (unsigned long long)size, (unsigned long long)offset, (unsigned long long)(offset + size),
                 color ? "\033[0;35m" : "", descriptions[i].c_str(), reset);
        // Steps by the standard record length, so this helper fits only packages built without a
        // `length` override.
        at += 2580;
        dataAt += size;
    }
    return s;
}

// Indexed like `records()`: the empty record shows "(empty)", and the random FDL3 bytes get an
// empty description.
const std::vector<std::string> kDescriptions = {"GZIP", "XZ", "(empty)", "Android standard boot image", "", "ELF"};

}  // namespace

TEST(PAC, VerboseListingWithAndWithoutColour) {
    ByteVec pkg = pac(records());
    RunResult r = runOn(pkg, {"-v"});
    EXPECT_EQ(r.status, 0);
    // 0x84c is 2124, the header size, where the record table begins.
    EXPECT_EQ(r.err, "Spreadtrum/UniSoc Pac(ket): 6 files at offset 0x84c\n");
    EXPECT_EQ(r.out, "Header: BP_R1.0.0\n" + verboseLines(records(), kDescriptions, false));
    // Without `kColor`, no escape byte may appear anywhere in the output.
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    r = runOn(pkg, {"-v"}, kColor);
    // Colour output begins with a reset escape ahead of the header line.
    EXPECT_EQ(r.out, "\033[0;0mHeader: BP_R1.0.0\n" + verboseLines(records(), kDescriptions, true));
    // Without -v: only the summary, on standard error, also while extracting.
    r = runOn(pkg, {"extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Without -v the summary adds a hint, and nothing goes to standard output.
    EXPECT_EQ(r.err, "Spreadtrum/UniSoc Pac(ket): 6 files at offset 0x84c (-v to list)\n");
    // The empty record yields no file, so five of the six records are written.
    EXPECT_EQ(listFiles(r.dir + "/extracted"),
              (std::vector<std::string>{"FDL3", "Fdl2-sign.bin", "boot.img", "fdl1.bin", "xfdl.elf"}));
    EXPECT_EQ(readFile(r.dir + "/extracted/boot.img"), payloads().boot);
    EXPECT_EQ(readFile(r.dir + "/extracted/Fdl2-sign.bin"), payloads().xz);
    EXPECT_EQ(modeOf(r.dir + "/extracted/boot.img"), 0666u);
}

// "FDL" selects fdl1.bin, Fdl2-sign.bin and FDL3 whatever their case. It selects FDL3 even though
// that record's partition is "modem", and it leaves xfdl.elf, where "fdl" is not at the start.
TEST(PAC, ExtractsByCaseInsensitivePrefix) {
    RunResult r = runOn(pac(records()), {"extract", "FDL"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listFiles(r.dir + "/extracted"), (std::vector<std::string>{"FDL3", "Fdl2-sign.bin", "fdl1.bin"}));
    EXPECT_EQ(readFile(r.dir + "/extracted/fdl1.bin"), payloads().gz);
    EXPECT_EQ(readFile(r.dir + "/extracted/FDL3"), records()[4].data);
    // A name that matches nothing still ends with status 0 and writes no files.
    r = runOn(pac(records()), {"extract", "nothing-like-it"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{});
}

TEST(PAC, RecordLengthMagicAndDebugTotal) {
    std::vector<PacRecord> recs(2);
    recs[0].partition = u"a", recs[0].file = u"a.bin", recs[0].data = bytesOf("AAAA"), recs[0].length = 2600;
    recs[1].partition = u"b", recs[1].file = u"b.bin", recs[1].data = bytesOf("BBBBBB");
    // Record 0 declares a 2600-byte length, and the package magic is set to 0x12345678, which
    // draws the mismatch warning. QDEBUG adds the total data size, 4 + 6 = 10. The reader moves
    // from record 0 to record 1 by the declared 2600 bytes, not by 2580.
    RunResult r = runOn(pac(recs, 0x12345678), {"-v", "extract"}, {{"QDEBUG", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning! Magic mismatch (not 0xfffafffa)\n"
                     "Spreadtrum/UniSoc Pac(ket): 2 files at offset 0x84c\n"
                     "Size of entry specified is 2600 - not 2580\n"
                     "Total Files Size: 10\n");
    // The second record is read 2600 bytes after the first.
    EXPECT_NE(r.out.find(fmt("1 (@0x%x): b (b.bin) 6 bytes @0x%x-0x%x \n", 2124 + 2600, 2124 + 2600 + 2580 + 4,
                             2124 + 2600 + 2580 + 10)),
              std::string::npos)
        << r.out;
    // The second record's data is still extracted correctly after the longer first record.
    EXPECT_EQ(readFile(r.dir + "/extracted/b.bin"), bytesOf("BBBBBB"));
}

// Sizes, offsets, counts and record lengths that do not fit the file.
TEST(PAC, MalformedRecordsAndDataPastTheEnd) {
    // Builds the same two-record package each time and lets `change` corrupt one field before
    // `pac()` lays it out.
    auto one = [](auto change) {
        std::vector<PacRecord> recs(2);
        recs[0].partition = u"a", recs[0].file = u"a.bin", recs[0].data = bytesOf("AAAA");
        recs[1].partition = u"b", recs[1].file = u"b.bin", recs[1].data = bytesOf("BBBB");
        change(recs);
        return pac(recs);
    };
    // A declared size of exactly 2^32, which does not fit in 32 bits.
    ByteVec fourGiB = one([](auto& r) { r[0].sizeOverride = 0x100000000ull; });
    ByteVec zero = one([](auto& r) { r[0].data.clear(); });
    ByteVec beyond = one([](auto& r) { r[0].offsetOverride = 0x7FFFFFF0; });
    // Record b is last and holds 4 bytes, so claiming 5 puts one byte past the end of the file.
    ByteVec partly = one([](auto& r) { r[1].sizeOverride = 5; });
    ByteVec lengthZero = one([](auto& r) { r[0].length = 0; });
    ByteVec lengthHuge = one([](auto& r) { r[0].length = 0x7FFFFFFF; });
    ByteVec manyFiles = one([](auto&) {});
    Bytes m;
    m.b = manyFiles;
    // Overwrites the little-endian word at byte 1076 with 0xFFFFFFFF, which the "count beyond the
    // table" case uses.
    m.setLe32(1076, 0xFFFFFFFF);
    // The note names the record's file.
    const std::string note = "a.bin - past EOF - file is truncated";
    const std::string noteB = "b.bin - past EOF - file is truncated";
    struct Case {
        const char* what;
        ByteVec input;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::vector<std::string> files;
    } cases[] = {
        {"4 GiB size, listed", fourGiB, {}, 0, note, {}},
        {"4 GiB size, extracted", fourGiB, {"extract"}, 1, note, {"b.bin"}},
        {"size 0 is skipped", zero, {"extract"}, 0, "", {"b.bin"}},
        {"offset beyond the file", beyond, {"extract", "a"}, 1, note, {}},
        {"data partly past the end", partly, {"extract"}, 1, noteB, {"a.bin"}},
        {"data partly past the end, other name", partly, {"extract", "a"}, 0, noteB, {"a.bin"}},
        {"record length 0", lengthZero, {"extract"}, 1,
         "Size of entry specified is 0 - not 2580\nPAC record 0 at 0x84c: a length of 0 does not reach past its own fields; the walk stops\n",
         {"a.bin"}},
        {"record length beyond the file", lengthHuge, {}, 1, "Past EOF!\n", {}},
        {"count beyond the table", m.b, {"extract"}, 1, "Past EOF!\n", {"a.bin", "b.bin"}},
        {"header cut", cut(manyFiles, 2000), {}, 1, "PAC: the header needs 2124 bytes, the file has 2000\n", {}},
    };
    // The cases show that a record past the end yields the note and is not written, while the
    // other records are still written. Status 1 appears when the bad record was selected for
    // writing. When the bad record b is not selected, the note is printed and the status stays 0.
    for (auto& c : cases) {
        RunResult r = runOn(c.input, c.args);
        EXPECT_EQ(r.status, c.status) << c.what;
        // Drops the first line, the package summary, so only the notes are compared.
        std::string err = r.err.substr(r.err.find('\n') + 1);
        // Below 2124 bytes no summary is printed, so the whole of standard error is compared.
        if (c.input.size() < 2124) err = r.err;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(listFiles(r.dir + "/extracted"), c.files) << c.what;
    }
    // The 4 GiB record is listed with its whole size, the note in colour.
    RunResult r = runOn(fourGiB, {"-v"}, kColor);
    // The listing shows the full 64-bit size, 4294967296, not a value cut to 32 bits.
    EXPECT_NE(r.out.find("4294967296 bytes @0x"), std::string::npos);
    // In colour, a marker sequence replaces the " - " before "past EOF".
    EXPECT_NE(r.err.find("a.bin \xE2\x9A\xA0\xEF\xB8\x8F   past EOF - file is truncated"), std::string::npos);
}

// Offsets above 4 GiB come from both halves: a sparse 4 GiB + 1 MiB package.
TEST(PAC, SixtyFourBitOffsets) {
    std::string dir = makeTempDir();
    std::vector<PacRecord> recs(1);
    recs[0].partition = u"far", recs[0].file = u"far.gz", recs[0].data = payloads().gz;
    // An offset just above 4 GiB, so the reader must combine the high and low 32-bit halves.
    recs[0].offsetOverride = 0x100000010ull;
    ByteVec head = pac(recs);
    // Keeps only the header and the one record; the payload is written at its far offset below.
    head.resize(2124 + 2580);
    writeFile(dir + "/in.bin", head);
    int fd = open((dir + "/in.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // `pwrite` at 0x100000010 and `ftruncate` to 4 GiB + 1 MiB leave a sparse file, so the test
    // does not write 4 GiB of data.
    ASSERT_EQ(pwrite(fd, payloads().gz.data(), payloads().gz.size(), 0x100000010ll), (ssize_t)payloads().gz.size());
    ASSERT_EQ(ftruncate(fd, 0x100100000ll), 0);
    close(fd);
    RunResult r = runIn(dir, {"in.bin", "-v", "extract"});
    EXPECT_EQ(r.status, 0);
    // The data range is printed with the whole 64-bit offset.
    EXPECT_EQ(r.out, fmt("Header: BP_R1.0.0\n0 (@0x84c): far (far.gz) %d bytes @0x100000010-0x%llx GZIP\n",
                         (int)payloads().gz.size(), 0x100000010ull + payloads().gz.size()));
    EXPECT_EQ(readFile(dir + "/extracted/far.gz"), payloads().gz);
}

// Entries leave by a kernel copy from the input file, by reads where the
// files lie on different file systems, or from memory when the input is no
// file: the same bytes every way.
TEST(PAC, EveryCopyPathGivesTheSameBytes) {
    ByteVec pkg = pac(records());
    auto expectAll = [](const std::string& dir, const char* how) {
        EXPECT_EQ(readFile(dir + "/extracted/boot.img"), payloads().boot) << how;
        EXPECT_EQ(readFile(dir + "/extracted/xfdl.elf"), payloads().elf) << how;
        EXPECT_EQ(readFile(dir + "/extracted/fdl1.bin"), payloads().gz) << how;
    };
    RunResult r = runOn(pkg, {"extract"});
    // `runOn` puts the input beside the run directory, which is the ordinary copy case.
    expectAll(r.dir, "same file system");

    // /dev/shm is used as a second file system, so extraction from it into the temp directory
    // takes the read path.
    ASSERT_TRUE(exists("/dev/shm"));
    std::string shm = "/dev/shm/tarvok-pac-" + std::to_string(getpid()) + ".bin";
    writeFile(shm, pkg);
    std::string dir = makeTempDir();
    r = runIn(dir, {shm, "extract"});
    // The shared-memory copy is removed before any expectation can stop the test.
    unlink(shm.c_str());
    EXPECT_EQ(r.status, 0);
    expectAll(dir, "another file system");

    dir = makeTempDir();
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // The in-memory run writes `extracted` under the current directory, so the test moves into a
    // fresh directory and restores the old one afterwards.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Run state is reset before and after the direct call so that it does not leak into other
    // tests.
    resetRunState();
    g_endRunThrows = 1;
    fileName = "in.bin";
    setInputSpan(pkg.data(), pkg.size());
    // Standard error is captured only to keep it out of the test output, and is then discarded.
    testing::internal::CaptureStderr();
    // Passing the bytes and "all" as the selection, with no file behind them, exercises the path
    // that copies from memory.
    int status = runImageCaught(ImageRun{pkg.data(), pkg.size(), "all", nullptr, 0});
    testing::internal::GetCapturedStderr();
    resetRunState();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(status, 0);
    expectAll(dir, "from memory");
}

// --json: PAC and Zowie entries are components; listed without extract,
// skipped when the name does not select them, written under the path
// actually written ("_name" beside a file left by an earlier run), refused
// when they run past the end of the file.
TEST(ContainerEntries, JsonReportsEachEntryWithItsFate) {
    const Payloads& p = payloads();
    ByteVec box = zowie({{"IMAGE", "u-boot.fex", p.gz, 0}, {"RFS", "rootfs.xz", p.xz, 0}});
    struct Case {
        const char* what;
        ByteVec input;
        std::vector<std::string> args;
        bool leftOver;  // extracted/u-boot.fex from an earlier run
        int status;
        std::vector<JsonComponent> components;
    } cases[] = {
        {"pac listing", pac(records()), {}, false, 0,
         {{"fdl1.bin", "listed", "", ""}, {"Fdl2-sign.bin", "listed", "", ""}, {"", "listed", "", ""},
          {"boot.img", "listed", "", ""}, {"FDL3", "listed", "", ""}, {"xfdl.elf", "listed", "", ""}}},
        {"pac by prefix", pac(records()), {"extract", "FDL"}, false, 0,
         {{"fdl1.bin", "written", "extracted/fdl1.bin", ""}, {"Fdl2-sign.bin", "written", "extracted/Fdl2-sign.bin", ""},
          {"", "listed", "", ""}, {"boot.img", "skipped", "", ""}, {"FDL3", "written", "extracted/FDL3", ""},
          {"xfdl.elf", "skipped", "", ""}}},
        {"zowie listing", box, {"-v"}, false, 0, {{"u-boot.fex", "listed", "", ""}, {"rootfs.xz", "listed", "", ""}}},
        {"zowie beside a left-over file", box, {"extract"}, true, 0,
         {{"u-boot.fex", "written", "extracted/_u-boot.fex", ""}, {"rootfs.xz", "written", "extracted/rootfs.xz", ""}}},
        {"zowie cut", cut(box, box.size() - 10), {"extract"}, false, 1,
         {{"u-boot.fex", "written", "extracted/u-boot.fex", ""},
          {"rootfs.xz", "refused", "", "runs past the end of the file"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = makeTempDir();
        // Leaves an old u-boot.fex, so the entry must be written as `_u-boot.fex` beside it.
        if (c.leftOver) sh("mkdir extracted && echo old > extracted/u-boot.fex", dir);
        std::vector<std::string> args = c.args;
        // --json goes first, ahead of the case's own arguments.
        args.insert(args.begin(), "--json");
        RunResult r = runOn(c.input, args, {}, dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(jsonComponents(r.out), c.components) << r.out;
        // Every path reported as written must exist under the run directory.
        for (const JsonComponent& j : jsonComponents(r.out)) {
            if (j.fate == "written") {
                EXPECT_TRUE(exists(dir + "/" + j.path)) << j.path;
            }
        }
    }
}
