// Output helpers: names, collisions, links, sizes and the byte search.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "decompress/portion.h"
#include "driver/driver.h"
#include "support/support.h"
#include "support/temp_dir_test.h"

// Fixture for the tests below; the getcwd check in the first test shows they run with dir_ as the
// working directory, so every relative extracted/ path lands in it.
class InTempDir : public TempDirTest {};

TEST_F(InTempDir, ExtractPortionNamesAndCollisions) {
    ByteVec data = bytesOf("0123456789");
    // Offset 2, length 3 of "0123456789" is "234"; the next two calls reuse the name and must
    // become _kernel ("56") and __kernel ("0") rather than replace the first file.
    EXPECT_EQ(extractPortion(data.data(), 2, 3, "kernel", 0), 0);
    EXPECT_EQ(extractPortion(data.data(), 5, 2, "kernel", 0), 0);
    EXPECT_EQ(extractPortion(data.data(), 0, 1, "kernel", 0), 0);
    EXPECT_EQ(readFile(path("extracted/kernel")), bytesOf("234"));
    EXPECT_EQ(readFile(path("extracted/_kernel")), bytesOf("56"));  // no output of a run replaces another
    EXPECT_EQ(readFile(path("extracted/__kernel")), bytesOf("0"));
    // A leading slash is dropped, so the file lands at extracted/boot/kernel and not at the
    // filesystem root.
    EXPECT_EQ(extractPortion(data.data(), 0, 4, "/boot/kernel", 0), 0);
    EXPECT_EQ(readFile(path("extracted/boot/kernel")), bytesOf("0123"));
    // A name ending in a slash only creates the directories; the check is that extracted/only/dirs
    // exists as a directory.
    EXPECT_EQ(extractPortion(data.data(), 0, 4, "only/dirs/", 0), 0);
    struct stat st;
    EXPECT_EQ(stat(path("extracted/only/dirs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Extraction must leave the working directory where it was, or later relative paths would
    // resolve elsewhere.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), dir_);
    // Permissions are exactly the mode asked for, whatever the umask.
    mode_t old = umask(077);
    EXPECT_EQ(extractPortion(data.data(), 0, 1, "m0", 0), 0);
    EXPECT_EQ(extractPortion(data.data(), 0, 1, "m755", 0755), 0);
    umask(old);
    ASSERT_EQ(stat(path("extracted/m0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(stat(path("extracted/m755").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(InTempDir, ExtractPortionLonelyText) {
    ByteVec data = bytesOf("payload");
    // A name holding _LONELY_N_SINGLE_ is not written with the 7 payload bytes: the file holds 53
    // bytes, 51 printable ASCII ending in '?', then a newline and a NUL.
    EXPECT_EQ(extractPortion(data.data(), 0, 7, "x_LONELY_N_SINGLE_y", 0), 0);
    ByteVec text = readFile(path("extracted/x_LONELY_N_SINGLE_y"));
    ASSERT_EQ(text.size(), 53u);
    EXPECT_EQ(text[51], '\n');
    EXPECT_EQ(text[52], 0);
    EXPECT_EQ(text[50], '?');
    for (int i = 0; i < 51; i++) EXPECT_TRUE(text[i] >= 0x20 && text[i] < 0x7f) << i;
}

TEST_F(InTempDir, HostileNamesNeverLeaveExtracted) {
    ByteVec data = bytesOf("evil");
    ASSERT_EQ(mkdir(path("extracted").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    // Two symlinks inside extracted point outside it, one at a directory and one at a file, so
    // writes that follow either would escape.
    ASSERT_EQ(symlink(path("outside").c_str(), path("extracted/link").c_str()), 0);
    ASSERT_EQ(symlink(path("outside/file").c_str(), path("extracted/filelink").c_str()), 0);
    testing::internal::CaptureStderr();
    // Names that climb out with .., even after first descending into a, return -1, as does a path
    // that passes through the directory link.
    EXPECT_EQ(extractPortion(data.data(), 0, 4, "../escape", 0), -1);
    EXPECT_EQ(extractPortion(data.data(), 0, 4, "a/../../escape", 0), -1);
    EXPECT_EQ(extractPortion(data.data(), 0, 4, "link/file", 0), -1);
    OutputFile out;
    // The lower-level entry points refuse the same escapes: opening onto the file link, through
    // the directory link, or a .. name.
    EXPECT_FALSE(openOutput(&out, "filelink", 0644));
    EXPECT_FALSE(openOutput(&out, "link/x", 0644));
    EXPECT_FALSE(writeOutputFile("../y", data.data(), 4, 0644));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Refusing to write '../escape': the name leaves the extracted directory\n"), std::string::npos);
    EXPECT_TRUE(listFiles(path("outside")).empty());
    EXPECT_FALSE(exists(path("escape")));
    // Doubled leading slashes stay inside.
    EXPECT_EQ(extractPortion(data.data(), 0, 4, "//etc/passwd", 0), 0);
    EXPECT_EQ(readFile(path("extracted/etc/passwd")), data);
}

TEST_F(InTempDir, PortionsOutsideTheInputAreRefused) {
    ByteVec input = randomBytes(100);
    // Registers the 100-byte input so extractPortion can check portions against its bounds; it is
    // cleared at the end so later tests see no span.
    setInputSpan(input.data(), input.size());
    testing::internal::CaptureStderr();
    // 90 + 11 = 101 passes the end of the 100 bytes; the message prints these in hex as 0xb, 0x5a
    // and 0x64.
    EXPECT_EQ(extractPortion(input.data(), 90, 11, "a", 0), -1);
    // The offset lies near 2^64, so adding 10 wraps around; the check must still refuse it.
    EXPECT_EQ(extractPortion(input.data(), ~0ull - 5, 10, "b", 0), -1);
    // The base pointer already sits 50 bytes in, so offset 40 plus 20 ends at byte 110 of the
    // input.
    EXPECT_EQ(extractPortion(input.data() + 50, 40, 20, "c", 0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("a: 0xb bytes at 0x5a run past the end of the input (0x64 bytes); not written\n"), std::string::npos);
    // 90 + 10 ends exactly at 100, the last accepted case, and d is the only file written.
    EXPECT_EQ(extractPortion(input.data(), 90, 10, "d", 0), 0);
    EXPECT_TRUE(listFiles(path("extracted")) == std::vector<std::string>{"d"});
    setInputSpan(nullptr, 0);
}

TEST_F(InTempDir, OpenOutputModes) {
    mode_t old = umask(077);
    OutputFile out;
    // The missing directories sub/dir are created under extracted, and the file gets exactly 0644
    // despite umask 077.
    bool opened = openOutput(&out, "sub/dir/out", 0644);
    umask(old);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(closeOutput(&out));
    struct stat st;
    ASSERT_EQ(stat(path("extracted/sub/dir/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // exactly the mode asked for, whatever the umask
    EXPECT_FALSE(openOutput(&out, nullptr, 0644));
    ByteVec data = bytesOf("xyz");
    EXPECT_TRUE(writeOutputFile("w", data.data(), 3, 0644));
    EXPECT_EQ(readFile(path("extracted/w")), data);
}

// A unit is only taken once the byte total is strictly above it, and values are cut down to whole
// units: 1024 bytes gives "?!", 1025 gives "1 KB", exactly 0x100000 stays "1024 KB", and 0x200000
// × 4096 = 2^33 gives "8 GB".
TEST(Helpers, SizeToKB) {
    struct Case {
        uint64_t count;
        uint32_t unit;
        std::string text;
    } cases[] = {
        {1024, 1, "?!"}, {1025, 1, "1 KB"}, {1, 0x100001, "1 MB"}, {0x100000, 1, "1024 KB"},
        {0x40000000, 1, "1024 MB"}, {0x40000001, 1, "1 GB"}, {3, 0x40000000, "3 GB"}, {0x200000, 4096, "8 GB"},
    };
    for (auto& c : cases) EXPECT_EQ(sizeToKB(c.count, c.unit), c.text) << c.count << "x" << c.unit;
}

TEST(Helpers, BmhFindsTheLowestOccurrence) {
    // Turns the returned pointer into an offset, with -1 for no match, so each case reads as a
    // position.
    auto find = [](const std::string& hay, const std::string& needle) -> long {
        const uint8_t* h = (const uint8_t*)hay.data();
        const uint8_t* r = bmhmemmem(h, hay.size(), (const uint8_t*)needle.data(), needle.size());
        return r ? r - h : -1;
    };
    EXPECT_EQ(find("abcabc", "abc"), 0);
    EXPECT_EQ(find("xxabcabc", "bca"), 3);
    EXPECT_EQ(find("abc", "abc"), 0);      // needle as long as the haystack
    EXPECT_EQ(find("abc", "abcd"), -1);    // longer needle
    // An empty needle, an empty haystack and a null haystack all give no match.
    EXPECT_EQ(find("abc", ""), -1);
    // "aaaab" and "aab": the match at 2 comes right after a partial one at 0, so a shift that is
    // too long would miss it.
    EXPECT_EQ(find("aaaab", "aab"), 2);
    EXPECT_EQ(find("zzzzq", "q"), 4);
    EXPECT_EQ(find("hello", "lo"), 3);
    EXPECT_EQ(find("", "a"), -1);
    EXPECT_EQ(bmhmemmem(nullptr, 4, (const uint8_t*)"a", 1), nullptr);
    // Against a plain scan over random data with a small alphabet.
    ByteVec hay = randomBytes(5000, 3);
    // Bytes masked to 0..3 make partial matches frequent; each needle is cut from offset 4000, so
    // it surely occurs, and std::search gives the first occurrence to compare against.
    for (auto& b : hay) b &= 3;
    for (size_t len = 1; len < 12; len++) {
        ByteVec needle(hay.begin() + 4000, hay.begin() + 4000 + len);
        const uint8_t* got = bmhmemmem(hay.data(), hay.size(), needle.data(), len);
        auto want = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
        EXPECT_EQ(got - hay.data(), want - hay.begin()) << len;
    }
    // Every haystack length around the vector block sizes, with the needle
    // absent and at the very end (the sanitizer build checks the pointer arithmetic).
    for (size_t k : {2, 3, 8, 12}) {
        // A needle of k−1 'N' and a final 'E' in a haystack of all 'N' nearly matches at every
        // position; it is then placed at the very end, where the answer must be n−k.
        std::string needle = std::string(k - 1, 'N') + "E";
        for (size_t n = k; n < 100; n++) {
            std::string hay(n, 'N');
            EXPECT_EQ(find(hay, needle), -1) << k << " " << n;
            hay.replace(n - k, k, needle);
            EXPECT_EQ(find(hay, needle), (long)(n - k)) << k << " " << n;
        }
    }
}

TEST(Helpers, SmallConverters) {
    uint8_t dst[8];
    memset(dst, 0xee, sizeof dst);
    const uint8_t src[3] = {1, 2, 3};
    // Reverses the three bytes; the test also expects dst[3] set to zero and dst[4] left at 0xee.
    memcpyInverted(dst, src, 3);
    EXPECT_EQ(dst[0], 3); EXPECT_EQ(dst[1], 2); EXPECT_EQ(dst[2], 1); EXPECT_EQ(dst[3], 0); EXPECT_EQ(dst[4], 0xee);
    const uint8_t utf16[] = {'a', 0, 'b', 0, 0, 0};
    // Three little-endian 16-bit units, of which the third is zero, convert to "ab".
    EXPECT_EQ(UTF16toUTF8(utf16, 3), "ab");
}
