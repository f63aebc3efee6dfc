// Container entries never replace a file an earlier run left in extracted:
// the entry takes "_name" beside it.
#include <gtest/gtest.h>

#include "support/support.h"
#include "flashing/flashing_fixtures.h"

using namespace vendorfx;

TEST(ContainerEntries, KeepAnEarlierFileAndTakeUnderscoreName) {
    ByteVec one = bytesOf("first entry"), two = randomBytes(300, 9);
    struct Case {
        const char* what;
        ByteVec input;
        std::string entry;  // an entry of the input, already in extracted
        ByteVec data;       // what that entry holds
    } cases[] = {
        {"FBPK v1", fbpkV1("pkg", {{"abl", one}, {"xbl", two}}), "abl", one},
        {"FBPK v2", fbpkV2({{"abl", one}, {"xbl", two}}), "xbl", two},
        {"Samsung TOC", toc({{"BOOT", one, 0x40000000}, {"NV", two, 0x47000000}}), "NV", two},
    };
    for (const Case& c : cases) {
        std::string dir = makeTempDir();
        writeFile(dir + "/in.bin", c.input);
        sh("mkdir extracted && printf earlier > extracted/" + c.entry, dir);
        RunResult r = runIn(dir, {"in.bin", "extract"});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(readFile(dir + "/extracted/" + c.entry), bytesOf("earlier")) << c.what;
        EXPECT_EQ(readFile(dir + "/extracted/_" + c.entry), c.data) << c.what;
    }
}
