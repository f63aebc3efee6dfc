// Qualcomm FBPK packages (versions 1 and 2) and FBPT partition tables.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "flashing/flashing.h"
#include "flashing/flashing_fixtures.h"

using namespace vendorfx;

namespace {

const char kEfiFs[] = "7a9354d9-0468-444a-81ce-0bf617d890df";  // named "EFI File System", asked in lower case
// The listings print this type GUID as it stands, upper case kept, since no name is shown for it.
const char kUnnamed[] = "01234567-89AB-CDEF-0123-456789ABCDEF";

// Four entries in package order; the second is an embedded FBPT (version 3, LUN 0, signature
// 0xABCD1234) that is listed but never extracted, and the others carry real boot, gzip and ELF
// payloads so each gets its format detected.
std::vector<Entry> v1Entries() {
    const Payloads& p = payloads();
    return {{"boot", p.boot},
            {"partition:0", fbptEmbedded(3, 0, 0xABCD1234,
                                         {{"xbl_a", kEfiFs, "11111111-2222-3333-4444-555555555555", 0},
                                          {"misc", kUnnamed, "66666666-7777-8888-9999-AAAAAAAAAAAA", 0}})},
            {"logo", p.gz},
            {"xbl", p.elf}};
}

// The listing lines of v1Entries(), each entry's line ended by `tail`.
std::string v1Listing(const std::string& red, const std::string& reset, const std::string& tail) {
    const Payloads& p = payloads();
    // 84 is the FBPK v1 header length, so the first entry header sits at 0x54.
    size_t at = 84;
    std::string s;
    // Appends the listing line for the entry whose header is at `at`, then steps `at` past that
    // entry.
    auto line = [&](const std::string& name, const char* description, const ByteVec& data, const std::string& end) {
        s += fmt("0x%x: %s%s%s (%s, %d bytes)", (unsigned)at, red.c_str(), name.c_str(), reset.c_str(), description,
                 (int)data.size()) + end;
        // Each v1 entry is a 56-byte header then its data, so the next header lies 56 + size
        // further on: a 4-byte entry at 0x54 is followed by one at 0x90.
        at += 56 + data.size();
    };
    line("boot", "Android standard boot image", p.boot, tail);
    // The FBPT line ends with its table dump instead of `tail`, so an extraction listing gives it
    // no " - Extracted" mark; v1Entries() rebuilds the same bytes on each call.
    line("partition:0", "FBPT (Partition Table)", v1Entries()[1].data,
         " - FBPT v3, LUN 0, with 2 partitions, Sig 0xabcd1234:\n"
         "\t0: xbl_a (EFI File System, 11111111-2222-3333-4444-555555555555)\n"
         "\t1: misc (01234567-89AB-CDEF-0123-456789ABCDEF, 66666666-7777-8888-9999-AAAAAAAAAAAA)\n");
    line("logo", "GZIP", p.gz, tail);
    line("xbl", "ELF", p.elf, tail);
    return s;
}

}  // namespace

// The header line gives the package's whole length in decimal and hex, which fbpkV1 writes into
// the header's size field once the entries are laid out.
TEST(FBPK, VersionOneListsEntriesWithTheirFormats) {
    ByteVec pkg = fbpkV1("sdm845-pkg", v1Entries());
    std::string head = fmt("QCom \"FBPK\" (v1) image detected\nName: sdm845-pkg, with 4 entries spanning %u (0x%x) bytes\n",
                           (unsigned)pkg.size(), (unsigned)pkg.size());
    // A bare run only lists: status 0, empty stderr, and the whole stdout compared exactly.
    RunResult r = runOn(pkg);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head + v1Listing("", "", "\n"));
    EXPECT_EQ(r.err, "");
    r = runOn(pkg, {}, kColor);  // the driver resets the colour first
    // In colour mode only entry names are wrapped in red and reset; descriptions and the FBPT dump
    // stay plain.
    EXPECT_EQ(r.out, "\033[0;0m" + head + v1Listing("\033[0;31m", "\033[0;0m", "\n"));
    // Listing alone never creates the extraction directory.
    EXPECT_FALSE(exists(r.dir + "/extracted"));
}

TEST(FBPK, VersionOneExtractsAllOrAnExactName) {
    ByteVec pkg = fbpkV1("p", v1Entries());
    const Payloads& p = payloads();
    // "all": everything but the FBPT, unchanged, mode 0644.
    RunResult r = runOn(pkg, {"extract", "all"});
    EXPECT_EQ(r.status, 0);
    // Searched as a substring because the output also starts with the detection and name lines.
    EXPECT_NE(r.out.find(v1Listing("", "", " - Extracted\n")), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listFiles(r.dir + "/extracted"), (std::vector<std::string>{"boot", "logo", "xbl"}));
    EXPECT_EQ(readFile(r.dir + "/extracted/boot"), p.boot);
    EXPECT_EQ(readFile(r.dir + "/extracted/logo"), p.gz);
    EXPECT_EQ(readFile(r.dir + "/extracted/xbl"), p.elf);
    EXPECT_EQ(modeOf(r.dir + "/extracted/xbl"), 0644u);

    // Extracting by name in colour wraps the name in red and "Extracted" in bold.
    r = runOn(pkg, {"extract", "logo"}, kColor);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\033[0;31mlogo\033[0;0m (GZIP, " + std::to_string(p.gz.size()) +
                         " bytes) - \033[1;1mExtracted\033[0;0m\n"), std::string::npos);
    // Only the named entry is written.
    EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{"logo"});

    // The name is matched exactly: another case extracts nothing.
    for (auto env : {std::map<std::string, std::string>{}, kColor}) {
        r = runOn(pkg, {"extract", "LOGO"}, env);
        EXPECT_EQ(r.status, 0);
        // A name that matches nothing still exits 0; the note goes to stderr, with a warning sign
        // and red in colour mode.
        EXPECT_EQ(r.err, env.empty() ? "Nothing extracted\n" : "\xE2\x9A\xA0\xEF\xB8\x8F  \033[0;31mNothing extracted\n");
        EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{});
    }
    // Only an FBPT carries the name: still nothing.
    r = runOn(pkg, {"extract", "partition:0"});
    EXPECT_EQ(r.err, "Nothing extracted\n");
}

TEST(FBPK, VersionOneSizeWarningAndEmptyPackage) {
    ByteVec pkg = fbpkV1("p", {{"a", bytesOf("abc")}});
    Bytes b;
    b.b = pkg;
    // Offset 80 holds the package's total size, filled in last by fbpkV1; 1000 now disagrees with
    // the real length.
    b.setLe32(80, 1000);
    RunResult r = runOn(b.b);
    EXPECT_EQ(r.status, 0);
    // The mismatch is only a warning: status stays 0 and the entries are still listed after it.
    EXPECT_EQ(r.err, fmt("Warning: Reported size (1000) doesn't match actual (%d) - File is probably truncated or malformed!\n",
                         (int)pkg.size()));
    // 0x54 is 84, the single entry right after the header; data of no known format is called
    // Unknown.
    EXPECT_NE(r.out.find("0x54: a (Unknown, 3 bytes)\n"), std::string::npos);
    r = runOn(b.b, {}, kColor);
    EXPECT_EQ(r.err, fmt("\xE2\x9A\xA0\xEF\xB8\x8F  \033[0;31mWarning: Reported size (1000) doesn't match actual (%d) - File "
                         "is probably truncated or malformed!\033[0;0m\n", (int)pkg.size()));
    // Exactly 84 bytes: the header and no entry.
    r = runOn(fbpkV1("empty", {}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "QCom \"FBPK\" (v1) image detected\nName: empty, with 0 entries spanning 84 (0x54) bytes\n");
    EXPECT_EQ(r.err, "");
}

TEST(FBPK, VersionTwoListsOnlyWhenAskedAndSkipsMarkedFirstPages) {
    // Bytes 1024 and 1025 of the data against the name's first two, both
    // lowered.
    auto marked = [](char a, char b, size_t n, uint32_t seed) {
        ByteVec d = randomBytes(n, seed);
        // Offsets 1024 and 1025 lie inside the first 4096-byte page, which is what gets dropped
        // when they match.
        d[1024] = (uint8_t)a;
        d[1025] = (uint8_t)b;
        return d;
    };
    std::vector<Entry> entries = {
        {"boot_a", marked('B', 'O', 6000, 1)},   // skipped page
        {"bo", marked('x', 'y', 5000, 2)},       // written whole
        {"XBl", marked('x', 'b', 4500, 3)},      // letter case differs: skipped
        {"bx", marked('b', 'x', 2000, 4)},       // below a page: written whole
        {"xbl", payloads().elf},
    };
    ByteVec pkg = fbpkV2(entries);
    RunResult r = runOn(pkg);
    EXPECT_EQ(r.status, 0);
    // Without -v a v2 package prints only its detection line.
    EXPECT_EQ(r.out, "QCom \"FBPK\" (v2) image detected\n");

    std::string listing;
    // v2 data begins after the 116-byte header and one 104-byte row per entry: 116 + 104 × 5 = 636
    // for the first entry, each later one following the previous without a gap.
    uint64_t at = 116 + 104 * entries.size();
    for (size_t i = 0; i < entries.size(); i++) {
        listing += fmt("%d: %s (0x%llx bytes @offset: 0x%llx)\n", (int)i, entries[i].name.c_str(),
                       (unsigned long long)entries[i].data.size(), (unsigned long long)at);
        at += entries[i].data.size();
    }
    r = runOn(pkg, {"-v"});
    // With -v the entry count and the package size in hex come before one line per entry.
    EXPECT_EQ(r.out, fmt("QCom \"FBPK\" (v2) image detected\n5 entries (total size: 0x%x)\n", (unsigned)pkg.size()) + listing);

    r = runOn(pkg, {"extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string extracted = listing;
    // Turns each ")\n" ending into ") - Extracted\n", moving past the inserted text so it is not
    // matched again.
    for (size_t pos = 0; (pos = extracted.find(")\n", pos)) != std::string::npos; pos += 15)
        extracted.replace(pos, 2, ") - Extracted\n");
    EXPECT_EQ(r.out, "QCom \"FBPK\" (v2) image detected\n" + extracted);
    // A matching entry of at least one page is written from offset 4096 on, so 6000 bytes become
    // 1904.
    EXPECT_EQ(readFile(r.dir + "/extracted/boot_a"), ByteVec(entries[0].data.begin() + 4096, entries[0].data.end()));
    EXPECT_EQ(readFile(r.dir + "/extracted/XBl"), ByteVec(entries[2].data.begin() + 4096, entries[2].data.end()));
    // "bo", "bx" and the ELF are written byte for byte.
    for (size_t i : {1, 3, 4})
        EXPECT_EQ(readFile(r.dir + "/extracted/" + entries[i].name), entries[i].data) << entries[i].name;
    EXPECT_EQ(modeOf(r.dir + "/extracted/bo"), 0644u);

    r = runOn(pkg, {"extract", "bx"}, kColor);
    // 0x7d0 is the 2000 bytes of "bx", entry 3; v2 names are shown in cyan rather than red.
    EXPECT_NE(r.out.find("3: \033[0;36mbx\033[0;0m (0x7d0 bytes @offset: 0x"), std::string::npos);
    EXPECT_NE(r.out.find(") - \033[1;1mExtracted\033[0;0m\n"), std::string::npos);
    EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{"bx"});
}

// The dispatcher serves -f and ranges before the reader; the reader serves
// them too when called with them.
TEST(FBPK, VersionTwoSearchAndRangeInTheReader) {
    ByteVec pkg = fbpkV2({{"a", bytesOf("NEEDLE in a haystack")}});
    std::string dir = makeTempDir();
    // The working directory is saved because extraction writes `extracted/` under the current one;
    // it is restored before the test ends.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The handlers are called in-process and read run-wide state, so it is reset before and after,
    // with the input name and span set to the package first.
    resetRunState();
    g_endRunThrows = 1;
    fileName = "in.bin";
    setInputSpan(pkg.data(), pkg.size());
    testing::internal::CaptureStdout();
    // A search string as the last argument prints a hit as its file offset and the text found
    // there; 0xdc is 220 = 116 + 104, where the only entry's data starts.
    EXPECT_EQ(handleFBPK(pkg.data(), pkg.size(), nullptr, "NEEDLE").status, 0);
    std::string out = testing::internal::GetCapturedStdout(), err;
    EXPECT_EQ(out, "QCom \"FBPK\" (v2) image detected\n0xdc: NEEDLE in a haystack\n");
    // The range reads start+length: 0xdc + 6 covers exactly "NEEDLE" and names the file
    // portion.0xdc-0xe2.
    char range[] = "0xdc+0x6";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(handleFBPK2(pkg.data(), pkg.size(), range, nullptr).status, 0);
    // The range run's output is discarded; only the written file is checked.
    testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(dir + "/extracted/portion.0xdc-0xe2"), bytesOf("NEEDLE"));
    EXPECT_EQ(chdir(cwd), 0);
    resetRunState();
}

TEST(FBPT, ListsPartitionsWithTypeNames) {
    // Standalone tables end each partition line with its size in hex.
    ByteVec t = fbpt(2, 4, {{"ssd", kEfiFs, "AAAAAAAA-0000-0000-0000-000000000001", 0x2000},
                            {"persist", kUnnamed, "AAAAAAAA-0000-0000-0000-000000000002", 0x800000}});
    RunResult r = runOn(t);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "FBPT v2 for LUN 4, 2 Partitions\n"
                     "\t0: ssd (EFI File System, AAAAAAAA-0000-0000-0000-000000000001) - 0x2000 bytes\n"
                     "\t1: persist (01234567-89AB-CDEF-0123-456789ABCDEF, AAAAAAAA-0000-0000-0000-000000000002) - 0x800000 bytes\n");
    r = runOn(t, {}, kColor);
    EXPECT_NE(r.out.find("\t0: \033[0;36mssd\033[0;0m (EFI File System, "), std::string::npos);
    // An empty table under "extract" prints its header and nothing else, status 0.
    r = runOn(fbpt(1, 0, {}), {"extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "FBPT v1 for LUN 0, 0 Partitions\n");
}

TEST(FBPT, WithoutTheMagicTheRunEndsWithStatusOne) {
    // "FBPX" differs from the magic in its last letter, so both handlers reject it.
    ByteVec junk = bytesOf("FBPX and more bytes");
    resetRunState();
    g_endRunThrows = 1;
    testing::internal::CaptureStderr();
    Outcome outcome = handleFBPT(junk.data(), junk.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not FBPT!\n");
    // The input counts as handled even though the run ends with status 1.
    EXPECT_TRUE(outcome.handled);
    EXPECT_EQ(outcome.status, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(handleFBPK(junk.data(), junk.size(), nullptr, nullptr).status, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not FBPK!\n");
    // A null, zero-length input also ends with status 1.
    EXPECT_EQ(handleFBPK(nullptr, 0, nullptr, nullptr).status, 1);
    resetRunState();
}

// Cut, pointing back, counts and sizes beyond the file: a message naming the
// entry and where, what was listed stands, status 1; a listing whose only
// fault is data past the end keeps 0.
TEST(FBPK, MalformedPackagesStopCleanly) {
    // Three 4-byte entries with headers at 0x54, 0x90 and 0xcc; the file is 84 + 3 × 60 = 264
    // bytes.
    ByteVec v1 = fbpkV1("p", {{"one", bytesOf("1111")}, {"two", bytesOf("2222")}, {"three", bytesOf("3333")}});
    // In each v1 entry header the size is at offset 40 and the next-entry offset at 48, both
    // little-endian; "two"'s header starts at 84 + 60.
    ByteVec back = v1;
    back[84 + 60 + 48] = 84;  // "two" names "one" as its next
    back[84 + 60 + 49] = 0;
    ByteVec past = v1;
    past[84 + 40] = 0xFF;  // "one" claims 0x10000FF bytes... and its next still points on
    past[84 + 42] = 0;
    past[84 + 43] = 1;
    // The embedded table's one 124-byte row starts at 60, so the entry holds 184 bytes and row 1
    // would start at 0xb8, counted within the entry's data.
    ByteVec rows = fbpkV1("p", {{"pt", fbptEmbedded(1, 0, 0, {{"a", kUnnamed, kUnnamed, 0}})}});
    rows[84 + 56 + 16] = 9;   // nine partitions in an entry that holds one
    // Two 4-byte entries: table rows at 116 and 220, data at 0x144 and 0x148, 332 bytes in all.
    ByteVec v2 = fbpkV2({{"a", bytesOf("aaaa")}, {"b", bytesOf("bbbb")}});
    ByteVec v2count = v2;
    // Bytes 104 and 105 are the low half of the v2 entry count, now 65535; the first row that no
    // longer fits is entry 2 at 116 + 2 × 104 = 0x144.
    v2count[104] = 0xFF;
    v2count[105] = 0xFF;
    ByteVec v2past = v2;
    setLe64(v2past, 116 + 104 + 84, 0x100000000ull);   // "b" is 4 GiB long
    ByteVec pt = fbpt(1, 0, {{"a", kUnnamed, kUnnamed, 1}});
    // Byte 16 is the FBPT partition count; with 3 declared, row 1 would start at 64 + 136 = 200,
    // exactly the end of the file.
    pt[16] = 3;

    // Each case gives a label, the input, extra arguments, the expected status and a substring
    // stderr must contain.
    struct Case {
        const char* what;
        ByteVec input;
        std::vector<std::string> args;
        int status;
        std::string errHas;
    } cases[] = {
        {"next points back", back, {}, 1, "FBPK entry two at 0x90: the next entry (0x54) does not follow it; the walk stops\n"},
        {"entry header cut", cut(v1, 84 + 60 + 20), {}, 1, "FBPK entry at 0x90: its header runs past the end of the file (164 bytes)\n"},
        {"header cut", cut(v1, 60), {}, 1, "FBPK: the header needs 84 bytes, the file has 60\n"},
        {"data past the end, listed", past, {}, 0, ""},
        {"data past the end, extracted", past, {"extract", "one"}, 1,
         "one: 16777471 bytes at 0x8c run past the end of the file (264 bytes); not written\n"},
        {"FBPT rows beyond the entry", rows, {}, 1,
         "FBPK entry pt at 0x54: FBPT partition 1 at 0xb8 runs past the entry's data (184 bytes)\n"},
        {"v2 count beyond the file", v2count, {"-v"}, 1,
         "FBPK v2 entry 2 at 0x144: the table (65535 entries) runs past the end of the file (332 bytes)\n"},
        {"v2 header cut", cut(v2, 115), {}, 1, "FBPK v2: the header needs 116 bytes, the file has 115\n"},
        {"v2 data past the end", v2past, {"extract"}, 1,
         "b: 0x100000000 bytes at 0x148 run past the end of the file (332 bytes); not written\n"},
        {"FBPT count beyond the file", pt, {}, 1,
         "FBPT partition 1 at 0xc8: the table (3 partitions) runs past the end of the file (200 bytes)\n"},
        {"FBPT header cut", cut(pt, 12), {}, 1, "FBPT: the header needs 20 bytes, the file has 12\n"},
    };
    for (auto& c : cases) {
        RunResult r = runOn(c.input, c.args);
        EXPECT_EQ(r.status, c.status) << c.what;
        // An empty errHas always matches, so the case that only lists checks nothing but its
        // status of 0.
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.what << ": " << r.err;
    }
    // What was listed before the fault stands.
    RunResult r = runOn(past, {"extract", "one"});
    // Listing goes on past the bad size: the entry's line carries a note instead of ending the
    // listing.
    EXPECT_NE(r.out.find("0x54: one (Unknown, 16777471 bytes)  data runs past the end of the file\n"), std::string::npos);
    r = runOn(back);
    // The walk lists "one" and "two" and stops at the backward link, so "three" never shows.
    EXPECT_EQ(r.out.substr(r.out.find("0x54")), "0x54: one (Unknown, 4 bytes)\n0x90: two (Unknown, 4 bytes)\n");
    r = runOn(v2past, {"extract"});
    // Entry "a" is written before "b" fails, and stays on disk.
    EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{"a"});
    EXPECT_EQ(readFile(r.dir + "/extracted/a"), bytesOf("aaaa"));
    EXPECT_NE(r.out.find("1: b (0x100000000 bytes @offset: 0x148)  data runs past the end of the file\n"), std::string::npos);
}
