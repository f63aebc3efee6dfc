// OTA update payloads: manifest listing and partition extraction.
#include <gtest/gtest.h>

#include "android/android.h"
#include "android/ota_support.h"

using namespace ota;

#include <sys/stat.h>

namespace {

const uint64_t kBlock = 4096;

struct Operation {
    uint32_t type;
    ByteVec data;          // appended to the data area
    uint64_t startBlock, blockCount;
    Proto extra = {};      // further fields of the operation
};

struct Partition {
    std::string name;
    uint64_t size;
    std::vector<Operation> operations;
    Proto extra = {};      // further fields after name and size
    bool nameAndSizeFirst = true;
};

struct Built {
    Bytes file;
    uint64_t manifestSize, dataArea;
};

Proto extent(uint64_t start, uint64_t count) { return Proto().varint(1, start).varint(2, count); }

Built buildPayload(const std::vector<Partition>& partitions, uint32_t signatureSize = 16) {
    ByteVec data;
    Proto manifest;
    manifest.varint(3, kBlock);
    for (const Partition& p : partitions) {
        Proto ops;
        for (const Operation& op : p.operations) {
            Proto o;
            o.varint(1, op.type);
            if (!op.data.empty()) o.varint(2, data.size()).varint(3, op.data.size());
            o.message(6, extent(op.startBlock, op.blockCount)).raw(op.extra.b);
            ops.message(8, o);
            data.insert(data.end(), op.data.begin(), op.data.end());
        }
        Proto head;
        head.text(1, p.name).message(7, Proto().varint(1, p.size).bytes(2, ByteVec(32, 0x11)));
        Proto message;
        if (p.nameAndSizeFirst) message.raw(head.b).raw(ops.b);
        else message.raw(ops.b).raw(head.b);
        message.raw(p.extra.b);
        manifest.message(13, message);
    }
    manifest.varint(12, 0);
    Built b;
    b.manifestSize = manifest.b.size();
    b.dataArea = 24 + b.manifestSize + signatureSize;
    b.file.put("CrAU").be64(2).be64(manifest.b.size()).be32(signatureSize).put(manifest.b).pad(signatureSize, 0x5A);
    b.file.put(data);
    return b;
}

// boot: raw, bzip2, xz, zero and source-copy operations; vendor: raw.
struct Standard {
    ByteVec raw = randomBytes(kBlock, 41);
    ByteVec bz = randomBytes(2 * kBlock, 42);
    ByteVec xz;
    ByteVec vendor = randomBytes(2 * kBlock, 43);
    std::vector<Partition> partitions;
    ByteVec boot;
    Standard() {
        xz.assign(kBlock, 0x33);
        std::copy_n(randomBytes(100, 44).begin(), 100, xz.begin());
        partitions = {
            {"boot",
             6 * kBlock,
             {{0, raw, 0, 1},
              {1, compressWith("bzip2 -c", bz), 1, 2},
              {8, compressWith("xz -c", xz), 3, 1},
              {6, {}, 4, 1},
              {4, {}, 5, 1}}},
            {"vendor", 2 * kBlock, {{0, vendor, 0, 2}}},
        };
        boot = raw;
        boot.insert(boot.end(), bz.begin(), bz.end());
        boot.insert(boot.end(), xz.begin(), xz.end());
        boot.insert(boot.end(), 2 * kBlock, 0);
    }
};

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
    RunResult r = runPayload(b.file, {});
    EXPECT_EQ(r.status, 0);
    char head[300];
    snprintf(head, sizeof head,
             "Android/ChromeOS Auto-Update payload Payload version 0x2\n"
             "Header manifestSize: %llu (0x%llx) SignatureSize: 16 (0x10)\n"
             "Payload starts at 0x%llx\n",
             (unsigned long long)b.manifestSize, (unsigned long long)b.manifestSize, (unsigned long long)b.dataArea);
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
    EXPECT_TRUE(readFile(dir + "/extracted/boot") == s.boot);
    EXPECT_TRUE(readFile(dir + "/extracted/vendor") == s.vendor);
    EXPECT_TRUE(contains(r.out, "\tpartitions: name: boot            \tsize: 24576 bytes"
                                "aLLOCAted partitionBuf of 24576 bytes\nExtracting boot\nWriting 24576 from 0x"));
    EXPECT_TRUE(contains(r.out, " -  \xE2\x9C\x93  - Extracted\n\tpartitions: name: vendor")) << r.out;
    EXPECT_TRUE(contains(r.err, "ZERO\nSource copy\n"));
    EXPECT_TRUE(contains(r.err, "Extracted 2 partitions to extracted/\n"));
    struct stat st;
    ASSERT_EQ(stat((dir + "/extracted/boot").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    r = runPayload(b.file, {"extract", "vendor"}, &dir);
    EXPECT_EQ(listFiles(dir), (std::vector<std::string>{"extracted/vendor", "payload.bin"}));
    EXPECT_TRUE(contains(r.err, "Extracted 1 partition to extracted/\n"));

    r = runPayload(b.file, {"extract", "nothing"}, &dir);
    EXPECT_EQ(listFiles(dir), (std::vector<std::string>{"payload.bin"}));
    EXPECT_TRUE(contains(r.err, "Nothing extracted\n"));
}

TEST(Payload, EmptyManifestAndEmptyPartition) {
    Bytes empty;
    empty.put("CrAU").be64(2).be64(0).be32(0);
    RunResult r = runPayload(empty, {"extract"});
    EXPECT_EQ(r.out,
              "Android/ChromeOS Auto-Update payload Payload version 0x2\n"
              "Header manifestSize: 0 (0x0) SignatureSize: 0 (0x0)\n"
              "Payload starts at 0x18\n");
    EXPECT_EQ(r.err, "Nothing extracted\n");

    std::string dir;
    Built b = buildPayload({{"misc", 0, {}}, {"cache", 3 * kBlock, {}}});
    r = runPayload(b.file, {"extract"}, &dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists(dir + "/extracted/misc") && readFile(dir + "/extracted/misc").empty());
    EXPECT_TRUE(readFile(dir + "/extracted/cache") == ByteVec(3 * kBlock, 0));
    EXPECT_TRUE(contains(r.err, "Extracted 2 partitions to extracted/\n"));
}

TEST(Payload, WrongMagicIsRefused) {
    Bytes notPayload;
    notPayload.put("CrAV").pad(40);
    testing::internal::CaptureStderr();
    EXPECT_EQ(handleCrAu(notPayload.b.data(), notPayload.size(), nullptr), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not an Android/ChromeOS Auto-Update payload\n");
}

// Damaged payloads and operations that would reach outside their data or their
// partition: a message, a clean end, nothing outside extracted.
TEST(Payload, DamagedPayloads) {
    Standard s;
    Built good = buildPayload(s.partitions);
    auto with = [&](std::vector<Partition> parts) { return buildPayload(parts).file; };
    auto cut = [&](size_t keep) {
        Bytes b = good.file;
        b.b.resize(keep);
        return b;
    };
    ByteVec bigXz = compressWith("xz -c", ByteVec(3 * kBlock, 0x44));
    ByteVec bigBz = compressWith("bzip2 -c", ByteVec(3 * kBlock, 0x45));

    struct Case {
        const char* what;
        Bytes file;
        int status;
        const char* err;
        const char* out;
        const char* partition;   // a partition file that must hold `expected` ("" for none)
        ByteVec expected;
    };
    std::vector<Case> cases = {
        {"header cut off", cut(20), 1, "Payload header is cut off (20 of 24 bytes)\n", "", "", {}},
        {"manifest cut off", cut(40), 0, "Manifest of ", "", "", {}},
        {"data area cut inside vendor", cut(good.file.size() - 100), 0,
         "Operation seeks to", "", "vendor", ByteVec(2 * kBlock, 0)},
        {"raw data past the partition", with({{"p", kBlock, {{0, randomBytes(2 * kBlock, 5), 0, 2}}}}), 0,
         "OVERFLOW! Install op starts 8192, PArtition Size 4096 \n", "", "p", ByteVec(kBlock, 0)},
        {"xz output larger than its extent", with({{"p", 4 * kBlock, {{8, bigXz, 0, 1}}}}), 0,
         "Can't decompress xz operation at block 0 - blocks left as zeros", "", "p", ByteVec(4 * kBlock, 0)},
        {"bzip2 output cut at the partition's end", with({{"p", kBlock, {{1, bigBz, 0, 3}}}}), 0,
         "exceeds its destination (4096 bytes) - truncated", "", "p", ByteVec(kBlock, 0x45)},
        {"compressed op outside the partition", with({{"p", kBlock, {{1, bigBz, 9, 3}}}}), 0,
         "lies outside the partition (4096 bytes) - skipped", "", "p", ByteVec(kBlock, 0)},
        {"garbage bzip2 data", with({{"p", kBlock, {{1, randomBytes(300, 6), 0, 1}}}}), 0,
         "Can't decompress bzip2 operation at block 0", "", "p", ByteVec(kBlock, 0)},
        {"unknown operation type", with({{"p", kBlock, {{12, {}, 0, 1}}}}), 0,
         "Unknown operation - 12 - Please tell Q!\n", "", "p", ByteVec(kBlock, 0)},
        {"unknown operation field", with({{"p", kBlock, {{6, {}, 0, 1, Proto().varint(11, 1)}}}}), 0, "",
         "UNKNOWN FIELD in INSTALL OP! Tell Q!\n", "", {}},
        {"source fields", with({{"p", kBlock, {{4, {}, 0, 1, Proto().varint(5, 1).message(4, extent(0, 1))}}}}), 0,
         "Source copy\n", "SRC LENGTH: Not yet\nSRC EXTENTS: Not yet\n", "", {}},
        {"unknown extent field", with({{"p", kBlock, {{0, randomBytes(kBlock, 7), 0, 1,
                                                         Proto().message(6, Proto().varint(3, 1))}}}}),
         2, "", "Unknown extent field 3 - tell Q\n", "", {}},
        {"unhandled partition field", with({{"p", 0, {}, Proto().varint(20, 1)}}), 0, "", "Unhandled pf.fieldNum 20\n",
         "p", {}},
        {"operations before name and size", with({{"p", kBlock, {{0, randomBytes(kBlock, 8), 0, 1}}, {}, false}}), 0,
         "Operations before the partition's name and size - skipped\n", "", "p", ByteVec(kBlock, 0)},
        {"name that climbs out", with({{"../../escaped", kBlock, {{0, randomBytes(kBlock, 9), 0, 1}}}}), 0,
         "Refusing to write '../../escaped'", "", "", {}},
        {"partition too large for a file", with({{"huge", 1ull << 62, {{0, randomBytes(kBlock, 9), 0, 1}}}}), 0,
         "huge: File too large\n", "", "", {}},
        {"group wire type in the manifest", Bytes(good.file), 0, "cannot be skipped", "3 - Not yet\n", "", {}},
    };
    // Turn the manifest's first field (block_size, key 0x18) into a group start.
    cases.back().file.b[24] = 0x1B;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = makeTempDir();
        sh("mkdir inner", dir);
        writeFile(dir + "/inner/payload.bin", c.file.b);
        RunResult r = runIn(dir + "/inner", {"payload.bin", "extract", "all"});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_TRUE(contains(r.out, c.out)) << r.out;
        if (*c.partition) {
            EXPECT_TRUE(readFile(dir + "/inner/extracted/" + c.partition) == c.expected);
        }
        for (const std::string& f : listFiles(dir))
            EXPECT_TRUE(f == "inner/payload.bin" || f.rfind("inner/extracted/", 0) == 0) << f;
    }
}
