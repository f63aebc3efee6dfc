/*
 * Runs the tool on a plain-text file and expects status 0 with a not-recognized notice on stderr.
 */
#include <gtest/gtest.h>
#include "support/support.h"

TEST(Cli, UnknownInputIsReported) {
    std::string dir = makeTempDir();
    writeFile(dir + "/x.bin", std::string("hello world, nothing here"));
    RunResult r = runTarvok({"x.bin"}, {.dir = dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("x.bin: not a recognized image. Sorry\n"), std::string::npos);
}
