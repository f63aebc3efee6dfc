// ar, RPM, RAR, XAR and cpio.
#include "archive/archive.h"
#include "archive/archive_fixtures.h"
#include "core/report.h"
#include "core/runstate.h"
#include "support/temp_dir_test.h"

#include <gtest/gtest.h>

using namespace archfx;

namespace {

// Appends one ar member: a 16-byte space-padded name, fixed date, owner, group and mode fields (32
// characters), a 10-character size and the two-character terminator "`\n", so headers are 60
// bytes, then the data. `sizeText` replaces the decimal size for malformed cases and is padded or
// cut to 10 characters. An odd data length gets one '\n' so the next header starts at an even
// offset.
Bytes& arMember(Bytes& a, const std::string& name, const ByteVec& data, const std::string& sizeText = "") {
    char field[16];
    snprintf(field, sizeof field, "%-10zu", data.size());
    std::string size = sizeText.empty() ? std::string(field) : sizeText;
    size.resize(10, ' ');
    std::string n = name;
    n.resize(16, ' ');
    a.put(n).put("0           0     0     644     ").put(size).put("`\n").put(data);
    if (data.size() % 2) a.u8('\n');
    return a;
}

// Writes `data` under `name` in a fresh directory and runs the tool with the name followed by
// `extra`; `measured` switches to runMeasured so peakKiB is filled.
RunResult runFile(const std::string& name, const ByteVec& data, const std::vector<std::string>& extra,
                  std::string* dirOut = nullptr, bool measured = false) {
    std::string dir = makeTempDir();
    writeFile(dir + "/" + name, data);
    if (dirOut) *dirOut = dir;
    std::vector<std::string> args = {name};
    args.insert(args.end(), extra.begin(), extra.end());
    return measured ? runMeasured(dir, args) : runIn(dir, args);
}

}  // namespace

// binutils ar with short and long names: listing, extraction under clean
// names, the GNU name table under a name of its own.
TEST(Ar, RealLibraryAndDebianPackage) {
    std::string dir = makeTempDir();
    ByteVec longMember = randomBytes(101, 1);
    writeFile(dir + "/a.txt", bytesOf("abc"));
    writeFile(dir + "/a_rather_long_member_name.o", longMember);
    ASSERT_EQ(sh("ar rcD lib.a a.txt a_rather_long_member_name.o", dir), 0);
    RunResult r = runIn(dir, {"lib.a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "lib.a: current ar archive random library\n");
    r = runIn(dir, {"lib.a", "-v"});
    // Offsets are where member data starts: the "//" name table's data at 0x44 holds 30 bytes, so
    // a.txt's header starts at 98 and its data at 158 = 0x9e; 3 bytes plus a pad end at 162, so
    // "/0", the long name at offset 0 of the table, has data at 222 = 0xde.
    EXPECT_EQ(r.out,
              "lib.a: current ar archive random library\n"
              "Object 1@44:     \t//              , Size: 30        \n"
              "Object 2@9e:     \ta.txt/          , Size: 3         \n"
              "Object 3@de:     \t/0              , Size: 101       \n");
    r = runIn(dir, {"lib.a", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Object 2@9e:     \ta.txt/          , Size: 3          - Extracted\n")) << r.out;
    EXPECT_EQ(listFiles(dir + "/extracted"), (std::vector<std::string>{"a.txt", "ar-long-name-0", "ar-long-names"}));
    EXPECT_EQ(readFile(dir + "/extracted/a.txt"), bytesOf("abc"));
    EXPECT_EQ(readFile(dir + "/extracted/ar-long-name-0"), longMember);

    // An object file brings GNU's symbol table ("/"), written under a name of its own.
    std::string sym = makeTempDir();
    // Compiling one function and running ar rcs adds a symbol index, shown as the "/" member;
    // "all" makes it come out as ar-symbol-table beside f.o.
    ASSERT_EQ(sh("echo 'int f(void) { return 1; }' | cc -c -x c - -o f.o && ar rcs obj.a f.o", sym), 0);
    r = runIn(sym, {"obj.a", "extract", "all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "\t/               , Size: ")) << r.out;
    EXPECT_EQ(listFiles(sym + "/extracted"), (std::vector<std::string>{"ar-symbol-table", "f.o"}));
    EXPECT_EQ(readFile(sym + "/extracted/f.o"), readFile(sym + "/f.o"));

    // A small Debian package from dpkg-deb; ar p gives the reference data.tar.xz that "extract
    // data" must reproduce byte for byte.
    ASSERT_EQ(sh("mkdir -p pkg/DEBIAN pkg/usr/share/t && printf 'Package: t\\nVersion: 1\\nArchitecture: all\\n"
                 "Maintainer: x <x@y>\\nDescription: t\\n' > pkg/DEBIAN/control && echo hi > pkg/usr/share/t/r && "
                 "dpkg-deb -b --root-owner-group pkg t.deb >/dev/null && ar p t.deb data.tar.xz > data.ref",
                 dir),
              0);
    r = runIn(dir, {"t.deb", "extract", "data"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(dir + "/extracted/data.tar.xz"), readFile(dir + "/data.ref"));
    EXPECT_TRUE(contains(r.out, "Object 1@44:     \tdebian-binary   , Size: 4         \n")) << r.out;
}

TEST(Ar, CraftedMembers) {
    ByteVec odd = randomBytes(5, 1), after = randomBytes(8, 2), bsdData = randomBytes(30, 3);
    Bytes bsd;
    bsd.put("!<arch>\n");
    arMember(bsd, "odd", odd);
    // "#1/20" means the first 20 data bytes are the name: member 2 reports a_name_of_twenty_chr
    // with size 50 (20 + 30), and only the 30 bytes after the name are written.
    ByteVec named = bytesOf("a_name_of_twenty_chr");
    named.insert(named.end(), bsdData.begin(), bsdData.end());
    arMember(bsd, "#1/20", named);
    arMember(bsd, "#1/99", after);  // more than the size: the raw name and data
    std::string dir;
    RunResult r = runFile("b.a", bsd.b, {"extract"}, &dir);
    EXPECT_EQ(r.status, 0);
    // Offsets: odd's data at 0x44 ends with its pad at 0x4a; member 2's data begins at 0x86 and,
    // past its 20-byte name, at 0x9a; its 50 bytes end at 0xb8, so member 3's data is at 0xf4.
    EXPECT_EQ(r.out,
              "b.a: current ar archive random library\n"
              "Object 1@44:     \todd             , Size: 5          - Extracted\n"
              "Object 2@9a:     \ta_name_of_twenty_chr, Size: 50         - Extracted\n"
              "Object 3@f4:     \t#1/99           , Size: 8          - Extracted\n");
    // The overflow error goes to stderr, yet the status stays 0 and the member is still written
    // under its raw name.
    EXPECT_EQ(r.err, "Error parsing filename overflow field in AR! #1/99           \n");
    EXPECT_EQ(readFile(dir + "/extracted/odd"), odd);
    EXPECT_EQ(readFile(dir + "/extracted/a_name_of_twenty_chr"), bsdData);
    EXPECT_EQ(readFile(dir + "/extracted/#1/99"), after);

    Bytes noTrailer;
    noTrailer.put("!<arch>\n");
    arMember(noTrailer, "a", odd);
    // Byte 8 + 58 is the first terminator character of member 1's header, reported as position
    // 0x42.
    noTrailer.b[8 + 58] = 'x';
    Bytes badSize;
    badSize.put("!<arch>\n");
    // A size that is not a number gives status 2 and the member is not written.
    arMember(badSize, "a", odd, "5x");
    Bytes past;
    past.put("!<arch>\n");
    // 500 bytes reach past the end of the file: status 2, nothing written.
    arMember(past, "a", odd, "500");
    Bytes cutHeader;
    cutHeader.put("!<arch>\n");
    // Only 6 bytes of a second header after an 8-byte member: that header would start at 0x4c with
    // its terminator at 0x4c + 58 = 0x86, past the end; member a before it is written.
    arMember(cutHeader, "a", after).put("b     ");
    struct Case {
        const char* label;
        ByteVec archive;
        int status;
        std::string err;
    } cases[] = {
        {"trailer", noTrailer.b, 1, "Malformed AR: Couldn't find trailer at pos 0x42!\n"},
        {"size text", badSize.b, 2, "malformed ar: Object Size: 5x        \n"},
        {"data past the end", past.b, 2, "malformed ar: Object Size: 500       \n"},
        {"header cut off", cutHeader.b, 1, "Malformed AR: Couldn't find trailer at pos 0x86!\n"},
    };
    for (auto& c : cases) {
        r = runFile("c.a", c.archive, {"extract"}, &dir);
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.err, c.err) << c.label;
        // Members before the damage come out; the damaged one does not.
        EXPECT_EQ(exists(dir + "/extracted/a"), c.label == std::string("header cut off")) << c.label;
    }
}

TEST(Ar, EntryStatuses) {
    // resetRunState clears what earlier tests reported, and fileName is the name the header line
    // prints; every call prints that line, failing ones too, hence four copies.
    resetRunState();
    fileName = "x.a";
    testing::internal::CaptureStdout();
    // Null input gives -1, 5 bytes too few for the magic -2, 8 bytes with the wrong magic -3, and
    // the bare magic with no members 0.
    EXPECT_EQ(handleAR(nullptr, 10, nullptr).status, -1);
    EXPECT_EQ(handleAR((const uint8_t*)"!<arc", 5, nullptr).status, -2);
    EXPECT_EQ(handleAR((const uint8_t*)"!<arcX\n.", 8, nullptr).status, -3);
    EXPECT_EQ(handleAR((const uint8_t*)"!<arch>\n", 8, nullptr).status, 0);
    std::string line = "x.a: current ar archive random library\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line + line + line + line);
}

// What each member is reported as: listed without extract; written under the
// path it took (a name already taken gets another), skipped when not chosen,
// refused when it names no file, failed when the output cannot be made.
class ArReport : public TempDirTest {};

TEST_F(ArReport, EachMemberHasItsFate) {
    Bytes a;
    a.put("!<arch>\n");
    arMember(a, "one.o/", bytesOf("11"));
    arMember(a, "two.o/", bytesOf("22"));
    arMember(a, "one.o/", bytesOf("33"));  // the same name again
    arMember(a, "x/./", bytesOf("44"));     // "x/." names no file
    // With no extract word every member is only listed; "one" writes the one.o members and skips
    // the rest; "all" writes every member but refuses "x/./", which makes the status 1.
    struct Case {
        const char* extract;
        std::vector<std::pair<Fate, std::string>> want;  // fate and path, member by member
        int status;
    } cases[] = {
        {nullptr, {{Fate::Listed, ""}, {Fate::Listed, ""}, {Fate::Listed, ""}, {Fate::Listed, ""}}, 0},
        {"one", {{Fate::Written, "one.o"}, {Fate::Skipped, ""}, {Fate::Written, "_one.o"}, {Fate::Skipped, ""}}, 0},
        {"all", {{Fate::Written, "one.o"}, {Fate::Written, "two.o"}, {Fate::Written, "_one.o"}, {Fate::Refused, ""}}, 1},
    };
    for (const Case& c : cases) {
        resetRunState();
        // Removing extracted before each case keeps names taken by an earlier case from changing
        // the expected paths.
        ASSERT_EQ(system("rm -rf extracted"), 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Outcome o = handleAR(a.b.data(), a.size(), c.extract);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        std::string label = c.extract ? c.extract : "(list)";
        EXPECT_TRUE(o.handled);
        EXPECT_EQ(o.status, c.status) << label;
        // One Component per member, in archive order, with its fate and the path it took under
        // extracted.
        const std::vector<Component>& got = reportedComponents();
        ASSERT_EQ(got.size(), c.want.size()) << label;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].fate, c.want[i].first) << label << " member " << i;
            EXPECT_EQ(got[i].path, c.want[i].second) << label << " member " << i;
            if (got[i].fate == Fate::Written) {
                EXPECT_TRUE(exists(path("extracted/" + got[i].path))) << got[i].path;
            }
        }
    }
    // The repeated name got a leading underscore and holds the third member's bytes.
    EXPECT_EQ(readFile(path("extracted/_one.o")), bytesOf("33"));

    // An output that cannot be made: the member failed, with a reason, and the run fails.
    resetRunState();
    ASSERT_EQ(system("rm -rf extracted && echo > extracted"), 0);  // a file where the directory goes
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome o = handleAR(a.b.data(), a.size(), "two");
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.status, 1);
    // All four members are still reported; member 1 (two.o), the chosen one, is Failed with a
    // reason.
    ASSERT_EQ(reportedComponents().size(), 4u);
    EXPECT_EQ(reportedComponents()[1].fate, Fate::Failed);
    EXPECT_FALSE(reportedComponents()[1].reason.empty());
    EXPECT_FALSE(contains(out, "Extracted")) << out;
}

// RPM index entries are listed components, each at its entry's offset.
TEST_F(ArReport, RpmIndexEntriesAreListed) {
    Bytes r;
    // A 96-byte lead: magic, version 3.0, type 0, arch 1, a 66-byte name, os 1, signature type 5
    // and 16 padding bytes (4+2+2+2+66+2+2+16 = 96).
    r.put("\xED\xAB\xEE\xDB").u8(3).u8(0).be16(0).be16(1).str("tiny-1.0-1", 66).be16(1).be16(5).pad(16);
    // The 16-byte signature header ends at 112 = 0x70, where the index entries begin.
    r.put("\x8E\xAD\xE8\x01").pad(4).be32(2).be32(0);  // signature header: two entries
    // Two 16-byte entries of tag, type, offset and count; tags 1000 and 1004 print as 0x3e8 and
    // 0x3ec, and the second entry starts at 112 + 16 = 128, its component offset.
    r.be32(1000).be32(6).be32(0).be32(1).be32(1004).be32(4).be32(8).be32(1);
    testing::internal::CaptureStdout();
    Outcome o = handleRPM(r.b.data(), r.size());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(contains(out, "Tag: 0x3e8, Typ: 6, Offset: 0, Count: 1\nTag: 0x3ec, Typ: 4, Offset: 8, Count: 1\n")) << out;
    ASSERT_EQ(reportedComponents().size(), 2u);
    EXPECT_EQ(reportedComponents()[0].name, "tag 0x3e8");
    EXPECT_EQ(reportedComponents()[1].offset, 128u);
    for (const Component& c : reportedComponents()) EXPECT_EQ(c.fate, Fate::Listed);
}

TEST(Rpm, RealPackageAndCutOffIndex) {
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("mkdir -p top/SPECS && printf 'Name: tiny\\nVersion: 1.0\\nRelease: 1\\nSummary: t\\nLicense: MIT\\n"
                 "BuildArch: noarch\\n%%description\\nt\\n%%install\\nmkdir -p %%{buildroot}/usr/share/tiny\\n"
                 "echo hi > %%{buildroot}/usr/share/tiny/hi\\n%%files\\n/usr/share/tiny/hi\\n' > top/SPECS/t.spec && "
                 "rpmbuild --define \"_topdir $PWD/top\" -bb top/SPECS/t.spec >/dev/null 2>&1 && "
                 "cp top/RPMS/noarch/tiny-1.0-1.noarch.rpm t.rpm",
                 dir),
              0);
    ByteVec rpm = readFile(dir + "/t.rpm");
    RunResult r = runIn(dir, {"t.rpm"});
    EXPECT_EQ(r.status, 0);
    // The big-endian entry count sits at bytes 104 to 107, 8 bytes into the signature header after
    // the 96-byte lead.
    uint32_t count = (uint32_t)rpm[104] << 24 | rpm[105] << 16 | rpm[106] << 8 | rpm[107];
    std::string lines = "Redhat Package Manager v3.0, tiny-1.0-1\n" + std::to_string(count) + " Index entries start @0x70\n";
    EXPECT_EQ(r.out.substr(0, lines.size()), lines);
    // One "Tag:" line per entry, the first from the bytes at 112.
    size_t tags = 0;
    // p++ moves past each match so the same "Tag: 0x" is not counted twice.
    for (size_t p = 0; (p = r.out.find("Tag: 0x", p)) != std::string::npos; p++) tags++;
    EXPECT_EQ(tags, count);
    char first[96];
    // The first Tag line must come from the entry at 112: tag from bytes 112 to 115, type from 116
    // to 119, both big-endian.
    snprintf(first, sizeof first, "Tag: 0x%x, Typ: %d, ", rpm[112] << 24 | rpm[113] << 16 | rpm[114] << 8 | rpm[115],
             rpm[116] << 24 | rpm[117] << 16 | rpm[118] << 8 | rpm[119]);
    EXPECT_TRUE(contains(r.out, lines + first)) << r.out;
    EXPECT_EQ(r.err, "");
    r = runIn(dir, {"t.rpm", "-v"});
    EXPECT_TRUE(contains(r.out, "Type: 0, Arch: 1, Name: tiny-1.0-1. OS 1, Sigtype: 5\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "Header version 1, " + std::to_string(count) + " entries, spanning ")) << r.err;

    // Keeps two whole entries and 5 bytes of the next: 112 + 32 + 5 = 149 = 0x95, and entry 2,
    // counted from 0, starts at 0x90.
    rpm.resize(112 + 16 * 2 + 5);
    r = runFile("cut.rpm", rpm, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "RPM index entry 2 @0x90 is cut off by the end of the file (0x95 bytes)\n");
    // 100 bytes hold the 96-byte lead but not the signature header, so only the lead line prints
    // before failing.
    rpm.resize(100);
    r = runFile("lead.rpm", rpm, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Redhat Package Manager v3.0, tiny-1.0-1\n");
}

TEST(Rar, BlockHeaderWords) {
    Bytes rar;
    // The RAR signature padded with two zero bytes to 8, then nine little-endian words 0x11 to
    // 0x99 that the report prints back in order.
    rar.put(std::string("Rar!\x1A\x07\x00\x00", 8));
    for (uint32_t i = 1; i <= 9; i++) rar.le32(i * 0x11);
    RunResult r = runFile("a.rar", rar.b, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "a.rar: RAR archive\n");
    EXPECT_EQ(r.out, "BBH: CRC 0x11, header Size: 0x22, Type: 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 , 0x99\n");
    // With extract the members are read: these words are no RAR block.
    r = runFile("a.rar", rar.b, {"extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "a.rar: the entry list breaks off: ")) << r.err;
    // Cutting 8 + 36 = 44 bytes to 40 (0x28) breaks the last word; nothing reaches stdout and the
    // status is 1.
    rar.b.resize(40);
    r = runFile("a.rar", rar.b, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "a.rar: RAR archive\nRAR block header @0x8 is cut off by the end of the file (0x28 bytes)\n");
}

TEST(Xar, TableOfContents) {
    std::string toc = "<?xml version=\"1.0\"?><xar><toc><file id=\"1\"><name>a</name></file></toc></xar>";
    // zlib's compress() writes a two-byte header, the deflate data and a four-byte check value;
    // compressBound sizes the buffer and `bound` returns the length used.
    uLongf bound = compressBound(toc.size());
    ByteVec packed(bound);
    ASSERT_EQ(compress(packed.data(), &bound, (const Bytef*)toc.data(), toc.size()), Z_OK);
    packed.resize(bound);
    // Builds a XAR file: "xar!", header size 28, version 1, the compressed and uncompressed TOC
    // lengths as 64-bit big-endian, the checksum algorithm as 32-bit, then `body`; 4+2+2+8+8+4 =
    // 28, so the TOC starts at 0x1c. A zero `length` writes packed.size(), even when `body` is
    // shorter.
    auto xar = [&](uint32_t algorithm, uint64_t unpacked, const ByteVec& body, uint64_t length = 0) {
        Bytes x;
        x.put("xar!").be16(28).be16(1).be64(length ? length : packed.size()).be64(unpacked).be32(algorithm).put(body);
        return x.b;
    };
    RunResult r = runFile("a.xar", xar(1, toc.size(), packed), {});
    EXPECT_EQ(r.status, 0);
    // RC is zlib's return code, 0 for success, followed by the decoded TOC.
    EXPECT_EQ(r.out, "XAR! version 1, checksum: 1\nTOC: " + std::to_string(packed.size()) + " compressed, " +
                         std::to_string(toc.size()) + " uncompressed\nRC: 0\n" + toc + "\n");
    EXPECT_EQ(r.err, "not yet\n");

    ByteVec corrupt = packed;
    corrupt[0] = 0x79;  // not a zlib header
    ByteVec cut(packed.begin(), packed.end() - 4);
    // In the cases -3 is zlib's Z_DATA_ERROR and -5 Z_BUF_ERROR; with room for 10 bytes the first
    // 10 are still printed, and the cut case declares packed.size() bytes while only packed.size()
    // - 4 follow the header.
    struct Case {
        const char* label;
        ByteVec file;
        int status;
        std::string outTail, err;
    } cases[] = {
        {"checksum algorithm", xar(5, toc.size(), packed), 1, "", "Unrecognized checksum algorithm 5! Please tell Q!\n"},
        {"corrupt", xar(0, toc.size(), corrupt), 0, "RC: -3\n\n", "not yet\n"},
        {"short room", xar(0, 10, packed), 0, "RC: -5\n" + toc.substr(0, 10) + "\n", "not yet\n"},
        // The stated length ends before the stream's check value: zlib needs more input.
        {"stream ends early", xar(0, toc.size() + 1, packed, packed.size() - 4), 0, "RC: -3\n" + toc + "\n", "not yet\n"},
        {"cut off", xar(0, toc.size(), cut), 1, " uncompressed\n",
         "XAR table of contents @0x1c (0x" + [&] { char b[16]; snprintf(b, sizeof b, "%zx", packed.size()); return std::string(b); }() +
             " bytes) is cut off by the end of the file (0x" +
             [&] { char b[16]; snprintf(b, sizeof b, "%zx", 28 + cut.size()); return std::string(b); }() + " bytes)\n"},
        {"above the limit", xar(0, 1ull << 40, packed), 1, " uncompressed\n",
         "Table of contents of 1099511627776 bytes is above the limit of 268435456 bytes; not decoded\n"},
        {"header cut off", ByteVec{'x', 'a', 'r', '!', 0, 28}, 1, "", "XAR header @0x0 is cut off by the end of the file (0x6 bytes)\n"},
        // 250 MiB declared: the text grows only as it is decoded.
        {"large declared size", xar(0, 250ull << 20, packed), 0, "RC: 0\n" + toc + "\n", "not yet\n"},
    };
    for (auto& c : cases) {
        // Every case is measured and must stay under 64 MiB peak where memory can be measured,
        // including 1 << 40 and 250 MiB declared sizes.
        r = runFile("x.xar", c.file, {}, nullptr, true);
        if (memoryMeasurable()) {
        EXPECT_LT(r.peakKiB, 64 * 1024) << c.label;
    }
        EXPECT_EQ(r.status, c.status) << c.label;
        // Only the tail of stdout is compared; std::min keeps substr in range when the output is
        // shorter than outTail.
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), c.outTail.size())), c.outTail) << c.label << r.out;
        EXPECT_EQ(r.err, c.err) << c.label;
    }
}

// cpio: the portable (odc) form is named; newc is not recognised.
TEST(Cpio, OnlyTheOdcFormIsNamed) {
    std::string dir = makeTempDir();
    // cpio -H odc writes the portable ASCII form and -H newc the SVR4 form; only the first is
    // named, while the second is reported unrecognized with status 0.
    ASSERT_EQ(sh("echo hi > c.txt && echo c.txt | cpio -o -H odc > odc.cpio 2>/dev/null && "
                 "echo c.txt | cpio -o -H newc > newc.cpio 2>/dev/null",
                 dir),
              0);
    RunResult r = runIn(dir, {"odc.cpio"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "CPIO Archive\n");
    r = runIn(dir, {"newc.cpio"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "newc.cpio: not a recognized image. Sorry\n")) << r.err;
}
