// Inputs that are not regular files: a FIFO is read like standard input.
#include <gtest/gtest.h>

#include "support/support.h"

// A FIFO has no size to map: its bytes are read (up to the standard-input
// bound) and handled like those of a file.
TEST(Input, FifoIsReadLikeStandardInput) {
    std::string dir = makeTempDir();
    writeFile(dir + "/payload", randomBytes(5000, 3));
    ASSERT_EQ(sh("gzip -c payload > data.gz && mkfifo pipe", dir), 0);
    // The writer runs in the background; the run opens the pipe and reads it to its end.
    ASSERT_EQ(sh("(cat data.gz > pipe &)", dir), 0);
    RunResult r = runIn(dir, {"pipe"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "empty")) << r.err;
    EXPECT_EQ(r.err, "pipe: GZip - 5000 bytes deflated into " + std::to_string(readFile(dir + "/data.gz").size()) + " bytes, from UNIX\n");

    ASSERT_EQ(sh("(printf 'text\\n' > pipe &)", dir), 0);
    r = runIn(dir, {"pipe"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "pipe: not a recognized image. Sorry\n");
}
