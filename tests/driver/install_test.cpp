// make install into a DESTDIR: what lands where, that the installed program
// runs (its libraries found from there), the man page and the completion, the
// opt-in lz4 link, and make uninstall. The built program never loads a
// library from the directory it is run in.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

const std::string kSource = TARVOK_SOURCE_DIR;

std::string buildDir() {
    std::string bin = tarvokBinary();
    return bin.substr(0, bin.rfind('/'));
}

int make(const std::string& target, const std::string& destdir, const std::string& log) {
    return sh("make -s -C '" + kSource + "' " + target + " BUILD_DIR='" + buildDir() + "' PREFIX=/usr/local DESTDIR='" +
              destdir + "' > '" + log + "' 2>&1");
}

std::string text(const std::string& path) {
    ByteVec b = readFile(path);
    return std::string(b.begin(), b.end());
}

}  // namespace

TEST(Install, IntoDestdirRunsAndUninstallsCleanly) {
    std::string root = makeTempDir() + "/root";
    std::string work = makeTempDir();
    std::string log = work + "/log";
    ASSERT_EQ(make("install-files", root, log), 0) << text(log);
    std::string prefix = root + "/usr/local";
    for (const char* f : {"bin/tarvok", "share/man/man1/tarvok.1", "share/bash-completion/completions/tarvok",
                          "share/doc/tarvok/tarvok-json.schema.json"})
        EXPECT_TRUE(exists(prefix + "/" + f)) << f;

    // The installed program finds its libraries (libsparse in its private
    // directory too) and does real work.
    std::string bin = prefix + "/bin/tarvok";
    EXPECT_EQ(sh("ldd '" + bin + "' > ldd.txt 2>&1", work), 0);
    EXPECT_FALSE(contains(text(work + "/ldd.txt"), "not found")) << text(work + "/ldd.txt");
    EXPECT_TRUE(contains(text(work + "/ldd.txt"), "libsparse")) << text(work + "/ldd.txt");
    EXPECT_EQ(sh("seq 1 5000 > n.txt && gzip -k n.txt && '" + bin + "' n.txt.gz extract > out.txt 2>&1", work), 0)
        << text(work + "/out.txt");
    EXPECT_EQ(readFile(work + "/extracted/decompressed"), readFile(work + "/n.txt"));
    EXPECT_EQ(sh("'" + bin + "' --version | head -1 > v.txt", work), 0);
    EXPECT_EQ(text(work + "/v.txt"), "tarvok 2.0.3\n");

    // The man page renders without a warning; the completion offers the
    // options (in a directory of its own: it completes file names too).
    work = makeTempDir();
    EXPECT_EQ(sh("man --warnings -l '" + prefix + "/share/man/man1/tarvok.1' 2>warn.txt >/dev/null", work), 0);
    EXPECT_EQ(text(work + "/warn.txt"), "");
    EXPECT_EQ(sh("bash -c 'source \"" + prefix + "/share/bash-completion/completions/tarvok\"; "
                 "COMP_WORDS=(tarvok --j); COMP_CWORD=1; _tarvok; echo \"${COMPREPLY[*]}\"' > c1.txt; "
                 "bash -c 'source \"" + prefix + "/share/bash-completion/completions/tarvok\"; "
                 "COMP_WORDS=(tarvok x.img ext); COMP_CWORD=2; _tarvok; echo \"${COMPREPLY[*]}\"' > c2.txt", work), 0);
    EXPECT_EQ(text(work + "/c1.txt"), "--json\n");
    EXPECT_EQ(text(work + "/c2.txt"), "extract\n");

    // The lz4 link is opt-in: made on request, then the stand-in decodes.
    EXPECT_FALSE(exists(prefix + "/bin/lz4"));
    ASSERT_EQ(make("install-lz4-link", root, log), 0) << text(log);
    EXPECT_EQ(sh("printf 'through the link\\n' | /usr/bin/lz4 -q -c > m.lz4 && '" + prefix +
                 "/bin/lz4' -d < m.lz4 > m.out", work), 0);
    EXPECT_EQ(text(work + "/m.out"), "through the link\n");
    EXPECT_EQ(make("install-lz4-link", root, log), 0) << text(log);  // already there: nothing to do

    ASSERT_EQ(make("uninstall", root, log), 0) << text(log);
    EXPECT_EQ(listFiles(root), std::vector<std::string>{});

    // An lz4 that is not the link is neither replaced nor removed.
    sh("mkdir -p '" + prefix + "/bin' && echo real > '" + prefix + "/bin/lz4'");
    EXPECT_NE(make("install-lz4-link", root, log), 0);
    EXPECT_TRUE(contains(text(log), "left alone")) << text(log);
    ASSERT_EQ(make("uninstall", root, log), 0) << text(log);
    EXPECT_EQ(text(prefix + "/bin/lz4"), "real\n");
}

// tarvok is run inside directories of extracted files, which can hold files
// named like its libraries: the loader must not look there.
TEST(Install, NoLibraryIsTakenFromTheWorkingDirectory) {
    std::string work = makeTempDir();
    std::string bin = tarvokBinary();
    ASSERT_EQ(sh("ldd '" + bin + "' | awk '/=>/ {print $1}' > libs.txt", work), 0);
    ASSERT_TRUE(contains(text(work + "/libs.txt"), "libz.so")) << text(work + "/libs.txt");
    ASSERT_EQ(sh("while read -r l; do echo planted > \"$l\"; done < libs.txt", work), 0);
    EXPECT_EQ(sh("seq 1 100 | gzip > n.gz && '" + bin + "' n.gz > out.txt 2>&1", work), 0) << text(work + "/out.txt");
    EXPECT_TRUE(contains(text(work + "/out.txt"), "GZip")) << text(work + "/out.txt");
}
