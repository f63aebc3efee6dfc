// OTA update payloads: manifest listing and partition extraction.
#include <gtest/gtest.h>

#include "android/android.h"
#include "android/ota_support.h"
#include "android/payloadops.h"

using namespace ota;

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Block size written into the manifest and used by every extent in these tests; extents count in
// these units, so extent(3, 1) covers bytes 12288 to 16383.
const uint64_t kBlock = 4096;

// One install operation as buildPayload encodes it; type is the operation number the tool reports,
// e.g. 0 REPLACE, 1 REPLACE_BZ, 6 ZERO, 8 REPLACE_XZ, 14 REPLACE_ZSTD.
struct Operation {
    uint32_t type;
    ByteVec data;          // appended to the data area
    // The destination extent in blocks, always written as the operation's first extent; a second
    // one can follow through extra.
    uint64_t startBlock, blockCount;
    // Appended raw after the first destination extent, so a further field 6 here becomes a second
    // destination extent, and fields 4, 5 and 9 describe the source.
    Proto extra = {};      // further fields of the operation
    bool hashData = false; // data_sha256_hash of the data
};

// size becomes new_partition_info's field 1; with no operations the partition is extracted as that
// many zero bytes.
struct Partition {
    std::string name;
    uint64_t size;
    std::vector<Operation> operations;
    Proto extra = {};      // further fields after the operations
    // False writes the operations before the name and the size, an order the tool refuses for that
    // partition.
    bool nameAndSizeFirst = true;
    ByteVec hash = {};     // new_partition_info.hash, when not empty
};

// The built payload plus the manifest length and the data area's offset, which tests use for
// expected listings and to flip bytes at known places.
struct Built {
    Bytes file;
    uint64_t manifestSize, dataArea;
};

// Extent message: field 1 start block, field 2 block count.
Proto extent(uint64_t start, uint64_t count) { return Proto().varint(1, start).varint(2, count); }

// The manifest gets field 3 (block size), one field-13 message per partition, then field 12; all
// operation data goes into one data area in manifest order. The 24-byte header is the magic, a
// 64-bit version 2, a 64-bit manifest length and a 32-bit signature length, all big-endian.
Built buildPayload(const std::vector<Partition>& partitions, uint32_t signatureSize = 16) {
    ByteVec data;
    Proto manifest;
    manifest.varint(3, kBlock);
    for (const Partition& p : partitions) {
        Proto ops;
        for (const Operation& op : p.operations) {
            Proto o;
            o.varint(1, op.type);
            // The offset counts from the start of the data area and is taken before this
            // operation's data is appended below; in Standard, boot's raw data sits at 0 and its
            // bzip2 data at 4096. Operations without data, such as ZERO, carry neither field.
            if (!op.data.empty()) o.varint(2, data.size()).varint(3, op.data.size());
            o.message(6, extent(op.startBlock, op.blockCount)).raw(op.extra.b);
            // Field 8 hashes the bytes as stored in the payload, so for compressed operations it
            // covers the compressed form.
            if (op.hashData) o.bytes(8, sha256Of(op.data));
            ops.message(8, o);
            data.insert(data.end(), op.data.begin(), op.data.end());
        }
        // An empty hash writes no field 2 at all.
        Proto info = Proto().varint(1, p.size);
        if (!p.hash.empty()) info.bytes(2, p.hash);
        Proto head;
        // Name is field 1 and new_partition_info field 7; the operations were collected as field-8
        // messages.
        head.text(1, p.name).message(7, info);
        Proto message;
        if (p.nameAndSizeFirst) message.raw(head.b).raw(ops.b);
        else message.raw(ops.b).raw(head.b);
        // Extra partition fields always come last, whichever order the head and the operations
        // took.
        message.raw(p.extra.b);
        manifest.message(13, message);
    }
    // minor_version set to 0 after the partitions; the listing prints it last.
    manifest.varint(12, 0);
    Built b;
    b.manifestSize = manifest.b.size();
    // Data offset = 24-byte header + manifest + signature; a 200-byte manifest with the default
    // 16-byte signature puts the data at 240.
    b.dataArea = 24 + b.manifestSize + signatureSize;
    // signatureSize bytes of 0x5A fill the gap between manifest and data area.
    b.file.put("CrAU").be64(2).be64(manifest.b.size()).be32(signatureSize).put(manifest.b).pad(signatureSize, 0x5A);
    b.file.put(data);
    return b;
}

// boot: raw, bzip2, xz, zstd and zero operations, with their data hashes and
// the partition's hash; vendor: raw.
struct Standard {
    // Each range gets its own seed, so no two operations carry the same bytes.
    ByteVec raw = randomBytes(kBlock, 41);
    ByteVec bz = randomBytes(2 * kBlock, 42);
    ByteVec xz;
    ByteVec zst = randomBytes(kBlock, 45);
    ByteVec vendor = randomBytes(2 * kBlock, 43);
    std::vector<Partition> partitions;
    ByteVec boot;
    Standard() {
        xz.assign(kBlock, 0x33);
        // 100 random bytes followed by 0x33 up to one block.
        std::copy_n(randomBytes(100, 44).begin(), 100, xz.begin());
        // boot in block order: raw at 0, bz at 1-2, xz at 3, a zero block at 4, zst at 5, so 6
        // blocks, matching the extents given to the operations below.
        boot = raw;
        boot.insert(boot.end(), bz.begin(), bz.end());
        boot.insert(boot.end(), xz.begin(), xz.end());
        boot.insert(boot.end(), kBlock, 0);
        boot.insert(boot.end(), zst.begin(), zst.end());
        // Each operation reads {type, data, startBlock, blockCount, extra, hashData}; the ZERO
        // operation has neither data nor hash, boot carries the SHA-256 of the whole expected
        // image and vendor no hash.
        partitions = {
            {"boot",
             6 * kBlock,
             {{0, raw, 0, 1, {}, true},
              {1, compressWith("bzip2 -c", bz), 1, 2, {}, true},
              {8, compressWith("xz -c", xz), 3, 1, {}, true},
              {6, {}, 4, 1},
              {14, compressWith("zstd -q -c", zst), 5, 1, {}, true}},
             {},
             true,
             sha256Of(boot)},
            {"vendor", 2 * kBlock, {{0, vendor, 0, 2}}},
        };
    }
};

// Each call makes a new temporary directory holding payload.bin and runs the tool there with
// payload.bin as the first argument, so extracted/ is created beside it; dirOut receives that
// directory.
RunResult runPayload(const Bytes& file, const std::vector<std::string>& extra, std::string* dirOut = nullptr) {
    std::string dir = makeTempDir();
    writeFile(dir + "/payload.bin", file.b);
    std::vector<std::string> args = {"payload.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (dirOut) *dirOut = dir;
    return runIn(dir, args);
}

}  // namespace

TEST(Payload, ListsTheManifest) {
    Standard s;
    Built b = buildPayload(s.partitions);
    // With nothing after the file name, only the listing is printed.
    RunResult r = runPayload(b.file, {});
    EXPECT_EQ(r.status, 0);
    char head[300];
    // The manifest length appears in decimal and hex, the data offset in hex; the signature is the
    // default 16 bytes.
    snprintf(head, sizeof head,
             "Android/ChromeOS Auto-Update payload Payload version 0x2\n"
             "Header manifestSize: %llu (0x%llx) SignatureSize: 16 (0x10)\n"
             "Payload starts at 0x%llx\n",
             (unsigned long long)b.manifestSize, (unsigned long long)b.manifestSize, (unsigned long long)b.dataArea);
    // Names are padded to a fixed width and sizes given in bytes: boot 6 blocks = 24576, vendor 2
    // blocks = 8192.
    EXPECT_EQ(r.out, std::string(head) +
                         "\tblock_size: \n"
                         "\tpartitions: name: boot            \tsize: 24576 bytes\n"
                         "\tpartitions: name: vendor          \tsize: 8192 bytes\n"
                         "\tminor_version: \n");
    EXPECT_EQ(r.err, "");
}

TEST(Payload, ExtractsPartitionsByteForByte) {
    Standard s;
    Built b = buildPayload(s.partitions);
    std::string dir;
    RunResult r = runPayload(b.file, {"extract", "all"}, &dir);
    EXPECT_EQ(r.status, 0);
    // Byte-for-byte against the image Standard assembled, including the ZERO block at block 4.
    EXPECT_TRUE(readFile(dir + "/extracted/boot") == s.boot);
    EXPECT_TRUE(readFile(dir + "/extracted/vendor") == s.vendor);
    EXPECT_TRUE(contains(r.out, "\tpartitions: name: boot            \tsize: 24576 bytes"
                                "aLLOCAted partitionBuf of 24576 bytes\nExtracting boot\nWriting 24576 from 0x"));
    EXPECT_TRUE(contains(r.out, " -  \xE2\x9C\x93  - Extracted\n\tpartitions: name: vendor")) << r.out;
    EXPECT_EQ(r.err, "ZERO\nExtracted 2 partitions to extracted/\n");
    EXPECT_TRUE(contains(r.err, "Extracted 2 partitions to extracted/\n"));
    struct stat st;
    // ASSERT, since st holds nothing usable if stat fails.
    ASSERT_EQ(stat((dir + "/extracted/boot").c_str(), &st), 0);
    // Extracted files get permission bits 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // runPayload makes a fresh directory, so dir now names a new one and listFiles sees only what
    // this run wrote.
    r = runPayload(b.file, {"extract", "vendor"}, &dir);
    EXPECT_EQ(listFiles(dir), (std::vector<std::string>{"extracted/vendor", "payload.bin"}));
    EXPECT_TRUE(contains(r.err, "Extracted 1 partition to extracted/\n"));

    // A name that matches no partition leaves payload.bin as the only file.
    r = runPayload(b.file, {"extract", "nothing"}, &dir);
    EXPECT_EQ(listFiles(dir), (std::vector<std::string>{"payload.bin"}));
    EXPECT_TRUE(contains(r.err, "Nothing extracted\n"));
}

TEST(Payload, EmptyManifestAndEmptyPartition) {
    Bytes empty;
    // Header alone: manifest and signature lengths 0, so the data would start at 0x18 = 24.
    empty.put("CrAU").be64(2).be64(0).be32(0);
    RunResult r = runPayload(empty, {"extract"});
    EXPECT_EQ(r.out,
              "Android/ChromeOS Auto-Update payload Payload version 0x2\n"
              "Header manifestSize: 0 (0x0) SignatureSize: 0 (0x0)\n"
              "Payload starts at 0x18\n");
    // No partitions, so nothing is extracted even with extract given.
    EXPECT_EQ(r.err, "Nothing extracted\n");

    std::string dir;
    // Neither partition has operations: misc, of size 0, becomes an empty file and cache 12288
    // zero bytes.
    Built b = buildPayload({{"misc", 0, {}}, {"cache", 3 * kBlock, {}}});
    r = runPayload(b.file, {"extract"}, &dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists(dir + "/extracted/misc") && readFile(dir + "/extracted/misc").empty());
    EXPECT_TRUE(readFile(dir + "/extracted/cache") == ByteVec(3 * kBlock, 0));
    EXPECT_TRUE(contains(r.err, "Extracted 2 partitions to extracted/\n"));
}

TEST(Payload, WrongMagicIsRefused) {
    Bytes notPayload;
    // The magic plus 40 padding bytes is long enough for a header, so only the magic is wrong.
    notPayload.put("CrAV").pad(40);
    testing::internal::CaptureStderr();
    // handleCrAu is called in this process with a null third argument; status 2 marks input that
    // is not a payload.
    EXPECT_EQ(handleCrAu(notPayload.b.data(), notPayload.size(), nullptr).status, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not an Android/ChromeOS Auto-Update payload\n");
}

// Damaged payloads and operations that would reach outside their data or their
// partition: a message, a clean end, nothing outside extracted.
TEST(Payload, DamagedPayloads) {
    Standard s;
    Built good = buildPayload(s.partitions);
    // with builds a payload from other partitions; cut copies the good payload and keeps only its
    // first keep bytes.
    auto with = [&](std::vector<Partition> parts) { return buildPayload(parts).file; };
    auto cut = [&](size_t keep) {
        Bytes b = good.file;
        b.b.resize(keep);
        return b;
    };
    // Three blocks each, for extents of one block, a partition of one block, or data cut short.
    ByteVec bigXz = compressWith("xz -c", ByteVec(3 * kBlock, 0x44));
    ByteVec bigBz = compressWith("bzip2 -c", ByteVec(3 * kBlock, 0x45));
    ByteVec bigZst = compressWith("zstd -q -c", randomBytes(3 * kBlock, 46));

    // Each case gives an exit status, text that stderr and stdout must contain and, optionally, a
    // partition file to compare; a partition whose operations fail is expected to remain as zeros
    // of its declared size.
    struct Case {
        const char* what;
        Bytes file;
        int status;
        const char* err;
        const char* out;
        const char* partition;   // a partition file that must hold `expected` ("" for none)
        ByteVec expected;
    };
    // Every partition that cannot be rebuilt whole is reported and ends the run with 1.
    std::vector<Case> cases = {
        {"header cut off", cut(20), 1, "Payload header is cut off (20 of 24 bytes)\n", "", "", {}},
        {"manifest cut off", cut(40), 0, "Manifest of ", "", "", {}},
        {"data area cut inside vendor", cut(good.file.size() - 100), 1,
         "vendor: operation 0 (REPLACE) failed: its data lies beyond the end of the file", " - incomplete", "vendor",
         ByteVec(2 * kBlock, 0)},
        {"raw data past the partition", with({{"p", kBlock, {{0, randomBytes(2 * kBlock, 5), 0, 2}}}}), 1,
         "OVERFLOW! Install op starts 8192, PArtition Size 4096 \n", "", "p", ByteVec(kBlock, 0)},
        {"xz output larger than its extent", with({{"p", 4 * kBlock, {{8, bigXz, 0, 1}}}}), 1,
         "p: operation 0 (REPLACE_XZ) failed: its output exceeds its destination (4096 bytes)", "", "", {}},
        {"bzip2 extent past the partition's end", with({{"p", kBlock, {{1, bigBz, 0, 3}}}}), 1,
         "lies outside the partition (4096 bytes) - skipped", "", "p", ByteVec(kBlock, 0)},
        {"garbage bzip2 data", with({{"p", kBlock, {{1, randomBytes(300, 6), 0, 1}}}}), 1,
         "p: operation 0 (REPLACE_BZ) failed: cannot be decompressed: bzip2 data is corrupt", "", "p", ByteVec(kBlock, 0)},
        {"xz data cut short", with({{"p", 3 * kBlock, {{8, ByteVec(bigXz.begin(), bigXz.end() - 30), 0, 3}}}}), 1,
         "p: operation 0 (REPLACE_XZ) failed: cannot be decompressed: xz data ends early", "", "", {}},
        {"zstd data cut short",
         with({{"p", 3 * kBlock, {{14, ByteVec(bigZst.begin(), bigZst.end() - 5), 0, 3}}}}), 1,
         "p: operation 0 (REPLACE_ZSTD) failed: cannot be decompressed: zstd data ends early", "", "", {}},
        {"unknown operation type", with({{"p", kBlock, {{15, {}, 0, 1}}}}), 1,
         "Unknown operation - 15 - Please tell Q!\n", "", "p", ByteVec(kBlock, 0)},
        {"unsupported diff operations", with({{"p", 2 * kBlock, {{9, {1}, 0, 1}, {11, {2}, 1, 1}}}}), 1,
         "p: operation 1 (ZUCCHINI) failed: not supported\n", "", "", {}},
        {"unknown operation field", with({{"p", kBlock, {{6, {}, 0, 1, Proto().varint(11, 1)}}}}), 0, "",
         "UNKNOWN FIELD in INSTALL OP! Tell Q!\n", "", {}},
        {"source operation without SOURCE_DIR",
         with({{"p", kBlock, {{4, {}, 0, 1, Proto().varint(5, 1).message(4, extent(0, 1))}}}}), 1,
         "Source copy\np needs its old image: this payload is incremental; set SOURCE_DIR to a directory holding p.img\n", "SRC LENGTH: Not yet\nSRC EXTENTS: Not yet\n", "", {}},
        {"unknown extent field", with({{"p", kBlock, {{0, randomBytes(kBlock, 7), 0, 1,
                                                         Proto().message(6, Proto().varint(3, 1))}}}}),
         2, "", "Unknown extent field 3 - tell Q\n", "", {}},
        {"unhandled partition field", with({{"p", 0, {}, Proto().varint(20, 1)}}), 0, "", "Unhandled pf.fieldNum 20\n",
         "p", {}},
        {"operations before name and size", with({{"p", kBlock, {{0, randomBytes(kBlock, 8), 0, 1}}, {}, false}}), 1,
         "Operations before the partition's name and size - skipped\n", "", "p", ByteVec(kBlock, 0)},
        {"name that climbs out", with({{"../../escaped", kBlock, {{0, randomBytes(kBlock, 9), 0, 1}}}}), 1,
         "Refusing to write '../../escaped'", "", "", {}},
        {"partition too large for a file", with({{"huge", 1ull << 62, {{0, randomBytes(kBlock, 9), 0, 1}}}}), 1,
         "huge: File too large\n", "", "", {}},
        {"group wire type in the manifest", Bytes(good.file), 0, "cannot be skipped", "3 - Not yet\n", "", {}},
    };
    // Turn the manifest's first field (block_size, key 0x18) into a group start.
    cases.back().file.b[24] = 0x1B;

    // Running inside dir/inner lets the last check catch files written outside inner/extracted:
    // '../../escaped' taken from inner/extracted would land at dir/escaped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = makeTempDir();
        sh("mkdir inner", dir);
        writeFile(dir + "/inner/payload.bin", c.file.b);
        RunResult r = runIn(dir + "/inner", {"payload.bin", "extract", "all"});
        // Signal 0 means the tool ended by itself and was not killed.
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_TRUE(contains(r.out, c.out)) << r.out;
        // An empty partition name means no file content is compared.
        if (*c.partition) {
            EXPECT_TRUE(readFile(dir + "/inner/extracted/" + c.partition) == c.expected);
        }
        // Every file under dir must be the payload or lie under inner/extracted/.
        for (const std::string& f : listFiles(dir))
            EXPECT_TRUE(f == "inner/payload.bin" || f.rfind("inner/extracted/", 0) == 0) << f;
    }
}

namespace {

// Joins the parts in order into one vector.
ByteVec concat(std::initializer_list<ByteVec> parts) {
    ByteVec all;
    for (const ByteVec& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// from + length must not pass v.size().
ByteVec slice(const ByteVec& v, size_t from, size_t length) {
    return ByteVec(v.begin() + (long)from, v.begin() + (long)(from + length));
}

// The 64-bit sign-and-magnitude numbers of bsdiff patches.
uint64_t offtin(const uint8_t* p) {
    // Assembles the eight bytes least significant first; bytes 10 00 00 00 00 00 00 00 give 16.
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// Two encodings of the same patch, so either can be given to either bsdiff operation.
struct Patches {
    ByteVec classic;   // BSDIFF40 as the bsdiff tool writes it
    ByteVec bsdf2;     // the same control data in the per-stream layout: raw control, Brotli diff, bzip2 extra
};

// On a bsdiff failure both fields stay empty, which callers test with ASSERT. The classic patch
// has a 32-byte header, magic, control length at 8, diff length at 16, new size at 24, then three
// bzip2 streams.
Patches makePatches(const ByteVec& from, const ByteVec& to) {
    std::string dir = makeTempDir();
    writeFile(dir + "/old", from);
    writeFile(dir + "/new", to);
    Patches p;
    if (sh("bsdiff old new patch", dir) != 0) return p;
    p.classic = readFile(dir + "/patch");
    // Lengths of the compressed control and diff streams; the extra stream is all that follows
    // them.
    uint64_t ctrl = offtin(&p.classic[8]), diff = offtin(&p.classic[16]);
    // "bzip2 -dc" through compressWith decompresses each stream back to its raw form.
    ByteVec c = compressWith("bzip2 -dc", slice(p.classic, 32, ctrl));
    ByteVec d = compressWith("bzip2 -dc", slice(p.classic, 32 + ctrl, diff));
    ByteVec e = compressWith("bzip2 -dc", slice(p.classic, 32 + ctrl + diff, p.classic.size() - 32 - ctrl - diff));
    ByteVec dBr = compressWith("brotli -c", d), eBz = compressWith("bzip2 -c", e);
    Bytes b;
    // Magic, one byte per stream naming its compression in the layout Patches describes (0
    // control, 2 diff, 1 extra), control and diff lengths as little-endian 64-bit, then the new
    // size copied unchanged from bytes 24-31 of the classic header.
    b.put("BSDF2").u8(0).u8(2).u8(1).le64(c.size()).le64(dBr.size()).put(slice(p.classic, 24, 8)).put(c).put(dBr).put(eBz);
    p.bsdf2 = b.b;
    return p;
}

// Writes a built payload into a fresh directory for runIn calls that need their own arguments or
// environment.
std::string payloadDir(const Built& b) {
    std::string dir = makeTempDir();
    writeFile(dir + "/payload.bin", b.file.b);
    return dir;
}

}  // namespace

// Data hashes are checked before an operation runs, the partition's hash
// after; a match adds a note under -v only.
TEST(Payload, VerifiesOperationAndPartitionHashes) {
    Standard s;
    Built good = buildPayload(s.partitions);
    std::string dir = payloadDir(good);
    // -v is what adds the "SHA-256 verified" note.
    RunResult r = runIn(dir, {"-v", "payload.bin", "extract", "boot"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "boot: SHA-256 verified\n")) << r.err;
    EXPECT_TRUE(readFile(dir + "/extracted/boot") == s.boot);

    // A flipped byte in the raw operation's data.
    Built flipped = good;
    // dataArea + 10 is byte 10 of boot's REPLACE data, stored at offset 0, so that operation's
    // data hash no longer matches.
    flipped.file.b[good.dataArea + 10] ^= 1;
    dir = payloadDir(flipped);
    r = runIn(dir, {"payload.bin", "extract", "all"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "boot: operation 0 (REPLACE) failed: its data does not match its SHA-256 (data_sha256_hash)\n"));
    // Only operation 0 fails; the other 4 still run and the partition is still written out.
    EXPECT_TRUE(contains(r.err, "boot is incomplete: 1 of 5 operations failed (0)\n"));
    EXPECT_TRUE(contains(r.out, "Writing 24576 from ")) << r.out;
    // No "Extracted" before vendor's entry: boot is not reported as extracted.
    EXPECT_FALSE(contains(r.out.substr(0, r.out.find("vendor")), "Extracted"));
    // vendor is still extracted, and the incomplete boot makes the exit status 1.
    EXPECT_TRUE(contains(r.err, "Extracted 1 partition to extracted/\n1 partition is incomplete or not verified\n"));

    // A wrong partition hash.
    std::vector<Partition> parts = s.partitions;
    // Last byte of the 32-byte hash flipped: the data and so the file are right, only the declared
    // hash differs.
    parts[0].hash[31] ^= 1;
    dir = payloadDir(buildPayload(parts));
    r = runIn(dir, {"payload.bin", "extract", "boot"});
    EXPECT_EQ(r.status, 1);
    std::string hex;
    // Lowercase hex of the hash the tool computes, two characters per byte.
    for (uint8_t c : sha256Of(s.boot)) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    EXPECT_TRUE(contains(r.err, "boot: SHA-256 " + hex + " does not match the manifest's ")) << r.err;
    EXPECT_TRUE(contains(r.err, " (new_partition_info.hash)\n")) << r.err;
    EXPECT_TRUE(contains(r.out, " - incomplete\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "Nothing extracted\n"));

    // A few bytes can declare a partition of any size: one far larger than the
    // payload could fill is not read back to be checked.
    Built huge = buildPayload({{"vast", 8ull << 30, {{6, {}, 0, 1}}, {}, true, ByteVec(32, 0x11)}});
    dir = payloadDir(huge);
    r = runIn(dir, {"payload.bin", "extract", "all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "vast: not verified - reading back 8589934592 bytes is more than a payload of " +
                                    std::to_string(huge.file.size()) + " bytes warrants\n"))
        << r.err;
}

// The hash tree is left for the device to compute: it is built as the device
// builds it (the same bytes as veritysetup writes) before the partition's
// hash is checked. Declared FEC data is not computed: "not verified".
TEST(Payload, BuildsTheHashTreeAsTheDeviceDoes) {
    // 200 data blocks give 200 SHA-256 hashes of 32 bytes; at 128 per 4096-byte block that is 2
    // level-0 blocks, whose 2 hashes fit one more block: 3 tree blocks, the 12288 bytes truncate
    // sets.
    const uint64_t dataBlocks = 200, treeBlocks = 3;
    ByteVec data = randomBytes(dataBlocks * kBlock, 51);
    std::string tools = makeTempDir();
    writeFile(tools + "/data", data);
    // --no-superblock leaves the hash file holding the tree alone; the salt matches the 4 bytes in
    // field 13 below.
    ASSERT_EQ(sh("truncate -s 12288 hash && veritysetup format data hash --no-superblock --salt=a1b2c3d4 "
                 "--data-block-size=4096 --hash-block-size=4096 --hash=sha256 > /dev/null",
                 tools),
              0);
    ByteVec tree = readFile(tools + "/hash");
    ASSERT_EQ(tree.size(), treeBlocks * kBlock);
    ByteVec image = concat({data, tree});

    // Hash-tree fields: data extent 0-199, tree extent 200-202, algorithm "sha256" and the salt;
    // with fec, an FEC data extent over all 203 blocks, an FEC extent of 2 blocks after them and 2
    // roots.
    auto partition = [&](bool fec) {
        Proto fields;
        fields.message(10, extent(0, dataBlocks)).message(11, extent(dataBlocks, treeBlocks)).text(12, "sha256")
            .bytes(13, ByteVec{0xa1, 0xb2, 0xc3, 0xd4});
        uint64_t blocks = dataBlocks + treeBlocks;
        if (fec) {
            fields.message(14, extent(0, blocks)).message(15, extent(blocks, 2)).varint(16, 2);
            blocks += 2;
        }
        // The only operation writes the data blocks; the tree must come from the tool, and the
        // hash covers data plus tree, plus two zero FEC blocks when fec is set.
        Partition p{"system", blocks * kBlock, {{0, data, 0, dataBlocks, {}, true}}, fields};
        p.hash = sha256Of(fec ? concat({image, ByteVec(2 * kBlock, 0)}) : image);
        return buildPayload({p});
    };

    std::string dir = payloadDir(partition(false));
    RunResult r = runIn(dir, {"-v", "payload.bin", "extract", "all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "system: SHA-256 verified\n"));
    EXPECT_TRUE(readFile(dir + "/extracted/system") == image);

    dir = payloadDir(partition(true));
    r = runIn(dir, {"payload.bin", "extract", "all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "system: not verified - its FEC data (8192 bytes, 2 roots) is left to the device and not computed\n"))
        << r.err;
    // The FEC blocks stay zero.
    EXPECT_TRUE(readFile(dir + "/extracted/system") == concat({image, ByteVec(2 * kBlock, 0)}));
}

// Incremental payloads: SOURCE_COPY, SOURCE_BSDIFF (classic patch from the
// bsdiff tool) and BROTLI_BSDIFF (per-stream layout) over the old image in
// SOURCE_DIR, with the source hashes checked.
TEST(Payload, AppliesIncrementalOperationsToTheOldImage) {
    // old has 8 blocks. New image: blocks 0-1 copied from old 4-5; blocks 2-5 old 0-3 with a byte
    // flipped every 997 bytes from byte 100 and 300 random bytes at 5000; blocks 6-7 old 6-7 with
    // the first 2000 bytes reversed.
    ByteVec old = randomBytes(8 * kBlock, 61);
    ByteVec copied = slice(old, 4 * kBlock, 2 * kBlock);
    ByteVec patchedA = slice(old, 0, 4 * kBlock);
    for (size_t i = 100; i < patchedA.size(); i += 997) patchedA[i] ^= 0x5A;
    std::copy_n(randomBytes(300, 62).begin(), 300, patchedA.begin() + 5000);
    ByteVec patchedB = slice(old, 6 * kBlock, 2 * kBlock);
    std::reverse(patchedB.begin(), patchedB.begin() + 2000);
    ByteVec fresh = concat({copied, patchedA, patchedB});

    Patches a = makePatches(slice(old, 0, 4 * kBlock), patchedA);
    Patches b = makePatches(slice(old, 6 * kBlock, 2 * kBlock), patchedB);
    ASSERT_FALSE(a.classic.empty());
    ASSERT_FALSE(b.bsdf2.empty());
    // Source fields: field 4 the source extent, field 5 its length in bytes, field 9 the SHA-256
    // of those old bytes.
    auto source = [&](uint64_t start, uint64_t count) {
        return Proto().message(4, extent(start, count)).varint(5, count * kBlock)
            .bytes(9, sha256Of(slice(old, start * kBlock, count * kBlock)));
    };
    // SOURCE_COPY (4) old 4-5 to 0-1; SOURCE_BSDIFF (5) old 0-3 to 2-5 with the classic patch;
    // BROTLI_BSDIFF (10) old 6-7 to 6-7 with the per-stream patch.
    Partition p{"vendor",
                8 * kBlock,
                {{4, {}, 0, 2, source(4, 2)}, {5, a.classic, 2, 4, source(0, 4), true}, {10, b.bsdf2, 6, 2, source(6, 2), true}},
                {},
                true,
                sha256Of(fresh)};
    std::string dir = payloadDir(buildPayload({p}));
    // The old image is looked up as <partition>.img inside SOURCE_DIR.
    sh("mkdir old", dir);
    writeFile(dir + "/old/vendor.img", old);
    RunResult r = runIn(dir, {"payload.bin", "extract", "all"}, {{"SOURCE_DIR", dir + "/old"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(dir + "/extracted/vendor") == fresh);
    EXPECT_TRUE(contains(r.err, "Extracted 1 partition to extracted/\n"));

    // The classic layout as BROTLI_BSDIFF data and the per-stream one as SOURCE_BSDIFF work too.
    p.operations[1].data = a.bsdf2;
    // Swapped layouts: each operation now carries the other encoding of the same patch.
    p.operations[2].data = b.classic;
    dir = payloadDir(buildPayload({p}));
    sh("mkdir old", dir);
    writeFile(dir + "/old/vendor.img", old);
    r = runIn(dir, {"payload.bin", "extract", "all"}, {{"SOURCE_DIR", dir + "/old"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(dir + "/extracted/vendor") == fresh);

    // A flipped byte in the old image is caught by the source hash.
    old[6 * kBlock + 7] ^= 1;
    // The flipped byte is in block 6, so only operation 2's source hash fails; operations 0 and 1
    // read blocks 4-5 and 0-3.
    writeFile(dir + "/old/vendor.img", old);
    r = runIn(dir, {"payload.bin", "extract", "all"}, {{"SOURCE_DIR", dir + "/old"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "vendor: operation 2 (BROTLI_BSDIFF) failed: its source extents do not match their SHA-256 "
                                "(src_sha256_hash): wrong source image?\n"))
        << r.err;

    // No old image where SOURCE_DIR points.
    r = runIn(dir, {"payload.bin", "extract", "all"}, {{"SOURCE_DIR", dir + "/missing"}});
    // A SOURCE_DIR with no vendor.img fails the partition and reports the system error.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "vendor: cannot read its old image " + dir + "/missing/vendor.img: No such file or directory"));
}

// Operations run on several threads; the output is the same as with one.
// These payload tests also pass with tarvok and the tests built with
// -fsanitize=thread (a race in the child would fail its exit status).
TEST(Payload, ThreadsGiveTheSameBytes) {
    std::vector<Operation> ops;
    ByteVec expected;
    // 24 operations of 3 blocks: two random blocks then a block of byte i, written at block 3*i;
    // types cycle xz, bzip2, zstd, giving 72 blocks, 294912 bytes.
    for (uint64_t i = 0; i < 24; i++) {
        ByteVec block = randomBytes(2 * kBlock, 70 + (uint32_t)i);
        block.resize(3 * kBlock, (uint8_t)i);
        expected.insert(expected.end(), block.begin(), block.end());
        ops.push_back({i % 3 == 0 ? 8u : i % 3 == 1 ? 1u : 14u,
                       compressWith(i % 3 == 0 ? "xz -c" : i % 3 == 1 ? "bzip2 -c" : "zstd -q -c", block), 3 * i, 3});
    }
    Built b = buildPayload({{"odm", expected.size(), ops, {}, true, sha256Of(expected)}});
    std::string dir = payloadDir(b);
    // extracted is removed before each run so each thread count writes the file anew.
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        sh("rm -rf extracted", dir);
        RunResult r = runIn(dir, {"payload.bin", "extract", "all"}, {{"THREADS", threads}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile(dir + "/extracted/odm") == expected);
    }
}

// Operations whose destinations overlap apply in manifest order, as on a
// device: a ZERO or DISCARD after a REPLACE leaves zeros, a later REPLACE
// wins over an earlier one, whatever the number of threads.
TEST(Payload, OverlappingOperationsApplyInManifestOrder) {
    const uint64_t blocks = 16;
    std::vector<Operation> ops;
    ByteVec expected(blocks * kBlock, 0);
    // apply records one operation and updates expected as it would act: types 0 and 8 bring random
    // data (8 xz-compressed), others zero their blocks, and later calls overwrite earlier ones.
    auto apply = [&](uint32_t type, uint64_t start, uint64_t count, uint32_t seed) {
        ByteVec data = type == 0 || type == 8 ? randomBytes(count * kBlock, seed) : ByteVec();
        if (data.empty()) std::fill_n(expected.begin() + start * kBlock, count * kBlock, 0);
        else std::copy(data.begin(), data.end(), expected.begin() + start * kBlock);
        ops.push_back({type, type == 8 ? compressWith("xz -c", data) : data, start, count});
    };
    apply(8, 0, 16, 90);   // everything, compressed
    apply(6, 2, 3, 0);     // ZERO over it
    apply(0, 4, 4, 91);    // REPLACE over part of the zeros
    apply(7, 7, 2, 0);     // DISCARD over the end of that
    apply(0, 10, 2, 92);
    apply(0, 11, 4, 93);   // REPLACE overlapping the one before
    apply(6, 15, 1, 0);
    // Net result: blocks 0-1 and 9 from the xz data, 2-3 zero, 4-6 seed 91, 7-8 zero, 10 seed 92,
    // 11-14 seed 93, 15 zero.
    Built b = buildPayload({{"system", expected.size(), ops, {}, true, sha256Of(expected)}});
    std::string dir = payloadDir(b);
    for (const char* threads : {"1", "2", "4"}) {
        SCOPED_TRACE(threads);
        sh("rm -rf extracted", dir);
        RunResult r = runIn(dir, {"payload.bin", "extract", "all"}, {{"THREADS", threads}});
        EXPECT_EQ(r.status, 0) << r.err;
        // No "mismatch" report in stderr for any thread count.
        EXPECT_EQ(r.err.find("mismatch"), std::string::npos) << r.err;
        EXPECT_TRUE(readFile(dir + "/extracted/system") == expected);
    }
}

// An operation of 256 MiB of zeros is decoded in pieces: peak memory stays
// far below its size.
TEST(Payload, MemoryDoesNotFollowTheOperationSize) {
    // 256 MiB = 65536 blocks; the shell builds the compressed data so this process never holds it
    // uncompressed.
    const uint64_t size = 256ull << 20;
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("head -c " + std::to_string(size) + " /dev/zero | zstd -q -c > op.zst && head -c " +
                     std::to_string(size) + " /dev/zero | xz -0 -c > op.xz",
                 dir),
              0);
    Built b = buildPayload({{"big", size, {{14, readFile(dir + "/op.zst"), 0, size / kBlock}}},
                            {"big2", size, {{8, readFile(dir + "/op.xz"), 0, size / kBlock}}}});
    writeFile(dir + "/payload.bin", b.file.b);
    // /usr/bin/time -f %M writes the peak resident set size in KiB to rss; the binary's own output
    // is discarded.
    ASSERT_EQ(sh("/usr/bin/time -f %M -o rss " + tarvokBinary() + " payload.bin extract all > /dev/null 2>&1", dir), 0);
    long peakKiB = std::stol(std::string((const char*)readFile(dir + "/rss").data(), readFile(dir + "/rss").size()));
    // Under 100 MiB, less than half of one operation's 256 MiB.
    EXPECT_LT(peakKiB, 100 * 1024) << peakKiB << " KiB";
    struct stat st;
    ASSERT_EQ(stat((dir + "/extracted/big").c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, size);
}

// A seek to the far end of the signed range followed by an add run is
// corrupt control data, not an overflow of the old-data position.
TEST(Payload, BsdiffPositionsNeverWrap) {
    // Sign-and-magnitude: the magnitude in the low 63 bits, the top bit for negative, so -5
    // becomes 5 | 0x8000000000000000; 0 - (uint64_t)v avoids negating INT64_MIN as a signed value.
    auto number = [](Bytes& b, int64_t v) {
        uint64_t magnitude = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
        b.le64(magnitude | (v < 0 ? 0x8000000000000000ull : 0));
    };
    Bytes control;
    // First triple: add 0, copy 0, seek +INT64_MAX in the old data; second: add 1 byte, which
    // would read old data at position INT64_MAX.
    number(control, 0), number(control, 0), number(control, INT64_MAX);
    number(control, 1), number(control, 0), number(control, 0);
    Bytes patch;
    // Three zero bytes store all streams raw; then the control length, diff length 1 and new size
    // 1.
    patch.put("BSDF2").put(ByteVec(3, 0));
    number(patch, (int64_t)control.b.size()), number(patch, 1), number(patch, 1);
    // One diff byte, 7, and no extra stream.
    patch.put(control.b).put(ByteVec{7});
    ByteVec oldData(kBlock, 1);
    // One old block and one new block, both at block 0.
    std::vector<payload::Extent> oldExtents{{0, 1}}, newExtents{{0, 1}};
    payload::SourceView old{oldData.data(), oldData.size(), &oldExtents, oldData.size()};
    std::string dir = makeTempDir();
    int fd = open((dir + "/new").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    payload::ExtentWriter w;
    w.fd = fd;
    w.extents = &newExtents;
    std::string error;
    // Called directly: it must return false with this error and not wrap the old-data position.
    EXPECT_FALSE(payload::applyBsdiff(patch.b.data(), patch.b.size(), old, &w, &error));
    EXPECT_EQ(error, "patch control data is corrupt");
    close(fd);
}

// The partition's hash is taken from the bytes the operations write, in the
// order of the partition whatever the order of the operations: operations
// listed backwards, gaps no operation writes, a ZERO, a REPLACE shorter than
// its extent, one whose extents run backwards. A wrong byte anywhere is caught.
TEST(Payload, PartitionHashFollowsThePartitionOrder) {
    // a 3 blocks, b 2, c one block plus 100 bytes, d 2.
    ByteVec a = randomBytes(3 * kBlock, 80), b = randomBytes(2 * kBlock, 81), c = randomBytes(kBlock + 100, 82),
            d = randomBytes(2 * kBlock, 85);
    ByteVec expected(14 * kBlock, 0);
    std::copy(a.begin(), a.end(), expected.begin());                 // blocks 0-2
    std::copy(c.begin(), c.end(), expected.begin() + 4 * kBlock);    // blocks 4-5, the rest of 5 left zero
    std::copy(b.begin(), b.end(), expected.begin() + 9 * kBlock);    // blocks 9-10; 3 and 13 never written
    std::copy_n(d.begin(), kBlock, expected.begin() + 12 * kBlock);  // one operation, two extents: 12, then 11
    std::copy_n(d.begin() + kBlock, kBlock, expected.begin() + 11 * kBlock);
    // Listed out of partition order: xz of b to 9-10, ZERO 6-8, d to block 12 then, through the
    // extra extent, 11, c to 4-5 (shorter than its 2 blocks), bzip2 of a to 0-2.
    std::vector<Operation> ops = {{8, compressWith("xz -c", b), 9, 2, {}, true},
                                  {6, {}, 6, 3},
                                  {0, d, 12, 1, Proto().message(6, extent(11, 1)), true},
                                  {0, c, 4, 2, {}, true},
                                  {1, compressWith("bzip2 -c", a), 0, 3, {}, true}};
    for (bool wrong : {false, true}) {
        ByteVec hash = sha256Of(expected);
        // Flipping the hash's first byte fails the run while the written bytes stay the same.
        if (wrong) hash[0] ^= 1;
        std::string dir = payloadDir(buildPayload({{"odm", expected.size(), ops, {}, true, hash}}));
        for (const char* threads : {"1", "2"}) {
            SCOPED_TRACE(std::string(threads) + (wrong ? " wrong" : ""));
            sh("rm -rf extracted", dir);
            RunResult r = runIn(dir, {"-v", "payload.bin", "extract", "all"}, {{"THREADS", threads}});
            EXPECT_EQ(r.status, wrong ? 1 : 0) << r.err;
            EXPECT_EQ(contains(r.err, "odm: SHA-256 verified\n"), !wrong) << r.err;
            EXPECT_EQ(contains(r.err, " does not match the manifest's "), wrong) << r.err;
            // The file is written with the expected bytes in both cases.
            EXPECT_TRUE(readFile(dir + "/extracted/odm") == expected);
        }
    }
}

// Compressed data is hashed as it is decoded; damaged data is still reported
// as not matching its hash (not as data that does not decode), and the
// operation's blocks hold nothing of it.
TEST(Payload, DamagedCompressedDataFailsItsHash) {
    // first is 2 random blocks; second 3 blocks of 0x5C whose first 500 bytes are random.
    ByteVec first = randomBytes(2 * kBlock, 83), second(3 * kBlock, 0x5C);
    std::copy_n(randomBytes(500, 84).begin(), 500, second.begin());
    struct Case {
        uint32_t type;
        const char* name;
        const char* command;
    } cases[] = {{1, "REPLACE_BZ", "bzip2 -c"}, {8, "REPLACE_XZ", "xz -c"}, {14, "REPLACE_ZSTD", "zstd -q -c"}};
    for (const Case& k : cases) {
        for (bool early : {true, false}) {   // the header, or the middle of the data
            SCOPED_TRACE(std::string(k.name) + (early ? " header" : " middle"));
            Built built = buildPayload({{"vendor", 5 * kBlock,
                                         {{0, first, 0, 2, {}, true}, {k.type, compressWith(k.command, second), 2, 3, {}, true}}}});
            // Operation 1's compressed data starts right after first's 8192 bytes and runs to the
            // end of the file; early hits its 6th byte, inside the compressor's header, otherwise
            // its middle.
            uint64_t at = built.dataArea + first.size() + (early ? 5 : (built.file.size() - built.dataArea - first.size()) / 2);
            built.file.b[at] ^= 0x40;
            std::string dir = payloadDir(built);
            RunResult r = runIn(dir, {"payload.bin", "extract", "all"}, {{"THREADS", "2"}});
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(contains(r.err, std::string("vendor: operation 1 (") + k.name +
                                            ") failed: its data does not match its SHA-256 (data_sha256_hash)\n"))
                << r.err;
            ByteVec out = readFile(dir + "/extracted/vendor");
            ASSERT_EQ(out.size(), 5 * kBlock);
            // The REPLACE before it is written in full.
            EXPECT_TRUE(ByteVec(out.begin(), out.begin() + 2 * kBlock) == first);
            // Nothing decoded from the damaged data reaches blocks 2-4.
            EXPECT_TRUE(ByteVec(out.begin() + 2 * kBlock, out.end()) == ByteVec(3 * kBlock, 0));
        }
    }
}

// Each partition is reported: listed in a listing, written (with its path)
// once rebuilt and verified, skipped when another was asked for, failed with
// the reason when incomplete or when it does not verify.
TEST(Payload, ReportsEachPartition) {
    Standard s;
    Built good = buildPayload(s.partitions);
    std::string dir = payloadDir(good);
    // One JSON object per partition: offset 0, format null and depth 0, with the fate fields of
    // rest in between.
    auto component = [](const std::string& name, uint64_t size, const std::string& rest) {
        return "{\"name\":\"" + name + "\",\"offset\":0,\"size\":" + std::to_string(size) + ",\"format\":null," + rest +
               ",\"depth\":0}";
    };
    std::string boot = component("boot", 6 * kBlock, "\"fate\":\"listed\""),
                vendor = component("vendor", 2 * kBlock, "\"fate\":\"listed\"");
    // --json without extract lists both partitions.
    RunResult r = runIn(dir, {"--json", "payload.bin"});
    EXPECT_TRUE(contains(r.out, "\"components\":[" + boot + "," + vendor + "]")) << r.out;

    r = runIn(dir, {"--json", "payload.bin", "extract", "vendor"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\"components\":[" + component("boot", 6 * kBlock, "\"fate\":\"skipped\"") + "," +
                                    component("vendor", 2 * kBlock, "\"fate\":\"written\",\"path\":\"extracted/vendor\"") + "]"))
        << r.out;
    EXPECT_TRUE(readFile(dir + "/extracted/vendor") == s.vendor);

    Built flipped = good;
    flipped.file.b[good.dataArea + 10] ^= 1;
    std::vector<Partition> wrongHash = s.partitions;
    wrongHash[0].hash[0] ^= 1;
    // Two ways boot fails: a flipped data byte (incomplete) and a wrong partition hash (does not
    // verify); vendor is written both times.
    for (auto [built, reason] : {std::pair<Built, std::string>{flipped, "incomplete"}, {buildPayload(wrongHash), "does not verify"}}) {
        SCOPED_TRACE(reason);
        dir = payloadDir(built);
        r = runIn(dir, {"--json", "payload.bin", "extract", "all"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, "\"components\":[" +
                                        component("boot", 6 * kBlock, "\"fate\":\"failed\",\"path\":\"extracted/boot\",\"reason\":\"" + reason + "\"") + "," +
                                        component("vendor", 2 * kBlock, "\"fate\":\"written\",\"path\":\"extracted/vendor\"") + "]"))
            << r.out;
    }
}
