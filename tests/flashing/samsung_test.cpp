// Samsung containers: TZAR and TA archives, SBOOT images, baseband TOC.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "flashing/flashing.h"
#include "flashing/flashing_fixtures.h"

using namespace vendorfx;

namespace {

// "boot" occurs in the first two names, not in "BOOT", which is what the substring test relies on.
std::vector<Entry> tzarRecords() {
    const Payloads& p = payloads();
    return {{"bootloader.bin", p.elf}, {"uboot", p.gz}, {"BOOT", p.xz}, {"modem.bin", randomBytes(77, 3)}};
}

// Formats one tab-indented line per record: name, byte count, and " - Extracted" where the
// matching flag is set. In colour, only the name is wrapped in red and a reset.
std::string tzarLines(const std::vector<Entry>& recs, const std::vector<bool>& extracted, bool color) {
    std::string s;
    for (size_t i = 0; i < recs.size(); i++)
        s += fmt("\t%s%s%s, %d bytes%s\n", color ? "\033[0;31m" : "", recs[i].name.c_str(), color ? "\033[0;0m" : "",
                 (int)recs[i].data.size(), extracted[i] ? " - Extracted" : "");
    return s;
}

// The prefix that colour output puts before a warning message; it ends in the red escape.
const std::string kWarn = "\xE2\x9A\xA0\xEF\xB8\x8F  \033[0;31m";

}  // namespace

TEST(TZAR, ListsUnderBothMagicsAndExtractsBySubstring) {
    // Both magics must give the same summary and listing.
    for (uint32_t magic : {0x0052214Du, 0x006374DCu}) {
        ByteVec archive = tzar(tzarRecords(), magic);
        RunResult r = runOn(archive);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "TZAR archive - with 4 files:\n");
        EXPECT_EQ(r.out, tzarLines(tzarRecords(), {0, 0, 0, 0}, false));
    }
    ByteVec archive = tzar(tzarRecords());
    RunResult r = runOn(archive, {}, kColor);
    // Colour output opens with a reset escape ahead of the first record line.
    EXPECT_EQ(r.out, "\033[0;0m" + tzarLines(tzarRecords(), {0, 0, 0, 0}, true));

    // "boot" occurs in bootloader.bin and uboot, not in BOOT.
    r = runOn(archive, {"extract", "boot"});
    EXPECT_EQ(r.status, 0);
    // Only the first two records carry the Extracted flag.
    EXPECT_EQ(r.out, tzarLines(tzarRecords(), {1, 1, 0, 0}, false));
    EXPECT_EQ(listFiles(r.dir + "/extracted"), (std::vector<std::string>{"bootloader.bin", "uboot"}));
    EXPECT_EQ(readFile(r.dir + "/extracted/bootloader.bin"), payloads().elf);
    EXPECT_EQ(readFile(r.dir + "/extracted/uboot"), payloads().gz);
    // Extracted TZAR files are expected to have mode 0666.
    EXPECT_EQ(modeOf(r.dir + "/extracted/uboot"), 0666u);

    r = runOn(archive, {"extract"});
    EXPECT_EQ(r.out, tzarLines(tzarRecords(), {1, 1, 1, 1}, false));
    EXPECT_EQ(readFile(r.dir + "/extracted/BOOT"), payloads().xz);

    // Substring matching is case-sensitive, so "Boot" matches none of bootloader.bin, uboot or
    // BOOT.
    r = runOn(archive, {"extract", "Boot"});
    EXPECT_EQ(r.err, "TZAR archive - with 4 files:\nNothing extracted\n");
    r = runOn(archive, {"extract", "Boot"}, kColor);
    // In colour, the same message gets the warning prefix.
    EXPECT_EQ(r.err, "TZAR archive - with 4 files:\n" + kWarn + "Nothing extracted\n");
}

TEST(TZAR, MoreThanAHundredRecordsRunTheLZ4Probe) {
    std::vector<Entry> hundred;
    // One-byte records named r0..r99: with exactly 100 records, no compression probe message
    // appears.
    for (int i = 0; i < 100; i++) hundred.push_back({fmt("r%d", i), ByteVec{(uint8_t)i}});
    RunResult r = runOn(tzar(hundred));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "TZAR archive - with 100 files:\n");

    // 101 stored records: the probe fails to decode, the listing goes on.
    std::vector<Entry> more = hundred;
    more.push_back({"r100", ByteVec{100}});
    // At 101 records the probe runs, reports an error and a "BYTES: -" line, and then the plain
    // listing continues with status 0.
    r = runOn(tzar(more));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("This is a Samsung TZAR archive, but it ..is likely compressed (101 files). \nError: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nBYTES: -"), std::string::npos);
    EXPECT_NE(r.err.find(" \nTZAR archive - with 101 files:\n"), std::string::npos);
    EXPECT_NE(r.out.find("\tr100, 1 bytes\n"), std::string::npos);

    // A real LZ4 block after the magic: the probe decodes it and shows its
    // first four bytes as signed bytes; the stored bytes are no record list.
    ByteVec plain = bytesOf(std::string("\xDC\x74\x63\x00", 4) + "Samsung secure world image, " + std::string(3000, 'z'));
    ByteVec block = lz4Block(plain);
    Bytes f;
    // The file is the 4-byte magic followed directly by the LZ4 block.
    f.le32(0x006374DC).put(block);
    // Reads the little-endian word at file offset 12, which is block bytes 8..11. The reader
    // reports this word as the file count, and the probe only runs when it exceeds 100.
    uint32_t count = (uint32_t)block[8] | (uint32_t)block[9] << 8 | (uint32_t)block[10] << 16 | (uint32_t)block[11] << 24;
    ASSERT_GT(count, 100u);
    r = runOn(f.b);
    EXPECT_EQ(r.status, 1);
    // The probe prints the decoded size and the first four decoded bytes, with the first
    // sign-extended to 0xffffffdc. The stored bytes are then walked as records, and record 0 at
    // 0x10 runs out, hence status 1.
    EXPECT_EQ(r.err.substr(0, r.err.find("TZAR record")),
              fmt("This is a Samsung TZAR archive, but it ..is likely compressed (%d files). \n"
                  "BYTES: %d 0xffffffdc, 0x74, 0x63 0x0 \n"
                  "TZAR archive - with %d files:\n",
                  (int)count, (int)plain.size(), (int)count));
    EXPECT_NE(r.err.find("TZAR record 0 at 0x10 runs past the end of the file"), std::string::npos);
}

TEST(TZAR, MalformedRecordsStopCleanly) {
    // Two records with one-letter names and 4 data bytes take 13 bytes each after the 16-byte
    // header: 16 + 26 = 42 bytes.
    ByteVec good = tzar({{"a", bytesOf("AAAA")}, {"b", bytesOf("BBBB")}});
    ByteVec hugeName = good, hugeData = good;
    // Sets two bytes inside the first record, at 0x10, to make its name length huge.
    hugeName[16] = 0xFF, hugeName[19] = 0xFF;
    // Sets two bytes inside the second record, at 0x1d = 16 + 13, to make its data size huge.
    hugeData[16 + 13 + 4] = 0xFF, hugeData[16 + 13 + 7] = 0xFF;
    struct Case {
        const char* what;
        ByteVec input;
        std::string err;
        std::vector<std::string> files;
    } cases[] = {
        {"header cut", cut(good, 10), "TZAR archive: 10 bytes, shorter than the 16-byte header\n", {}},
        {"second record cut", cut(good, 16 + 13 + 6),
         "TZAR archive - with 2 files:\nTZAR record 1 at 0x1d runs past the end of the file (35 bytes); 1 of 2 records listed\n",
         {"a"}},
        {"huge name length", hugeName,
         "TZAR archive - with 2 files:\nTZAR record 0 at 0x10 runs past the end of the file (42 bytes); 0 of 2 records listed\n"
         "Nothing extracted\n", {}},
        {"huge data size", hugeData,
         "TZAR archive - with 2 files:\nTZAR record 1 at 0x1d runs past the end of the file (42 bytes); 1 of 2 records listed\n",
         {"a"}},
    };
    // Every malformed case ends with status 1. Records before the bad one are still written, and
    // when none is written "Nothing extracted" follows.
    for (auto& c : cases) {
        RunResult r = runOn(c.input, {"extract"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(listFiles(r.dir + "/extracted"), c.files) << c.what;
    }
}

TEST(TA, HeaderOnlyUnlessVerboseOrExtracting) {
    std::vector<Entry> recs = {{"tzapp.mbn", payloads().elf}, {"keymaster", randomBytes(40, 5)}};
    ByteVec archive = ta(recs);
    RunResult r = runOn(archive);
    EXPECT_EQ(r.status, 0);
    // Without -v or extract, only the header line is printed and the records are not walked.
    EXPECT_EQ(r.out, "--Samsung TA (TZAR) archive with 2 files\n");
    EXPECT_EQ(r.err, "");
    r = runOn(archive, {"-v"});
    EXPECT_EQ(r.out, "--Samsung TA (TZAR) archive with 2 files\n" + tzarLines(recs, {0, 0}, false));
    r = runOn(archive, {"extract", "key"}, kColor);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\033[0;0m--Samsung TA (TZAR) archive with 2 files\n" + tzarLines(recs, {0, 1}, true));
    EXPECT_EQ(readFile(r.dir + "/extracted/keymaster"), recs[1].data);
    r = runOn(archive, {"extract", "nope"});
    // A selection that matches nothing reports it on standard error.
    EXPECT_EQ(r.err, "Nothing extracted\n");
    // A cut record list is only walked when listing or extracting.
    EXPECT_EQ(runOn(cut(archive, 40)).status, 0);
    EXPECT_EQ(runOn(cut(archive, 40), {"-v"}).status, 1);

    // TZAR magics are handed over to the TZAR reader.
    ByteVec z = tzar(recs);
    // `handleTA` is called directly, so the run state is reset around it and both streams are
    // captured for comparison.
    resetRunState();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Given TZAR bytes, the TA handler produces the TZAR reader's summary and listing.
    EXPECT_EQ(handleTA(z.data(), z.size(), nullptr).status, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), tzarLines(recs, {0, 0}, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TZAR archive - with 2 files:\n");
    resetRunState();
}

namespace {

ByteVec unknownPayload() {
    ByteVec b = randomBytes(200, 11);
    // The first four bytes read little-endian as 0x12345678, the value printed for an unknown
    // payload.
    b[0] = 0x78, b[1] = 0x56, b[2] = 0x34, b[3] = 0x12;
    return b;
}

// The packages are, in order: one at an unaligned offset, an ELF, one with a 64-character name,
// one declaring a 65-byte name, and one the test later cuts short.
std::vector<Spkg> spkgs() {
    return {
        {0x1008, "unaligned", bytesOf("xx")},
        {0x1100, "tzsw.elf", payloads().elf},
        {0x6000, std::string(64, 'n'), unknownPayload()},
        {0x6200, "toolong", bytesOf("z"), 65},
        {0x6300, "past", ByteVec(16, 1)},
    };
}

// Every accepted package gets " - Extracting" when extracting. The unaligned package and the one
// with the 65-byte name only ever get their rejection lines.
std::string spkgLines(bool extracting) {
    const char* end = extracting ? " - Extracting\n" : "\n";
    return fmt("Got SPKG @0x1008, but not aligned - ignoring\n"
               "SPKG@0x1100: tzsw.elf (%d bytes)- ELF payload%s"
               "SPKG@0x6000: %s (200 bytes)- Unknown payload - 0x12345678%s"
               "SPKG name length greater than I expected (65?) - this might be bogus, malformed, or - you could tell Q "
               "about it - but I won't handle it\n",
               (int)payloads().elf.size(), end, std::string(64, 'n').c_str(), end);
}

}  // namespace

TEST(SBOOT, BothHeaderPatternsSearchSpkgPackages) {
    ByteVec image = sboot(spkgs());
    image.resize(image.size() - 16 - 8);  // the last package's payload runs 8 bytes past the end
    RunResult r = runOn(image);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // 25376 bytes is 0x6320, so the 16-byte payload of the package at 0x6300 cannot fit.
    EXPECT_EQ(r.err, spkgLines(false) + "SPKG@0x6300: past (16 bytes) runs past the end of the image (25376 bytes) - ignoring\n");
    // Listing writes nothing; not even the `extracted` directory is created.
    EXPECT_FALSE(exists(r.dir + "/extracted"));

    // Any extract argument writes every package found; the one past the end
    // is not written, so the run ends with 1.
    r = runOn(image, {"extract", "nothing-in-particular"});
    // The selection text is ignored, and the skipped package sets status 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, spkgLines(true).size()), spkgLines(true));
    // Only the ELF and the 64-character-name package are written.
    EXPECT_EQ(listFiles(r.dir + "/extracted"), (std::vector<std::string>{std::string(64, 'n'), "tzsw.elf"}));
    EXPECT_EQ(readFile(r.dir + "/extracted/tzsw.elf"), payloads().elf);
    EXPECT_EQ(readFile(r.dir + "/extracted/" + std::string(64, 'n')), unknownPayload());

    // The second header pattern also prints an instruction line and "SBOOT" on standard output.
    ByteVec b0 = sboot({spkgs()[1]}, true);
    r = runOn(b0, {"extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "INst: 0xb0, 0x14000004, 0x0\nSBOOT\n");
    EXPECT_EQ(r.err, fmt("SPKG@0x1100: tzsw.elf (%d bytes)- ELF payload - Extracting\n", (int)payloads().elf.size()));
    EXPECT_EQ(readFile(r.dir + "/extracted/tzsw.elf"), payloads().elf);
}

TEST(SBOOT, SearchEdges) {
    // "SPKG" in the last bytes, a header cut short, a name without a terminator in its field.
    ByteVec tail = sboot({}, false, 0);
    Bytes t;
    t.b = tail;
    // Three words after "SPKG" are not a whole header, so the hit is reported and skipped with
    // status 0.
    t.padTo(0x40).put("SPKG").le32(2).le32(0).le32(5);  // cut inside its header
    RunResult r = runOn(t.b);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "SPKG@0x40: the header runs past the end of the image - ignoring\n");
    t.b = tail;
    t.padTo(0x3C).put("SPKG");
    r = runOn(t.b);
    EXPECT_EQ(r.err, "Got SPKG @0x3c, but not aligned - ignoring\n");
    // A hit that is no package is reported and the search goes on to the next.
    ByteVec two = sboot({{0x40, "a", bytesOf("12345678")}, {0x80, "b", bytesOf("SPKG")}});
    r = runOn(two, {"extract"});
    // The first four payload bytes read little-endian: "1234" gives 0x34333231 and "SPKG" gives
    // 0x474b5053.
    EXPECT_EQ(r.err, "SPKG@0x40: a (8 bytes)- Unknown payload - 0x34333231 - Extracting\n"
                     "SPKG@0x80: b (4 bytes)- Unknown payload - 0x474b5053 - Extracting\n"
                     "Got SPKG @0x95, but not aligned - ignoring\n");
    EXPECT_EQ(readFile(r.dir + "/extracted/b"), bytesOf("SPKG"));
}

namespace {

std::vector<TocItem> tocItems() {
    return {{"BOOT", payloads().elf, 0x40000000}, {"MAIN", payloads().gz, 0x40010000}, {"NV", randomBytes(64, 4), 0x47000000}};
}

// The first line describes the table itself: 512 bytes at 0. Entries follow back to back from 512;
// with the ELF first, MAIN starts at 0x200 plus the ELF's size. The CRC 0xC0DE0000 + i and the
// entry number i + 1 are the values the fixture stores.
std::string tocLines() {
    std::string s = "TOC: start 0x0, loaded@0x0, size 0x200 CRC 0x0, Entry#0x0\n";
    uint32_t at = 512;
    std::vector<TocItem> items = tocItems();
    for (size_t i = 0; i < items.size(); i++) {
        s += fmt("%s: start 0x%x, loaded@0x%x, size 0x%x CRC 0x%x, Entry#0x%x\n", items[i].name.c_str(), at, items[i].load,
                 (unsigned)items[i].data.size(), 0xC0DE0000 + (unsigned)i, (unsigned)i + 1);
        at += (uint32_t)items[i].data.size();
    }
    return s;
}

}  // namespace

TEST(SamsungTOC, ListsAndWritesEveryEntryWithAnyArgument) {
    ByteVec pkg = toc(tocItems());
    RunResult r = runOn(pkg);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Samsung baseband package file\n");
    EXPECT_EQ(r.out, tocLines());
    // A listing writes nothing, not even the table.
    EXPECT_FALSE(exists(r.dir + "/extracted/TOC"));

    // Any extract argument writes every entry plus TOC, the first 512 bytes, so naming MAIN also
    // writes BOOT and NV.
    r = runOn(pkg, {"extract", "MAIN"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tocLines());
    EXPECT_EQ(listFiles(r.dir + "/extracted"), (std::vector<std::string>{"BOOT", "MAIN", "NV", "TOC"}));
    EXPECT_EQ(readFile(r.dir + "/extracted/TOC"), cut(pkg, 512));
    EXPECT_EQ(readFile(r.dir + "/extracted/BOOT"), payloads().elf);
    EXPECT_EQ(readFile(r.dir + "/extracted/MAIN"), payloads().gz);
    // Entries are expected to have mode 0644.
    EXPECT_EQ(modeOf(r.dir + "/extracted/NV"), 0644u);
}

TEST(SamsungTOC, MalformedTables) {
    ByteVec pkg = toc(tocItems());
    ByteVec past = pkg;
    // Entries are 32 bytes and BOOT's entry starts at 32. Byte 3 of its size word at entry offset
    // 20 is the top byte, so setting it to 0x10 adds 0x10000000.
    past[32 + 20 + 3] = 0x10;  // BOOT claims 256 MiB more
    ByteVec longName = toc({{"ABCDEFGHIJKL", bytesOf("x"), 0}});
    ByteVec noEnd = cut(pkg, 4 * 32);  // the entries end where the file does

    RunResult r = runOn(past);
    EXPECT_EQ(r.status, 0);  // a listing keeps 0
    r = runOn(past, {"extract"});
    EXPECT_EQ(r.status, 1);
    // The oversized BOOT is reported and not written, while the other entries still are.
    EXPECT_NE(r.err.find("BOOT: 0x1000" ), std::string::npos);
    EXPECT_NE(r.err.find("run past the end of the file (" + std::to_string(pkg.size()) + " bytes); not written\n"),
              std::string::npos);
    EXPECT_EQ(listFiles(r.dir + "/extracted"), (std::vector<std::string>{"MAIN", "NV", "TOC"}));

    // A 12-character name is accepted in full, and its data starts right after the 512-byte table.
    r = runOn(longName, {"extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nABCDEFGHIJKL: start 0x200, "), std::string::npos);
    EXPECT_EQ(readFile(r.dir + "/extracted/ABCDEFGHIJKL"), bytesOf("x"));

    r = runOn(noEnd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, tocLines());
    // 128 bytes hold the table entry and the three item entries, so the reader reaches the end of
    // the file before finding an end entry.
    EXPECT_EQ(r.err, "Samsung baseband package file\nTOC entry at 0x80 runs past the end of the file (128 bytes): the table has no end entry\n");
}
