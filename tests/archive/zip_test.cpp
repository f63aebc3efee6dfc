// Zip archives: real zips of every kind, signed APKs, partial zips, crafted
// descriptors, ZIP64 blocks, padding, failures and bombs.
#include "archive/archive.h"
#include "archive/archive_fixtures.h"
#include "core/runstate.h"

#include <gtest/gtest.h>

using namespace archfx;

// zip plain, stored, streamed, ZIP64 (with and without -X, streamed and
// not): every entry back byte for byte.
TEST(Zip, RealZipsComeBackByteForByte) {
    std::string dir = makeTempDir();
    std::vector<std::string> files = makeTree(dir);
    struct Kind {
        const char* name;
        const char* command;
        const char* version;
    } kinds[] = {
        {"plain", "zip -qr ../z.zip .", ""},
        {"stored", "zip -qr0 ../z.zip .", ""},
        {"streamed", "zip -qr - . | cat > ../z.zip", ""},
        {"zip64", "zip -qr -fz ../z.zip .", "4.5"},
        {"zip64 -X", "zip -qrX -fz ../z.zip .", "4.5"},
        {"zip64 streamed", "zip -qr -fz - . | cat > ../z.zip", "4.5"},
    };
    for (auto& k : kinds) {
        std::string run = makeTempDir();
        ASSERT_EQ(sh("mkdir -p tree && cp -a " + dir + "/tree/. tree/ && cd tree && " + k.command, run), 0) << k.name;
        RunResult r = runIn(run, {"z.zip", "extract"});
        EXPECT_EQ(r.status, 0) << k.name << r.err;
        if (*k.version) {
            EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::string("z.zip: Zip file, v") + k.version) << k.name;
        }
        EXPECT_FALSE(contains(r.out, "Couldn't")) << k.name << r.out;
        for (auto& f : files)
            EXPECT_EQ(readFile(run + "/extracted/" + f), readFile(dir + "/tree/" + f)) << k.name << " " << f;
        EXPECT_EQ(readFile(run + "/extracted/zhard.bin"), readFile(dir + "/tree/odd.bin")) << k.name;
        EXPECT_TRUE(isDirectory(run + "/extracted/empty")) << k.name;
    }
}

TEST(Zip, ListingForms) {
    ByteVec boot = randomBytes(3000, 1), vendor = randomBytes(100, 2), sys = randomBytes(50, 3);
    ByteVec zip = zipOf({deflated("boot.img", boot), stored("vendor_boot.img", vendor), stored("system.img", sys)});
    std::string dir = makeTempDir();
    writeFile(dir + "/ota.zip", zip);
    RunResult r = runIn(dir, {"ota.zip", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "ota.zip: Zip file, v2.0\n"
              "      3000    boot.img\n"
              "       100    vendor_boot.img\n"
              "        50    system.img\n");
    uint64_t c = deflateRaw(boot).size(), second = 30 + 8 + c, third = second + 30 + 15 + 100;
    char detail[512];
    snprintf(detail, sizeof detail,
             "ota.zip: Zip file, v2.0\nLength        Name\n----------    ----\n"
             "boot.img@0x0,  %llu/3000 bytes (%llu%% compressed), Flags: 0x0 \n"
             "vendor_boot.img@0x%llx,  100/100 bytes (100%% compressed), Flags: 0x0 \n"
             "system.img@0x%llx,  50/50 bytes (100%% compressed), Flags: 0x0 \n",
             (unsigned long long)c, (unsigned long long)(c * 100 / 3000), (unsigned long long)second,
             (unsigned long long)third);
    r = runIn(dir, {"ota.zip", "-vv"});
    EXPECT_EQ(r.out, detail);
    EXPECT_EQ(r.err, "");

    // A substring selects: listed and extracted are only those entries.
    r = runIn(dir, {"ota.zip", "extract", "boot"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "ota.zip: Zip file, v2.0\n"
              "      3000    boot.img - Extracted\n"
              "       100    vendor_boot.img - Extracted\n");
    EXPECT_EQ(listFiles(dir + "/extracted"), (std::vector<std::string>{"boot.img", "vendor_boot.img"}));
    EXPECT_EQ(readFile(dir + "/extracted/boot.img"), boot);

    // -vv with an extract name: the detailed lines of the chosen entries.
    std::string vv = makeTempDir();
    writeFile(vv + "/ota.zip", zip);
    r = runIn(vv, {"ota.zip", "-vv", "extract", "system"});
    EXPECT_EQ(r.status, 0);
    snprintf(detail, sizeof detail,
             "ota.zip: Zip file, v2.0\nLength        Name\n----------    ----\n"
             "system.img@0x%llx,  50/50 bytes (100%% compressed), Flags: 0x0  - Extracted\n",
             (unsigned long long)third);
    EXPECT_EQ(r.out, detail);
    EXPECT_EQ(readFile(vv + "/extracted/system.img"), sys);
}

// Signed APKs (v2, v2+v3) end with the signing-block line; a block of
// another size is found by its leading size.
TEST(Zip, ApkSigningBlocks) {
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("mkdir apk && echo stub > apk/AndroidManifest.xml && head -c 5000 /dev/urandom > apk/classes.dex && "
                 "cd apk && zip -q ../unsigned.apk AndroidManifest.xml classes.dex && cd .. && "
                 "keytool -genkeypair -keystore ks.jks -storepass secret123 -keypass secret123 -alias k -keyalg RSA "
                 "-keysize 2048 -dname CN=t -validity 1000 >/dev/null 2>&1 && "
                 "apksigner sign --ks ks.jks --ks-pass pass:secret123 --min-sdk-version 24 --v3-signing-enabled "
                 "false --out v2.apk unsigned.apk && "
                 "apksigner sign --ks ks.jks --ks-pass pass:secret123 --min-sdk-version 24 --v3-signing-enabled "
                 "true --out v23.apk unsigned.apk",
                 dir),
              0);
    for (const char* apk : {"v2.apk", "v23.apk"}) {
        RunResult r = runIn(dir, {apk, "-v"});
        EXPECT_EQ(r.status, 0) << apk;
        EXPECT_TRUE(contains(r.out, "      5000    classes.dex\n")) << r.out;
        std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
        EXPECT_EQ(last.substr(0, 29), "Got APKv2+ signature block@0x") << apk << r.out;
        EXPECT_EQ(r.err, "") << apk;
    }
    // A block of 8192 bytes after zero padding to the 4096 boundary.
    Bytes z;
    zipEntry(z, stored("a", randomBytes(10, 1)));
    z.alignTo(4096);
    size_t blockAt = z.size();
    z.le64(8192 - 8).pad(8192 - 8 - 8 - 16, 0x11).le64(8192 - 8).put("APK Sig Block 42");
    centralEnd(z);
    writeFile(dir + "/big.apk", z.b);
    RunResult r = runIn(dir, {"big.apk", "-v"});
    EXPECT_EQ(r.status, 0);
    char line[64];
    snprintf(line, sizeof line, "Got APKv2+ signature block@0x%zx\n", blockAt);
    EXPECT_EQ(r.out, std::string("big.apk: Zip file, v2.0\n        10    a\n") + line);
}

// Zero padding to the next 4096 boundary is skipped; a stray signature ends
// the walk with 3 after the entries before it.
TEST(Zip, PaddingAndStraySignatures) {
    ByteVec a = randomBytes(100, 1), b = randomBytes(200, 2);
    Bytes padded;
    zipEntry(padded, stored("a", a)).alignTo(4096);
    zipEntry(padded, stored("b", b));
    centralEnd(padded);
    std::string dir = makeTempDir();
    writeFile(dir + "/p.zip", padded.b);
    RunResult r = runIn(dir, {"p.zip", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "p.zip: Zip file, v2.0\n       100    a - Extracted\n       200    b - Extracted\n");
    EXPECT_EQ(readFile(dir + "/extracted/b"), b);

    Bytes stray;
    zipEntry(stray, stored("a", a)).le32(0xDEADBEEF).pad(100);
    writeFile(dir + "/s.zip", stray.b);
    r = runIn(dir, {"s.zip", "-v"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "s.zip: Zip file, v2.0\n       100    a\n");
    EXPECT_EQ(r.err, "Magic@0x83: 0xdeadbeef!\n");

    Bytes padEnd;  // padding that reaches the end of the file
    zipEntry(padEnd, stored("a", a)).alignTo(4096);
    writeFile(dir + "/e.zip", padEnd.b);
    r = runIn(dir, {"e.zip", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "e.zip: Zip file, v2.0\n       100    a\n");
}

// Streamed entries take their sizes from the descriptor whose compressed
// size is its distance from the data: a look-alike signature inside the data
// is passed over, a zero-length entry's descriptor right at its data start is
// taken, and ZIP64 entries read the 24-byte form.
TEST(Zip, DataDescriptors) {
    ByteVec plain = randomBytes(500, 4);
    Bytes fake;  // data holding a descriptor signature with a wrong size
    fake.put(randomBytes(40, 5)).le32(0x08074B50).le32(0).le32(7).le32(7).put(randomBytes(40, 6));
    Bytes z;
    zipEntry(z, ZipEntry{"fake", fake.b, 0, 0, 0, 8});
    z.le32(0x08074B50).le32(crcOf(fake.b)).le32((uint32_t)fake.size()).le32((uint32_t)fake.size());
    zipEntry(z, ZipEntry{"empty", {}, 0, 0, 0, 8});
    z.le32(0x08074B50).le32(0).le32(0).le32(0);
    ByteVec d = deflateRaw(plain);
    Bytes x64;
    x64.le16(0x0001).le16(16).le64(0).le64(0);
    zipEntry(z, ZipEntry{"z64", d, 8, 0xFFFFFFFF, 0xFFFFFFFF, 8, 45, x64.b});
    z.le32(0x08074B50).le32(crcOf(plain)).le64(d.size()).le64(plain.size());
    centralEnd(z);
    std::string dir = makeTempDir();
    writeFile(dir + "/d.zip", z.b);
    RunResult r = runIn(dir, {"d.zip", "extract"}, {{"QDEBUG", "1"}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(dir + "/extracted/fake"), fake.b);
    EXPECT_EQ(readFile(dir + "/extracted/empty"), ByteVec{});
    EXPECT_EQ(readFile(dir + "/extracted/z64"), plain);
    EXPECT_TRUE(contains(r.out, "HAVE DATA DESC 0, 0 FLAGS WERE: 0x8\n")) << r.out;
    char line[128];
    snprintf(line, sizeof line, "posmagi @0x%zx/%zx: 0x8074b50 0x%x 0x%zx 0x%zx 0x4034b50 0x%zx\n",
             (size_t)(30 + 4 + fake.size()), z.size(), crcOf(fake.b), fake.size(), fake.size(), fake.size());
    EXPECT_TRUE(contains(r.out, line)) << r.out;
}

// The ZIP64 block is found among the extra blocks; only what its size
// covers is read.
TEST(Zip, Zip64BlockAmongOthers) {
    ByteVec plain = randomBytes(300, 9);
    Bytes extra;
    extra.le16(0x5455).le16(5).pad(5).le16(0x7875).le16(3).pad(3).le16(0x0001).le16(8).le64(plain.size());
    std::string dir = makeTempDir();
    writeFile(dir + "/x.zip",
              zipOf({ZipEntry{"x", plain, 0, (uint32_t)plain.size(), 0xFFFFFFFF, 0, 45, extra.b, crcOf(plain)}}));
    RunResult r = runIn(dir, {"x.zip", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "x.zip: Zip file, v4.5\n       300    x - Extracted\n");
    EXPECT_EQ(readFile(dir + "/extracted/x"), plain);
}

// Entries that cannot come out say why; nothing partial is left, later
// entries still come out, and the run ends 1.
TEST(Zip, EntriesThatCannotBeExtracted) {
    ByteVec plain = randomBytes(4000, 1);
    ByteVec d = deflateRaw(plain);
    ByteVec corrupt = d;
    corrupt[0] = 0x07;  // final block of the reserved type 3
    ByteVec cut(d.begin(), d.begin() + (long)d.size() / 2);
    struct Case {
        const char* label;
        ZipEntry entry;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"deflate64", ZipEntry{"m", plain, 9, 4000, 4000}, "method 9 (Deflate64) not supported"},
        {"unknown method", ZipEntry{"u", plain, 77, 4000, 4000}, "method 77 (unknown) not supported"},
        {"encrypted", ZipEntry{"p", plain, 8, 4000, 4000, 1}, "encrypted entry; method 8 (traditional encryption)"},
        {"stored sizes", ZipEntry{"s", plain, 0, 4000, 3999}, "stored sizes differ"},
        {"fewer bytes", ZipEntry{"f", d, 8, (uint32_t)d.size(), 4001}, "inflates to fewer bytes than declared"},
        {"more bytes", ZipEntry{"g", d, 8, (uint32_t)d.size(), 3999}, "inflates to more than the declared size"},
        {"corrupt", ZipEntry{"c", corrupt, 8, (uint32_t)corrupt.size(), 4000}, "corrupt data: "},
        {"ends early", ZipEntry{"e", cut, 8, (uint32_t)cut.size(), 4000}, "compressed data ends early"},
    };
    for (auto& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/z.zip", zipOf({c.entry, stored("ok", plain)}));
        RunResult r = runIn(dir, {"z.zip", "extract"});
        EXPECT_EQ(r.status, 1) << c.label;
        std::string prefix = "z.zip: Zip file, v2.0\n" + std::string(10 - std::to_string(c.entry.uncompressed).size(), ' ') +
                             std::to_string(c.entry.uncompressed) + "    " + c.entry.name + " - Couldn't extract (" + c.reason;
        EXPECT_EQ(r.out.substr(0, prefix.size()), prefix) << c.label << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, ") \n      4000    ok - Extracted\n")) << c.label << r.out;
        EXPECT_EQ(listFiles(dir + "/extracted"), std::vector<std::string>{"ok"}) << c.label;
    }
}

// A cut-off download: the entry whose data runs past the end is flagged and
// not written; a cut-off header ends 2.
TEST(Zip, CutOffDownloads) {
    std::string dir = makeTempDir();
    ByteVec a = randomBytes(1000, 1), b = randomBytes(5000, 2);
    ByteVec zip = zipOf({stored("a", a), deflated("b", b)});
    ByteVec cut(zip.begin(), zip.begin() + 30 + 1 + 1000 + 30 + 1 + 100);
    writeFile(dir + "/cut.zip", cut);
    RunResult r = runIn(dir, {"cut.zip", "extract"});
    EXPECT_EQ(r.status, 1);
    char line[256];
    snprintf(line, sizeof line, "      5000    b  \xE2\x9A\xA0\xEF\xB8\x8F   File is truncated - %zu > %zu - Couldn't extract (cut off by the end of the file) \n",
             (size_t)(30 + 1 + 1000 + 30 + 1) + deflateRaw(b).size(), cut.size());
    EXPECT_EQ(r.out, std::string("cut.zip: Zip file, v2.0\n      1000    a - Extracted\n") + line);
    EXPECT_EQ(listFiles(dir + "/extracted"), std::vector<std::string>{"a"});

    for (size_t keep : {size_t(30 + 1 + 1000 + 20), size_t(30 + 1 + 1000 + 30)}) {
        ByteVec header(zip.begin(), zip.begin() + (long)keep);
        writeFile(dir + "/h.zip", header);
        r = runIn(dir, {"h.zip", "-v"});
        EXPECT_EQ(r.status, 2) << keep;
        EXPECT_TRUE(contains(r.err, "Zip header @0x407")) << r.err;
    }
}

// An entry declaring 1 MiB that inflates to 1 GiB stops at 1 MiB.
TEST(Zip, BombStopsAtTheDeclaredSize) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    ByteVec zeros(1 << 20), packed(16 << 20);
    z.next_out = packed.data();
    z.avail_out = (uInt)packed.size();
    for (int i = 0; i < 1024; i++) {
        z.next_in = zeros.data();
        z.avail_in = (uInt)zeros.size();
        deflate(&z, i == 1023 ? Z_FINISH : Z_NO_FLUSH);
    }
    packed.resize(z.total_out);
    deflateEnd(&z);
    std::string dir = makeTempDir();
    writeFile(dir + "/bomb.zip", zipOf({ZipEntry{"bomb", packed, 8, (uint32_t)packed.size(), 1 << 20}}));
    RunOptions o;
    o.timeoutSeconds = 30;
    o.dir = dir;
    RunResult r = runTarvok({"bomb.zip", "extract"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "bomb.zip: Zip file, v2.0\n   1048576    bomb - Couldn't extract (inflates to more than the declared size) \n");
    EXPECT_TRUE(listFiles(dir + "/extracted").empty());
}

// Thousands of streamed entries whose descriptors carry no signature (each
// followed by 12 bytes): every search for one fails, yet each byte is
// searched once.
TEST(Zip, ManyEntriesWithoutDescriptorsEndQuickly) {
    Bytes z;
    const int n = 20000;
    for (int i = 0; i < n; i++) {
        ByteVec data = randomBytes(40, (uint32_t)i + 1);
        zipEntry(z, ZipEntry{"e" + std::to_string(i), data, 0, 40, 40, 8});
        z.le32(0).le32(40).le32(40);
    }
    z.le32(0x08074B50).pad(20);  // one signature at the very end, closing nothing
    centralEnd(z);
    std::string dir = makeTempDir();
    writeFile(dir + "/many.zip", z.b);
    RunOptions o;
    o.timeoutSeconds = 20;
    o.dir = dir;
    RunResult r = runTarvok({"many.zip", "-v"}, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);  // the lone signature ends the walk
    EXPECT_TRUE(contains(r.out, "        40    e19999\n"));
}

// Junk before a zip: the fallback finds it; offsets count from the zip.
TEST(Zip, PartialZipThroughTheFallback) {
    ByteVec a = randomBytes(100, 1);
    Bytes f;
    f.put(std::string(100, 'J'));
    f.put(zipOf({stored("a", a), stored("b", a)}));
    std::string dir = makeTempDir();
    writeFile(dir + "/junk.bin", f.b);
    RunResult r = runIn(dir, {"junk.bin", "-vv", "extract", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "INst: 0x4a4a4a4a, 0x4a4a4a4a, 0x4a4a4a4a\n"
              "Got zip magic after 100 bytes - File may be a partial zip file..\n"
              "junk.bin: Zip file, v2.0\nLength        Name\n----------    ----\n"
              "a@0x0,  100/100 bytes (100% compressed), Flags: 0x0  - Extracted\n");
    EXPECT_EQ(readFile(dir + "/extracted/a"), a);
    // Every shift of the search: the signature after bytes that look like parts of it.
    for (std::string junk : {"P", "PK", "PK\x03", "xPK\x03", "\x04\x04\x04", "KKK"}) {
        Bytes g;
        g.put(junk).put(zipOf({stored("a", a)}));
        writeFile(dir + "/j.bin", g.b);
        r = runIn(dir, {"j.bin"});
        EXPECT_EQ(r.status, 0) << junk;
        EXPECT_TRUE(contains(r.out, "\nGot zip magic after " + std::to_string(junk.size()) + " bytes - ")) << junk << r.out;
    }
    // No zip there: the fallbacks find none.
    for (std::string junk : {"PK\x03", "nothing here"}) {
        writeFile(dir + "/j.bin", bytesOf(junk));
        r = runIn(dir, {"j.bin"});
        EXPECT_FALSE(contains(r.out, "Got zip magic")) << junk << r.out;
    }
}

TEST(Zip, EntryPointStatuses) {
    resetRunState();
    fileName = "z";
    ByteVec notZip(40, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(handleZipFile(notZip.data(), notZip.size(), nullptr).status, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not a zip file!\n");
    EXPECT_EQ(handleZipFile(nullptr, 100, nullptr).status, 1);
    EXPECT_EQ(handleZipFile((const uint8_t*)"PK\x03\x04", 4, nullptr).status, 2);
}

// CRC-32 is checked for every entry: a flipped byte keeps the bytes (as
// unzip does), names the entry and ends the run with 1.
TEST(Zip, CrcMismatchKeepsTheBytesAndFails) {
    ByteVec plain = randomBytes(3000, 21);
    for (bool deflate : {false, true}) {
        ZipEntry e = deflate ? deflated("bad.bin", plain) : stored("bad.bin", plain);
        ByteVec flipped = plain;
        flipped[1234] ^= 1;
        if (deflate)
            e.data = deflateRaw(flipped);
        else
            e.data = flipped;
        e.compressed = (uint32_t)e.data.size();
        std::string dir = makeTempDir();
        writeFile(dir + "/c.zip", zipOf({e, stored("ok", plain)}));
        RunResult r = runIn(dir, {"c.zip", "extract"});
        EXPECT_EQ(r.status, 1) << deflate;
        EXPECT_TRUE(contains(r.out, "bad.bin - Bad CRC-32 0x")) << r.out;
        EXPECT_TRUE(contains(r.err, "bad.bin: bad CRC-32 0x")) << r.err;
        EXPECT_EQ(readFile(dir + "/extracted/bad.bin"), flipped);
        EXPECT_EQ(readFile(dir + "/extracted/ok"), plain);
    }
}

// Streamed entries whose descriptors have no signature: the 12-byte form
// after deflate with sizes 0 in the header, the ZIP64 20-byte form, and a
// stored entry whose header has the sizes.
TEST(Zip, DescriptorsWithoutSignature) {
    ByteVec a = randomBytes(5000, 31), b = bytesOf(std::string(7000, 'b')), c = randomBytes(64, 33);
    ByteVec da = deflateRaw(a), db = deflateRaw(b);
    Bytes x64;
    x64.le16(0x0001).le16(16).le64(0).le64(0);
    Bytes z;
    zipEntry(z, ZipEntry{"a", da, 8, 0, 0, 8});
    z.le32(crcOf(a)).le32((uint32_t)da.size()).le32((uint32_t)a.size());
    zipEntry(z, ZipEntry{"b", db, 8, 0xFFFFFFFF, 0xFFFFFFFF, 8, 45, x64.b});
    z.le32(crcOf(b)).le64(db.size()).le64(b.size());
    zipEntry(z, ZipEntry{"c", c, 0, 64, 64, 8});
    z.le32(crcOf(c)).le32(64).le32(64);
    centralEnd(z);
    std::string dir = makeTempDir();
    writeFile(dir + "/s.zip", z.b);
    RunResult r = runIn(dir, {"s.zip", "extract"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(dir + "/extracted/a"), a);
    EXPECT_EQ(readFile(dir + "/extracted/b"), b);
    EXPECT_EQ(readFile(dir + "/extracted/c"), c);
}

// Names: the Unicode Path field (when its CRC is the stored name's), and
// "\" as a separator for names without "/" or entries made on MS-DOS.
TEST(Zip, NamesFromUnicodeFieldsAndWindows) {
    ByteVec data = randomBytes(10, 41);
    auto unicodeField = [](const std::string& legacy, const std::string& utf8, uint32_t crcDelta) {
        Bytes x;
        x.le16(0x7075).le16((uint16_t)(5 + utf8.size())).u8(1);
        x.le32((uint32_t)crc32(0, (const Bytef*)legacy.data(), (uInt)legacy.size()) + crcDelta).put(utf8);
        return x.b;
    };
    ZipEntry u = stored("legacy.txt", data);
    u.extra = unicodeField("legacy.txt", "\xC3\xBC" "ber.txt", 0);
    ZipEntry stale = stored("old.txt", data);
    stale.extra = unicodeField("old.txt", "new.txt", 1);  // the name changed since: not taken
    ZipEntry utf8flag = stored("caf\xC3\xA9", data);
    utf8flag.flags = 0x800;
    std::string dir = makeTempDir();
    writeFile(dir + "/n.zip", zipOf({u, stale, utf8flag, stored("a\\b\\c.txt", data), stored("d\\e\\", {}),
                                     stored("mixed\\x/y", data)}));
    RunResult r = runIn(dir, {"n.zip", "extract"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(listFiles(dir + "/extracted"),
              (std::vector<std::string>{"a/b/c.txt", "caf\xC3\xA9", "mixed\\x/y", "old.txt", "\xC3\xBC" "ber.txt"}));
    EXPECT_TRUE(isDirectory(dir + "/extracted/d/e"));
    // Made on MS-DOS (central directory host 0): "\" even beside "/".
    std::string win = makeTempDir();
    ASSERT_EQ(sh("python3 -c \"import zipfile\n"
                 "z = zipfile.ZipFile('w.zip', 'w')\n"
                 "i = zipfile.ZipInfo('top\\\\\\\\in/f.txt'); i.create_system = 0\n"
                 "z.writestr(i, b'w')\n"
                 "z.close()\"",
                 win),
              0);
    r = runIn(win, {"w.zip", "extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listFiles(win + "/extracted"), std::vector<std::string>{"top/in/f.txt"});
}

// Methods beyond deflate, decoded by the libraries already linked: bzip2
// and LZMA from Python's zipfile, zstd and xz from their tools.
TEST(Zip, MethodsBzip2LzmaZstdXz) {
    std::string dir = makeTempDir();
    ByteVec plain;
    for (int i = 0; i < 4000; i++) {
        std::string line = "line " + std::to_string(i * 7919 % 1000) + "\n";
        plain.insert(plain.end(), line.begin(), line.end());
    }
    writeFile(dir + "/plain", plain);
    ASSERT_EQ(sh("python3 -c \"import zipfile\n"
                 "for n, m in (('12', zipfile.ZIP_BZIP2), ('14', zipfile.ZIP_LZMA)):\n"
                 "    zipfile.ZipFile(n + '.zip', 'w', m).write('plain')\" && "
                 "zstd -q -c plain > plain.zst && xz -c plain > plain.xz",
                 dir),
              0);
    ByteVec zst = readFile(dir + "/plain.zst"), xz = readFile(dir + "/plain.xz");
    auto entry = [&](uint16_t method, const ByteVec& data) {
        ZipEntry e{"plain", data, method, (uint32_t)data.size(), (uint32_t)plain.size()};
        e.crc = crcOf(plain);
        return e;
    };
    writeFile(dir + "/93.zip", zipOf({entry(93, zst)}));
    writeFile(dir + "/95.zip", zipOf({entry(95, xz)}));
    for (const char* name : {"12.zip", "14.zip", "93.zip", "95.zip"}) {
        std::string run = makeTempDir();
        ASSERT_EQ(sh("cp " + dir + "/" + name + " .", run), 0);
        RunResult r = runIn(run, {name, "extract"});
        EXPECT_EQ(r.status, 0) << name << r.out << r.err;
        EXPECT_EQ(readFile(run + "/extracted/plain"), plain) << name;
    }
    // A real encrypted entry is refused by name.
    ASSERT_EQ(sh("zip -q -P secret enc.zip plain", dir), 0);
    RunResult r = runIn(dir, {"enc.zip", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "plain - Couldn't extract (encrypted entry")) << r.out;
    EXPECT_FALSE(exists(dir + "/extracted/plain"));
}

// 20 MB of data descriptor signatures inside one streamed entry: the
// searches keep no table, so memory stays small, and the real descriptor
// is found.
TEST(Zip, DecoyDescriptorsKeepMemorySmall) {
    Bytes data;
    while (data.size() < (20u << 20)) data.le32(0x08074B50).le32(0x11111111);
    Bytes z;
    zipEntry(z, ZipEntry{"decoys", data.b, 0, 0, 0, 8});
    z.le32(0x08074B50).le32(crcOf(data.b)).le32((uint32_t)data.size()).le32((uint32_t)data.size());
    centralEnd(z);
    std::string dir = makeTempDir();
    writeFile(dir + "/d.zip", z.b);
    RunResult r = runMeasured(dir, {"d.zip", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "d.zip: Zip file, v2.0\n  20971520    decoys\n");
    if (memoryMeasurable()) {
        EXPECT_LT(r.peakKiB, 64 * 1024) << r.peakKiB;
    }
}
