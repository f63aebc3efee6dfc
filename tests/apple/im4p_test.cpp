// IM4P containers and bvx2 streams through the command line.
#include <gtest/gtest.h>

#include "apple/apple.h"
#include "apple/apple_fixtures.h"

using namespace apple;

namespace {

const std::string kHead = "x.im4p: Apple IM4P (DER) container ";

// The detector tries "rkosftab" (first 80 bytes) before "IM4P": a payload's
// magic that the IM4P reader finds from offset 10 must end past byte 80 of
// the file. `magicAt` places it so for each container layout.
ByteVec oneImageFTAB(size_t magicAt) { return ftab({{"ABCD", bytesOf("image-bytes")}}, magicAt); }
std::string ftabLine(const std::string& name = "x.im4p") { return name + ": AAPL RTKit FTAB File with 1 images\n"; }

TEST(IM4P, TagLinesAndPayloadHandOn) {
    ByteVec plain = im4p("krnl", "desc", oneImageFTAB(48));
    ByteVec trailing = plain;
    trailing.insert(trailing.end(), {1, 2, 3});
    ByteVec noIA5 = plain;
    noIA5[12] = 0x0C;  // UTF8String, not IA5String
    // A 127-byte description naming the payload's format for the detector,
    // which looks from offset 10; the payload's tag then stands at 147.
    std::string longDescription = std::string(56, 'd') + "rkosftab" + std::string(63, 'd');
    ByteVec longDesc = im4p("rkos", longDescription, oneImageFTAB(0x20));
    // Long-form description length and a three-byte payload length.
    Bytes longForms;
    {
        Bytes body;
        body.u8(0x16).u8(4).put("IM4P").u8(0x16).u8(4).put("sepi");
        body.u8(0x16).u8(0x81).u8(5).put("sepos");
        ByteVec payload = oneImageFTAB(47);
        body.u8(0x04).u8(0x83).u8(0).be16((uint16_t)payload.size()).put(payload);
        longForms.u8(0x30).u8(0x84).be32((uint32_t)body.size()).put(body.b);
    }
    // No description at all, and one of another string type (UTF8String).
    Bytes noDesc, utf8Desc;
    {
        ByteVec payload = oneImageFTAB(54);
        Bytes body;
        body.u8(0x16).u8(4).put("IM4P").u8(0x16).u8(4).put("nodc").u8(0x04).u8(0x84).be32((uint32_t)payload.size()).put(payload);
        noDesc.u8(0x30).u8(0x84).be32((uint32_t)body.size()).put(body.b);
        payload = oneImageFTAB(48);
        Bytes body2;
        body2.u8(0x16).u8(4).put("IM4P").u8(0x16).u8(4).put("utf8").u8(0x0C).u8(4).put("desc").u8(0x04).u8(0x84)
            .be32((uint32_t)payload.size()).put(payload);
        utf8Desc.u8(0x30).u8(0x84).be32((uint32_t)body2.size()).put(body2.b);
    }
    std::string L = std::to_string(plain.size() - 6), size = std::to_string(trailing.size());
    char hex[64];
    snprintf(hex, sizeof hex, "(0x%zx/0x%zx)", plain.size() - 6, trailing.size());
    struct Case {
        const char* what;
        ByteVec data;
        std::string out;
    } cases[] = {
        {"length matches", plain, kHead + "Tag: krnl\n" + ftabLine()},
        {"trailing bytes", trailing, kHead + "Tag: krnl, Size: " + L + " " + hex + "\n" + ftabLine()},
        {"tag not IA5", noIA5, kHead + "Tag: ????\n" + ftabLine()},
        {"127-byte description", longDesc, kHead + "Tag: rkos\n" + ftabLine()},
        {"long-form lengths", longForms.b, kHead + "Tag: sepi\n" + ftabLine()},
        {"no description", noDesc.b, kHead + "Tag: nodc\n" + ftabLine()},
        {"UTF8String description", utf8Desc.b, kHead + "Tag: utf8\n" + ftabLine()},
    };
    for (const Case& c : cases) {
        RunResult r = runOn("x.im4p", c.data);
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
    EXPECT_EQ(longDesc[147], 0x04);
}

TEST(IM4P, PayloadExtractedThroughItsReader) {
    ByteVec image = randomBytes(300, 7);
    ByteVec file = im4p("rtkt", "fw", ftab({{"RTKT", image}, {"DATA", bytesOf("second")}}, 50));
    RunResult r = runOn("fw/x.im4p", file, {"extract"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(r.dir + "/extracted/RTKT"), image);
    EXPECT_EQ(readFile(r.dir + "/extracted/DATA"), bytesOf("second"));
}

TEST(IM4P, PayloadImagesStayInsideThePayload) {
    // The second image's size reaches past the payload into trailing bytes
    // of the file: listed, not written.
    ByteVec payload = ftab({{"RTKT", bytesOf("first")}, {"DATA", bytesOf("second")}}, 50);
    payload[50 + 16 + 16 + 8] = 6 + 20;
    ByteVec file = im4p("rtkt", "fw", payload);
    file.resize(file.size() + 20, 0x33);
    RunResult r = runOn("x.im4p", file, {"extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "DATA\t@0x")) << r.out;
    EXPECT_TRUE(contains(r.err, "DATA: image at 0x")) << r.err;
    EXPECT_EQ(listFiles(r.dir + "/extracted"), std::vector<std::string>{"RTKT"});
}

TEST(IM4P, DerFromOpenSSL) {
    // Our long form parses as DER; openssl's own minimal encoding takes the
    // other-form path, the whole container going to the payload's reader.
    std::string dir = makeTempDir();
    // Payload above 127 bytes: the sequence and payload lengths take the
    // 0x81 form, the payload starts at 21 and its magic at 78.
    ByteVec payload = ftab({{"ABCD", randomBytes(100, 3)}}, 57);
    writeFile(dir + "/x.im4p", im4p("krnl", "d", payload));
    ASSERT_EQ(sh("openssl asn1parse -inform DER -in x.im4p > parsed.txt", dir), 0);
    std::string parsed(reinterpret_cast<const char*>(readFile(dir + "/parsed.txt").data()), readFile(dir + "/parsed.txt").size());
    EXPECT_TRUE(contains(parsed, ":IM4P")) << parsed;
    EXPECT_TRUE(contains(parsed, "OCTET STRING")) << parsed;

    std::string hexPayload;
    for (uint8_t b : payload) {
        char h[3];
        snprintf(h, sizeof h, "%02X", b);
        hexPayload += h;
    }
    writeFile(dir + "/im4p.cnf",
              "asn1=SEQUENCE:im4p\n[im4p]\nmagic=IA5STRING:IM4P\ntag=IA5STRING:krnl\ndesc=IA5STRING:d\n"
              "payload=FORMAT:HEX,OCTETSTRING:" + hexPayload + "\n");
    ASSERT_EQ(sh("openssl asn1parse -genconf im4p.cnf -out minimal.im4p > /dev/null", dir), 0);
    ByteVec minimal = readFile(dir + "/minimal.im4p");
    ASSERT_EQ(minimal[0], 0x30);
    ASSERT_EQ(minimal[1], 0x81);
    ASSERT_EQ(minimal[21 + 57], 'r');
    // The FTAB reader gets the whole container and looks for its magic in
    // the container's first 80 bytes, where it is not.
    RunResult r = runIn(dir, {"minimal.im4p"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "minimal.im4p: Apple IM4P (DER) container ");
    EXPECT_EQ(r.err, "Not an FTAB\n");
}

TEST(IM4P, DamagedContainers) {
    ByteVec good = im4p("krnl", "desc", oneImageFTAB(48));
    auto cut = [&](size_t n) { return ByteVec(good.begin(), good.begin() + n); };
    ByteVec noOctet = good;
    noOctet[24] = 0x05;  // the payload's tag (20 + 4) is not an OCTET STRING
    ByteVec badDescLength = good;
    badDescLength[19] = 0x85;  // a length form that is not decoded
    ByteVec pastEnd = good;
    pastEnd[28] += 1;          // payload length 256 bytes beyond the file
    struct Case {
        const char* what;
        ByteVec data;
        int status;
        std::string err;
    } cases[] = {
        {"cut inside the tag", cut(16), 1, "IM4P: too short for its type tag (container of 16 bytes)\n"},
        {"cut before the description", cut(18), 1, "IM4P: the payload's tag lies past the end"},
        {"cut before the description's length", cut(19), 1, "IM4P: the description's length cannot be read"},
        {"cut inside the description", cut(22), 1, "IM4P: the payload's tag lies past the end"},
        {"cut before the payload length", cut(25), 1, "IM4P: the payload's length cannot be read"},
        {"cut inside the payload length", cut(28), 1, "IM4P: the payload's length cannot be read"},
        {"no octet string", noOctet, 1, "IM4P: no payload (OCTET STRING) at 0x18\n"},
        {"undecoded length form", badDescLength, 1, "IM4P: the description's length cannot be read"},
        {"payload past the end", pastEnd, 0, "runs past the end of the file; using the "},
    };
    for (const Case& c : cases) {
        RunResult r = runOn("x.im4p", c.data, {"extract"});
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << c.what << r.err;
        EXPECT_TRUE(contains(r.out, kHead)) << c.what;
    }
}

TEST(IM4P, UnrecognisedPayloadGoesToTheFallbacks) {
    RunResult r = runOn("x.im4p", im4p("krnl", "desc", bytesOf("nothing anyone knows")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(kHead + "Tag: krnl\n", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.err, "x.im4p: not a recognized image. Sorry")) << r.err;
}

TEST(IM4P, ContainerLeadingBackToItselfStops) {
    // Not the 30 84 form, and "IM4P" again just past offset 10: the whole
    // container is handed to the IM4P reader again and again.
    Bytes b;
    b.u8(0x30).u8(0x82).be16(40).pad(8).put("IM4P").pad(40);
    RunResult r = runOn("x.im4p", b.b);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "IM4P: containers nested more than 4 deep; not unwrapped further\n")) << r.err;
}

TEST(BVX2, WithoutDecoderSaysSoAndFails) {
    ByteVec lzfse = Bytes().put("bvx2").le32(100).pad(40, 0x5A).put("bvx$").b;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"extract"}}) {
        RunResult r = runOn("fw/kernel.bvx", lzfse, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "fw/kernel.bvx: BVX2 (lzfse)\nTarvok was built without LZFSE support\n");
        EXPECT_TRUE(listFiles(r.dir + "/extracted").empty());
    }
    RunResult r = runOn("kernel.im4p", im4p("krnl", "lzfse", lzfse), {"extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kernel.im4p: Apple IM4P (DER) container Tag: krnl\n");
    EXPECT_EQ(r.err, "kernel.im4p: BVX2 (lzfse)\nTarvok was built without LZFSE support\n");
}

TEST(BVX2, OutputNameIsTheInputsBaseNameDecompressed) {
    EXPECT_EQ(bvx2OutputName("fw/kernel.im4p"), "kernel.im4p.decompressed");
    EXPECT_EQ(bvx2OutputName("kernel"), "kernel.decompressed");
    EXPECT_EQ(bvx2OutputName("/a/b/c.bvx2"), "c.bvx2.decompressed");
    EXPECT_EQ(bvx2OutputName("dir/"), ".decompressed");
}

}  // namespace
