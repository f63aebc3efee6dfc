// Every vendor writer against names that try to leave `extracted` and links
// planted inside it: nothing may land outside.
#include <gtest/gtest.h>

#include "flashing/flashing_fixtures.h"

#include <dirent.h>
#include <functional>
#include <set>
#include <unistd.h>

using namespace vendorfx;

namespace {

struct Writer {
    const char* format;
    std::function<ByteVec(const std::string& name, const ByteVec& data)> build;
    int failedStatus = 1;                // the run's status when the entry was not written
    std::vector<std::string> alsoWritten = {};  // entries of the format itself
};

std::vector<Writer> writers() {
    return {
        {"FBPK v1", [](auto& n, auto& d) { return fbpkV1("p", {{n, d}}); }},
        {"FBPK v2", [](auto& n, auto& d) { return fbpkV2({{n, d}}); }},
        {"PAC", [](auto& n, auto& d) {
             PacRecord r;
             r.partition = u"p", r.file = u16(n), r.data = d;
             return pac({r});
         }},
        {"TZAR", [](auto& n, auto& d) { return tzar({{n, d}}); }},
        {"TA", [](auto& n, auto& d) { return ta({{n, d}}); }},
        {"SPKG", [](auto& n, auto& d) { return sboot({{0x40, n, d}}); }},
        {"TOC", [](auto& n, auto& d) { return toc({{n, d, 0}}); }, 1, {"TOC"}},
        {"Zowie", [](auto& n, auto& d) { return zowie({{"L", n, d, 0}}); }},
    };
}

std::set<std::string> topLevel(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
    if (d) closedir(d);
    return names;
}

// A run directory with a file outside `extracted` that must stay as it is,
// and the links asked for planted inside `extracted`.
std::string prepared(const std::vector<std::pair<std::string, std::string>>& links) {
    std::string dir = makeTempDir();
    EXPECT_EQ(sh("mkdir -p extracted outside && echo keep > outside/keep", dir), 0);
    for (auto& [name, target] : links) EXPECT_EQ(symlink(target.c_str(), (dir + "/extracted/" + name).c_str()), 0);
    return dir;
}

void expectNothingOutside(const std::string& dir, const std::string& what) {
    EXPECT_EQ(topLevel(dir), (std::set<std::string>{"extracted", "in.bin", "outside"})) << what;
    EXPECT_EQ(topLevel(dir + "/outside"), std::set<std::string>{"keep"}) << what;
    EXPECT_EQ(readFile(dir + "/outside/keep"), bytesOf("keep\n")) << what;
}

}  // namespace

TEST(VendorTraversal, NamesThatClimbOutAreRefused) {
    ByteVec data = bytesOf("payload bytes");
    for (const Writer& w : writers()) {
        for (std::string name : {"../x", "a/../../x", ".."}) {
            std::string what = std::string(w.format) + " " + name;
            RunResult r = runOn(w.build(name, data), {"extract", "all"}, {}, prepared({}));
            EXPECT_EQ(r.signal, 0) << what;
            EXPECT_EQ(r.status, w.failedStatus) << what;
            EXPECT_NE(r.err.find("Refusing to write '" + name + "': the name leaves the extracted directory\n"),
                      std::string::npos) << what << ": " << r.err;
            expectNothingOutside(r.dir, what);
            EXPECT_EQ(listFiles(r.dir + "/extracted"), w.alsoWritten) << what;
        }
        // A leading "/" is dropped: the file lands below extracted.
        RunResult r = runOn(w.build("/abs/x", data), {"extract", "all"}, {}, prepared({}));
        EXPECT_EQ(r.status, 0) << w.format;
        EXPECT_EQ(readFile(r.dir + "/extracted/abs/x"), data) << w.format;
        expectNothingOutside(r.dir, w.format);
    }
}

TEST(VendorTraversal, EmptyNamesWriteNothing) {
    for (const Writer& w : writers()) {
        if (std::string(w.format) == "TOC") continue;  // an empty TOC name is the table's end entry
        RunResult r = runOn(w.build("", bytesOf("data")), {"extract", "all"}, {}, prepared({}));
        EXPECT_EQ(r.signal, 0) << w.format;
        expectNothingOutside(r.dir, w.format);
        EXPECT_EQ(r.status, w.failedStatus) << w.format;
        EXPECT_EQ(listFiles(r.dir + "/extracted"), w.alsoWritten) << w.format;
    }
}

// Links planted in extracted under an entry's name, or as a directory on its
// path, pointing outside: never followed.
TEST(VendorTraversal, PlantedLinksAreNotFollowed) {
    ByteVec data = bytesOf("payload bytes");
    for (const Writer& w : writers()) {
        for (std::string name : {"victim", "sub/x"}) {
            std::string what = std::string(w.format) + " " + name;
            std::string dir = prepared({{"victim", "../outside/victim"}, {"sub", "../outside"}});
            RunResult r = runOn(w.build(name, data), {"extract", "all"}, {}, dir);
            EXPECT_EQ(r.signal, 0) << what;
            expectNothingOutside(r.dir, what);
        }
    }
}

// PAC names are UTF-16: units whose low byte is "/" or "." are characters of
// their own, not separators.
TEST(VendorTraversal, PacUnitsWithSlashOrDotLowBytes) {
    PacRecord rec;
    rec.partition = u"p";
    rec.file = u"\u012E\u012E\u012Fx";  // low bytes "../x"
    rec.data = bytesOf("unit test");
    RunResult r = runOn(pac({rec}), {"extract"}, {}, prepared({}));
    EXPECT_EQ(r.status, 0);
    expectNothingOutside(r.dir, "PAC");
    EXPECT_EQ(readFile(r.dir + "/extracted/\xC4\xAE\xC4\xAE\xC4\xAFx"), rec.data);
}
