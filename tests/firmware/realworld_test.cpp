// Debian's OVMF and AAVMF images and EFI binaries. Expectations are read from
// the images themselves (headers parsed here, the payload decoded by xz).
#include <gtest/gtest.h>

#include <cstring>

#include "core/typecodes.h"
#include "driver/nested.h"
#include "fv_fixtures.h"

using namespace fv;

namespace {

// Little-endian reads; the top byte is widened to uint32_t before the shift by 24, since a byte of
// 0x80 or more shifted as int would overflow it.
uint32_t rd32(const ByteVec& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24; }
uint32_t rd24(const ByteVec& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16; }
uint16_t rd16(const ByteVec& b, size_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); }
uint64_t rd64(const ByteVec& b, size_t at) { return rd32(b, at) | (uint64_t)rd32(b, at + 4) << 32; }

// Rebuilds tarvok's header line from the volume header at `at`: length at +32, signature +40,
// attributes +44, checksum +50, revision +55, block count +56, block size +60, the last two
// printed in swapped order.
std::string sizeLine(const ByteVec& b, size_t at) {
    char line[200];
    snprintf(line, sizeof line,
             "Size: %llx, tag: %x, attr: %x, checksum:%x, version: %x, blockSize: 0x%x, blockCount:0x%x\n",
             (unsigned long long)rd64(b, at + 32), rd32(b, at + 40), rd32(b, at + 44), rd16(b, at + 50), b[at + 55],
             rd32(b, at + 60), rd32(b, at + 56));
    return line;
}

// Lines `lines` occur in `text` in this order.
void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
    // Each search starts just past the previous match; ASSERT_NE returns from this function at the
    // first line not found.
    size_t at = 0;
    for (const std::string& l : lines) {
        size_t found = text.find(l, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << l;
        at = found + l.size();
    }
}

std::string hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "%llx", (unsigned long long)v);
    return b;
}

// The image's volumes and its compressed file, as its headers say; then the
// run of tarvok on it.
void checkFirmware(const std::string& path, uint64_t expectedVolumeAt) {
    ByteVec img = readFile(path);
    ByteVec ffs2 = guid(kFFS2), qcom = guid(kQcomPackage);
    // The first FFS2 GUID in the image; the volume header starts 16 bytes before it, as the
    // 16-byte pad in volume() shows.
    auto g = (const uint8_t*)memmem(img.data(), img.size(), ffs2.data(), ffs2.size());
    ASSERT_NE(g, nullptr);
    size_t volumeAt = (size_t)(g - img.data()) - 16;
    ASSERT_EQ(volumeAt, expectedVolumeAt);
    // The end of the first volume, from its 64-bit length at +32.
    uint64_t volumeEnd = volumeAt + rd64(img, volumeAt + 32);

    // The compressed file: the first file named so, on the 8-byte file chain.
    size_t fileAt = volumeAt + 72;
    while (memcmp(img.data() + fileAt, qcom.data(), 16) != 0) fileAt = (fileAt + rd24(img, fileAt + 20) + 7) & ~(size_t)7;
    // fileAt now points at the first file with the package GUID, reached by stepping file sizes
    // from 72 bytes past the volume start, each step rounded up to 8.
    uint32_t fileSize = rd24(img, fileAt + 20);
    // The LZMA stream begins 48 bytes into the file, past the file, section and GUID-defined
    // section headers, and runs to the file's end.
    ByteVec payload(img.begin() + fileAt + 48, img.begin() + fileAt + fileSize);

    std::string d = makeTempDir();
    writeFile(d + "/payload.lzma", payload);
    // xz decodes the payload here on its own, so the byte count and inner headers expected below
    // come from the image, not from tarvok.
    ASSERT_EQ(sh("xz --format=lzma -dc payload.lzma > decoded", d), 0);
    ByteVec decoded = readFile(d + "/decoded");

    std::vector<std::string> lines = {sizeLine(img, volumeAt)};
    char line[200];
    snprintf(line, sizeof line, "Next GUID@0x%zx: QCOM package (%u/0x%x bytes, type Firmware Volume Image, attr 0)\n",
             fileAt, fileSize, fileSize);
    lines.push_back(line);
    snprintf(line, sizeof line, "COMPRESSED - %s  - Magic 0x%x@0x%zx\nLZMA! %zx bytes\n", kLzmaSection.c_str(),
             payload[0], fileAt + 48, payload.size());
    lines.push_back(line);
    // Volume-image sections of the decoded data.
    std::vector<std::string> innerVolumes;
    // Walks the decoded sections on a 4-byte chain; each volume-image section (type 0x17) has its
    // volume header 4 bytes in.
    for (size_t s = 0; s + 4 <= decoded.size(); s = (s + rd24(decoded, s) + 3) & ~(size_t)3) {
        // A size below 4 would keep the chain from moving forward.
        ASSERT_GE(rd24(decoded, s), 4u);
        if (decoded[s + 3] == 0x17) {
            lines.push_back(sizeLine(decoded, s + 4));
            innerVolumes.push_back(hex(rd64(decoded, s + 4 + 32)));
        }
    }
    // Only the count is used: the decoded data must hold at least one volume.
    EXPECT_GE(innerVolumes.size(), 1u);
    // A second top-level volume follows where the first ends, if the file has one.
    if (volumeEnd + 72 <= img.size() && rd16(img, volumeEnd + 48) == 72) lines.push_back(sizeLine(img, volumeEnd));

    RunResult r = runTarvok({path}, {.dir = d});
    EXPECT_EQ(r.status, 0);
    expectInOrder(r.out, lines);
    // The detection offset is the one found above, 0 for OVMF and 0x1000 for AAVMF.
    expectInOrder(r.err, {"UEFI firmware image detected at offset 0x" + hex(volumeAt) + "\n",
                          "examining decompressed data (" + std::to_string(decoded.size()) + " bytes)\n"});
    EXPECT_FALSE(contains(r.err, "Decoding error"));
    EXPECT_FALSE(contains(r.err, "Malformed file"));
    EXPECT_FALSE(contains(r.err, "Malformed section"));
}

// The entry point objdump reports for a PE file.
std::string objdumpEntry(const std::string& path) {
    std::string d = makeTempDir();
    EXPECT_EQ(sh("objdump -x '" + path + "' | awk '/^AddressOfEntryPoint/ {print $2}' > entry", d), 0);
    ByteVec e = readFile(d + "/entry");
    std::string text(e.begin(), e.end());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Leading zeros are stripped to match hex(); an all-zero field gives 0.
    size_t nz = text.find_first_not_of('0');
    return nz == std::string::npos ? "0" : text.substr(nz);
}

}  // namespace

TEST(RealFirmware, OVMFVolumesAndPayload) {
    checkFirmware("/usr/share/OVMF/OVMF_CODE.fd", 0);
}

TEST(RealFirmware, AAVMFVolumesAndPayload) {
    checkFirmware("/usr/share/AAVMF/AAVMF_CODE.fd", 0x1000);
}

TEST(RealFirmware, ExtractedOVMFExecutablesArePE32Plus) {
    std::string d = makeTempDir();
    RunResult r = runIn(d, {"/usr/share/OVMF/OVMF_CODE.fd", "extract"});
    ASSERT_EQ(r.status, 0);
    // Executables keep their names; raw sections beside them are written too.
    for (const char* name : {"SecMain", "PeiCore", "DxeCore", "Shell", "UiApp", "RamDiskDxe", "Shell.raw"})
        EXPECT_TRUE(exists(d + "/extracted/" + name)) << name;
    int checked = 0;
    for (const std::string& f : listFiles(d + "/extracted")) {
        ByteVec body = readFile(d + "/extracted/" + f);
        // Only files starting with MZ are taken as executables, and each must have zero bytes 2
        // and 3.
        if (body.size() < 4 || body[0] != 'M' || body[1] != 'Z') continue;
        SCOPED_TRACE(f);
        EXPECT_EQ(body[2], 0);
        EXPECT_EQ(body[3], 0);
        // tarvok run on the extracted file alone must report PE32+ for x86-64 with the entry point
        // objdump reads.
        RunResult pe = runIn(makeTempDir(), {d + "/extracted/" + f});
        EXPECT_EQ(pe.status, 0);
        EXPECT_EQ(pe.out, "PE32+ (64-bit) for machine 0x8664 Entry Point: 0x" + objdumpEntry(d + "/extracted/" + f) + "\n");
        checked++;
    }
    // More than 100 checked, so an extraction that writes few executables fails.
    EXPECT_GT(checked, 100);
}

TEST(RealFirmware, ExtractedAAVMFExecutablesAreAArch64) {
    std::string d = makeTempDir();
    RunResult r = runIn(d, {"/usr/share/AAVMF/AAVMF_CODE.fd", "extract"});
    ASSERT_EQ(r.status, 0);
    int checked = 0;
    for (const std::string& f : listFiles(d + "/extracted")) {
        ByteVec body = readFile(d + "/extracted/" + f);
        if (body.size() < 0x40 || body[0] != 'M' || body[1] != 'Z') continue;
        SCOPED_TRACE(f);
        // The PE header offset lives at 0x3C; the entry point is 40 bytes past it (4-byte
        // signature, 20-byte COFF header, 16 bytes into the optional header).
        uint32_t pe = rd32(body, 0x3C);
        // Keeps the 4-byte read at pe + 40 inside the file.
        ASSERT_LE(pe + 44, body.size());
        RunResult run = runIn(makeTempDir(), {d + "/extracted/" + f});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "PE32+ (64-bit) for machine 0xaa64 Entry Point: 0x" + hex(rd32(body, pe + 40)) + "\n");
        EXPECT_EQ(run.err, "");
        checked++;
    }
    EXPECT_GT(checked, 50);
}

TEST(RealFirmware, DebianEFIBinariesAreNotTypePE) {
    for (const char* path : {"/usr/lib/systemd/boot/efi/systemd-bootx64.efi", "/usr/lib/shim/shimx64.efi",
                             "/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi"}) {
        SCOPED_TRACE(path);
        ByteVec b = readFile(path);
        ASSERT_GE(b.size(), 4u);
        // These files begin MZ 0x90 0, unlike the MZ 0 0 the OVMF executables are checked for.
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), std::string("MZ\x90\0", 4));
        int32_t type = -1;
        // Neither the type detection alone nor a full run may take them as PE32+.
        detectImageType(b.data(), b.size(), &type, nullptr);
        EXPECT_NE(type, kTypePE);
        RunResult r = runTarvok({path});
        EXPECT_FALSE(contains(r.out, "PE32+"));
    }
}
