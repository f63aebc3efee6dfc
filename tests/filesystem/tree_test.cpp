// The shared file-system tree layer: what a reader's entries become on disk
// and in the listing.
#include <gtest/gtest.h>

#include "core/report.h"
#include "filesystem/tree.h"
#include "support/support.h"
#include "support/temp_dir_test.h"

#include <algorithm>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds an FsEntry with the given path, mode and size. uid and gid are left at their defaults,
// which the listing prints as 0/0. The default mtime 1600000000 is listed as 2020-09-13 12:26.
FsEntry entry(const std::string& path, uint32_t mode, uint64_t size = 0, int64_t mtime = 1600000000) {
    FsEntry e;
    e.path = path;
    e.mode = mode;
    e.size = size;
    e.mtime = mtime;
    return e;
}

// Returns a content callback that writes `data` at offset `at` of the output file and passes on
// outputWriteAt's result. It never fills in the reason. The lambda captures by value, so it stays
// valid after this call returns.
FsContent bytesContent(const std::string& data, uint64_t at = 0) {
    return [data, at](OutputFile* out, std::string*) {
        return outputWriteAt(out, (const uint8_t*)data.data(), data.size(), at);
    };
}

// A small tree as a reader hands it over, parents first.
void walkSample(FsWalk& w) {
    // The root comes first as the empty path. Directories, the link and the fifo pass no content
    // callback.
    fsEntry(w, entry("", S_IFDIR | 0755), nullptr);
    fsEntry(w, entry("ro", S_IFDIR | 0555, 0, 1500000000), nullptr);
    fsEntry(w, entry("ro/suid", S_IFREG | 04755, 5, 1400000000), bytesContent("hello"));
    fsEntry(w, entry("ro/empty", S_IFREG | 0600, 0), bytesContent(""));
    // 3 MiB with data only in the last 4 KiB: the rest stays a hole.
    fsEntry(w, entry("sparse", S_IFREG | 0644, 3u << 20), bytesContent(std::string(4096, 'x'), (3u << 20) - 4096));
    // A size of 7 matches the length of the target "ro/suid".
    FsEntry link = entry("link", S_IFLNK | 0777, 7, 1300000000);
    link.linkTarget = "ro/suid";
    fsEntry(w, link, nullptr);
    // The name holds spaces and a two-byte UTF-8 character.
    fsEntry(w, entry("sp ace \xC3\xBC", S_IFREG | 0640, 2), bytesContent("ok"));
    fsEntry(w, entry("fifo", S_IFIFO | 0644), nullptr);
}

// Searches reportedComponents() from the start for a component whose name matches, and returns a
// pointer to it or null. Component names carry a leading "/".
const Component* componentNamed(const std::string& name) {
    for (const Component& c : reportedComponents())
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace

class FsTree : public TempDirTest {};

TEST_F(FsTree, ExtractsEveryTypeWithModesTimesAndHoles) {
    // Here the walk extracts everything into extracted/ without a listing. The listing tests below
    // use (nullptr, 0, 1), which prints lines and creates nothing.
    FsWalk w = fsBegin("test", "all", 1, 0);
    walkSample(w);
    Outcome o = fsEnd(w);
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.status, 0);

    EXPECT_EQ(readFile(path("extracted/ro/suid")), bytesOf("hello"));
    EXPECT_TRUE(readFile(path("extracted/ro/empty")).empty());
    EXPECT_EQ(readFile(path("extracted/sp ace \xC3\xBC")), bytesOf("ok"));
    struct stat st;
    ASSERT_EQ(stat(path("extracted/ro/suid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // setuid dropped
    EXPECT_EQ(st.st_mtime, 1400000000);
    ASSERT_EQ(stat(path("extracted/ro/empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(path("extracted/ro").c_str(), &st), 0);
    // ro is 0555 yet its children were written, so its mode and time must be applied after
    // everything inside it.
    EXPECT_EQ(st.st_mode & 07777, 0555u);  // final mode and time set at the end
    EXPECT_EQ(st.st_mtime, 1500000000);

    ASSERT_EQ(stat(path("extracted/sparse").c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, 3u << 20);
    // The 3 MiB file must use under 1 MiB of disk, so only the last 4 KiB may be real blocks.
    EXPECT_LT((uint64_t)st.st_blocks * 512, 1u << 20);  // a hole, not written zeros
    ByteVec sparse = readFile(path("extracted/sparse"));
    EXPECT_EQ(sparse[0], 0);
    EXPECT_EQ(sparse.back(), 'x');

    char target[PATH_MAX];
    ssize_t n = readlink(path("extracted/link").c_str(), target, sizeof target);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(target, (size_t)n), "ro/suid");
    ASSERT_EQ(lstat(path("extracted/link").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1300000000);  // the link's own time

    EXPECT_FALSE(exists(path("extracted/fifo")));  // special files are named, not made
    ASSERT_NE(componentNamed("/fifo"), nullptr);
    EXPECT_EQ(componentNamed("/fifo")->fate, Fate::Refused);
    ASSERT_NE(componentNamed("/ro/suid"), nullptr);
    EXPECT_EQ(componentNamed("/ro/suid")->fate, Fate::Written);
    EXPECT_EQ(componentNamed("/ro/suid")->path, "ro/suid");
    // Seven of the eight sample entries count as written, the root and directories included. Only
    // the refused fifo is left out.
    EXPECT_EQ(w.written, 7u);
}

// The cases show that leading slashes and a trailing slash are ignored, and that a selection must
// match whole names: "r" does not select "ro". An unknown path gives status 1 and a "no entry
// named" message.
TEST_F(FsTree, ExtractPathSelectsOneFileOrOneSubtree) {
    struct Case {
        const char* argument;
        std::vector<std::string> files;  // regular files expected below extracted
        int status;
    };
    const Case cases[] = {
        {"/ro", {"ro/empty", "ro/suid"}, 0},
        {"ro/", {"ro/empty", "ro/suid"}, 0},
        {"ro/suid", {"ro/suid"}, 0},
        {"//sparse", {"sparse"}, 0},
        {"ro/missing", {}, 1},
        {"r", {}, 1},  // a prefix of a name is not the name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        // Every case removes extracted/ and calls resetRunState() before its walk, since the cases
        // run one after another in the same process.
        sh("rm -rf extracted", dir_);
        resetRunState();
        FsWalk w = fsBegin("test", c.argument, 1, 0);
        testing::internal::CaptureStderr();
        walkSample(w);
        Outcome o = fsEnd(w);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(o.status, c.status);
        if (c.status) {
            EXPECT_TRUE(contains(err, "no entry named")) << err;
        }
        EXPECT_EQ(listFiles(path("extracted")), c.files);
    }
    // A walk for one path wants that path's ancestors ("" and "ro") so the reader descends to it.
    // It does not want siblings or a mere name prefix. A listing walk with no path wants every
    // entry.
    FsWalk w = fsBegin("test", "ro/suid", 1, 0);
    EXPECT_TRUE(fsWants(w, ""));
    EXPECT_TRUE(fsWants(w, "ro"));
    EXPECT_FALSE(fsWants(w, "other"));
    EXPECT_FALSE(fsWants(w, "r"));
    FsWalk listing = fsBegin("test", nullptr, 0, 1);
    EXPECT_TRUE(fsWants(listing, "other"));
}

// Four failures are expected: a content callback that fails, a path climbing out with "..", a path
// with an empty component, and a reader fault reported through fsFault. Only "good" may appear,
// the partly written "bad" must be gone, and nothing may land outside extracted/.
TEST_F(FsTree, FailuresMakeTheWalkFailAndLeaveNothingHalfWritten) {
    FsWalk w = fsBegin("test", "all", 1, 0);
    testing::internal::CaptureStderr();
    fsEntry(w, entry("", S_IFDIR | 0755), nullptr);
    // The callback writes four bytes first, so the check after fsEnd shows that a failed file is
    // removed rather than left partly written.
    fsEntry(w, entry("bad", S_IFREG | 0644, 10), [](OutputFile* out, std::string* reason) {
        (void)outputWriteAt(out, (const uint8_t*)"part", 4, 0);
        *reason = "block 7 lies outside the image";
        return false;
    });
    fsEntry(w, entry("../escape", S_IFREG | 0644, 2), bytesContent("no"));
    fsEntry(w, entry("a//b", S_IFREG | 0644, 2), bytesContent("no"));
    fsEntry(w, entry("good", S_IFREG | 0644, 2), bytesContent("ok"));
    // fsFault reports a reader-side error for a path that has no entry of its own. It appears as
    // "/dir: reason" and counts as one failure.
    fsFault(w, "dir", "directory block unreadable");
    Outcome o = fsEnd(w);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(w.failed, 4u);
    EXPECT_TRUE(contains(err, "block 7 lies outside the image")) << err;
    EXPECT_TRUE(contains(err, "/dir: directory block unreadable")) << err;
    EXPECT_EQ(listFiles(path("extracted")), std::vector<std::string>{"good"});
    EXPECT_FALSE(exists(path("escape")));
    ASSERT_NE(componentNamed("/bad"), nullptr);
    EXPECT_EQ(componentNamed("/bad")->fate, Fate::Failed);
    EXPECT_EQ(componentNamed("/bad")->reason, "block 7 lies outside the image");
    EXPECT_EQ(componentNamed("/../escape")->fate, Fate::Refused);
}

TEST_F(FsTree, ListingLines) {
    struct Case {
        uint32_t mode;
        const char* text;
    };
    // s and t stand for setuid/setgid and sticky with the execute bit set, S and T without it. A
    // mode with no known file type starts with '?'.
    const Case modes[] = {
        {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 04644, "-rwSr--r--"}, {S_IFREG | 02755, "-rwxr-sr-x"},
        {S_IFDIR | 01777, "drwxrwxrwt"}, {S_IFDIR | 01776, "drwxrwxrwT"}, {S_IFLNK | 0777, "lrwxrwxrwx"},
        {S_IFCHR | 0600, "crw-------"},  {S_IFBLK | 0660, "brw-rw----"},  {S_IFIFO | 0644, "prw-r--r--"},
        {S_IFSOCK | 0755, "srwxr-xr-x"}, {0, "?---------"},
    };
    for (const Case& c : modes) EXPECT_EQ(fsModeText(c.mode), c.text);

    FsEntry link = entry("bin/sh", S_IFLNK | 0777, 7, 1600000000);
    link.linkTarget = "toybox";
    link.uid = 0;
    link.gid = 2000;
    link.inode = 42;
    link.selinux = "u:object_r:system_file:s0";
    // At verbosity 1 a line is mode, uid/gid, size, time to the minute, path, then "-> target" for
    // links. Verbosity 2 adds a leading inode number, seconds on the time, and a trailing selinux=
    // field.
    EXPECT_EQ(fsListLine(link, 1), "lrwxrwxrwx 0/2000 7 2020-09-13 12:26 /bin/sh -> toybox");
    EXPECT_EQ(fsListLine(link, 2),
              "42 lrwxrwxrwx 0/2000 7 2020-09-13 12:26:40 /bin/sh -> toybox selinux=u:object_r:system_file:s0");
    // The root's empty path prints as "/", and mtime 0 prints as the epoch.
    EXPECT_EQ(fsListLine(entry("", S_IFDIR | 0755, 4096, 0), 1), "drwxr-xr-x 0/0 4096 1970-01-01 00:00 /");
    // A newline in a name is written as \x0a and a backslash is doubled, so every entry stays on
    // one line.
    EXPECT_EQ(fsListLine(entry("new\nline\\", S_IFREG | 0644, 1, 0), 1),
              "-rw-r--r-- 0/0 1 1970-01-01 00:00 /new\\x0aline\\\\");

    // A listing prints one line per entry and writes nothing.
    FsWalk w = fsBegin("test", nullptr, 0, 1);
    testing::internal::CaptureStdout();
    walkSample(w);
    Outcome o = fsEnd(w);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(contains(out, "-rwsr-xr-x 0/0 5 2014-05-13 16:53 /ro/suid\n")) << out;
    EXPECT_TRUE(contains(out, "lrwxrwxrwx 0/0 7 2011-03-13 07:06 /link -> ro/suid\n")) << out;
    EXPECT_TRUE(contains(out, "prw-r--r-- 0/0 0 2020-09-13 12:26 /fifo\n")) << out;
    // Eight lines, one for each entry walkSample hands over, the root and the fifo included.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8);
    EXPECT_FALSE(exists(path("extracted")));
}
