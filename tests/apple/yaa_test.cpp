// Apple Archive entries inside PBZX streams: listing, every field kind and
// width, extraction with modes and links, damaged entries, names that try
// to leave `extracted`.
#include <gtest/gtest.h>

#include <dirent.h>

#include "apple/apple.h"
#include "apple/apple_fixtures.h"

using namespace apple;

namespace {

// Right-pads to 7 columns and leaves longer text as is. So line("rw-r--r--", "root", "root", 517,
// "usr/share/x") gives "-rw-r--r-- root    root    517     usr/share/x\n".
std::string pad7(const std::string& s) { return s.size() >= 7 ? s : s + std::string(7 - s.size(), ' '); }
std::string line(const std::string& perms, const std::string& u, const std::string& g, uint64_t size,
                 const std::string& path) {
    return "-" + perms + " " + pad7(u) + " " + pad7(g) + " " + pad7(std::to_string(size)) + " " + path + "\n";
}
const std::string kHeadLine = "PBZX containing Apple Archiver (YAA)\n";

// The archive goes in as a single stored chunk, not XZ, so each run also prints the stored-chunk
// warning.
ByteVec inPBZX(const ByteVec& archive) { return pbzx({{archive, archive.size()}}); }

// Top-level names of a directory.
std::vector<std::string> topNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A missing directory gives an empty list instead of failing.
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(YAA, ListingLines) {
    ByteVec archive = concat({
        dirEntry("usr"),
        Entry().typ('F').pat("usr/share/x").uid(0).gid(0).mod(0644).dat(ByteVec(517, 'x')).bytes(),
        Entry().typ('F').pat("var/mobile/y").uid(501, 4).gid(20, 2).mod(0600).dat(bytesOf("abc"), 'A').bytes(),
        Entry().typ('L').pat("bin/sh").uid(1).gid(1).mod(0755).lnk("bash").bytes(),
        Entry().bytes(),  // header of 6 bytes: no fields
        Entry().typ('F').uid(7).dat(bytesOf("no path")).bytes(),
    });
    ByteVec file = inPBZX(archive);
    // 0x1c = 12 + 16, the first byte of the only chunk, which is where the archive starts.
    std::string stored = "Warning: Can't find XZ header at offset 0x1c. Instead have 0x31414159(?).. This is likely not XZ data.\n";

    RunResult r = runOn("a.pbzx", file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHeadLine);

    // The directory entry prints no line. UID 501 and 1 print as names, GID 20 as a number. Each
    // of the two entries without a path leaves an empty line.
    std::string listing = line("rw-r--r--", "root", "root", 517, "usr/share/x") +
                          line("rw-------", "mobile", "20", 3, "var/mobile/y") +
                          line("rwxr-xr-x", "bin", "bin", 0, "bin/sh") + "\n" + "\n";
    r = runOn("a.pbzx", file, {"-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeadLine + listing + "\n");
    // The two entries without a path are reported; a listing still succeeds.
    size_t last = archive.size() - Entry().typ('F').uid(7).dat(bytesOf("no path")).bytes().size();
    char reports[100];
    snprintf(reports, sizeof reports, "Entry at 0x%zx has no path\nEntry at 0x%zx has no path\n", last - 6, last);
    EXPECT_EQ(r.err, stored + reports);
    EXPECT_FALSE(exists(r.dir + "/extracted"));

    r = runOn("a.pbzx", file, {"-v"}, {{"QCOLOR", "1"}});
    // With QCOLOR set the path is wrapped in a cyan escape and a reset. The padded size column
    // before it is unchanged.
    EXPECT_TRUE(contains(r.out, "517     \033[0;36musr/share/x\033[0;0m\n")) << r.out;
}

TEST(YAA, EveryFieldKindAndWidth) {
    struct Case {
        const char* what;
        Entry entry;
        std::string line;
    };
    auto base = [] { return Entry().typ('F').pat("p"); };
    std::vector<Case> cases;
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8}) {
        // One byte holds 501's low byte; wider values keep their low 32 bits.
        uint64_t uid = n > 4 ? 0x1200000000ull | 501 : 501;
        cases.push_back({"UID/GID width", base().num("UID", n, uid).num("GID", n, 20),
                         line("---------", n == 1 ? "245" : "mobile", "20", 0, "p")});
        // A 1-byte MOD keeps 0755's low byte 0xED, which is 0355, and that prints as "-wxr-xr-x".
        cases.push_back({"MOD width", base().num("MOD", n, 0755), line(n == 1 ? "-wxr-xr-x" : "rwxr-xr-x", "root", "root", 0, "p")});
    }
    cases.push_back({"UID width 0", base().num("UID", 0, 0).num("GID", 0, 0), line("---------", "root", "root", 0, "p")});
    // A zero-width TYP comes first and then an 8-byte TYP of 'F'. The expected line shows the file
    // type is still applied.
    cases.push_back({"TYP width 0 and 8", Entry().num("TYP", 0, 0).num("TYP", 8, 'F').pat("p"), line("---------", "root", "root", 0, "p")});
    cases.push_back({"DAT A", base().dat(ByteVec(300, 1), 'A'), line("---------", "root", "root", 300, "p")});
    // 70000 does not fit in 16 bits. The listed size must still match the data whatever the length
    // letter.
    cases.push_back({"DAT B", base().dat(ByteVec(70000, 1), 'B'), line("---------", "root", "root", 70000, "p")});
    cases.push_back({"DAT C", base().dat(ByteVec(5, 1), 'C'), line("---------", "root", "root", 5, "p")});
    // Both time fields are consumed and skipped; only their mode shows in the listing.
    cases.push_back({"MTM T and S", base().raw("MTM", 'T', ByteVec(12, 9)).raw("MTM", 'S', ByteVec(8, 9)).mod(0444),
                     line("r--r--r--", "root", "root", 0, "p")});
    for (int n = 0; n <= 4; n++)
        cases.push_back({"AFT", base().num("AFT", n, 0xFFFFFFFF).mod(0400), line("r--------", "root", "root", 0, "p")});
    // An unknown key of every width from 0 to 8 is skipped, and the entry is still listed.
    for (int n = 0; n <= 8; n++)
        cases.push_back({"other key", base().num("XAT", n, ~0ull).mod(0200), line("-w-------", "root", "root", 0, "p")});
    cases.push_back({"type D lists nothing", Entry().typ('D').pat("d").mod(0755), ""});
    // The path is read from its 16-bit length and bytes even under an unexpected type letter.
    cases.push_back({"PAT with any type", Entry().typ('F').raw("PAT", 'X', Bytes().le16(3).put("abc").b),
                     line("---------", "root", "root", 0, "abc")});

    for (const Case& c : cases) {
        // A second entry after it proves the first occupied its bytes.
        ByteVec archive = concat({c.entry.bytes(), fileEntry("after", "z")});
        RunResult r = runOn("w.pbzx", inPBZX(archive), {"-v"});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.out, kHeadLine + c.line + line("rw-r--r--", "root", "root", 1, "after") + "\n") << c.what;
    }
}

TEST(YAA, WidthsTheReaderDoesNotUnderstand) {
    struct Case {
        const char* what;
        Entry entry;
        std::string err;
    } cases[] = {
        {"letter type", Entry().typ('F').raw("XYZ", 'Q', {}), "Wrong length for attr XYZ ('Q' = 0x51) at pos 0xb\nwrong length at pos 11\n"},
        {"digit 9", Entry().typ('F').raw("XYZ", '9', ByteVec(9)), "wrong length at pos 11\n"},
        {"DAT D", Entry().typ('F').raw("DAT", 'D', ByteVec(16)), "Wrong length for attr DAT ('D' = 0x44) at pos 0xb\nwrong length at pos 11\n"},
        {"MTM X", Entry().typ('F').raw("MTM", 'X', ByteVec(12)), "Wrong length for attr MTM ('X' = 0x58) at pos 0xb\nwrong length at pos 11\n"},
        {"AFT 5", Entry().typ('F').raw("AFT", '5', ByteVec(5)), "wrong length at pos 11\n"},
    };
    for (const Case& c : cases) {
        ByteVec first = fileEntry("first", "1");
        ByteVec archive = concat({first, c.entry.bytes(), fileEntry("last", "2")});
        RunResult r = runOn("w.pbzx", inPBZX(archive), {"-v"});
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, kHeadLine + line("rw-r--r--", "root", "root", 1, "first") +
                             line("rw-r--r--", "root", "root", 1, "last") + "\n")
            << c.what;
        char skip[80];
        snprintf(skip, sizeof skip, "Position 0x%zx: Not YAA or corrupt - skipping\n", first.size());
        EXPECT_TRUE(contains(r.err, c.err + skip)) << c.what << r.err;

        // At the start of the stream it is no archive: under extract the
        // stream is given back whole.
        ByteVec alone = concat({c.entry.bytes(), fileEntry("last", "2")});
        r = runOn("w.pbzx", inPBZX(alone), {"extract", "*"});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(readFile(r.dir + "/extracted/decompressed"), alone) << c.what;
        EXPECT_FALSE(contains(r.err, "Not YAA")) << c.what;
    }
}

TEST(YAA, FieldsPastTheHeaderEndTheRun) {
    // Overwrites the little-endian 16-bit header length at bytes 4 and 5.
    auto withLength = [](ByteVec e, uint16_t H) {
        e[4] = (uint8_t)H;
        e[5] = (uint8_t)(H >> 8);
        return e;
    };
    // The 6-byte header, then TYP at 6 to 11, PAT at 11 to 20 (key, letter, 2-byte length, "abc")
    // and MOD at 20 to 26 (key, letter, 2-byte value).
    ByteVec e = Entry().typ('F').pat("abc").mod(0644).bytes();  // H = 6 + 5 + 9 + 6 = 26
    struct Case {
        const char* what;
        ByteVec entry;
        std::string err;
    } cases[] = {
        {"inside a number", withLength(e, 24), "POS 0x1a > YAALEN 0x18\n"},
        {"inside a key", withLength(e, 22), "POS 0x18 > YAALEN 0x16\n"},
        {"inside a path's key", withLength(e, 14), "POS 0xf > YAALEN 0xe\n"},
        {"inside a path's length", withLength(e, 16), "POS 0x11 > YAALEN 0x10\n"},
        {"header below 6", withLength(e, 3), "POS 0x6 > YAALEN 0x3\n"},
    };
    for (const Case& c : cases) {
        RunResult r = runOn("p.pbzx", inPBZX(concat({fileEntry("first", "1"), c.entry})), {"-v"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_TRUE(contains(r.err, c.err)) << c.what << r.err;
    }
}

TEST(YAA, ExtractionWritesModesDirectoriesAndLinks) {
    ByteVec archive = concat({
        dirEntry("etc"),
        dirEntry("empty/dir"),
        fileEntry("etc/passwd", "root:x:0:0\n", 0644),
        fileEntry("bin/tool", "#!/bin/sh\n", 04755),
        fileEntry("bin/suid", "x", 06777),
        fileEntry("secret", "s", 0600),
        fileEntry("nomode", "n", 0),
        fileEntry("lzma-looking", std::string("\x5D\x00\x00\x80\x00", 5) + std::string(40, 'q'), 0644),
        Entry().typ('L').pat("etc/link").lnk("passwd").bytes(),
        Entry().typ('F').pat("modelink").mod(0120777).dat(bytesOf("../etc/passwd")).bytes(),
        fileEntry("big", std::string(200000, 'b')),
    });
    RunResult r = runOn("x.pbzx", inPBZX(archive), {"extract", "*"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeadLine + "\n");
    std::string x = r.dir + "/extracted/";
    EXPECT_EQ(readFile(x + "etc/passwd"), bytesOf("root:x:0:0\n"));
    EXPECT_EQ(modeOf(x + "etc/passwd"), 0644);
    // setuid, setgid and sticky bits are never set.
    EXPECT_EQ(modeOf(x + "bin/tool"), 0755);
    EXPECT_EQ(modeOf(x + "bin/suid"), 0777);
    EXPECT_EQ(modeOf(x + "secret"), 0600);
    EXPECT_EQ(modeOf(x + "nomode"), 0666);
    // 5 bytes that start the way LZMA data does, plus 40 'q', are written as is.
    EXPECT_EQ(readFile(x + "lzma-looking").size(), 45u);  // bytes unchanged, not decoded
    EXPECT_EQ(readFile(x + "big"), ByteVec(200000, 'b'));
    EXPECT_TRUE(isDirectory(x + "empty/dir"));
    EXPECT_EQ(linkOf(x + "etc/link"), "passwd");
    // Mode 0120777 carries the symbolic-link type bits, so the entry's data becomes the link's
    // target.
    EXPECT_EQ(linkOf(x + "modelink"), "../etc/passwd");
    EXPECT_TRUE(contains(r.err, "etc/passwd (11 bytes)\nbin/tool (10 bytes)\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "big (200000 bytes)\n")) << r.err;
}

TEST(YAA, FilterSelectsByName) {
    ByteVec archive = concat({
        fileEntry("usr/share/a", "a"),
        fileEntry("usr/lib/b", "b"),
        fileEntry("install/all.txt", "c"),
        Entry().typ('L').pat("usr/link").lnk("lib/b").bytes(),
    });
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> files;
    } cases[] = {
        {{"extract", "*"}, {"install/all.txt", "usr/lib/b", "usr/link", "usr/share/a"}},
        {{"extract", "share"}, {"usr/link", "usr/share/a"}},
        {{"extract"}, {"install/all.txt", "usr/link"}},  // "all" as a name
        {{"extract", "nothing"}, {"usr/link"}},
    };
    for (const Case& c : cases) {
        RunResult r = runOn("f.pbzx", inPBZX(archive), c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listFiles(r.dir + "/extracted"), c.files) << c.args.back();
        EXPECT_EQ(linkOf(r.dir + "/extracted/usr/link"), "lib/b");  // links whatever the filter
    }
}

TEST(YAA, EntriesSplitAcrossChunksReadTheSame) {
    ByteVec archive = concat({
        fileEntry("one", std::string(1000, '1')),
        Entry().typ('F').pat(std::string(250, 'n')).mod(0644).dat(bytesOf("long name")).bytes(),
        dirEntry("d"),
        fileEntry("d/two", "2", 0600),
        Entry().typ('L').pat("d/l").lnk("two").bytes(),
        bytesOf("garbage between"),
        fileEntry("three", std::string(5000, '3')),
    });
    RunResult whole = runOn("s.pbzx", inPBZX(archive), {"-v"});
    ASSERT_EQ(whole.status, 0);
    ASSERT_TRUE(contains(whole.err, "Not YAA or corrupt - skipping")) << whole.err;
    // A piece size of 1 puts a chunk boundary at every byte, so every header, field, path and data
    // run is split at every point. The garbage between entries must still be skipped the same way.
    for (size_t piece : {1, 2, 3, 5, 7, 13, 100, 4096}) {
        ByteVec file = pbzx(storedChunks(archive, piece));
        RunResult r = runOn("s.pbzx", file, {"-v"});
        EXPECT_EQ(r.status, 0) << piece;
        EXPECT_EQ(r.out, whole.out) << piece;
        r = runOn("s.pbzx", file, {"extract", "*"});
        EXPECT_EQ(r.status, 0) << piece;
        EXPECT_EQ(readFile(r.dir + "/extracted/one"), ByteVec(1000, '1')) << piece;
        EXPECT_EQ(readFile(r.dir + "/extracted/" + std::string(250, 'n')), bytesOf("long name")) << piece;
        EXPECT_EQ(readFile(r.dir + "/extracted/three"), ByteVec(5000, '3')) << piece;
        EXPECT_EQ(linkOf(r.dir + "/extracted/d/l"), "two") << piece;
    }
    // XZ chunks cut through the middle of entries.
    size_t third = archive.size() / 3;
    ByteVec a(archive.begin(), archive.begin() + third), b(archive.begin() + third, archive.end());
    RunResult r = runOn("s.pbzx", pbzx({{xzOf(a), a.size()}, {xzOf(b), b.size()}}), {"-v"});
    EXPECT_EQ(r.out, whole.out);
}

TEST(YAA, DamagedAndIncompleteEntries) {
    ByteVec ok = fileEntry("ok", "fine");
    // Cutting 4 of the 10 data bytes still writes "cut" from what is there, but it fails the run.
    ByteVec cutData = fileEntry("cut", "0123456789");
    cutData.resize(cutData.size() - 4);
    ByteVec cutHeader = fileEntry("cuthdr", "x");
    // Only 12 bytes of the header remain, fewer than its recorded length, which is reported as
    // "header of".
    cutHeader.resize(12);
    struct Case {
        const char* what;
        ByteVec archive;
        int status;
        std::string err;
        std::vector<std::string> files;
    } cases[] = {
        {"data past the end", concat({ok, cutData}), 1, "Entry at 0x", {"cut", "ok"}},
        {"header past the end", concat({ok, cutHeader}), 1, "header of", {"ok"}},
        {"magic cut", concat({ok, bytesOf("YAA")}), 0, "Position 0x", {"ok"}},
        {"trailing garbage", concat({ok, bytesOf("trailing bytes")}), 0, "Not YAA or corrupt - skipping\n", {"ok"}},
        {"no path", concat({Entry().typ('F').dat(bytesOf("x")).bytes(), ok}), 1, "has no path; not extracted\n", {"ok"}},
    };
    for (const Case& c : cases) {
        RunResult r = runOn("d.pbzx", inPBZX(c.archive), {"extract", "*"});
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << c.what << r.err;
        EXPECT_EQ(listFiles(r.dir + "/extracted"), c.files) << c.what;
    }
}

TEST(YAA, NamesThatLeaveExtractedAreRefused) {
    std::string outside = makeTempDir();
    // The archive tries a climb with "..", an absolute name, writing through a link that points
    // outside, a file named like an existing link, a link named with "..", and a link given by
    // mode bits.
    ByteVec archive = concat({
        fileEntry("../escape", "1"),
        fileEntry("a/../../escape2", "2"),
        fileEntry("/abs/file", "3"),
        Entry().typ('L').pat("out").lnk(outside).bytes(),
        fileEntry("out/through", "4"),
        Entry().typ('L').pat("same").lnk(outside + "/same").bytes(),
        fileEntry("same", "5"),
        Entry().typ('L').pat("../uplink").lnk("/").bytes(),
        Entry().typ('F').pat("modelink").mod(0120777).dat(bytesOf(outside)).bytes(),
        fileEntry("modelink/x", "6"),
    });
    RunResult r = runOn("t.pbzx", inPBZX(archive), {"extract", "*"});
    EXPECT_EQ(r.status, 1);
    // Nothing may be created beside `extracted` in the run directory or anywhere in `outside`.
    EXPECT_EQ(topNames(r.dir), (std::vector<std::string>{"extracted", "t.pbzx"}));
    EXPECT_TRUE(topNames(outside).empty());
    std::string x = r.dir + "/extracted/";
    // The leading "/" is dropped, so the absolute name lands inside `extracted`.
    EXPECT_EQ(readFile(x + "abs/file"), bytesOf("3"));
    EXPECT_EQ(linkOf(x + "out"), outside);
    EXPECT_EQ(linkOf(x + "same"), outside + "/same");
    // The file named like the existing link "same" is written as "_same" instead of going through
    // the link.
    EXPECT_EQ(readFile(x + "_same"), bytesOf("5"));
    EXPECT_EQ(linkOf(x + "modelink"), outside);
    EXPECT_TRUE(contains(r.err, "Refusing to write '../escape': the name leaves the extracted directory\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Refusing to write 'a/../../escape2'")) << r.err;
    EXPECT_TRUE(contains(r.err, "Refusing to write '../uplink'")) << r.err;
}

TEST(YAA, BareArchivesAreOnlyNamed) {
    // A bare archive is only named, even under extract.
    RunResult r = runOn("x.yaa", fileEntry("a", "b"), {"extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Apple Archive (YAA)\n");
    r = runOn("x.aa", bytesOf("AA01 compressed"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Apple Archive (AA)\n");
    EXPECT_STREQ(uidToText(501), "mobile");
    // 4294967295 is printed as the signed value -1.
    EXPECT_STREQ(gidToText(4294967295u), "-1");
    // The listing shows the bits that are not set, as ls -l does.
    EXPECT_EQ(permsToText(07777), "rwsrwsrwt");
    // A capital S or T marks a setuid, setgid or sticky bit without the execute bit under it.
    EXPECT_EQ(permsToText(07666), "rwSrwSrwT");
    // The file-type bits above 07777 are left out of the nine columns.
    EXPECT_EQ(permsToText(0104755), "rwsr-xr-x");
    EXPECT_EQ(permsToText(0), "---------");
}

}  // namespace
