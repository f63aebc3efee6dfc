// Names that try to leave extracted, in tar and zip: nothing is written
// outside, whatever the member names or links say.
#include "archive/archive_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace archfx;

namespace {

// The archive and the expected outputs, as listFiles shows them from the
// directory above the run.
std::vector<std::string> expectedFiles(const std::string& archive, const std::vector<std::string>& inside) {
    std::vector<std::string> all = {"run/" + archive};
    for (auto& f : inside) all.push_back("run/extracted/" + f);
    std::sort(all.begin(), all.end());
    return all;
}

}  // namespace

TEST(Traversal, HostileNamesStayInsideExtracted) {
    ByteVec data = randomBytes(20, 1);
    struct Case {
        const char* label;
        std::vector<TarMember> tar;  // also made into a zip (directories and links as plain entries)
        std::vector<std::string> inside;  // files expected below extracted
    };
    std::vector<Case> cases = {
        {"dot-dot", {TarMember{"../evil", data}, TarMember{"ok", data}}, {"ok"}},
        {"absolute", {TarMember{"/abs/x", data}}, {"abs/x"}},
        {"dot-dot inside", {TarMember{"a/../../x", data}, TarMember{"a/b/../../../y", data}}, {}},
        {"directory", {TarMember{"../d/", {}, '5'}, TarMember{"../d/f", data}}, {}},
        {"link then file",
         {TarMember{"s", {}, '2', "0000777", std::string("ustar  \0", 8), "", "", "../outside"}, TarMember{"s/x", data}},
         {"s"}},
    };
    for (auto& c : cases) {
        std::string dir = makeTempDir();
        std::string run = dir + "/run";
        ASSERT_EQ(sh("mkdir run outside", dir), 0);
        writeFile(run + "/t.tar", tarOf(c.tar));
        RunResult r = runIn(run, {"t.tar", "extract"});
        EXPECT_EQ(listFiles(dir), expectedFiles("t.tar", c.inside)) << c.label;
        if (c.inside.size() != c.tar.size()) {
            EXPECT_EQ(r.status, 1) << c.label << r.err;
        }

        std::vector<ZipEntry> entries;
        for (auto& m : c.tar) entries.push_back(stored(m.name, m.data));
        std::string zdir = makeTempDir();
        ASSERT_EQ(sh("mkdir run outside", zdir), 0);
        writeFile(zdir + "/run/z.zip", zipOf(entries));
        r = runIn(zdir + "/run", {"z.zip", "extract"});
        EXPECT_EQ(listFiles(zdir), expectedFiles("z.zip", c.inside)) << c.label;
        if (c.inside.size() != c.tar.size()) {
            EXPECT_EQ(r.status, 1) << c.label << r.out;
        }
    }
}

// A link planted in extracted before the run, and a link stored by zip -y
// followed by a file below it: the writes never go through a link.
TEST(Traversal, LinksAreNeverFollowed) {
    std::string dir = makeTempDir();
    ASSERT_EQ(sh("mkdir -p outside run/extracted src1 src2/s && ln -s ../../outside run/extracted/p && "
                 "ln -s ../outside src1/s && echo x > src2/s/x && "
                 "(cd src1 && zip -qy ../run/links.zip s) && (cd src2 && zip -q ../run/links.zip s/x)",
                 dir),
              0);
    ByteVec data = randomBytes(10, 3);
    writeFile(dir + "/run/p.tar", tarOf({TarMember{"p/x", data}, TarMember{"p", data}}));
    RunResult r = runIn(dir + "/run", {"p.tar", "extract"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(listFiles(dir + "/outside"), std::vector<std::string>{});
    EXPECT_EQ(readFile(dir + "/run/extracted/_p"), data);  // beside the link, not through it

    // The zip's link is made as a link; the file below it is refused.
    r = runIn(dir + "/run", {"links.zip", "extract"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(listFiles(dir + "/outside"), std::vector<std::string>{});
    EXPECT_EQ(linkTarget(dir + "/run/extracted/s"), "../outside");
    EXPECT_FALSE(exists(dir + "/run/extracted/s/x"));
}
