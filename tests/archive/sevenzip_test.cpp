// 7-Zip archives: the header report of real archives and crafted headers.
#include "archive/archive.h"
#include "archive/archive_fixtures.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <regex>

using namespace archfx;

namespace {

// Packs `plain` as a raw LZMA1 stream with no container header, using preset 6 with the dictionary
// narrowed to 64 KiB, and stores the encoder's property bytes in `props` so a coder entry can
// carry them. The output buffer gets 1024 bytes of slack beyond the input, since nearly random
// input can grow when compressed, and is then cut to the length liblzma reports in `pos`.
ByteVec rawLzma(const ByteVec& plain, ByteVec* props) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = 1 << 16;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    ByteVec out(plain.size() + 1024);
    size_t pos = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, plain.data(), plain.size(), out.data(), &pos, out.size()), LZMA_OK);
    out.resize(pos);
    uint32_t size = 0;
    lzma_properties_size(&size, &filters[0]);
    props->resize(size);
    lzma_properties_encode(&filters[0], props->data());
    return out;
}

// One crafted archive body: `packed` sits right after the 32-byte signature header, at offset
// 0x20, and `next` follows it, so the next header starts at 32 + packed.size().
struct Header {
    ByteVec packed;                   // bytes between the signature header and the next header
    ByteVec next;                     // the next header
};

// Builds the 32-byte signature header: six signature bytes, version bytes 0 and 4 (reported as
// "version 0.4"), a zero start-header CRC, the next header's offset and size, and a zero
// next-header CRC (6+2+4+8+8+4 = 32). The offset counts from the end of those 32 bytes, so by
// default it equals packed.size(); a non-negative `nextOffset` replaces it.
ByteVec sevenZip(const Header& h, int64_t nextOffset = -1) {
    Bytes f;
    f.put("7z\xBC\xAF\x27\x1C").u8(0).u8(4).le32(0);
    f.le64(nextOffset < 0 ? h.packed.size() : (uint64_t)nextOffset).le64(h.next.size()).le32(0);
    f.put(h.packed).put(h.next);
    return f.b;
}

// Writes a 7z number in the forms the reader decodes: below 0x80 as one byte; below 0x4000 as two
// bytes, 0x80 joined with the high six bits and then the low byte (300 = 0x12C becomes 0x81 0x2C);
// anything larger as 0xFF and eight little-endian bytes. The forms with three to eight bytes are
// not produced here.
Bytes& num7z(Bytes& b, uint64_t v) {
    if (v < 0x80) return b.u8((uint8_t)v);
    if (v < 0x4000) return b.u8((uint8_t)(0x80 | (v >> 8))).u8((uint8_t)v);
    return b.u8(0xFF).le64(v);
}

// An encoded header: one LZMA-packed stream of `packed` bytes.
ByteVec encodedHeader(uint64_t packedSize, const ByteVec& props, uint64_t unpackSize, uint8_t end = 0) {
    // The crafted cases replace bytes 0, 1 and 4 of this run: the leading marker, the pack-info
    // marker the reader expects as 0x06, and the size marker it expects as 9; between them come
    // pack position 0 and a count of one stream.
    Bytes n;
    n.u8(0x17).u8(0x06).u8(0).u8(1).u8(0x09);
    // After the stream size a 0 closes the pack info; then the unpack info and one folder with one
    // coder, whose flag byte 0x23 carries the ID length 3 the report prints, the three-byte ID it
    // names LZMA, and the property count and bytes.
    num7z(n, packedSize).u8(0).u8(0x07).u8(0x0B).u8(1).u8(0).u8(1).u8(0x23).u8(3).u8(1).u8(1).u8((uint8_t)props.size()).put(props);
    // The unpack size follows its marker: 300 takes two bytes, 1 << 40 nine.
    num7z(n.u8(0x0C), unpackSize);
    n.u8(0x0A).u8(1).le32(0x12345678).u8(0).u8(end);
    return n.b;
}

// Writes the archive as a.7z in a fresh directory and runs the header report with no mode
// argument; `dirOut` receives the directory so a caller can open extracted/test.xz.
RunResult run7z(const ByteVec& archive, std::string* dirOut = nullptr) {
    std::string dir = makeTempDir();
    writeFile(dir + "/a.7z", archive);
    if (dirOut) *dirOut = dir;
    return runIn(dir, {"a.7z"});
}

}  // namespace

TEST(SevenZip, RealArchives) {
    std::string dir = makeTempDir();
    makeTree(dir);
    // def.7z gets an LZMA-encoded header; -mhc=off makes plain.7z keep its header unencoded.
    ASSERT_EQ(sh("7z a -bd -bso0 def.7z tree >/dev/null && 7z a -bd -bso0 -mhc=off plain.7z tree >/dev/null", dir), 0);
    RunResult r = runIn(dir, {"def.7z"});
    EXPECT_EQ(r.status, 0);
    std::smatch m;
    // Captures 1 and 2 are the stream and unpack sizes, 3 and 4 the packed range in hex, 6 and 8
    // the sizes in the "Unpacking header" line, 9 and 10 the decoded count and its total.
    std::regex shape(
        "Stream Size: (\\d+)\n# Folders: 1\n# Coders: 1\nCoder ID Size: 3\nLZMA!unpack size: (\\d+)\n"
        "CRC: 0x[0-9a-f]+\n1 Packed Streams @0x([0-9a-f]+)-0x([0-9a-f]+)\n([0-9a-f]+ ){7}[0-9a-f]+\n"
        "Unpacking header: ([0-9a-f]+) bytes @ ([0-9a-f]+) to ([0-9a-f]+) bytes\nX: \\(null\\)\n"
        "Header decoded: (\\d+) of (\\d+) bytes \\(raw LZMA\\)\n");
    ASSERT_TRUE(std::regex_match(r.out, m, shape)) << r.out;
    uint64_t packed = std::stoull(m[1]), unpack = std::stoull(m[2]);
    // The checks tie fields together: the hex range spans exactly the stream size, and the
    // unpacking and decoded lines repeat the sizes from the coder entry.
    EXPECT_EQ(std::stoull(m[4], nullptr, 16) - std::stoull(m[3], nullptr, 16), packed);
    EXPECT_EQ(std::stoull(m[6], nullptr, 16), packed);
    EXPECT_EQ(std::stoull(m[8], nullptr, 16), unpack);
    EXPECT_EQ(std::stoull(m[9]), unpack);
    EXPECT_EQ(r.err, "def.7z: 7-Zip archive, version 0.4\n Decoder error: Compressed file is corrupt (error code 9)\n");
    ByteVec xz = readFile(dir + "/extracted/test.xz");
    // The probe wraps the packed stream in 12 leading bytes (the six-byte xz magic and six zeros)
    // and the two bytes "YZ", hence packed + 14.
    ASSERT_EQ(xz.size(), packed + 14);
    EXPECT_EQ(ByteVec(xz.begin(), xz.begin() + 6), (ByteVec{0xFD, '7', 'z', 'X', 'Z', 0}));
    EXPECT_EQ(ByteVec(xz.end() - 2, xz.end()), (ByteVec{'Y', 'Z'}));
    // test.xz is written again on every run.
    r = runIn(dir, {"def.7z"});
    // Exactly one file after a second run, so test.xz is overwritten rather than saved under a new
    // name.
    EXPECT_EQ(listFiles(dir + "/extracted"), std::vector<std::string>{"test.xz"});

    // An unencoded header is read as it stands (7z t says OK).
    r = runIn(dir, {"plain.7z"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Header\n");
    EXPECT_EQ(r.err, "plain.7z: 7-Zip archive, version 0.4\n");

    // Cut off before its next header.
    ByteVec def = readFile(dir + "/def.7z");
    // Dropping 10 bytes makes the recorded next header reach past the end of the file; the reader
    // must stop with status 1 before writing test.xz.
    def.resize(def.size() - 10);
    std::string cutDir;
    r = run7z(def, &cutDir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Error: Next header \\(@0x[0-9a-f]+-0x[0-9a-f]+\\) exceeds file size "
                                                   "\\(0x[0-9a-f]+\\) - File is likely truncated. Cannot continue\n")))
        << r.err;
    EXPECT_FALSE(exists(cutDir + "/extracted/test.xz"));
}

TEST(SevenZip, CraftedHeaders) {
    ByteVec plain = randomBytes(300, 1), props;
    // Setting every third byte to 'a' gives the random bytes some repetition to compress.
    for (size_t i = 0; i < plain.size(); i += 3) plain[i] = 'a';
    ByteVec packed = rawLzma(plain, &props);
    ByteVec good = sevenZip({packed, encodedHeader(packed.size(), props, plain.size())});
    std::string dir;
    RunResult r = run7z(good, &dir);
    EXPECT_EQ(r.status, 0);
    char expect[1024];
    // Expected report: the pack range runs from 0x20 to 32 + packed.size(), the first eight packed
    // bytes appear in hex, and the unpack size 300 shows as 12c.
    snprintf(expect, sizeof expect,
             "Stream Size: %zu\n# Folders: 1\n# Coders: 1\nCoder ID Size: 3\nLZMA!unpack size: 300\nCRC: 0x12345678\n"
             "1 Packed Streams @0x20-0x%zx\n%x %x %x %x %x %x %x %x\n"
             "Unpacking header: %zx bytes @ 20 to 12c bytes\nX: (null)\nHeader decoded: 300 of 300 bytes (raw LZMA)\n",
             packed.size(), 32 + packed.size(), packed[0], packed[1], packed[2], packed[3], packed[4], packed[5],
             packed[6], packed[7], packed.size());
    EXPECT_EQ(r.out, expect);
    Bytes wrapper;
    // test.xz holds the 12 fixed header bytes, the packed stream unchanged, and "YZ".
    wrapper.put(ByteVec{0xFD, '7', 'z', 'X', 'Z', 0, 0, 0, 0, 0, 0, 0}).put(packed).put("YZ");
    EXPECT_EQ(readFile(dir + "/extracted/test.xz"), wrapper.b);

    // Two pack streams with a CRC list: the sizes add up.
    ByteVec half1(packed.begin(), packed.begin() + 10), half2(packed.begin() + 10, packed.end());
    Bytes two;
    // Pack info with two streams and their sizes, then a CRC list (all defined, values 1 and 2)
    // before the closing 0.
    two.u8(0x17).u8(0x06).u8(0).u8(2).u8(0x09);
    num7z(num7z(two, half1.size()), half2.size());
    two.u8(0x0A).u8(1).le32(1).le32(2).u8(0);
    // A minimal unpack info: one folder, one coder with flag 0x01 (one-byte ID, no properties) and
    // ID 0, unpack size 10, then two closing zeros.
    two.u8(0x07).u8(0x0B).u8(1).u8(0).u8(1).u8(0x01).u8(0).u8(0x0C).u8(10).u8(0).u8(0);
    r = run7z(sevenZip({packed, two.b}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Stream Size: 10\nStream Size: " + std::to_string(half2.size()) + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "2 Packed Streams @0x20-0x")) << r.out;

    struct Case {
        const char* label;
        ByteVec archive;
        int status;
        std::string out, err;
        // False where only status and stderr are pinned and stdout is left unchecked.
        bool checkOut = true;
    };
    // Each mutation edits one byte of good's next header, which starts at 32 + packed.size():
    // offset 0 the leading marker, 1 the pack-info marker, 4 the size marker.
    ByteVec unknown = good;
    unknown[32 + packed.size()] = 0x05;
    ByteVec noPack = good;
    noPack[32 + packed.size() + 1] = 0x07;
    ByteVec noSize = good;
    noSize[32 + packed.size() + 4] = 0x0A;
    Bytes manyStreams;
    // Declares 127 pack streams (0x7F) with only two bytes after the size marker; the reader must
    // refuse at offset 37 + packed.size(), where the sizes would start.
    manyStreams.u8(0x17).u8(0x06).u8(0).u8(0x7F).u8(0x09).u8(1).u8(1);
    ByteVec cutHeader = encodedHeader(packed.size(), props, plain.size());
    // Keeping 16 bytes cuts through a later field; the reader names the field at byte 14 and the
    // header's end at byte 16.
    cutHeader.resize(16);
    // The next header's absolute offset in hex, 32 + packed.size().
    std::string nh = "0x" + [&] { char b[32]; snprintf(b, sizeof b, "%zx", 32 + packed.size()); return std::string(b); }();
    std::vector<Case> cases = {
        {"unknown next header", unknown, 2, "", "Possible malformation? Couldn't find header info @" + nh + "\n"},
        {"no pack info", noPack, 1, "", "Can't find packed streams! expected 0x06, got 0x7 @0x" +
                                            [&] { char b[32]; snprintf(b, sizeof b, "%zx", 33 + packed.size()); return std::string(b); }() + "\n"},
        {"no size", noSize, 1, "", "Error in packed stream info: Size != 9!\n"},
        {"end marker", sevenZip({packed, encodedHeader(packed.size(), props, plain.size(), 5)}), 1,
         std::string("Stream Size: ") + std::to_string(packed.size()) +
             "\n# Folders: 1\n# Coders: 1\nCoder ID Size: 3\nLZMA!unpack size: 300\nCRC: 0x12345678\n"
             "next: 5 - I expected 0x0 for end\n",
         ""},
        {"counts beyond the bytes left", sevenZip({packed, manyStreams.b}), 1, "",
         "7-Zip header @0x" + [&] { char b[32]; snprintf(b, sizeof b, "%zx", 37 + packed.size()); return std::string(b); }() +
             ": 127 packed streams cannot fit in the header\n"},
        {"unpack size above the limit", sevenZip({packed, encodedHeader(packed.size(), props, 1ull << 40)}), 1, "",
         "Unpack size 1099511627776 is above the limit of 268435456 bytes; the header is not unpacked\n", false},
        {"header field cut off", sevenZip({packed, cutHeader}), 1, "",
         "7-Zip header field @0x" + [&] { char b[32]; snprintf(b, sizeof b, "%zx", 32 + packed.size() + 14); return std::string(b); }() +
             " is cut off by the end of the header (0x" +
             [&] { char b[32]; snprintf(b, sizeof b, "%zx", 32 + packed.size() + 16); return std::string(b); }() + ")\n",
         false},
    };
    for (auto& c : cases) {
        r = run7z(c.archive);
        EXPECT_EQ(r.status, c.status) << c.label;
        if (c.checkOut) {
            EXPECT_EQ(r.out, c.out) << c.label;
        }
        // Stderr always opens with the line naming the archive and version, then the case's own
        // error.
        EXPECT_EQ(r.err, "a.7z: 7-Zip archive, version 0.4\n" + c.err) << c.label;
    }
}

TEST(SevenZip, Numbers) {
    struct Case {
        ByteVec bytes;
        uint64_t value;
        int length;
    } cases[] = {
        {{0x05}, 5, 1},
        {{0x7F}, 0x7F, 1},
        {{0x80, 0x10}, 16, 2},
        {{0xBF, 0xFF}, 0x3FFF, 2},
        {{0xC1, 0x02, 0x03}, 0x10302, 3},
        {{0xF0, 0x00, 0x00, 0x00, 0x10}, 0x10000000, 5},
        {{0xFE, 1, 2, 3, 4, 5, 6, 7}, 0x07060504030201, 8},
        {{0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201, 9},
    };
    for (auto& c : cases) {
        int length = 0;
        // Value and byte count are both checked: the leading one bits of the first byte give the
        // number of extra bytes and its remaining low bits the top part, so 0xC1 0x02 0x03 reads 1
        // << 16 plus 0x0302 = 0x10302 in three bytes.
        EXPECT_EQ(get7ZNumber(c.bytes.data(), &length), c.value) << (int)c.bytes[0];
        EXPECT_EQ(length, c.length) << (int)c.bytes[0];
    }
    EXPECT_EQ(get7ZNumber(nullptr, nullptr), 0u);
}

// Members listed with -v and written with extract: solid archives, BCJ2,
// empty files and directories, both header forms; each file back byte for
// byte.
TEST(SevenZip, MembersListedAndExtracted) {
    std::string dir = makeTempDir();
    // chmod 644 fixes the mode the listing prints; solid.7z combines a solid block with BCJ2,
    // plain.7z keeps its header unencoded.
    ASSERT_EQ(sh("mkdir -p s/d/sub s/empty && printf 'hello\n' > s/d/a.txt && : > s/zero && "
                 "head -c 200000 /dev/urandom > s/d/sub/r.bin && chmod 644 s/d/a.txt s/zero s/d/sub/r.bin && "
                 "cd s && 7z a -bd -bso0 -ms=on -mf=BCJ2 ../solid.7z . >/dev/null && "
                 "7z a -bd -bso0 -mhc=off ../plain.7z . >/dev/null",
                 dir),
              0);
    for (const char* name : {"solid.7z", "plain.7z"}) {
        std::string run = makeTempDir();
        ASSERT_EQ(sh(std::string("cp ") + dir + "/" + name + " .", run), 0);
        RunResult r = runIn(run, {name, "-v"});
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_TRUE(contains(r.out, "-rw-r--r--          6  d/a.txt\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "drwxr-xr-x          0  empty/\n")) << r.out;
        // -v only lists, so nothing but the probe's test.xz may appear.
        EXPECT_TRUE(listFiles(run + "/extracted").size() <= 1);  // test.xz at most
        r = runIn(run, {name, "extract"});
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_TRUE(contains(r.out, "-rw-r--r--     200000  d/sub/r.bin - Extracted\n")) << r.out;
        EXPECT_EQ(readFile(run + "/extracted/d/sub/r.bin"), readFile(dir + "/s/d/sub/r.bin")) << name;
        EXPECT_EQ(readFile(run + "/extracted/d/a.txt"), bytesOf("hello\n")) << name;
        EXPECT_TRUE(isRegularFile(run + "/extracted/zero")) << name;
        EXPECT_TRUE(isDirectory(run + "/extracted/empty")) << name;
    }
}

// Encrypted archives are refused clearly: entries with their names, or the
// whole list when the header itself is encrypted.
TEST(SevenZip, EncryptedArchivesAreRefused) {
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("printf 'secret' > f && 7z a -bd -bso0 -psecret enc.7z f >/dev/null && "
                 "7z a -bd -bso0 -psecret -mhe=on hidden.7z f >/dev/null",
                 dir),
              0);
    RunResult r = runIn(dir, {"enc.7z", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(dir + "/extracted/f"));
    // Either refusal is accepted: an entry line naming f as encrypted, or the entry list breaking
    // off.
    EXPECT_TRUE(contains(r.out + r.err, "f - Couldn't extract (encrypted") ||
                contains(r.err, "enc.7z: the entry list breaks off: "))
        << r.out << r.err;
    r = runIn(dir, {"hidden.7z", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
}

// A header that declares a 250 MiB unpack size allocates nothing of it.
TEST(SevenZip, DeclaredUnpackSizeIsNotAllocated) {
    ByteVec plain = randomBytes(3000, 5), props;
    ByteVec packed = rawLzma(plain, &props);
    // 250 << 20 = 262144000 declared bytes, under the 268435456 limit, while the stream decodes to
    // 3000 bytes; listing and -v must both stay under 64 MiB peak.
    ByteVec archive = sevenZip({packed, encodedHeader(packed.size(), props, 250ull << 20)});
    for (const char* mode : {"", "-v"}) {
        std::string dir = makeTempDir();
        writeFile(dir + "/a.7z", archive);
        std::vector<std::string> args = {"a.7z"};
        if (*mode) args.push_back(mode);
        RunResult r = runMeasured(dir, args);
        EXPECT_TRUE(contains(r.out, "unpack size: 262144000\n")) << r.out;
        // Peak memory is checked only where runMeasured can measure it.
        if (memoryMeasurable()) {
        EXPECT_LT(r.peakKiB, 64 * 1024) << mode;
    }
    }
}

// RAR v4 and v5 (no packaged tool writes RAR): the shared fixtures, listed
// and extracted; a symbolic link as a link, empty directories made.
TEST(Rar, MembersOfRealArchives) {
    std::string rar = std::string(TARVOK_SOURCE_DIR) + "/../shared/fixtures/rar";
    for (const char* name : {"rar4-compressed.rar", "rar4-stored-dirs.rar", "rar5-compressed.rar", "rar5-solid.rar"}) {
        std::string dir = makeTempDir();
        // bsdtar's extraction into ref is the reference: every path there must come out the same,
        // symbolic links by target, other files by bytes.
        ASSERT_EQ(sh(std::string("cp ") + rar + "/" + name + " . && mkdir ref && cd ref && bsdtar -xf ../" + name, dir),
                  0)
            << name;
        RunResult r = runIn(dir, {name, "extract"});
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_FALSE(listFiles(dir + "/ref").empty()) << name;
        for (auto& f : listFiles(dir + "/ref")) {
            if (!linkTarget(dir + "/ref/" + f).empty())
                EXPECT_EQ(linkTarget(dir + "/extracted/" + f), linkTarget(dir + "/ref/" + f)) << name << f;
            else
                EXPECT_EQ(readFile(dir + "/extracted/" + f), readFile(dir + "/ref/" + f)) << name << f;
        }
    }
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("cp " + rar + "/rar4-stored-dirs.rar .", dir), 0);
    // This fixture holds a symbolic link and an empty directory; the listing shows each with its
    // mode and size 0.
    RunResult r = runIn(dir, {"rar4-stored-dirs.rar", "-v"});
    EXPECT_TRUE(contains(r.out, "lrwxrwxrwx          0  testlink\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "drwxr-xr-x          0  testemptydir\n")) << r.out;
    r = runIn(dir, {"rar4-stored-dirs.rar", "extract"});
    EXPECT_TRUE(isDirectory(dir + "/extracted/testemptydir"));
    EXPECT_EQ(linkTarget(dir + "/extracted/testlink"), "test.txt");
}
