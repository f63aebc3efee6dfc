// PUFFDIFF operations in incremental payloads: the new partition rebuilt
// from the old image in SOURCE_DIR, bit for bit, and damaged patches caught.
#include <gtest/gtest.h>

#include "android/puff_support.h"

using namespace ota;

namespace {

// Block size shared by the manifest's field 3, padding and extent arithmetic; every image here is
// a whole number of these blocks.
const uint64_t kBlock = 4096;

ByteVec concat(std::initializer_list<ByteVec> parts) {
    ByteVec all;
    for (const ByteVec& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

ByteVec padded(ByteVec data) {
    // Rounds up to the next block boundary with zero bytes, e.g. 5000 bytes become (5000 + 4095) /
    // 4096 * 4096 = 8192.
    data.resize((data.size() + kBlock - 1) / kBlock * kBlock, 0);
    return data;
}

Proto extent(uint64_t start, uint64_t count) { return Proto().varint(1, start).varint(2, count); }

// One install operation; srcHash and dataHash are left out of the message when empty, and dataHash
// defaults to empty so the tail copy carries none.
struct Op {
    uint32_t type;
    ByteVec data;
    uint64_t srcStart, srcBlocks, dstStart, dstBlocks;
    ByteVec srcHash;
    ByteVec dataHash = {};
};

// A payload of one partition whose operations read the old image.
ByteVec payloadOf(const std::string& name, uint64_t size, const std::vector<Op>& ops, const ByteVec& hash) {
    // Blob area after the manifest; each operation's data is appended here in order.
    ByteVec data;
    Proto partition;
    partition.text(1, name).message(7, Proto().varint(1, size).bytes(2, hash));
    for (const Op& op : ops) {
        Proto o;
        o.varint(1, op.type);
        // The data offset is the blob size before this operation's bytes are appended, so the
        // first patch sits at 0; operations without data get neither offset nor length.
        if (!op.data.empty()) o.varint(2, data.size()).varint(3, op.data.size());
        // Field 5 gives the source length in bytes, srcBlocks * 4096.
        o.message(4, extent(op.srcStart, op.srcBlocks)).varint(5, op.srcBlocks * kBlock);
        o.message(6, extent(op.dstStart, op.dstBlocks));
        if (!op.dataHash.empty()) o.bytes(8, op.dataHash);
        if (!op.srcHash.empty()) o.bytes(9, op.srcHash);
        partition.message(8, o);
        data.insert(data.end(), op.data.begin(), op.data.end());
    }
    Proto manifest;
    manifest.varint(3, kBlock).message(13, partition).varint(12, 6);
    Bytes b;
    // Container: magic, a 64-bit 2, the manifest length, a zero 32-bit field, then manifest and
    // blobs; the manifest length is taken after the manifest is complete.
    b.put("CrAU").be64(2).be64(manifest.b.size()).be32(0).put(manifest.b).put(data);
    return b.b;
}

struct Fixture {
    ByteVec oldImage, newImage;
    puff::Made made;
    std::string dir;
};

// Two different zip archives as the old and new contents of a partition,
// then a copied block after them.
Fixture makeFixture() {
    Fixture f;
    std::string tools = makeTempDir();
    sh("mkdir a b && cp /usr/share/common-licenses/* a/ && seq 1 40000 > a/numbers && head -c 20000 /dev/urandom > a/noise && "
       "cp a/* b/ && seq 3 41000 > b/numbers && rm b/Artistic && echo new file > b/added && "
       "(cd a && zip -q -9 ../old.zip *) && (cd b && zip -q -6 ../new.zip *)",
       tools);
    // Padding puts each archive on a block boundary, so the shared random tail always starts a
    // fresh block.
    ByteVec from = padded(readFile(tools + "/old.zip")), to = padded(readFile(tools + "/new.zip"));
    f.made = puff::makePatch(from, puff::zipDeflates(from), to, puff::zipDeflates(to));
    ByteVec tail = randomBytes(kBlock, 90);
    f.oldImage = concat({from, tail});
    f.newImage = concat({to, tail});
    return f;
}

std::vector<Op> operations(const Fixture& f, const ByteVec& patch, bool hashData = true) {
    // The last block of each image is the tail, e.g. a 10-block old image gives 9 blocks for the
    // zip part and the tail at block 9.
    uint64_t oldBlocks = f.oldImage.size() / kBlock - 1, newBlocks = f.newImage.size() / kBlock - 1;
    ByteVec oldPart(f.oldImage.begin(), f.oldImage.begin() + (long)(oldBlocks * kBlock));
    ByteVec tail(f.oldImage.end() - (long)kBlock, f.oldImage.end());
    // The data hash is the good patch's, as a damaged copy would carry it.
    ByteVec dataHash = hashData ? sha256Of(f.made.patch) : ByteVec{};
    // Operation 0 (type 9, reported as PUFFDIFF) turns the old zip blocks into the new ones;
    // operation 1 (type 4) carries no data and moves the tail block from oldBlocks to newBlocks,
    // with the tail's own source hash.
    return {{9, patch, 0, oldBlocks, 0, newBlocks, sha256Of(oldPart), dataHash},
            {4, {}, oldBlocks, 1, newBlocks, 1, sha256Of(tail)}};
}

RunResult runWith(const Fixture& f, const ByteVec& payload, std::string* dirOut, const std::string& threads = "2") {
    std::string dir = makeTempDir();
    writeFile(dir + "/payload.bin", payload);
    sh("mkdir old", dir);
    writeFile(dir + "/old/system.img", f.oldImage);
    *dirOut = dir;
    return runIn(dir, {"-v", "payload.bin", "extract", "all"}, {{"SOURCE_DIR", dir + "/old"}, {"THREADS", threads}});
}

ByteVec concatTwo(const ByteVec& a, const ByteVec& b) { return concat({a, b}); }

}  // namespace

TEST(Puffdiff, RebuildsTheNewPartitionFromTheOldImage) {
    Fixture f = makeFixture();
    ASSERT_FALSE(f.made.patch.empty()) << f.made.error;
    // More than five source deflates make sure the patch really puffs several zip members.
    ASSERT_GT(f.made.src.deflates.size(), 5u);
    ByteVec payload = payloadOf("system", f.newImage.size(), operations(f, f.made.patch), sha256Of(f.newImage));
    // Each thread count must give the same bytes and messages.
    for (const char* threads : {"1", "2"}) {
        SCOPED_TRACE(threads);
        std::string dir;
        RunResult r = runWith(f, payload, &dir, threads);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile(dir + "/extracted/system") == f.newImage);
        EXPECT_TRUE(contains(r.err, "system: SHA-256 verified\n")) << r.err;
        EXPECT_TRUE(contains(r.err, "Extracted 1 partition to extracted/\n")) << r.err;
    }
}

// A flipped patch byte: caught by the data hash when there is one, by the
// patch itself otherwise. The partition is incomplete and the run ends with 1.
TEST(Puffdiff, DamagedPatchesLeaveThePartitionIncomplete) {
    Fixture f = makeFixture();
    ASSERT_FALSE(f.made.patch.empty()) << f.made.error;
    ByteVec hash = sha256Of(f.newImage);
    // Four magic bytes plus the four-byte big-endian header length, so headerEnd + 40 lands inside
    // the inner patch.
    uint64_t headerEnd = 8 + be32(&f.made.patch[4]);
    auto flipped = [&](uint64_t at) {
        ByteVec p = f.made.patch;
        p[at] ^= 0x04;
        return p;
    };
    struct Case {
        const char* name;
        ByteVec patch;
        bool hashData;
        std::string reason;
    } cases[] = {
        {"flipped, with its data hash", flipped(headerEnd + 40), true, "its data does not match its SHA-256 (data_sha256_hash)"},
        {"flipped inner patch", flipped(headerEnd + 40), false, "cannot be patched: "},
        {"flipped deflate extent", flipped(16), false, "cannot be patched: "},
        {"cut short", ByteVec(f.made.patch.begin(), f.made.patch.end() - 100), false, "cannot be patched: "},
        {"not a PUF1 file", concatTwo(bytesOf("PUF2"), ByteVec(f.made.patch.begin() + 4, f.made.patch.end())), false,
         "cannot be patched: patch does not start with PUF1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir;
        RunResult r = runWith(f, payloadOf("system", f.newImage.size(), operations(f, c.patch, c.hashData), hash), &dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "system: operation 0 (PUFFDIFF) failed: " + c.reason)) << r.err;
        // Only operation 0 fails; the tail copy still succeeds, giving 1 of 2.
        EXPECT_TRUE(contains(r.err, "system is incomplete: 1 of 2 operations failed (0)\n")) << r.err;
        EXPECT_TRUE(contains(r.out, " - incomplete")) << r.out;
        EXPECT_EQ(r.signal, 0);
    }

    // A wrong old image is caught by the source hash before anything is puffed.
    Fixture wrong = f;
    // Byte 100 lies in block 0, inside operation 0's source extent.
    wrong.oldImage[100] ^= 1;
    std::string dir;
    // The operations are built from f, so the source hash comes from the good image while the run
    // reads the damaged one.
    RunResult r = runWith(wrong, payloadOf("system", f.newImage.size(), operations(f, f.made.patch), hash), &dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "operation 0 (PUFFDIFF) failed: its source extents do not match their SHA-256")) << r.err;

    // The other diff types stay refused by name.
    for (uint32_t type : {11u, 12u, 13u}) {
        std::vector<Op> ops = operations(f, f.made.patch);
        ops[0].type = type;
        r = runWith(f, payloadOf("system", f.newImage.size(), ops, hash), &dir);
        EXPECT_EQ(r.status, 1);
        const char* names[] = {"ZUCCHINI", "LZ4DIFF_BSDIFF", "LZ4DIFF_PUFFDIFF"};
        // The name is indexed by type - 11, e.g. type 12 gives LZ4DIFF_BSDIFF.
        EXPECT_TRUE(contains(r.err, std::string("operation 0 (") + names[type - 11] + ") failed: not supported")) << r.err;
    }
}
