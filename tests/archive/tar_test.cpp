// Tar archives: dialects, listings, extraction, malformed headers.
#include "archive/archive.h"
#include "archive/archive_fixtures.h"
#include "core/runstate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace archfx;

// GNU tar's formats: identification, and every regular member back byte for
// byte (the 5D 00 file included); the symbolic link as a link, the hard link
// as a hard link; no record that describes a member becomes a file.
TEST(Tar, RealArchivesOfEveryFormatComeBackByteForByte) {
    std::string dir = makeTempDir();
    std::vector<std::string> files = makeTree(dir);
    // name is the value given to GNU tar's --format option, and dialect is the word the tool must
    // print for that archive.
    struct Format {
        const char* name;
        const char* dialect;
    };
    // Only the gnu format is identified as GNU; archives written as posix and as ustar both
    // identify as POSIX.
    for (Format f : {Format{"gnu", "GNU"}, Format{"posix", "POSIX"}, Format{"ustar", "POSIX"}}) {
        std::string tar = std::string(f.name) + ".tar";
        // Fixing owner, group and name order gives every run the same header sequence, whatever
        // the machine's users or directory order.
        ASSERT_EQ(sh(std::string("tar --format=") + f.name + " --owner=root --group=root --sort=name -cf " + tar +
                         " -C tree .",
                     dir),
                  0);
        std::string run = makeTempDir();
        // The archive is copied into a fresh directory, so each format extracts into its own
        // "extracted" directory, apart from the source tree.
        ASSERT_EQ(sh("cp " + dir + "/" + tar + " .", run), 0);
        // Given only the archive name, the tool writes its identification to stderr and nothing to
        // stdout.
        RunResult id = runIn(run, {tar});
        EXPECT_EQ(id.status, 0);
        EXPECT_EQ(id.out, "");
        EXPECT_EQ(id.err, tar + ": " + f.dialect + " tar archive\n");

        RunResult r = runIn(run, {tar, "extract"});
        EXPECT_EQ(r.status, 0) << f.name << r.err;
        for (auto& file : files)
            EXPECT_EQ(readFile(run + "/extracted/" + file), readFile(dir + "/tree/" + file)) << f.name << " " << file;
        EXPECT_TRUE(isDirectory(run + "/extracted/empty")) << f.name;
        EXPECT_TRUE(isDirectory(run + "/extracted/d/sub")) << f.name;
        EXPECT_EQ(linkTarget(run + "/extracted/link"), "d/f.txt") << f.name;
        // lstat compares the entries themselves; equal inodes show that zhard.bin was made as a
        // hard link to odd.bin and not as a second copy.
        struct stat a, b;
        ASSERT_EQ(lstat((run + "/extracted/zhard.bin").c_str(), &a), 0) << f.name;
        ASSERT_EQ(lstat((run + "/extracted/odd.bin").c_str(), &b), 0) << f.name;
        EXPECT_EQ(a.st_ino, b.st_ino) << f.name;
        // The tree holds a member whose data begins with 5D 00; it must be written as plain data,
        // with no message calling it LZMA.
        EXPECT_FALSE(contains(r.err, "This is LZMA")) << f.name;
        // listFiles reports links alongside regular files, so the expected list is the tree's
        // files plus the symbolic link and the hard link, sorted.
        std::vector<std::string> expected = files;
        expected.push_back("link");
        expected.push_back("zhard.bin");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listFiles(run + "/extracted"), expected) << f.name;
    }
}

// The -v listing of a real ustar archive, line by line, and the listing of
// an extraction: no offsets, no extended headers or "._" members.
TEST(Tar, ListingsOfARealArchive) {
    std::string dir = makeTempDir();
    // The .5 second makes tar write an mtime record: "22 mtime=1700000000.5\n" is 2+1+18+1 = 22
    // bytes, the size every PaxHeaders line shows. Deleting atime and ctime keeps that size fixed.
    ASSERT_EQ(sh("mkdir t && printf 'hello\\n' > t/a.txt && : > ._meta && chmod 644 t/a.txt ._meta && chmod 755 t && "
                 "touch -d @1700000000.5 t/a.txt ._meta t && "  // the pax mtime record's length follows the time
                 "tar --format=posix --owner=root --group=root --sort=name "
                 "--pax-option=delete=atime,delete=ctime -cf p.tar t ._meta",
                 dir),
              0);
    // Each offset is where a member's data starts, one block past its header. A pax header and its
    // record take two blocks, so members sit 0x400 apart. "EOF @" gives the offset after the last
    // member, here ._meta's empty data at 0x1400.
    RunResult r = runIn(dir, {"p.tar", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "0x000200: xrw-r--r--   0                      22 DATE (@TODO)  ./PaxHeaders/t\n"
              "0x000600: drwxr-xr-x   0 root  root            0 DATE (@TODO)  t/\n"
              "0x000800: xrw-r--r--   0                      22 DATE (@TODO)  t/PaxHeaders/a.txt\n"
              "0x000c00: -rw-r--r--   0 root  root            6 DATE (@TODO)  t/a.txt\n"
              "0x001000: xrw-r--r--   0                      22 DATE (@TODO)  ./PaxHeaders/._meta\n"
              "0x001400: -rw-r--r--   0 root  root            0 DATE (@TODO)  ._meta\n"
              "EOF @0x1400\n")
        << r.out;
    // Selecting t/a.txt still lists the t/ entry it passes, but only the file is written; this
    // listing has no offsets and no pax records.
    r = runIn(dir, {"p.tar", "extract", "t/a.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "drwxr-xr-x   0 root  root            0 DATE (@TODO)  t/\n"
              "-rw-r--r--   0 root  root            6 DATE (@TODO)  t/a.txt\n"
              "EOF @0x1400\n");
    EXPECT_EQ(listFiles(dir + "/extracted"), std::vector<std::string>{"t/a.txt"});
}

// Hand-built archives, each run once with -v or extract, with the expected status, stdout and
// stderr for each case.
TEST(Tar, CraftedHeaders) {
    // big is the 700-byte body shared by the base-256 and pax cases, and is compared later with
    // the extracted x.
    ByteVec big = randomBytes(700, 3);
    Bytes base256;
    // The size field's leading 0x80 byte marks GNU base-256; its last bytes read big-endian as
    // 0x02BC = 700, the length of big. The "ustar  \0" magic makes this a GNU header.
    base256.put(tarOf({TarMember{"b256", big, '0', "0000644", std::string("ustar  \0", 8),
                                 std::string("\x80\0\0\0\0\0\0\0\0\0\x02\xBC", 12)}}));
    Bytes paxSized;  // pax "size" overrides the header's (here 0)
    std::string rec = "15 size=000700\n";
    // Passing false to tarOf leaves off the end blocks, so the real member can follow. The record
    // counts its own length: 2 + 1 + 11 + 1 = 15.
    paxSized.put(tarOf({TarMember{"./PaxHeaders/x", bytesOf(rec), 'x', "0000644", std::string("ustar\0" "00", 8)}},
                       false));
    // x's header says size 0; only the pax size of 700 makes the reader take big's bytes, which
    // are aligned to 512 and then padded by 1024.
    paxSized.put(tarHeader(TarMember{"x", {}, '0', "0000644", std::string("ustar\0" "00", 8)})).put(big).alignTo(512).pad(1024);
    // The error message shows this is 1024 bytes, a header plus one data block with no end blocks.
    // The 100 'z' bytes then form a second header that stops at 0x464.
    ByteVec noTail = tarOf({TarMember{"a", randomBytes(10, 1)}}, false);
    noTail.resize(noTail.size() + 100, 'z');
    // Cut to 0x458 bytes, 600 past the header, so the 1000-byte member's data (0x200 to 0x5e8)
    // runs past the end. Listing still succeeds but prints no EOF line.
    ByteVec pastEnd = tarOf({TarMember{"a", randomBytes(1000, 1)}}, false);
    pastEnd.resize(512 + 600);
    // These three cases vary only the mode field: an empty mode, a non-octal last character, and a
    // directory mode ended by a blank.
    ByteVec emptyMode = tarOf({TarMember{"m", {}, '0', ""}});
    ByteVec oddMode = tarOf({TarMember{"m", {}, '0', "000064x"}});
    ByteVec blankMode = tarOf({TarMember{"m", {}, '5', "0000755 "}});
    // "   144 " is octal 100 padded with blanks and must be read as 100. "12a" contains a
    // non-octal character and stops the listing with status 1.
    ByteVec blanks = tarOf({TarMember{"s", randomBytes(100, 2), '0', "0000644", std::string("ustar  \0", 8), "   144 "}});
    ByteVec junkSize = tarOf({TarMember{"s", {}, '0', "0000644", std::string("ustar  \0", 8), "12a"}});
    // The ustar prefix "some/dir" is joined to the name with a slash.
    ByteVec prefixed = tarOf({TarMember{"file", randomBytes(5, 4), '0', "0000644", std::string("ustar\0" "00", 8), "", "some/dir"}});
    ByteVec longName;
    {
        // A 150-byte name does not fit the 100-byte name field, so it travels in an L record of
        // 151 bytes (name plus NUL), which replaces the next header's name "nnnn".
        std::string name(150, 'n');
        Bytes t;
        t.put(tarOf({TarMember{"././@LongLink", bytesOf(name + std::string(1, '\0')), 'L'}}, false));
        t.put(tarOf({TarMember{"nnnn", randomBytes(3, 5)}}));
        longName = t.b;
    }
    // out and err are the expected stdout and the stderr that follows the identification line; the
    // loop builds that line itself.
    struct Case {
        const char* label;
        ByteVec tar;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    std::vector<Case> cases = {
        {"base-256 size", base256.b, {"-v"}, 0,
         "0x000200: -rw-r--r--   0 root  root          700 DATE (@TODO)  b256\nEOF @0x600\n", ""},
        {"pax size", paxSized.b, {"-v"}, 0,
         "0x000200: xrw-r--r--   0 root  root           15 DATE (@TODO)  ./PaxHeaders/x\n"
         "0x000600: -rw-r--r--   0 root  root          700 DATE (@TODO)  x\nEOF @0xa00\n", ""},
        {"header cut off", noTail, {"-v"}, 1,
         "0x000200: -rw-r--r--   0 root  root           10 DATE (@TODO)  a\n",
         "Tar header @0x400 is cut off by the end of the file (0x464 bytes)\n"},
        {"data past the end, listing", pastEnd, {"-v"}, 0,
         "0x000200: -rw-r--r--   0 root  root         1000 DATE (@TODO)  a\n", ""},
        {"data past the end, extracting", pastEnd, {"extract"}, 1,
         "-rw-r--r--   0 root  root         1000 DATE (@TODO)  a\n",
         "a: 0x3e8 bytes of data @0x200 run past the end of the file (0x458 bytes); not written\n"},
        {"empty mode", emptyMode, {"-v"}, 0,
         "0x000200: -?!?" "?!?" "?!?   0 root  root            0 DATE (@TODO)  m\nEOF @0x200\n", ""},
        {"non-octal mode", oddMode, {"-v"}, 0,
         "0x000200: x??\n-rw-r--?!?   0 root  root            0 DATE (@TODO)  m\nEOF @0x200\n", ""},
        {"mode ended by a blank", blankMode, {"-v"}, 0,
         "0x000200: drwxr-xr-x   0 root  root            0 DATE (@TODO)  m\nEOF @0x200\n", ""},
        {"blanks around size digits", blanks, {"-v"}, 0,
         "0x000200: -rw-r--r--   0 root  root          100 DATE (@TODO)  s\nEOF @0x400\n", ""},
        {"malformed size", junkSize, {"-v"}, 1, "", "Malformed tar header @0x0: size field \"12a\"\n"},
        {"ustar prefix", prefixed, {"-v"}, 0,
         "0x000200: -rw-r--r--   0 root  root            5 DATE (@TODO)  some/dir/file\nEOF @0x400\n", ""},
        {"GNU long name", longName, {"-v"}, 0,
         "0x000200: ?rw-r--r--   0 root  root          151 DATE (@TODO)  ././@LongLink\n"
         "0x000600: -rw-r--r--   0 root  root            3 DATE (@TODO)  " + std::string(150, 'n') +
         "\nEOF @0x800\n", ""},
    };
    // Each case gets its own directory, so no extraction output leaks into a later case.
    for (auto& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/t.tar", c.tar);
        std::vector<std::string> args = {"t.tar"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = runIn(dir, args);
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.out, c.out) << c.label;
        // Byte 262 is the sixth magic byte. A blank there ("ustar  \0") means GNU, anything else
        // POSIX, so each case's identification line follows from its own bytes.
        std::string id = std::string("t.tar: ") + (c.tar[257 + 5] == ' ' ? "GNU" : "POSIX") + " tar archive\n";
        EXPECT_EQ(r.err, id + c.err) << c.label;
        // Only the failing extraction also checks the output directory, showing that the over-long
        // member is not written at all.
        if (c.label == std::string("data past the end, extracting")) {
            EXPECT_TRUE(listFiles(dir + "/extracted").empty());
        }
    }
    // Long names and pax sizes serve extraction too.
    std::string dir = makeTempDir();
    // Extracting x must take its 700 bytes from the pax size, not from the header's 0.
    writeFile(dir + "/t.tar", paxSized.b);
    EXPECT_EQ(runIn(dir, {"t.tar", "extract", "x"}).status, 0);
    EXPECT_EQ(readFile(dir + "/extracted/x"), big);
    writeFile(dir + "/l.tar", longName);
    EXPECT_EQ(runIn(dir, {"l.tar", "extract"}).status, 0);
    // The name from the L record becomes the written file's name.
    EXPECT_EQ(readFile(dir + "/extracted/" + std::string(150, 'n')), randomBytes(3, 5));
}

// Exact-name selection: one member, a directory with its file, or nothing;
// zero-sized members are followed directly by the next header.
TEST(Tar, ExtractionSelectsExactNames) {
    // f's 513 bytes take two blocks. So d's header is at 0, d/f's header at 0x200 with data from
    // 0x400 to 0x800, and empty's header at 0x800 with its data offset at 0xa00. d/g's header sits
    // right at 0xa00, with its data at 0xc00.
    ByteVec f = randomBytes(513, 11), g = randomBytes(20, 12);
    ByteVec tar = tarOf({TarMember{"d", {}, '5', "0000755"}, TarMember{"d/f", f}, TarMember{"empty", {}},
                         TarMember{"d/g", g}});
    std::string dir = makeTempDir();
    writeFile(dir + "/t.tar", tar);
    // Naming d/g writes only that file, under d; listFiles lists no directories.
    RunResult r = runIn(dir, {"t.tar", "extract", "d/g"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listFiles(dir + "/extracted"), std::vector<std::string>{"d/g"});
    EXPECT_EQ(readFile(dir + "/extracted/d/g"), g);
    r = runIn(dir, {"t.tar", "-v"});
    EXPECT_TRUE(contains(r.out, "0x000a00: -rw-r--r--   0 root  root            0 DATE (@TODO)  empty\n"
                                "0x000c00: -rw-r--r--   0 root  root           20 DATE (@TODO)  d/g\n"))
        << r.out;

    std::string all = makeTempDir();
    writeFile(all + "/t.tar", tar);
    // The argument "all" extracts every member: the d directory, both files and the empty one.
    r = runIn(all, {"t.tar", "extract", "all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(isDirectory(all + "/extracted/d"));
    EXPECT_EQ(readFile(all + "/extracted/d/f"), f);
    EXPECT_EQ(listFiles(all + "/extracted"), (std::vector<std::string>{"d/f", "d/g", "empty"}));

    std::string none = makeTempDir();
    writeFile(none + "/t.tar", tar);
    // A name that matches nothing is not an error: status 0, only the identification line, and an
    // empty output directory.
    r = runIn(none, {"t.tar", "extract", "nosuch"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "t.tar: GNU tar archive\n");
    EXPECT_TRUE(listFiles(none + "/extracted").empty());
}

// Members come out byte for byte, except that a name holding LONELY_N_SINGLE
// gets the portion writer's fixed line, as every extracted component does.
TEST(Tar, LonelyNamesGetTheFixedLine) {
    Bytes lz;
    // lz begins with 5D 00 and must still be written exactly as stored.
    lz.u8(0x5D).u8(0).put(randomBytes(100, 1));
    ByteVec tar = tarOf({TarMember{"fw/LONELY_N_SINGLE.bin", randomBytes(64, 2)}, TarMember{"lz", lz.b}});
    std::string dir = makeTempDir();
    writeFile(dir + "/t.tar", tar);
    RunResult r = runIn(dir, {"t.tar", "extract"});
    EXPECT_EQ(r.status, 0);
    ByteVec lonely = readFile(dir + "/extracted/fw/LONELY_N_SINGLE.bin");
    // The 64 random bytes come back as 53 bytes ending in a newline and a NUL. lz is unchanged,
    // and stderr holds only the identification line.
    ASSERT_EQ(lonely.size(), 53u);
    EXPECT_EQ(lonely[51], '\n');
    EXPECT_EQ(lonely[52], 0);
    EXPECT_EQ(readFile(dir + "/extracted/lz"), lz.b);
    EXPECT_EQ(r.err, "t.tar: GNU tar archive\n");
}

// A V7 header (no magic) is found by its checksum; the reader names no dialect.
TEST(Tar, OldHeadersHaveNoDialect) {
    // Eight NUL bytes in place of the magic give a V7 header, which can be recognised only by its
    // checksum.
    ByteVec v7 = tarOf({TarMember{"a", randomBytes(4, 1), '0', "0000644", std::string(8, '\0')}});
    // Calling handleTar directly needs the run state reset and fileName set, since fileName
    // supplies the name in the identification line. The empty dialect leaves two blanks after the
    // colon.
    resetRunState();
    g_endRunThrows = 1;
    fileName = "v7.tar";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int rc = handleTar(v7.data(), v7.size(), nullptr).status;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "v7.tar:  tar archive\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    // An empty buffer yields status 1.
    EXPECT_EQ(handleTar(nullptr, 0, nullptr).status, 1);

    std::string dir = makeTempDir();
    writeFile(dir + "/v7.tar", v7);
    RunResult r = runIn(dir, {"v7.tar", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "v7.tar:  tar archive\n");
    EXPECT_EQ(readFile(dir + "/extracted/a"), randomBytes(4, 1));
    // The same header with its checksum broken is no tar.
    v7[148] = '7';
    writeFile(dir + "/bad.tar", v7);
    r = runIn(dir, {"bad.tar"});
    EXPECT_TRUE(contains(r.err, "not a recognized image")) << r.err;
}

namespace {

// A header built field by field; the checksum is computed last (as signed
// bytes when `signedSum`).
struct RawHeader {
    // The header starts zeroed, so any field left unset stays NUL.
    uint8_t h[512] = {};
    // Writes text at offset at with no terminating NUL, and returns the header so calls can chain.
    RawHeader& field(size_t at, const std::string& text) {
        memcpy(h + at, text.data(), text.size());
        return *this;
    }
    // Blanks the 8-byte checksum field before summing, as tar counts it as spaces, then stores six
    // octal digits and a NUL, leaving byte 155 a blank. With signedSum, bytes from 0x80 up count
    // negative: 0xE9 adds -23 rather than 233.
    ByteVec done(bool signedSum = false) {
        memset(h + 148, ' ', 8);
        long sum = 0;
        for (uint8_t c : h) sum += signedSum ? (long)(int8_t)c : (long)c;
        char text[8];
        snprintf(text, sizeof text, "%06lo", (unsigned long)sum);
        memcpy(h + 148, text, 7);
        return ByteVec(h, h + 512);
    }
};

// Sets name, mode 0644, zero uid, gid and mtime, an 11-digit octal size, the type flag at 156 and
// the magic at 257. Callers may add fields before done(). Size 700 gives "00000001274".
RawHeader rawMember(const std::string& name, size_t size, char type = '0', const std::string& magic = "ustar\0" "00") {
    RawHeader r;
    char sizeText[16];
    snprintf(sizeText, sizeof sizeText, "%011o", (unsigned)size);
    r.field(0, name).field(100, "0000644").field(108, "0000000").field(116, "0000000").field(124, sizeText);
    r.field(136, "00000000000").field(156, std::string(1, type)).field(257, magic);
    return r;
}

// Puts the data after the header and aligns to the next 512-byte boundary, as tar data blocks
// require.
ByteVec withData(const ByteVec& header, const ByteVec& data) {
    Bytes b;
    b.put(header).put(data).alignTo(512);
    return b.b;
}

// A record's decimal length counts its own digits, so n grows until digits plus body equal n. For
// " a=bc\n" (6 bytes), n starts at 7, which has one digit, giving "7 a=bc\n".
ByteVec paxRecord(const std::string& key, const std::string& value) {
    std::string body = " " + key + "=" + value + "\n";
    size_t n = body.size() + 1;
    while (std::to_string(n).size() + body.size() != n) n++;
    return bytesOf(std::to_string(n) + body);
}

}  // namespace

// Header forms GNU tar reads, and records that describe the next member
// (never written as files): what each case extracts, and its status.
TEST(Tar, HeaderFormsAndDescribingRecords) {
    ByteVec data = randomBytes(700, 51);
    // Joins already-built members, then applies pad(1024) to end the archive.
    auto tarOfParts = [](std::vector<ByteVec> parts) {
        Bytes b;
        for (auto& p : parts) b.put(p);
        b.pad(1024);
        return b.b;
    };
    // star/xstar: a 131-byte prefix and "tar" at the header's end.
    ByteVec star = withData(rawMember("file", 700)
                                .field(345, std::string(131, 'p'))
                                .field(476, "14500000000")
                                .field(508, std::string("tar\0", 4))
                                .done(),
                            data);
    // Old tars summed the header as signed bytes.
    ByteVec signedSum = withData(rawMember("caf\xE9", 700).done(true), data);
    // A correct checksum has its first digit changed, so the header no longer matches and
    // extraction stops with status 1 and writes nothing.
    ByteVec badSum = rawMember("x", 0).done();
    badSum[148] = '1';
    // pax: raw name bytes under hdrcharset=BINARY, a link path, times and
    // vendor keywords that change nothing written.
    ByteVec paxData;
    // The path record replaces the header name "short" with raw bytes including 0xFF. The mtime
    // and SCHILY xattr records must be accepted without changing what is written.
    for (auto rec : {paxRecord("hdrcharset", "BINARY"), paxRecord("path", "bin\xFF/name"),
                     paxRecord("mtime", "1700000000.123456789"), paxRecord("SCHILY.xattr.user.a", "v")})
        paxData.insert(paxData.end(), rec.begin(), rec.end());
    ByteVec pax = tarOfParts({withData(rawMember("PaxHeader/x", paxData.size(), 'x').done(), paxData),
                              withData(rawMember("short", 700).done(), data)});
    // The linkpath record's 150 't's replace "short-target" in the symbolic link header that
    // follows.
    ByteVec linkData = paxRecord("linkpath", std::string(150, 't'));
    ByteVec paxLink = tarOfParts({withData(rawMember("PaxHeader/l", linkData.size(), 'x').done(), linkData),
                                  rawMember("l", 0, '2').field(157, "short-target").done()});
    // GNU K (long link name), Solaris ACL (A) and xattr (X) records.
    std::string longTarget(120, 'k');
    // The K record's data is the 120-byte target plus a NUL, 121 bytes, and replaces the link
    // header's "cut".
    ByteVec gnuK = tarOfParts({withData(rawMember("././@LongLink", longTarget.size() + 1, 'K', "ustar  \0").done(),
                                        bytesOf(longTarget + std::string(1, '\0'))),
                               rawMember("kl", 0, '2', "ustar  \0").field(157, "cut").done()});
    // The A record holds ACL text and the X record a pax-style record. Neither becomes a file, so
    // only f is written, with data.
    ByteVec acl = tarOfParts({withData(rawMember("f", 12, 'A').done(), bytesOf("user::rw-\n\0\0")),
                              withData(rawMember("X/f", 10, 'X').done(), paxRecord("a", "bc")),
                              withData(rawMember("f", 700).done(), data)});
    // Names that leave nothing: "//" and "./././" as directories are the
    // extraction directory itself; as a file with data, refused.
    ByteVec roots = tarOfParts({rawMember("//", 0, '5').done(), rawMember("./././", 0, '5').done(),
                                withData(rawMember("kept", 700).done(), data)});
    // A regular file whose name reduces to nothing is refused with status 1.
    ByteVec rootFile = tarOfParts({withData(rawMember("./././", 700).done(), data)});
    // A regular-type entry whose name ends in a slash becomes a directory, so listFiles finds
    // nothing and its 700 bytes are skipped.
    ByteVec slashFile = tarOfParts({withData(rawMember("adir/", 700, '0').done(), data)});  // a directory, as tar reads it
    // Type 3 is a character device; it is not created, and the status is 1.
    ByteVec device = tarOfParts({rawMember("dev/null", 0, '3').done()});
    // A hard link whose target was never extracted fails with status 1, and the message names the
    // target.
    ByteVec lostLink = tarOfParts({rawMember("h", 0, '1').field(157, "missing").done()});
    // Mode 0006755 sets setuid and setgid. The file is still written, and a later check shows it
    // on disk as 0755.
    ByteVec setuid = tarOfParts({withData(rawMember("s", 700).field(100, "0006755").done(), data)});
    struct Case {
        const char* label;
        ByteVec tar;
        int status;
        std::vector<std::string> files;
        std::string err;
    };
    std::vector<Case> cases = {
        {"star prefix", star, 0, {std::string(131, 'p') + "/file"}, ""},
        {"signed checksum", signedSum, 0, {"caf\xE9"}, ""},
        {"bad checksum", badSum, 1, {}, "Malformed tar header @0x0: checksum"},
        {"pax path, hdrcharset", pax, 0, {"bin\xFF/name"}, ""},
        {"pax linkpath", paxLink, 0, {"l"}, ""},
        {"GNU K", gnuK, 0, {"kl"}, ""},
        {"ACL and xattr records", acl, 0, {"f"}, ""},
        {"root directories", roots, 0, {"kept"}, ""},
        {"root file", rootFile, 1, {}, "Refusing to write './././': it names the extraction directory itself"},
        {"slash file", slashFile, 0, {}, ""},
        {"device", device, 1, {}, "dev/null: device not made"},
        {"hard link to nothing", lostLink, 1, {}, "h: not linked: its target 'missing' was not extracted before it"},
        {"setuid", setuid, 0, {"s"}, ""},
    };
    // Each case runs a plain extract. Expected messages are matched as substrings, because stderr
    // also holds the identification line.
    for (auto& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/t.tar", c.tar);
        RunResult r = runIn(dir, {"t.tar", "extract"});
        EXPECT_EQ(r.status, c.status) << c.label << r.err;
        EXPECT_EQ(listFiles(dir + "/extracted"), c.files) << c.label;
        if (!c.err.empty()) {
            EXPECT_TRUE(contains(r.err, c.err)) << c.label << r.err;
        }
        // Only regular files are compared with data, so symbolic links in the list are skipped.
        for (auto& f : c.files) {
            if (isRegularFile(dir + "/extracted/" + f)) {
                EXPECT_EQ(readFile(dir + "/extracted/" + f), data) << c.label;
            }
        }
    }
    // Link targets, the slash file's directory and the setuid mode do not show in listFiles, so
    // they are checked here.
    std::string dir = makeTempDir();
    writeFile(dir + "/l.tar", paxLink);
    runIn(dir, {"l.tar", "extract"});
    EXPECT_EQ(linkTarget(dir + "/extracted/l"), std::string(150, 't'));
    writeFile(dir + "/k.tar", gnuK);
    runIn(dir, {"k.tar", "extract"});
    EXPECT_EQ(linkTarget(dir + "/extracted/kl"), longTarget);
    writeFile(dir + "/a.tar", slashFile);
    runIn(dir, {"a.tar", "extract"});
    EXPECT_TRUE(isDirectory(dir + "/extracted/adir"));
    writeFile(dir + "/s.tar", setuid);
    // With -v the listing still shows the setuid and setgid bits as s, though the file on disk has
    // them cleared.
    RunResult r = runIn(dir, {"s.tar", "-v", "extract"});
    EXPECT_EQ(modeOfPath(dir + "/extracted/s"), 0755u);
    EXPECT_TRUE(contains(r.out, "-rwsr-sr-x   0")) << r.out;
}

// Old GNU sparse headers: four map entries in the header, more in an
// extension header; data only where the map says, holes elsewhere.
TEST(Tar, OldGnuSparseWithExtensionHeaders) {
    // There are seven map entries: four fit in the main header and three go to the extension
    // header. Their lengths sum to 2960 stored bytes, the member's size field.
    std::vector<std::pair<uint64_t, uint64_t>> map = {{0, 512},     {8192, 512},  {20000, 100}, {40000, 512},
                                                      {65536, 512}, {90000, 300}, {200000, 512}};
    uint64_t realSize = 300000, stored = 0;
    for (auto& m : map) stored += m.second;
    // The size field holds only the stored bytes; realSize, 300000, is the length once the holes
    // are filled.
    RawHeader h = rawMember("sparse", stored, 'S', std::string("ustar  \0", 8));
    auto octal = [](uint64_t v) {
        char t[16];
        snprintf(t, sizeof t, "%011llo", (unsigned long long)v);
        return std::string(t);
    };
    // Each map entry in the header takes 24 bytes from offset 386: a 12-byte offset, then a
    // 12-byte length.
    for (size_t i = 0; i < 4; i++) h.field(386 + i * 24, octal(map[i].first)).field(386 + i * 24 + 12, octal(map[i].second));
    // Byte 482 set to 1 marks that an extension header follows; offset 483 holds the real size.
    h.h[482] = 1;
    h.field(483, octal(realSize));
    uint8_t ext[512] = {};
    // Entries 4 to 6 fill the extension block from its start, at the same 24-byte stride.
    for (size_t i = 4; i < map.size(); i++) {
        std::string o = octal(map[i].first), n = octal(map[i].second);
        memcpy(ext + (i - 4) * 24, o.data(), o.size());
        memcpy(ext + (i - 4) * 24 + 12, n.data(), n.size());
    }
    ByteVec data = randomBytes(stored, 61);
    Bytes t;
    // The extension block follows the header directly and comes before the data. The member
    // "after" checks that reading resumes at the right block.
    t.put(h.done()).put(ext, 512).put(data).alignTo(512).put(rawMember("after", 3).done()).put(bytesOf("abc")).alignTo(512).pad(1024);
    // expected starts as 300000 zeros, and each piece is copied to its map offset: the third
    // piece, data bytes 1024 to 1123, lands at 20000.
    ByteVec expected(realSize, 0);
    uint64_t from = 0;
    for (auto& m : map) {
        std::copy(data.begin() + (long)from, data.begin() + (long)(from + m.second), expected.begin() + (long)m.first);
        from += m.second;
    }
    std::string dir = makeTempDir();
    writeFile(dir + "/s.tar", t.b);
    RunResult r = runIn(dir, {"s.tar", "extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/extracted/sparse"), expected);
    EXPECT_EQ(readFile(dir + "/extracted/after"), bytesOf("abc"));
    // A map that reaches past the real size is refused by name.
    h.field(483, octal(1000));
    Bytes bad;
    bad.put(h.done()).put(ext, 512).put(data).alignTo(512).pad(1024);
    writeFile(dir + "/bad.tar", bad.b);
    r = runIn(dir, {"bad.tar", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "sparse: sparse map reaches past the file's size")) << r.err;
}

// Mode-field text and type-flag characters, tested as functions without running the tool.
TEST(Tar, PermissionText) {
    struct Case {
        const char* mode;
        const char* text;
    } cases[] = {{"0000644", "rw-r--r--"}, {"0000755", "rwxr-xr-x"}, {"7", "?!?" "?!?rwx"},
                 {"", "?!?" "?!?" "?!?"},        {"0001777", "rwxrwxrwt"}, {"0004644", "rwSr--r--"}, {"0006755", "rwsr-sr-x"}, {"12", "?!?--x-w-"}};
    // Digits fill the permission triads from the right, and missing ones show as "?!?": "7" sets
    // only the others' rwx, and "12" gives --x and -w-. 04000 and 02000 turn the owner's or
    // group's x into s, or S when that x is clear; 01000 turns the others' x into t.
    for (auto& c : cases) EXPECT_EQ(modeToText(c.mode), c.text) << c.mode;
    // A null mode gives a shorter marker than three missing triads do.
    EXPECT_EQ(modeToText(nullptr), "?!?!?!?");
    // 0 and '0' both give '-'. '1' (hard link) gives 'L' and '2' (symbolic link) 'l', then c, b,
    // d, p. '7' gives '!', 'g' gives 'G', 'x' gives 'x', and the GNU 'L' and 'K' records give '?'.
    const char flags[] = {0, '0', '1', '2', '3', '4', '5', '6', '7', 'g', 'x', 'L', 'K'};
    std::string chars;
    for (char f : flags) chars += typeFlagToChar(f);
    EXPECT_EQ(chars, "--Llcbdp!Gx??");
}
