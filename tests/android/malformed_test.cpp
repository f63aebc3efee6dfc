// Truncated and corrupted boot-chain images, run in-process from exact-size
// heap buffers so that the sanitizers see any read past the end. Every case
// must end with a status (a clear message when it is an error), write nothing
// outside `extracted`, and come back.
#include <gtest/gtest.h>

#include "android/android.h"
#include "android/boot_fixtures.h"
#include "driver/driver.h"
#include "support/support.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

using namespace bootfx;

namespace {

// Same exact-size copy as in the device-tree tests. Empty input gets one allocated byte and a size
// of 0.
struct Exact {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
    explicit Exact(const ByteVec& v) : bytes(new uint8_t[v.size() ? v.size() : 1]), size(v.size()) {
        std::copy(v.begin(), v.end(), bytes.get());
    }
};

// Runs the test body inside a fresh working directory.
struct InTempDir {
    std::string dir, previous;
    // Saves the current directory, falling back to "/" when getcwd fails, then moves into a new
    // temp dir so relative writes by the readers land there. QDEBUG is set before any dispatch so
    // that loadEnvironment sees it.
    InTempDir() : dir(makeTempDir()) {
        char buf[4096];
        previous = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
        setenv("QDEBUG", "1", 1);
    }
    // Undoes the constructor in reverse order. A failed chdir is reported instead of silently
    // leaving later tests in the temp dir.
    ~InTempDir() {
        unsetenv("QDEBUG");
        if (chdir(previous.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous;
    }
};

struct Result {
    int status;
    std::string out, err;
};

// Resets the global run state, reloads the environment and points the input span at an exact-size
// copy for each call, so no state leaks between cases. The throw flag and the span are cleared
// afterwards so that later runs start clean.
Result dispatch(const ByteVec& data, const char* extractName) {
    Exact e(data);
    resetRunState();
    loadEnvironment();
    fileName = "case.img";
    g_Verbose = 2;
    g_endRunThrows = 1;
    setInputSpan(e.bytes.get(), e.size);
    Result o{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool handled = false;
    o.status = runImageCaught(ImageRun{e.bytes.get(), e.size, extractName, nullptr, 0, &handled});
    // A status of -1 marks that no reader claimed the bytes at all, which is separate from any
    // status a reader returns.
    if (!handled) o.status = -1;  // no reader took it
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    g_endRunThrows = 0;
    setInputSpan(nullptr, 0);
    return o;
}

// rfind with position 0 is a starts-with test on each listed path. The extracted tree is then
// removed so the next case starts from an empty directory.
void expectOnlyExtracted(const std::string& dir, const std::string& label) {
    for (auto& name : listFiles(dir))
        EXPECT_EQ(name.rfind("extracted/", 0), 0u) << label << ": wrote " << name;
    std::filesystem::remove_all(dir + "/extracted");
}

struct Fixture {
    std::string name;
    ByteVec bytes;
    // Byte offsets that mutationsOf overwrites with each four-byte pattern. Offsets whose four
    // bytes do not fit in the file are skipped.
    std::vector<size_t> fields;  // 32-bit fields worth corrupting
};

std::vector<Fixture> fixtures() {
    std::vector<Fixture> all;
    LegacyBoot v0;
    v0.kernel = randomBytes(3000, 1);
    // Bytes 1f 8b are the gzip signature, planted inside the kernel so that the image carries an
    // embedded gzip start.
    v0.kernel[100] = 0x1f;
    v0.kernel[101] = 0x8b;
    v0.ramdisk = randomBytes(2000, 2);
    v0.second = randomBytes(500, 3);
    all.push_back({"boot-v0", legacyBoot(v0), {8, 16, 24, 36, 40}});

    LegacyBoot v2;
    v2.version = 2;
    v2.kernel = randomBytes(1000, 4);
    v2.ramdisk = randomBytes(2048, 5);
    ByteVec trees = fdt(0x60);
    ByteVec more = fdt(0x40);
    trees.insert(trees.end(), more.begin(), more.end());
    v2.dtb = trees;
    v2.recoveryDtboSize = 10;
    ByteVec b2 = legacyBoot(v2);
    // Assumes the dtb occupies the final 2048-byte page of the v2 image. Since the second tree
    // starts 0x60 bytes in, dtAt + 4 and dtAt + 0x64 are the size words of the two trees.
    size_t dtAt = b2.size() - 2048;
    setText(b2, b2.size(), "SEANDROIDENFORCE");
    // The 16-byte marker was appended at the old end, so vbAt is the old end plus one page. resize
    // pads up to it before vbmeta is appended.
    size_t vbAt = b2.size() + 2048 - 16;
    b2.resize(vbAt);
    ByteVec vb = vbmeta(1, 0, "x");
    b2.insert(b2.end(), vb.begin(), vb.end());
    appendAvbFooter(b2, b2.size() + 1024, vbAt, vb.size());
    // The AVB footer is the image's last 64 bytes.
    size_t footer = b2.size() - 64;
    all.push_back({"boot-v2", b2, {8, 16, 24, 36, 1632, 1644, 1648, dtAt + 4, dtAt + 0x64, footer + 24, footer + 20}});

    LegacyBoot dtbhBoot;
    dtbhBoot.version = 2;
    dtbhBoot.kernel = randomBytes(100, 6);
    dtbhBoot.dtb = dtbh({{1, 2, 3, 4, 5, fdt(0x40)}, {1, 2, 3, 6, 7, fdt(0x30)}});
    ByteVec b2h = legacyBoot(dtbhBoot);
    // The table follows the header page and one page for the 100-byte kernel.
    size_t tableAt = 2 * 2048;
    all.push_back({"boot-v2-dtbh", b2h, {1648, tableAt + 8, tableAt + 32, tableAt + 36, tableAt + 64, tableAt + 68}});

    LegacyBoot dtboBoot;
    dtboBoot.version = 2;
    dtboBoot.kernel = randomBytes(100, 7);
    dtboBoot.dtb = dtbo({{fdt(0x40), 1, 1}});
    all.push_back({"boot-v2-dtbo", legacyBoot(dtboBoot), {1648, 2 * 2048 + 4}});

    all.push_back({"boot-v3", modernBoot(3, randomBytes(5000, 8), randomBytes(100, 9), "console=x"), {8, 12, 24, 40}});
    all.push_back({"boot-v4",
                   modernBoot(4, randomBytes(100, 10), randomBytes(100, 11), "c", randomBytes(300, 12)),
                   {8, 12, 40, 1580}});

    ByteVec vendor4 = vendorBootV4(4096, {{"a", 1, randomBytes(100, 13)}, {"b", 2, randomBytes(50, 14)}}, fdt(64),
                                   "k=v\n");
    size_t vtable = 3 * 4096;
    all.push_back({"vendor-v4", vendor4, {8, 12, 24, 2100, 2112, 2116, 2124, vtable, vtable + 4, vtable + 108}});
    ByteVec vendor3 = vendor4;
    setLe32(vendor3, 8, 3);
    // Setting word 8 to 3 and keeping only the first 4096-byte page turns the v4 vendor image into
    // a v3 one.
    vendor3.resize(4096);
    all.push_back({"vendor-v3", vendor3, {8, 12}});

    all.push_back({"bootloader", bootloader({{"a", randomBytes(100, 15)}, {"b", randomBytes(30, 16)}}),
                   {8, 12, 16, 84, 152}});
    all.push_back({"vbmeta", vbmeta(1, 0, "avbtool"), {4, 8}});
    all.push_back({"dtbo", dtbo({{fdt(0x40), 1, 1}, {ByteVec(0x20, 7), 2, 2}}), {4, 16, 28, 32, 36, 64, 68}});
    all.push_back({"dtbh", dtbh({{1, 2, 3, 4, 5, fdt(0x40)}, {1, 2, 3, 6, 7, fdt(0x30)}}), {8, 32, 36, 64, 68}});
    all.push_back({"dhtb", dhtb(randomBytes(300, 17), randomBytes(64, 18)), {48, 60, 64}});
    ByteVec mtk = mediatek({{"lk", randomBytes(100, 19), 1, 0, 0}, {"logo", randomBytes(40, 20), 2, 1, 1}});
    all.push_back({"mtk", mtk, {4, 48, 64, 612 + 4, 612 + 48}});
    all.push_back({"snl", snl({{"a", randomBytes(100, 21)}, {"b", randomBytes(5000, 22)}}), {256 + 248, 4608 + 248}});
    return all;
}

std::vector<ByteVec> mutationsOf(const Fixture& f, std::vector<std::string>* labels) {
    std::vector<ByteVec> out;
    const size_t size = f.bytes.size();
    std::vector<size_t> cuts = {0,   1,   4,    7,    8,    12,   15,   16,   17,   20,   31,   32,   44,
                                63,  64,  67,   68,   72,   255,  256,  257,  511,  512,  513,  1580, 1584,
                                1659, 1660, 2048, 2111, 2112, 2127, 2128, 4095, 4096, 4097};
    // Fifteen proportional cuts reach into large fixtures that the fixed offsets would miss.
    for (size_t i = 1; i < 16; i++) cuts.push_back(size * i / 16);
    // The guard keeps size - back from wrapping below zero for small files.
    for (size_t back : {1, 16, 63, 64, 65}) cuts.push_back(size > back ? size - back : 0);
    for (size_t cut : cuts) {
        // Cuts at or past the end are skipped, so the intact file is never repeated as a cut case.
        // Duplicate cuts are kept.
        if (cut >= size) continue;
        out.push_back(ByteVec(f.bytes.begin(), f.bytes.begin() + cut));
        labels->push_back(f.name + " cut at " + std::to_string(cut));
    }
    // Each pattern reads differently in the two byte orders, so one list stresses both little- and
    // big-endian headers. For example, {0, 0x10, 0, 0} is 0x1000 little-endian and 0x100000
    // big-endian.
    static const uint8_t patterns[][4] = {{0, 0, 0, 0},       {0xff, 0xff, 0xff, 0xff}, {0xff, 0xff, 0xff, 0x7f},
                                          {0x7f, 0xff, 0xff, 0xff}, {0, 0x10, 0, 0},   {0, 0, 0x10, 0},
                                          {1, 0, 0, 0},       {0, 0, 0, 1}};
    for (size_t field : f.fields) {
        if (field + 4 > size) continue;
        for (auto& p : patterns) {
            ByteVec m = f.bytes;
            std::copy(p, p + 4, m.begin() + field);
            out.push_back(m);
            // The label records only the first and last pattern bytes, which is enough to tell the
            // eight patterns apart.
            labels->push_back(f.name + " field " + std::to_string(field) + " = " + std::to_string(p[0]) + "," +
                              std::to_string(p[3]));
        }
    }
    return out;
}

}  // namespace

TEST(MalformedInput, HandlersStopCleanly) {
    InTempDir temp;
    size_t runs = 0;
    for (const Fixture& f : fixtures()) {
        // The unmodified fixture is recognised and handled without complaint.
        Result good = dispatch(f.bytes, nullptr);
        // The intact fixture must be claimed by some reader, or its mutations would only test
        // rejection.
        EXPECT_NE(good.status, -1) << f.name;
        expectOnlyExtracted(temp.dir, f.name);

        std::vector<std::string> labels;
        std::vector<ByteVec> cases = mutationsOf(f, &labels);
        for (size_t i = 0; i < cases.size(); i++) {
            // Each mutation runs twice: once listing, and once extracting "all".
            for (const char* extractName : {(const char*)nullptr, "all"}) {
                Result o = dispatch(cases[i], extractName);
                runs++;
                // A status of 1 must come with a message on stderr.
                if (o.status == 1) {
                    EXPECT_FALSE(o.err.empty()) << labels[i] << " ended with 1 but said nothing";
                }
                expectOnlyExtracted(temp.dir, labels[i]);
            }
        }
    }
    // The count guards against a fixture or cut list that quietly yields far fewer cases than
    // intended.
    EXPECT_GT(runs, 1000u);
}

// The builder reads a base only where it lies: bases cut short or with sizes
// and AVB offsets pointing anywhere.
TEST(MalformedInput, BuilderBases) {
    InTempDir temp;
    ByteVec base = modernBoot(3, randomBytes(3000, 1), randomBytes(5000, 2), "base");
    // Zero padding before vbmeta lets AVB offsets point into a region that lies inside the file
    // but holds nothing.
    base.resize(base.size() + 8192, 0);
    ByteVec vb = vbmeta(1, 0, "x");
    size_t vbAt = base.size();
    base.insert(base.end(), vb.begin(), vb.end());
    appendAvbFooter(base, base.size() + 4096, vbAt, vb.size());
    size_t footer = base.size() - 64;
    writeFile(temp.dir + "/k", randomBytes(6000, 3));

    std::vector<ByteVec> bases;
    for (size_t cut : {0, 64, 1580, 4095, 4096, 8192, 16383, 20000}) bases.push_back(ByteVec(base.begin(), base.begin() + cut));
    for (size_t field : {(size_t)8, (size_t)12, (size_t)40, footer + 24, footer + 20}) {
        for (uint32_t v : {0u, 1u, 0x7fffffffu, 0xffffffffu, (uint32_t)base.size(), (uint32_t)footer}) {
            ByteVec m = base;
            // Offsets at or past the footer are AVB fields and are written big-endian; header
            // fields are written little-endian.
            if (field >= footer) setBe32(m, field, v);
            else setLe32(m, field, v);
            bases.push_back(m);
        }
    }
    // The state is reset once, not for each base; every makeBootImg call gets its own exact-size
    // copy.
    resetRunState();
    for (size_t i = 0; i < bases.size(); i++) {
        for (const char* kernel : {(const char*)nullptr, "k"}) {
            Exact e(bases[i]);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            // An empty base is passed as a null pointer and not as the one-byte allocation.
            int rc = makeBootImg(e.size ? e.bytes.get() : nullptr, e.size, "out.img", kernel, nullptr, nullptr);
            testing::internal::GetCapturedStdout();
            std::string err = testing::internal::GetCapturedStderr();
            if (rc != 0) {
                EXPECT_FALSE(err.empty()) << "base " << i;
            }
            if (rc == 0) {
                // What was written is a boot image whose parts lie inside it.
                ByteVec img = readFile(temp.dir + "/out.img");
                ASSERT_GE(img.size(), 4096u) << "base " << i;
                uint32_t k = img[8] | img[9] << 8 | img[10] << 16 | (uint32_t)img[11] << 24;
                uint32_t r = img[12] | img[13] << 8 | img[14] << 16 | (uint32_t)img[15] << 24;
                // The written header's kernel and ramdisk sizes, read little-endian from offsets 8
                // and 12, must fit after the 4096-byte header page and the kernel's whole pages.
                EXPECT_LE(4096 + pages(k, 4096) * 4096 + r, img.size()) << "base " << i;
            }
            // Removed so the next base cannot pass by reading an earlier run's output.
            unlink((temp.dir + "/out.img").c_str());
        }
    }
}
