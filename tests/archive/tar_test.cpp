// Tar archives: dialects, listings, extraction, malformed headers.
#include "archive/archive.h"
#include "archive/archive_fixtures.h"
#include "core/runstate.h"

#include <gtest/gtest.h>

using namespace archfx;

// GNU tar's three formats: identification, and every regular member back
// byte for byte (the 5D 00 file included); links come out as files of their
// data size, never as links.
TEST(Tar, RealArchivesOfEveryFormatComeBackByteForByte) {
    std::string dir = makeTempDir();
    std::vector<std::string> files = makeTree(dir);
    struct Format {
        const char* name;
        const char* dialect;
    };
    for (Format f : {Format{"gnu", "GNU"}, Format{"posix", "POSIX"}, Format{"ustar", "POSIX"}}) {
        std::string tar = std::string(f.name) + ".tar";
        ASSERT_EQ(sh(std::string("tar --format=") + f.name + " --owner=root --group=root --sort=name -cf " + tar +
                         " -C tree .",
                     dir),
                  0);
        std::string run = makeTempDir();
        ASSERT_EQ(sh("cp " + dir + "/" + tar + " .", run), 0);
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
        // The symbolic link and the hard link: files of their data size (0).
        EXPECT_TRUE(isRegularFile(run + "/extracted/link")) << f.name;
        EXPECT_TRUE(isRegularFile(run + "/extracted/zhard.bin")) << f.name;
        EXPECT_EQ(readFile(run + "/extracted/zhard.bin").size(), 0u) << f.name;
        EXPECT_FALSE(contains(r.err, "This is LZMA")) << f.name;
        for (auto& out : listFiles(run + "/extracted")) EXPECT_TRUE(isRegularFile(run + "/extracted/" + out)) << out;
        if (std::string(f.name) == "posix") {
            // Extended headers come out as files, except the one of "." itself.
            EXPECT_TRUE(contains(r.err, "Refusing to write './PaxHeaders/.': it names no file\n")) << r.err;
            EXPECT_TRUE(isRegularFile(run + "/extracted/PaxHeaders/odd.bin"));
        }
        if (std::string(f.name) == "gnu") {
            EXPECT_TRUE(isRegularFile(run + "/extracted/@LongLink"));
        }
    }
}

// The -v listing of a real ustar archive, line by line, and the listing of
// an extraction: no offsets, no extended headers or "._" members.
TEST(Tar, ListingsOfARealArchive) {
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("mkdir t && printf 'hello\\n' > t/a.txt && : > ._meta && chmod 644 t/a.txt ._meta && chmod 755 t && "
                 "touch -d @1700000000.5 t/a.txt ._meta t && "  // the pax mtime record's length follows the time
                 "tar --format=posix --owner=root --group=root --sort=name "
                 "--pax-option=delete=atime,delete=ctime -cf p.tar t ._meta",
                 dir),
              0);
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
    r = runIn(dir, {"p.tar", "extract", "t/a.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "drwxr-xr-x   0 root  root            0 DATE (@TODO)  t/\n"
              "-rw-r--r--   0 root  root            6 DATE (@TODO)  t/a.txt\n"
              "EOF @0x1400\n");
    EXPECT_EQ(listFiles(dir + "/extracted"), std::vector<std::string>{"t/a.txt"});
}

TEST(Tar, CraftedHeaders) {
    ByteVec big = randomBytes(700, 3);
    Bytes base256;
    base256.put(tarOf({TarMember{"b256", big, '0', "0000644", std::string("ustar  \0", 8),
                                 std::string("\x80\0\0\0\0\0\0\0\0\0\x02\xBC", 12)}}));
    Bytes paxSized;  // pax "size" overrides the header's (here 0)
    std::string rec = "15 size=000700\n";
    paxSized.put(tarOf({TarMember{"./PaxHeaders/x", bytesOf(rec), 'x', "0000644", std::string("ustar\0" "00", 8)}},
                       false));
    paxSized.put(tarHeader(TarMember{"x", {}, '0', "0000644", std::string("ustar\0" "00", 8)})).put(big).alignTo(512).pad(1024);
    ByteVec noTail = tarOf({TarMember{"a", randomBytes(10, 1)}}, false);
    noTail.resize(noTail.size() + 100, 'z');
    ByteVec pastEnd = tarOf({TarMember{"a", randomBytes(1000, 1)}}, false);
    pastEnd.resize(512 + 600);
    ByteVec emptyMode = tarOf({TarMember{"m", {}, '0', ""}});
    ByteVec oddMode = tarOf({TarMember{"m", {}, '0', "000064x"}});
    ByteVec blankMode = tarOf({TarMember{"m", {}, '5', "0000755 "}});
    ByteVec blanks = tarOf({TarMember{"s", randomBytes(100, 2), '0', "0000644", std::string("ustar  \0", 8), "   144 "}});
    ByteVec junkSize = tarOf({TarMember{"s", {}, '0', "0000644", std::string("ustar  \0", 8), "12a"}});
    ByteVec prefixed = tarOf({TarMember{"file", randomBytes(5, 4), '0', "0000644", std::string("ustar\0" "00", 8), "", "some/dir"}});
    ByteVec longName;
    {
        std::string name(150, 'n');
        Bytes t;
        t.put(tarOf({TarMember{"././@LongLink", bytesOf(name + std::string(1, '\0')), 'L'}}, false));
        t.put(tarOf({TarMember{"nnnn", randomBytes(3, 5)}}));
        longName = t.b;
    }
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
    for (auto& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/t.tar", c.tar);
        std::vector<std::string> args = {"t.tar"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = runIn(dir, args);
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.out, c.out) << c.label;
        std::string id = std::string("t.tar: ") + (c.tar[257 + 5] == ' ' ? "GNU" : "POSIX") + " tar archive\n";
        EXPECT_EQ(r.err, id + c.err) << c.label;
        if (c.label == std::string("data past the end, extracting")) {
            EXPECT_TRUE(listFiles(dir + "/extracted").empty());
        }
    }
    // Long names and pax sizes serve extraction too.
    std::string dir = makeTempDir();
    writeFile(dir + "/t.tar", paxSized.b);
    EXPECT_EQ(runIn(dir, {"t.tar", "extract", "x"}).status, 0);
    EXPECT_EQ(readFile(dir + "/extracted/x"), big);
    writeFile(dir + "/l.tar", longName);
    EXPECT_EQ(runIn(dir, {"l.tar", "extract"}).status, 0);
    EXPECT_EQ(readFile(dir + "/extracted/" + std::string(150, 'n')), randomBytes(3, 5));
}

// Exact-name selection: one member, a directory with its file, or nothing;
// zero-sized members are followed directly by the next header.
TEST(Tar, ExtractionSelectsExactNames) {
    ByteVec f = randomBytes(513, 11), g = randomBytes(20, 12);
    ByteVec tar = tarOf({TarMember{"d", {}, '5', "0000755"}, TarMember{"d/f", f}, TarMember{"empty", {}},
                         TarMember{"d/g", g}});
    std::string dir = makeTempDir();
    writeFile(dir + "/t.tar", tar);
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
    r = runIn(all, {"t.tar", "extract", "all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(isDirectory(all + "/extracted/d"));
    EXPECT_EQ(readFile(all + "/extracted/d/f"), f);
    EXPECT_EQ(listFiles(all + "/extracted"), (std::vector<std::string>{"d/f", "d/g", "empty"}));

    std::string none = makeTempDir();
    writeFile(none + "/t.tar", tar);
    r = runIn(none, {"t.tar", "extract", "nosuch"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "t.tar: GNU tar archive\n");
    EXPECT_TRUE(listFiles(none + "/extracted").empty());
}

// Members come out byte for byte, except that a name holding LONELY_N_SINGLE
// gets the portion writer's fixed line, as every extracted component does.
TEST(Tar, LonelyNamesGetTheFixedLine) {
    Bytes lz;
    lz.u8(0x5D).u8(0).put(randomBytes(100, 1));
    ByteVec tar = tarOf({TarMember{"fw/LONELY_N_SINGLE.bin", randomBytes(64, 2)}, TarMember{"lz", lz.b}});
    std::string dir = makeTempDir();
    writeFile(dir + "/t.tar", tar);
    RunResult r = runIn(dir, {"t.tar", "extract"});
    EXPECT_EQ(r.status, 0);
    ByteVec lonely = readFile(dir + "/extracted/fw/LONELY_N_SINGLE.bin");
    ASSERT_EQ(lonely.size(), 53u);
    EXPECT_EQ(lonely[51], '\n');
    EXPECT_EQ(lonely[52], 0);
    EXPECT_EQ(readFile(dir + "/extracted/lz"), lz.b);
    EXPECT_EQ(r.err, "t.tar: GNU tar archive\n");
}

// A V7 header (no magic) is not detected as tar; the reader names no dialect.
TEST(Tar, OldHeadersHaveNoDialect) {
    ByteVec v7 = tarOf({TarMember{"a", randomBytes(4, 1), '0', "0000644", std::string(8, '\0')}});
    resetRunState();
    g_endRunThrows = 1;
    fileName = "v7.tar";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int rc = handleTar(v7.data(), v7.size(), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "v7.tar:  tar archive\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(handleTar(nullptr, 0, nullptr), 1);

    std::string dir = makeTempDir();
    writeFile(dir + "/v7.tar", v7);
    RunResult r = runIn(dir, {"v7.tar"});
    EXPECT_TRUE(contains(r.err, "not a recognized image")) << r.err;
}

TEST(Tar, PermissionText) {
    struct Case {
        const char* mode;
        const char* text;
    } cases[] = {{"0000644", "rw-r--r--"}, {"0000755", "rwxr-xr-x"}, {"7", "?!?" "?!?rwx"},
                 {"", "?!?" "?!?" "?!?"},        {"0001777", "rwxrwxrwx"}, {"12", "?!?--x-w-"}};
    for (auto& c : cases) EXPECT_STREQ(modeToText(c.mode), c.text) << c.mode;
    EXPECT_STREQ(modeToText(nullptr), "?!?!?!?");
    const char flags[] = {0, '0', '1', '2', '3', '4', '5', '6', '7', 'g', 'x', 'L', 'K'};
    std::string chars;
    for (char f : flags) chars += typeFlagToChar(f);
    EXPECT_EQ(chars, "--Llcbdp!Gx??");
}
