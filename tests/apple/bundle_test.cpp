// Exclave bundles: components from the metadata, key lines, rebuilt Mach-O
// files.
#include <gtest/gtest.h>

#include "apple/apple_fixtures.h"

using namespace apple;

namespace {

// A segment's place in the bundle file: `offset` counts from the start of the file, not from the
// segments area, and `size` is in bytes.
struct Seg {
    uint32_t offset, size;
};

// Two components over one segments area that starts at offset 80.
struct Layout {
    // 0x600 bytes hold every segment; the last, linkedit, ends at 0x540 of the area.
    ByteVec segments = randomBytes(0x600, 11);
    // The segments leave gaps (for example 0x20 to 0x40 between header and text), so bytes that
    // the metadata does not name can be told apart in the rebuilt files.
    Seg header{80, 0x20}, text{80 + 0x40, 0x100}, dataConst{80 + 0x200, 0x30}, data{80 + 0x300, 0x50},
        pdata{80 + 0x400, 0x10}, linkedit{80 + 0x500, 0x40};
    // Subtracts 80 to turn a file offset into an index into `segments`. For example, text at 80 +
    // 0x40 yields bytes 0x40 up to 0x140. The segment must lie at or past 80 and end inside the
    // 0x600 bytes.
    ByteVec at(Seg s) const { return ByteVec(segments.begin() + (s.offset - 80), segments.begin() + (s.offset - 80 + s.size)); }
};

// A name record, then an offset/size pair for each of six segments in a fixed order. The verbose
// test prints these keys in this same order and alternates offset and size.
ByteVec kernelRecords(const Layout& l, const std::string& name = "kernel") {
    return concat({nameRecord(name), numberRecord("__MACHOHEADEROFF", l.header.offset),
                   numberRecord("__MACHOHEADERSZ", l.header.size), numberRecord("__MACHO__TEXTOFF", l.text.offset),
                   numberRecord("__MACHO__TEXTSZ", l.text.size), numberRecord("__MACHO__DATA_CONSTOFF", l.dataConst.offset),
                   numberRecord("__MACHO__DATA_CONSTSZ", l.dataConst.size), numberRecord("__MACHO__DATAOFF", l.data.offset),
                   numberRecord("__MACHO__DATASZ", l.data.size), numberRecord("__MACHO__PDATAOFF", l.pdata.offset),
                   numberRecord("__MACHO__PDATASZ", l.pdata.size), numberRecord("__MACHOLINKEDITOFF", l.linkedit.offset),
                   numberRecord("__MACHO__LINKEDITSZ", l.linkedit.size)});
}
// A component without pdata and linkedit, keys in another order, an
// eight-byte value, a key of another type and an endpoint.
ByteVec appRecords(const Layout& l) {
    // Eleven bytes (0x30, three single bytes, a length of 5, "ep_io", a zero), so the listing
    // shows `(0xb)`; the expected text prints this value as 0x5F696F00 followed by ep_io.
    ByteVec endpoint = Bytes().u8(0x30).u8(2).u8(0).u8(0x13).u8(5).put("ep_io").u8(0).b;
    // The text offset is a type-2 record of eight bytes with 0xDEAD in its first word. The listing
    // shows `(0x8)` with only the text offset, and the rebuilt app still takes its text from
    // there.
    return concat({nameRecord("app"), numberRecord("__MACHO__TEXTSZ", l.text.size),
                   record("__MACHO__TEXTOFF", 2, Bytes().be32(0xDEAD).be32(l.text.offset).b),
                   numberRecord("__MACHOHEADERSZ", l.header.size), numberRecord("__MACHOHEADEROFF", l.header.offset),
                   record("__OTHER", 1, bytesOf("xyz")), record("__ENDPOINT__0", 2, endpoint),
                   numberRecord("__MACHO__DATAOFF", l.data.offset), numberRecord("__MACHO__DATASZ", l.data.size)});
}

// Expected kernel output: a zeroed buffer of 0x4000 + 0x100 bytes with text at 0x4000 and the
// 0x20-byte header over the start. The other segments follow in record order, so data lands at
// 0x4000 + 0x100 + 0x30 = 0x4130.
ByteVec rebuiltKernel(const Layout& l) {
    ByteVec f(0x4000 + l.text.size, 0);
    ByteVec t = l.at(l.text), h = l.at(l.header);
    std::copy(t.begin(), t.end(), f.begin() + 0x4000);
    std::copy(h.begin(), h.end(), f.begin());
    return concat({f, l.at(l.dataConst), l.at(l.data), l.at(l.pdata), l.at(l.linkedit)});
}
// Expected app output: the text stays at 0, its first 0x20 bytes are overwritten by the header,
// and data follows. There is no dataConst, pdata or linkedit.
ByteVec rebuiltApp(const Layout& l) {
    ByteVec f = l.at(l.text), h = l.at(l.header);
    std::copy(h.begin(), h.end(), f.begin());
    return concat({f, l.at(l.data)});
}

TEST(Bundle, ListsKeysAndRebuildsComponents) {
    Layout l;
    ByteVec file = bundle(l.segments, concat({kernelRecords(l), appRecords(l)}));
    RunResult r = runOn("x.bndl", file);
    EXPECT_EQ(r.status, 0);
    // Without options, component names go to standard output and the format line goes to standard
    // error.
    EXPECT_EQ(r.out, "\tComponent: kernel\n\tComponent: app\n");
    EXPECT_EQ(r.err, "AAPL BUNDle\n");

    r = runOn("x.bndl", file, {"-v"});
    EXPECT_EQ(r.status, 0);
    std::string expected = "\tComponent: kernel\n";
    const char* keys[] = {"__MACHOHEADEROFF", "__MACHOHEADERSZ", "__MACHO__TEXTOFF", "__MACHO__TEXTSZ",
                          "__MACHO__DATA_CONSTOFF", "__MACHO__DATA_CONSTSZ", "__MACHO__DATAOFF", "__MACHO__DATASZ",
                          "__MACHO__PDATAOFF", "__MACHO__PDATASZ", "__MACHOLINKEDITOFF", "__MACHO__LINKEDITSZ"};
    Seg segs[] = {l.header, l.text, l.dataConst, l.data, l.pdata, l.linkedit};
    // Even `i` are offset keys and odd `i` are size keys, so `i / 2` picks the segment. For
    // example, i = 3 prints text's size 0x100.
    for (int i = 0; i < 12; i++) {
        char v[100];
        snprintf(v, sizeof v, "\t%s(0x4) 0x%x\n", keys[i], i % 2 ? segs[i / 2].size : segs[i / 2].offset);
        expected += v;
    }
    char app[600];
    // App keys appear in record order, with each record's length in brackets: 0x8 for the wide
    // offset and 0x3 for the string `__OTHER`, whose value prints empty.
    snprintf(app, sizeof app,
             "\tComponent: app\n\t__MACHO__TEXTSZ(0x4) 0x%x\n\t__MACHO__TEXTOFF(0x8) 0x%x\n\t__MACHOHEADERSZ(0x4) 0x%x\n"
             "\t__MACHOHEADEROFF(0x4) 0x%x\n\t__OTHER(0x3) \n\t__ENDPOINT__0(0xb) 0x%x ep_io\n\t__MACHO__DATAOFF(0x4) 0x%x\n"
             "\t__MACHO__DATASZ(0x4) 0x%x\n",
             l.text.size, l.text.offset, l.header.size, l.header.offset, 0x5F696F00, l.data.offset, l.data.size);
    EXPECT_EQ(r.out, expected + app);

    r = runOn("x.bndl", file, {"extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(r.dir + "/extracted/kernel"), rebuiltKernel(l));
    EXPECT_EQ(readFile(r.dir + "/extracted/app"), rebuiltApp(l));
    // Extracted files get mode 0644.
    EXPECT_EQ(modeOf(r.dir + "/extracted/kernel"), 0644);
    EXPECT_EQ(r.err, "AAPL BUNDle\n\tExtracted kernel to extracted/kernel\n\tExtracted app to extracted/app\n");

    // Again in the same place: the earlier run's files are kept, the components take "_name".
    r = runIn(r.dir, {"x.bndl", "extract"});
    EXPECT_EQ(r.status, 0);
    // `listFiles` returns names in sorted byte order, which puts the underscore names first.
    EXPECT_EQ(listFiles(r.dir + "/extracted"), (std::vector<std::string>{"_app", "_kernel", "app", "kernel"}));
    EXPECT_EQ(readFile(r.dir + "/extracted/_kernel"), rebuiltKernel(l));
    EXPECT_EQ(r.err, "AAPL BUNDle\n\tExtracted kernel to extracted/_kernel\n\tExtracted app to extracted/_app\n");

    // QDEBUG adds a trace of where each segment is written. QCOLOR wraps the component name in a
    // red escape sequence.
    r = runOn("x.bndl", file, {"extract"}, {{"QDEBUG", "1"}, {"QCOLOR", "1"}});
    char trace[300];
    snprintf(trace, sizeof trace, "(Over)Writing Text segment from 0x%x-0x%x to 0x4000\n(Over)Writing header from 0x%x-0x%x to 0x0\n",
             l.text.offset, l.text.offset + l.text.size, l.header.offset, l.header.offset + l.header.size);
    EXPECT_TRUE(contains(r.err, trace)) << r.err;
    // Data is written after text and dataConst: 0x4000 + 0x100 + 0x30.
    snprintf(trace, sizeof trace, "Writing data from 0x%x-0x%x (0x%x bytes) to 0x%x\n", l.data.offset,
             l.data.offset + l.data.size, l.data.size, 0x4000 + l.text.size + l.dataConst.size);
    EXPECT_TRUE(contains(r.err, trace)) << r.err;
    EXPECT_TRUE(contains(r.out, "\tComponent: \033[0;31mkernel\033[0;0m\n")) << r.out;
}

TEST(Bundle, DamagedBundles) {
    Layout l;
    ByteVec records = concat({kernelRecords(l), appRecords(l)});
    ByteVec good = bundle(l.segments, records);
    ByteVec badType = good;
    // The metadata starts right after the 0x600 segment bytes. Adding 8 + 1 reaches the key of the
    // first record.
    size_t nameKey = 80 + l.segments.size() + 8 + 1;  // "__COMPONENTNAME" of the first record
    // 15 is the length of "__COMPONENTNAME", so this byte follows the key. Setting it to 1 makes
    // the name's type not a string.
    badType[nameKey + 15] = 1;
    // The app's text at 0x7000 lies past the end of the file. The kernel comes first and is still
    // extracted.
    ByteVec outside = bundle(l.segments, concat({kernelRecords(l), nameRecord("app"), numberRecord("__MACHO__TEXTOFF", 0x7000),
                                                 numberRecord("__MACHO__TEXTSZ", 0x10)}));
    ByteVec noMetadata = bundle(l.segments, {});
    // Spoils every "HEADERLC" in the file by lowering its first byte.
    for (size_t i = 0; i + 8 <= noMetadata.size(); i++)
        if (!memcmp(&noMetadata[i], "HEADERLC", 8)) noMetadata[i] = 'h';
    // The header claims 1 << 20 = 1048576 bytes. The reader only warns and extracts both
    // components with status 0.
    ByteVec bigHeader = bundle(l.segments, records, 0, 1 << 20);
    ByteVec bigNoMeta = bundle(l.segments, {}, 0, 1 << 20);
    // Changes the first byte after the segments area. With the oversized header, the expected
    // error adds the note about truncation.
    bigNoMeta[80 + l.segments.size()] = 'h';
    // Cut short of its size field, the header somewhere past the start.
    ByteVec shortHeader = Bytes().pad(30).put("DNUB").pad(20).b;
    struct Case {
        const char* what;
        ByteVec data;
        int status;
        std::string err;
        std::vector<std::string> files;
    } cases[] = {
        {"name not a string", badType, 1, "Error: Expected string specifier@0x" , {}},
        {"segment outside", outside, 1, "app: text segment at 0x7000 (0x10 bytes) lies outside the file", {"kernel"}},
        {"no metadata", noMetadata, 1, "Can't find metadata\n", {}},
        {"size beyond the file", bigHeader, 0, "Warning: File is truncated - header reports 1048576, but actual size is ", {"app", "kernel"}},
        {"size beyond, no metadata", bigNoMeta, 1, "Can't find metadata (no surprise, since file is truncated)\n", {}},
        {"header cut", shortHeader, 1, "Can't find metadata (no surprise, since file is truncated)\n", {}},
    };
    for (const Case& c : cases) {
        RunResult r = runOn("b.bndl", c.data, {"extract"});
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << c.what << r.err;
        EXPECT_EQ(listFiles(r.dir + "/extracted"), c.files) << c.what;
    }
    char at[80];
    // The error reports the spoiled byte's file offset, nameKey + 15, in hex.
    snprintf(at, sizeof at, "Error: Expected string specifier@0x%zx - found 1\n", nameKey + 15);
    EXPECT_TRUE(contains(runOn("b.bndl", badType).err, at));
}

TEST(Bundle, NamesKeysAndManyComponents) {
    Layout l;
    std::vector<ByteVec> parts;
    // Components c0 to c24 share one text offset; each has a size of 0x10 + i.
    for (int i = 0; i < 25; i++)
        parts.push_back(concat({nameRecord("c" + std::to_string(i)), numberRecord("__MACHO__TEXTOFF", l.text.offset),
                                numberRecord("__MACHO__TEXTSZ", 0x10 + i)}));
    // A name that would leave `extracted`: refused, which makes the run end with 1.
    parts.push_back(concat({nameRecord("../up"), numberRecord("__MACHO__TEXTSZ", 1)}));
    // The slashes make subdirectories. The record after the text size has a key of length 0,
    // followed by "__" and 100 filler bytes, then a bare "__".
    parts.push_back(concat({nameRecord("dir/sub/name"), numberRecord("__MACHO__TEXTOFF", l.text.offset),
                            numberRecord("__MACHO__TEXTSZ", 4),
                            // A key of length 0: the search must still move on.
                            Bytes().u8(0).put("__").pad(100, 'z').b, bytesOf("__")}));
    RunResult r = runOn("m.bndl", bundle(l.segments, concat(parts)), {"extract"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> files;
    for (int i = 0; i < 25; i++) files.push_back("c" + std::to_string(i));
    files.push_back("dir/sub/name");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(listFiles(r.dir + "/extracted"), files);
    // c24 holds 0x10 + 24 = 0x28 bytes.
    EXPECT_EQ(readFile(r.dir + "/extracted/c24").size(), 0x10u + 24);
    ByteVec text = l.at(l.text);
    EXPECT_EQ(readFile(r.dir + "/extracted/dir/sub/name"), ByteVec(text.begin(), text.begin() + 4));
    EXPECT_TRUE(contains(r.err, "Refusing to write '../up'")) << r.err;
    // Only `extracted` and the input sit in the run directory, so "../up" wrote nothing above it.
    EXPECT_EQ(listFiles(r.dir).size(), files.size() + 1);
}

TEST(Bundle, AsTheHandedOnPayloadOfAnIM4P) {
    // Header at 50 of the payload, which starts at 30 of the file: "DNUB"
    // ends past byte 80 of the file (the detector tries the IM4P rule first)
    // and offsets count from the payload.
    ByteVec segments = randomBytes(0x40, 21);
    // The segments area starts 80 bytes after the header, and the header sits at 50 of the
    // payload, so offsets are counted from the payload's start.
    uint32_t first = 50 + 80;
    ByteVec payload = bundle(segments, concat({nameRecord("sk"), numberRecord("__MACHOHEADEROFF", first),
                                               numberRecord("__MACHOHEADERSZ", 8), numberRecord("__MACHO__TEXTOFF", first + 0x10),
                                               numberRecord("__MACHO__TEXTSZ", 0x30)}),
                             50);
    RunResult r = runOn("x.im4p", im4p("sptm", "desc", payload), {"extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "x.im4p: Apple IM4P (DER) container Tag: sptm\n\tComponent: sk\n");
    // Text is the segment bytes from 0x10 to 0x40, with the 8 header bytes copied over its start.
    ByteVec expected(segments.begin() + 0x10, segments.end());
    std::copy(segments.begin(), segments.begin() + 8, expected.begin());
    EXPECT_EQ(readFile(r.dir + "/extracted/sk"), expected);
}

TEST(Bundle, HeaderMagicBeyondItsWindow) {
    // Found by the detector from offset 10 of an IM4P; the bundle reader
    // looks in the first 80 bytes of the whole container and ends the run.
    Bytes b;
    // The container is marked by "IM4P" at 8 and "DNUB" at 82 to 86.
    b.u8(0x30).u8(0x82).be16(200).pad(4).put("IM4P").padTo(82).put("DNUB").pad(100);
    RunResult r = runOn("x.im4p", b.b);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "x.im4p: Apple IM4P (DER) container ");
    // "DNUB" ends past the first 80 bytes, so the bundle reader gives up after the detector has
    // named the format.
    EXPECT_EQ(r.err, "AAPL BUNDle\nNot a bundle?\n");
}

}  // namespace
