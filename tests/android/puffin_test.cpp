// Deflate-aware patches: puffing and huffing against the format's vectors
// and real deflate data from zlib, gzip, zip and jar; PUF1 patches applied,
// and refused with a reason when malformed.
#include <gtest/gtest.h>

#include "android/puff_support.h"
#include "android/puff_vectors.h"

using puff::hex;
using puffin::Extent;
using puffin::StreamInfo;

namespace {

ByteVec concat(std::initializer_list<ByteVec> parts) {
    ByteVec all;
    for (const ByteVec& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

ByteVec puffOf(const ByteVec& deflate, std::string* error) {
    ByteVec out;
    if (!puffin::puffDeflate(deflate.data(), deflate.size(), {0, deflate.size() * 8}, &out, error)) return {};
    return out;
}

ByteVec huffOf(const ByteVec& puff, std::string* error, uint64_t* bits = nullptr) {
    ByteVec out;
    uint64_t n = 0;
    if (!puffin::huffPuff(puff.data(), puff.size(), &out, &n, error)) return {};
    if (bits) *bits = n;
    return out;
}

puffin::Source sourceOf(const ByteVec& data) {
    puffin::Source s;
    s.size = data.size();
    s.read = [&data](uint64_t offset, uint8_t* out, uint64_t n) {
        if (!fits(data.size(), offset, n)) return false;
        memcpy(out, data.data() + offset, n);
        return true;
    };
    s.span = [&data](uint64_t offset, uint64_t n) { return fits(data.size(), offset, n) ? data.data() + offset : nullptr; };
    return s;
}

// Huffs a puffed stream fed in pieces of `piece` bytes.
bool huffStream(const StreamInfo& info, const ByteVec& puffed, size_t piece, ByteVec* out, std::string* error) {
    puffin::HuffStream* h = puffin::huffBegin(info, [out](const uint8_t* d, uint64_t n, std::string*) {
        out->insert(out->end(), d, d + n);
        return true;
    });
    for (size_t at = 0; at < puffed.size(); at += piece) {
        if (!puffin::huffFeed(h, puffed.data() + at, std::min(piece, puffed.size() - at), error)) {
            puffin::huffAbandon(h);
            return false;
        }
    }
    uint64_t written = 0;
    return puffin::huffEnd(h, &written, error) && written == out->size();
}

// The puffed stream read through the on-demand reader, in pieces of `piece`
// bytes from `start` on, then from the beginning.
ByteVec readPuffed(const ByteVec& data, const StreamInfo& info, uint64_t piece, uint64_t start, std::string* error) {
    puffin::PuffedSource* p = puffin::puffedOpen(sourceOf(data), info);
    ByteVec out(info.puffLength);
    bool ok = true;
    for (uint64_t pass = 0; pass < 2 && ok; pass++)
        for (uint64_t at = pass ? 0 : start; at < out.size() && ok; at += piece)
            ok = puffin::puffedRead(p, at, out.data() + at, std::min(piece, out.size() - at), error);
    puffin::puffedClose(p);
    return ok ? out : ByteVec{};
}

// Applies a PUF1 patch held in memory.
bool apply(const ByteVec& patch, const ByteVec& source, uint64_t targetSize, ByteVec* out, std::string* error) {
    return puffin::applyPatch(patch.data(), patch.size(), sourceOf(source), targetSize,
                              [out](const uint8_t* d, uint64_t n, std::string*) {
                                  out->insert(out->end(), d, d + n);
                                  return true;
                              },
                              error);
}

// Puffs a whole stream with its deflate list, checks the layout against its
// own header rules, reads it back through the on-demand reader and huffs it
// back to the same bytes.
void expectRoundTrip(const ByteVec& data, const std::vector<Extent>& deflates, const std::string& what) {
    SCOPED_TRACE(what);
    ByteVec puffed;
    StreamInfo info;
    std::string error;
    ASSERT_TRUE(puffin::puffStream(data.data(), data.size(), deflates, &puffed, &info, &error)) << error;
    ASSERT_TRUE(puffin::checkStreamInfo(info, data.size(), &error)) << error;
    ByteVec back;
    ASSERT_TRUE(huffStream(info, puffed, 1 << 20, &back, &error)) << error;
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(readPuffed(data, info, 100003, puffed.size() / 2, &error) == puffed) << error;
}

}  // namespace

// Single deflate buffers: puff(deflate) == puff, huff(puff) == deflate, and
// zlib inflates the deflate to the plain bytes.
TEST(Puffin, VectorsPuffAndHuffExactly) {
    struct Case {
        const char* name;
        std::string deflate, puff, plain;   // plain: what zlib inflates up to the first final block
    } cases[] = {
        {"stored", "010500faff0102030405", "000080040102030405ff81", "0102030405"},
        {"empty stored", "010000ffff", "000080ff81", ""},
        {"one fixed literal", "630400", "0000a00001ff81", "01"},
        {"empty fixed", "0300", "0000a0ff81", ""},
        {"fixed literals", "63646266610500", "0000a0040102030405ff81", "0102030405"},
        {"no final bit", "620400", "0000200001ff81", "01"},
        {"two blocks, none final", "6204881100", "0000200001ff810000200001ff81", "0101"},
        {"two blocks, first final", "6304881100", "0000a00001ff810000200001ff81", "01"},
        {"two blocks, both final", "63048c1100", "0000a00001ff810000a00001ff81", "01"},
        {"dynamic", puffvec::kDynamicDeflate, puffvec::kDynamicPuff, puffvec::kDynamicPlain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        ByteVec deflate = hex(c.deflate), puff = hex(c.puff);
        EXPECT_TRUE(puffOf(deflate, &error) == puff) << error;
        EXPECT_TRUE(huffOf(puff, &error) == deflate) << error;
        if (deflate[0] & 1) {
            EXPECT_TRUE(puff::zlibInflate(deflate) == hex(c.plain));
        }
    }
    ByteVec dyn = hex(puffvec::kDynamicPuff);
    EXPECT_EQ(dyn.size(), 667u);
    EXPECT_EQ(be16(dyn.data()) + 1, 117);   // metadata length
}

// Streams with raw bytes between deflates, bit-unaligned neighbours, an
// empty extent and a distance code read at the very end of its window.
TEST(Puffin, VectorStreamsWithGapsAndUnalignedNeighbours) {
    struct Case {
        const char* name;
        std::string deflate, puff;
        std::vector<Extent> deflates, puffs;
    } cases[] = {
        {"sample 1", puffvec::kSample1Deflate, puffvec::kSample1Puff, {{16, 50}, {80, 10}, {96, 18}}, {{2, 11}, {15, 5}, {21, 7}}},
        {"sample 2", puffvec::kSample2Deflate, puffvec::kSample2Puff, {{0, 50}, {72, 80}, {152, 18}}, {{0, 11}, {14, 11}, {25, 7}}},
        {"gaps",
         puffvec::kGapDeflate,
         puffvec::kGapPuff,
         {{0, 18}, {18, 18}, {37, 18}, {57, 18}, {75, 0}, {78, 18}, {96, 18}, {122, 18}, {140, 18}, {166, 18}, {186, 18}, {206, 18}, {232, 18}},
         {{0, 7}, {7, 7}, {15, 7}, {24, 7}, {31, 0}, {32, 7}, {39, 7}, {48, 7}, {55, 7}, {64, 7}, {72, 7}, {80, 7}, {88, 7}}},
        {"late distance", puffvec::kLateDistance, "", {{2, 606}}, {{1, 185}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteVec data = hex(c.deflate), puffed;
        StreamInfo info;
        std::string error;
        ASSERT_TRUE(puffin::puffStream(data.data(), data.size(), c.deflates, &puffed, &info, &error)) << error;
        if (!c.puff.empty()) {
            EXPECT_TRUE(puffed == hex(c.puff));
        }
        EXPECT_EQ(info.puffs.size(), c.puffs.size());
        for (size_t i = 0; i < info.puffs.size() && i < c.puffs.size(); i++) {
            EXPECT_EQ(info.puffs[i].offset, c.puffs[i].offset) << i;
            EXPECT_EQ(info.puffs[i].length, c.puffs[i].length) << i;
        }
        EXPECT_TRUE(puffin::checkStreamInfo(info, data.size(), &error)) << error;
        // Back to the same bytes, fed whole and one byte at a time.
        for (size_t piece : {(size_t)1, (size_t)7, puffed.size()}) {
            ByteVec back;
            EXPECT_TRUE(huffStream(info, puffed, piece, &back, &error)) << error;
            EXPECT_TRUE(back == data) << piece;
        }
        // Read at every offset through the on-demand reader.
        for (uint64_t start = 0; start < puffed.size(); start++)
            ASSERT_TRUE(readPuffed(data, info, 5, start, &error) == puffed) << start << ": " << error;
    }
}

TEST(Puffin, VectorPatchesGiveTheirTargets) {
    ByteVec s1 = hex(puffvec::kSample1Deflate), s2 = hex(puffvec::kSample2Deflate);
    struct Case {
        const char* name;
        const char* patch;
        ByteVec source, target;
    } cases[] = {
        {"1 to 2", puffvec::kPatch1To2, s1, s2},
        {"2 to 1", puffvec::kPatch2To1, s2, s1},
        {"1 to empty", puffvec::kPatch1ToEmpty, s1, {}},
        {"1 to no deflate", puffvec::kPatch1ToNoDeflate, s1, {0x0b, 0x16, 0x21, 0x2c}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteVec out;
        std::string error;
        EXPECT_TRUE(apply(hex(c.patch), c.source, c.target.size(), &out, &error)) << error;
        EXPECT_TRUE(out == c.target);
    }
}

// Bad deflate data, bad puffs and bad patches: refused with a reason.
TEST(Puffin, MalformedInputIsRefusedWithAReason) {
    struct Puff {
        const char* name;
        std::string deflate, error;
    } badDeflates[] = {
        {"stored length check", "010500ffff0102030405", "stored block length check fails"},
        {"block type 3", "07", "invalid block type 3"},
        {"stored block past the end", "010500faff0102", "stored block runs past the deflate data"},
        {"cut inside a block", "6364", "deflate data ends inside a block"},
        // Dynamic block whose code-length code over-subscribes: four codes of length 1.
        {"over-subscribed table", "05009204", "invalid code-length code"},
        // Fixed block holding distance code 30.
        {"fixed distance 30", "033e", "invalid Huffman code"},
    };
    for (const Puff& c : badDeflates) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_TRUE(puffOf(hex(c.deflate), &error).empty());
        EXPECT_TRUE(contains(error, c.error)) << error;
    }

    struct Huff {
        const char* name;
        std::string puff, error;
    } badPuffs[] = {
        // The format's reader cases (their header byte ff is block type 3 as well).
        {"metadata cut short", "0003020000", "ends inside a record"},
        {"length 260 after type 3", "0000ffff800000ff820000", "invalid block type 3"},
        {"distance cut short after type 3", "0000ffff8000", "invalid block type 3"},
        {"length 260", "0000a0ff800000ff820000", "copy length above 258"},
        {"distance cut short", "0000a0ff8000", "ends inside a record"},
        {"distance above 32768", "0000a0808000ff81", "copy distance above 32768"},
        {"block type 3", "0000e0ff81", "invalid block type 3"},
        {"ends inside a block", "0000a00001", "ends inside a block"},
        {"stored with two runs", "00008000010001ff81", "two literal runs"},
        {"stored padding too wide", "000020ff81000088ff81", "padding does not fit"},
        {"copy in a stored block", "000080800000ff81", "copy in a stored block"},
        {"dynamic table byte 156", "0006c000000000009c", "dynamic table byte 156 is invalid"},
        {"fixed metadata of two bytes", "0001a000ff81", "not one byte"},
    };
    for (const Huff& c : badPuffs) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_TRUE(huffOf(hex(c.puff), &error).empty());
        EXPECT_TRUE(contains(error, c.error)) << error;
    }

    // Patches: the good one changed in its container, header or layout.
    ByteVec s1 = hex(puffvec::kSample1Deflate), s2 = hex(puffvec::kSample2Deflate), good = hex(puffvec::kPatch1To2);
    StreamInfo src, dst;
    ByteVec puffed1, puffed2;
    std::string error;
    ASSERT_TRUE(puffin::puffStream(s1.data(), s1.size(), {{16, 50}, {80, 10}, {96, 18}}, &puffed1, &src, &error));
    ASSERT_TRUE(puffin::puffStream(s2.data(), s2.size(), {{0, 50}, {72, 80}, {152, 18}}, &puffed2, &dst, &error));
    ByteVec inner(good.begin() + 8 + 0x51, good.end());
    ASSERT_TRUE(puff::container(src, dst, inner) == good);
    auto withSrc = [&](std::function<void(StreamInfo&)> change) {
        StreamInfo s = src;
        change(s);
        return puff::container(s, dst, inner);
    };
    ByteVec other = good;
    other[8 + 0x51 + 40] ^= 0x10;   // inside the bzip2 control stream
    Bytes typed;   // the same header marked as the other differ's
    typed.put("PUF1").be32(0x53).put(ByteVec(good.begin() + 8, good.begin() + 8 + 0x51)).u8(0x20).u8(1).put(inner);
    struct Patch {
        const char* name;
        ByteVec patch;
        uint64_t targetSize;
        std::string error;
    } badPatches[] = {
        {"no magic", ByteVec(good.begin() + 1, good.end()), s2.size(), "does not start with PUF1"},
        {"header past the end", ByteVec(good.begin(), good.begin() + 40), s2.size(), "header runs past the patch"},
        {"other differ", typed.b, s2.size(), "inner patch type 1"},
        {"target size not the layout's", good, s2.size() + 1, "target: patch header gives a puffed size"},
        {"deflate outside the data", withSrc([](StreamInfo& s) { s.deflates[2].length = 100; }), s2.size(),
         "source: deflate 2 lies outside the data"},
        {"deflates overlapping", withSrc([](StreamInfo& s) { s.deflates[1].offset = 60; }), s2.size(),
         "out of order or overlapping"},
        {"puff misplaced", withSrc([](StreamInfo& s) { s.puffs[1].offset++; }), s2.size(), "puff 1 is not where"},
        {"more puffs than deflates", withSrc([](StreamInfo& s) { s.puffs.push_back({31, 0}); }), s2.size(),
         "lists 3 deflates but 4 puffs"},
        {"puff longer than its deflate's",
         withSrc([](StreamInfo& s) {
             s.puffs[2].length++;
             s.puffLength++;
         }),
         s2.size(), "puffs to 7 bytes, its puff extent has 8"},
        {"inner patch damaged", other, s2.size(), "bzip2 data is corrupt"},
        {"inner patch cut", ByteVec(good.begin(), good.end() - 10), s2.size(), "bzip2"},
    };
    for (const Patch& c : badPatches) {
        SCOPED_TRACE(c.name);
        ByteVec out;
        std::string why;
        EXPECT_FALSE(apply(c.patch, s1, c.targetSize, &out, &why));
        EXPECT_TRUE(contains(why, c.error)) << why;
    }

    // Every cut of the good patch, and a flipped bit in each of its bytes: refused, or the
    // target exactly (a flip the layout does not depend on, such as the version).
    for (size_t keep = 0; keep < good.size(); keep++) {
        ByteVec out;
        std::string why;
        EXPECT_FALSE(apply(ByteVec(good.begin(), good.begin() + (long)keep), s1, s2.size(), &out, &why)) << keep;
        EXPECT_FALSE(why.empty());
    }
    for (size_t at = 0; at < good.size(); at++) {
        ByteVec patch = good, out;
        patch[at] ^= (uint8_t)(1 << (at % 8));
        std::string why;
        if (apply(patch, s1, s2.size(), &out, &why)) {
            EXPECT_TRUE(out == s2) << at;
        } else {
            EXPECT_FALSE(why.empty()) << at;
        }
    }
}

// zlib at every level and strategy, with memory levels that change the block
// sizes: the whole stream as one extent, then block by block (touching,
// bit-unaligned extents), then shifted to every bit offset behind raw bits.
TEST(Puffin, RoundTripsZlibStreams) {
    ByteVec text;
    for (int i = 0; text.size() < 120000; i++) {
        std::string line = "line " + std::to_string(i * 7919 % 1000) + ": the quick brown fox " + std::to_string(i) + "\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    ByteVec mixed = concat({text, randomBytes(70000, 3), ByteVec(40000, 'a'), text});
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (int strategy : strategies)
        for (int level = 0; level <= 9; level++)
            for (int memLevel : {1, 8}) {
                std::string what = "strategy " + std::to_string(strategy) + " level " + std::to_string(level) + " memLevel " +
                                   std::to_string(memLevel);
                SCOPED_TRACE(what);
                ByteVec d = puff::zlibDeflate(mixed, level, strategy, memLevel);
                std::string error;
                ByteVec p = puffOf(d, &error);
                ASSERT_FALSE(p.empty()) << error;
                uint64_t bits = 0;
                EXPECT_TRUE(huffOf(p, &error, &bits) == d) << error;
                expectRoundTrip(d, puff::blockExtents(d, {0}), what);
            }
    // Off byte boundaries: the stream shifted by 1..7 bits behind random bits.
    ByteVec d = puff::zlibDeflate(text, 6, Z_DEFAULT_STRATEGY);
    std::vector<Extent> blocks = puff::blockExtents(d, {0});
    uint64_t end = blocks.back().end();
    for (unsigned shift = 1; shift < 8; shift++) {
        ByteVec noise = randomBytes(d.size() + 3, shift);
        ByteVec shifted(noise.begin(), noise.end());
        for (uint64_t b = 0; b < end; b++) {
            uint64_t to = b + 8 + shift;
            uint8_t bit = (d[b / 8] >> (b % 8)) & 1;
            shifted[to / 8] = (uint8_t)((shifted[to / 8] & ~(1 << (to % 8))) | (bit << (to % 8)));
        }
        std::vector<Extent> moved;
        for (const Extent& e : blocks) moved.push_back({e.offset + 8 + shift, e.length});
        expectRoundTrip(shifted, moved, "shift " + std::to_string(shift));
        expectRoundTrip(shifted, {{8 + shift, end}}, "shift " + std::to_string(shift) + ", one extent");
    }
}

// gzip files and the members of zip and jar files made by the real tools:
// every deflate block of every member, in place in the whole file.
TEST(Puffin, RoundTripsGzipZipAndJarFiles) {
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("mkdir -p tree/sub && cp /usr/share/common-licenses/* tree/ && cp /bin/ls /bin/cat tree/sub/ && "
                 "seq 1 50000 > tree/numbers && head -c 30000 /dev/urandom > tree/noise && : > tree/empty && "
                 "gzip -1 -c tree/numbers > numbers.gz && gzip -9 -c tree/sub/ls > ls.gz && "
                 "zip -q -r -9 tree9.zip tree && zip -q -r -1 tree1.zip tree && "
                 "(cd tree && jar cf ../tree.jar .)",
                 dir),
              0);
    for (const char* gz : {"numbers.gz", "ls.gz"}) {
        ByteVec data = readFile(dir + "/" + gz);
        std::vector<Extent> blocks = puff::blockExtents(data, {puff::gzipDeflate(data)});
        EXPECT_GT(blocks.size(), 0u);
        expectRoundTrip(data, blocks, gz);
    }
    for (const char* zip : {"tree9.zip", "tree1.zip", "tree.jar"}) {
        ByteVec data = readFile(dir + "/" + zip);
        std::vector<uint64_t> starts = puff::zipDeflates(data);
        EXPECT_GE(starts.size(), 8u) << zip;
        std::vector<Extent> blocks = puff::blockExtents(data, starts);
        EXPECT_GE(blocks.size(), starts.size()) << zip;
        expectRoundTrip(data, blocks, zip);
    }
}

// A patch between two different archives made here: applied in memory it
// rebuilds the new archive exactly, reading the puffed old data out of order.
TEST(Puffin, GeneratedPatchRebuildsTheNewArchive) {
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("mkdir -p a b && cp /usr/share/common-licenses/* a/ && seq 1 30000 > a/numbers && "
                 "cp a/* b/ && seq 5 31000 > b/numbers && rm b/GPL-2 && echo added > b/new && "
                 "(cd a && zip -q -9 ../old.zip *) && (cd b && zip -q -6 ../new.zip *)",
                 dir),
              0);
    ByteVec from = readFile(dir + "/old.zip"), to = readFile(dir + "/new.zip");
    puff::Made m = puff::makePatch(from, puff::zipDeflates(from), to, puff::zipDeflates(to));
    ASSERT_FALSE(m.patch.empty()) << m.error;
    ByteVec out;
    std::string error;
    EXPECT_TRUE(apply(m.patch, from, to.size(), &out, &error)) << error;
    EXPECT_TRUE(out == to);
    // The classic patch between the same files is much larger.
    ASSERT_EQ(sh("bsdiff old.zip new.zip classic", dir), 0);
    EXPECT_LT(m.patch.size(), readFile(dir + "/classic").size());
}
