// The output layer: one name per output per run, links, directories, and the
// "/dev" names only the command line may use.
#include <gtest/gtest.h>

#include "core/output.h"
#include "core/runstate.h"
#include "support/support.h"
#include "support/temp_dir_test.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

class OutputLayer : public TempDirTest {
protected:
    std::string linkTarget(const std::string& p) {
        char buf[PATH_MAX];
        ssize_t n = readlink(path(p).c_str(), buf, sizeof buf);
        return n < 0 ? "" : std::string(buf, (size_t)n);
    }
};

TEST_F(OutputLayer, NoOutputReplacesAnotherOfTheSameRun) {
    ByteVec a = bytesOf("first"), b = bytesOf("second"), c = bytesOf("third");
    EXPECT_TRUE(writeOutputFile("dir/entry", a.data(), a.size(), 0644));
    EXPECT_TRUE(writeOutputFile("dir/entry", b.data(), b.size(), 0644));
    EXPECT_TRUE(writeOutputFile("/dir/./entry", c.data(), c.size(), 0644));
    EXPECT_EQ(readFile(path("extracted/dir/entry")), a);
    EXPECT_EQ(readFile(path("extracted/dir/_entry")), b);
    EXPECT_EQ(readFile(path("extracted/dir/__entry")), c);
    // A new run starts over: files from before are replaced (the stream
    // writers' rule), unless the caller asks to keep them.
    resetRunState();
    EXPECT_TRUE(writeOutputFile("dir/entry", c.data(), c.size(), 0644));
    EXPECT_EQ(readFile(path("extracted/dir/entry")), c);
    EXPECT_TRUE(writeOutputFile("dir/entry", a.data(), a.size(), 0644, kOutRenameExisting));
    EXPECT_EQ(readFile(path("extracted/dir/entry")), c);
    EXPECT_EQ(readFile(path("extracted/dir/_entry")), a);  // "_entry" of the earlier run is replaced
}

TEST_F(OutputLayer, LinksStayInsideAndNothingIsWrittenThroughThem) {
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    EXPECT_TRUE(makeOutputLink("a/link", "../../outside"));
    EXPECT_EQ(linkTarget("extracted/a/link"), "../../outside");
    ByteVec data = bytesOf("data");
    testing::internal::CaptureStderr();
    // A file below the link is refused; a file of its name takes "_link".
    EXPECT_FALSE(writeOutputFile("a/link/file", data.data(), data.size(), 0644));
    EXPECT_TRUE(writeOutputFile("a/link", data.data(), data.size(), 0644));
    EXPECT_FALSE(makeOutputLink("../escape", "x"));
    EXPECT_FALSE(makeOutputDirectory("a/../../up"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "a/link: not written: a symbolic link stands there, and links are never followed\n"))
        << err;
    EXPECT_TRUE(contains(err, "Refusing to write '../escape': the name leaves the extracted directory\n")) << err;
    EXPECT_EQ(readFile(path("extracted/a/_link")), data);
    EXPECT_TRUE(listFiles(path("outside")).empty());
    EXPECT_FALSE(exists(path("escape")));
    EXPECT_FALSE(exists(path("up")));
    // A link planted before the run is not followed either.
    ASSERT_EQ(symlink(path("outside").c_str(), path("extracted/planted").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeOutputFile("planted/x", data.data(), data.size(), 0644));
    EXPECT_TRUE(writeOutputFile("planted", data.data(), data.size(), 0644, kOutRenameExisting));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(listFiles(path("outside")).empty());
    EXPECT_EQ(readFile(path("extracted/_planted")), data);
}

TEST_F(OutputLayer, DirectoriesAndDotNames) {
    EXPECT_TRUE(makeOutputDirectory("d/e/"));
    EXPECT_TRUE(makeOutputDirectory("d/e"));  // an existing directory is used
    struct stat st;
    ASSERT_EQ(stat(path("extracted/d/e").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ByteVec data = bytesOf("x");
    testing::internal::CaptureStderr();
    // A last element "." names a directory, never a file named after its parent.
    EXPECT_FALSE(writeOutputFile("./PaxHeaders/.", data.data(), data.size(), 0644));
    EXPECT_FALSE(writeOutputFile("", data.data(), data.size(), 0644));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "Refusing to write './PaxHeaders/.': it names a directory\n")) << err;
    EXPECT_FALSE(exists(path("extracted/PaxHeaders")) && !S_ISDIR(st.st_mode));
    ASSERT_EQ(stat(path("extracted/PaxHeaders").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Only the extract argument as typed may be a "/dev" device or pipe: opened,
// never created; a name from the input goes under extracted.
TEST_F(OutputLayer, DeviceNamesComeOnlyFromTheCommandLine) {
    ByteVec data = bytesOf("payload");
    OutputFile out;
    ASSERT_TRUE(openOutput(&out, "/dev/null", 0644, kOutMayBeDevice));
    EXPECT_TRUE(closeOutput(&out));
    EXPECT_TRUE(exists(path("extracted/dev/null")));  // not typed: an ordinary output

    g_run.extractArgument = "/dev/null";
    struct stat before;
    ASSERT_EQ(stat("/dev/null", &before), 0);
    EXPECT_TRUE(writeOutputFile("/dev/null", data.data(), data.size(), 0644, kOutMayBeDevice));
    struct stat after;
    ASSERT_EQ(stat("/dev/null", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777);

    for (const char* typed : {"/dev/shm/tarvok-output-test", "/dev/../tmp/tarvok-output-test", "/dev/nonexistent-x"}) {
        g_run.extractArgument = typed;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(writeOutputFile(typed, data.data(), data.size(), 0644, kOutMayBeDevice)) << typed;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(err.empty()) << typed;
    }
    EXPECT_FALSE(exists("/dev/shm/tarvok-output-test"));
    EXPECT_FALSE(exists("/tmp/tarvok-output-test"));
}

TEST_F(OutputLayer, WritesAtOffsetsLeaveHoles) {
    OutputFile out;
    ASSERT_TRUE(openOutput(&out, "img", 0644));
    ByteVec tail = bytesOf("end");
    EXPECT_TRUE(outputSetSize(&out, 1 << 20));
    EXPECT_TRUE(outputWriteAt(&out, tail.data(), tail.size(), (1 << 20) - 3));
    EXPECT_TRUE(closeOutput(&out));
    ByteVec img = readFile(path("extracted/img"));
    ASSERT_EQ(img.size(), 1u << 20);
    EXPECT_EQ(img[0], 0);
    EXPECT_EQ(ByteVec(img.end() - 3, img.end()), tail);
    struct stat st;
    ASSERT_EQ(stat(path("extracted/img").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);  // the zeros take no disk
}
