// Zowie box packages.
#include <gtest/gtest.h>

#include "flashing/flashing_fixtures.h"

using namespace vendorfx;

namespace {

std::vector<ZowieFile> files() {
    // The listing shows the size at 284; extraction writes the length at 292.
    return {{"IMAGE", "u-boot.fex", payloads().gz, payloads().gz.size() + 100},
            {"RFSFAT16", "rootfs.xz", payloads().xz, 0}};
}

std::string lines(const std::vector<ZowieFile>& fs) {
    std::string s;
    // One 1024-byte header per file follows the 1032-byte head, so with two files the data starts
    // at 1032 + 2048 = 3080 (0xc08).
    uint64_t at = 1032 + 1024 * fs.size();
    for (const ZowieFile& z : fs) {
        // A listed length of 0 falls back to the data size, so rootfs.xz is listed at its real
        // length while u-boot.fex is listed 100 bytes longer.
        uint64_t listed = z.listed ? z.listed : z.data.size();
        s += fmt("%s, FileName: %s, 0x%llx-0x%llx (0x%llx = %lld bytes)\n", z.label.c_str(), z.name.c_str(),
                 (unsigned long long)at, (unsigned long long)(at + listed), (unsigned long long)listed, (long long)listed);
        // The next range starts after the real bytes, not after the listed length.
        at += z.data.size();
    }
    return s;
}

}  // namespace

TEST(Zowie, ListsAndAnyArgumentExtractsEveryFile) {
    ByteVec box = zowie(files());
    RunResult r = runOn(box);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "in.bin: Zowie Box\n");
    // Two files are reported as 3 images; the empty box below reports 1.
    EXPECT_EQ(r.out, fmt("Zowie of %lld bytes with 3 images:\n", (long long)box.size()) + lines(files()));
    r = runOn(box, {}, kColor);
    EXPECT_EQ(r.err, "\033[0;31min.bin\033[0;0m: Zowie Box\n");

    r = runOn(box, {"extract", "matches-nothing"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listFiles(r.dir + "/extracted"), (std::vector<std::string>{"rootfs.xz", "u-boot.fex"}));
    EXPECT_EQ(readFile(r.dir + "/extracted/u-boot.fex"), payloads().gz);
    EXPECT_EQ(readFile(r.dir + "/extracted/rootfs.xz"), payloads().xz);
}

TEST(Zowie, SummaryOnlyAndTruncationWarning) {
    RunResult r = runOn(zowie({}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "in.bin: Zowie Box\n");
    EXPECT_EQ(r.out, "Zowie of 1032 bytes with 1 images:\n");

    // The second argument sets the reported size; a figure above the real size warns but still
    // exits 0, and the summary shows the reported figure.
    ByteVec box = zowie(files(), 999999);
    r = runOn(box);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, fmt("in.bin: Zowie Box\nWarning - File is truncated (999999 reported, but only %lld found!\n",
                         (long long)box.size()));
    EXPECT_EQ(r.out, "Zowie of 999999 bytes with 3 images:\n" + lines(files()));
}

TEST(Zowie, MalformedBoxes) {
    ByteVec box = zowie(files());
    // A count of 0xFFFFFFFF is reported as 4294967294 listed; header 2 would sit at 0xc08, where
    // the data begins, and runs past the end.
    ByteVec many = zowie(files(), -1, 0xFFFFFFFF);
    ByteVec far = box;
    setLe64(far, 1032 + 300, 0xFFFFFFFFFFFFFFF0ull);   // first file's offset wraps with its length
    struct Case {
        const char* what;
        ByteVec input;
        std::vector<std::string> args;
        int status;
        std::string errHas;
        std::vector<std::string> files;
    } cases[] = {
        {"count beyond the file", many, {"extract"}, 1,
         fmt("Zowie file header 2 at 0xc08 runs past the end of the file (%zu bytes); 2 of 4294967294 listed\n", many.size()),
         {"rootfs.xz", "u-boot.fex"}},
        {"offset far away, listed", far, {}, 0, "", {}},
        {"offset far away, extracted", far, {"extract"}, 1,
         "u-boot.fex: 0x43 bytes at 0xfffffffffffffff0 run past the end of the file", {"rootfs.xz"}},
        {"header cut", cut(box, 40), {}, 1, "Zowie: the header needs 64 bytes, the file has 40\n", {}},
        {"second file header cut", cut(box, 1032 + 1024 + 500), {"extract"}, 1,
         "Zowie file header 1 at 0x808 runs past the end of the file (2556 bytes); 1 of 2 listed\n", {}},
    };
    // An empty errHas matches any stderr, since finding an empty string returns 0; the expected
    // lists show that one failing file does not stop the others.
    for (auto& c : cases) {
        RunResult r = runOn(c.input, c.args);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(listFiles(r.dir + "/extracted"), c.files) << c.what;
    }
    // The wrapped end is shown saturated, not wrapped.
    RunResult r = runOn(far);
    // Listing uses the listed 0xa7 bytes while extraction reports the real 0x43;
    // 0xfffffffffffffff0 + 0xa7 would wrap to 0x97, so the end is capped at all ones.
    EXPECT_NE(r.out.find("u-boot.fex, 0xfffffffffffffff0-0xffffffffffffffff (0xa7 = 167 bytes)"), std::string::npos) << r.out;
}
