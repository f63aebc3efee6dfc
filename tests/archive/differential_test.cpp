// Archives made by the real tools, extracted by tarvok and by the reference
// extractors (bsdtar, GNU tar, unzip): the trees must be the same (paths,
// types, link targets, bytes, permission bits), or tarvok must end non-zero
// naming what it did not do.
#include "archive/archive_fixtures.h"

#include <gtest/gtest.h>

using namespace archfx;

namespace {

// Sources for the archives: the common tree, a setuid file, a read-only
// directory, a sparse file of 1 MiB with two islands of data.
std::string makeSources() {
    std::string dir = makeTempDir();
    makeTree(dir);
    EXPECT_EQ(sh("printf 'x' > tree/suid && chmod 4755 tree/suid && mkdir tree/ro && printf 'r' > tree/ro/in && "
                 "chmod 644 tree/ro/in && chmod 555 tree/ro && "
                 "mkdir sp && truncate -s 1M sp/sparse && printf 'AAAA' | dd of=sp/sparse bs=1 seek=4096 conv=notrunc "
                 "2>/dev/null && printf 'BB' | dd of=sp/sparse bs=1 seek=700000 conv=notrunc 2>/dev/null",
                 dir),
              0);
    return dir;
}

struct Fixture {
    std::string name;     // file name (its suffix tells the reference tools)
    std::string command;  // run in the sources' directory, writes `name`
    bool unzipToo = false;
    bool gnuTarToo = false;
};

// Extracts `archive` with tarvok and with each reference into fresh
// directories and compares the trees.
void compareExtractions(const std::string& src, const Fixture& f) {
    std::string archive = src + "/" + f.name;
    std::string run = makeTempDir();
    ASSERT_EQ(sh("cp " + archive + " .", run), 0);
    RunResult r = runIn(run, {f.name, "extract"});
    auto mine = treeOf(run + "/extracted");
    mine.erase("test.xz");  // the 7-Zip header probe's own output
    struct Reference {
        const char* name;
        std::string command;
    };
    std::vector<Reference> refs = {{"bsdtar", "bsdtar -xf " + archive}};
    if (f.gnuTarToo) refs.push_back({"tar", "tar -xf " + archive});
    if (f.unzipToo) refs.push_back({"unzip", "unzip -qo " + archive});
    for (auto& ref : refs) {
        std::string out = makeTempDir();
        sh("mkdir x && cd x && " + ref.command + " >/dev/null 2>&1", out);
        auto theirs = treeOf(out + "/x");
        if (r.status == 0) {
            EXPECT_EQ(treeText(mine), treeText(theirs)) << f.name << " against " << ref.name << "\n" << r.out << r.err;
        } else {
            EXPECT_FALSE(r.err.empty()) << f.name << ": non-zero without naming why";
        }
    }
    EXPECT_EQ(r.status, 0) << f.name << "\n" << r.out << r.err;
}

}  // namespace

TEST(Differential, TarFormatsOfGnuTarAndBsdtar) {
    std::string src = makeSources();
    std::vector<Fixture> fixtures;
    for (const char* format : {"gnu", "oldgnu", "posix", "ustar"})
        fixtures.push_back({std::string(format) + ".tar",
                            std::string("tar --format=") + format + " -cf " + format + ".tar -C tree .", false, true});
    // v7 cannot hold the long path: the rest of the tree.
    fixtures.push_back({"v7.tar", "tar --format=v7 -cf v7.tar -C tree d odd.bin lz.bin zhard.bin link suid", false, true});
    for (const char* format : {"gnu", "oldgnu", "posix"})
        fixtures.push_back({std::string("sparse-") + format + ".tar",
                            std::string("tar -S --format=") + format + " -cf sparse-" + format + ".tar -C sp sparse",
                            false, true});
    for (const char* version : {"0.0", "0.1", "1.0"})
        fixtures.push_back({std::string("sparse-pax") + version + ".tar",
                            std::string("tar -S --format=posix --sparse-version=") + version + " -cf sparse-pax" +
                                version + ".tar -C sp sparse",
                            false, true});
    for (const char* format : {"pax", "ustar", "gnutar"})
        fixtures.push_back({std::string("bsd-") + format + ".tar",
                            std::string("bsdtar --format=") + format + " -cf bsd-" + format + ".tar -C tree .", false,
                            true});
    for (auto& f : fixtures) {
        ASSERT_EQ(sh(f.command, src), 0) << f.command;
        compareExtractions(src, f);
    }
    // Sparse members come out with their holes.
    std::string run = makeTempDir();
    ASSERT_EQ(sh("cp " + src + "/sparse-posix.tar .", run), 0);
    ASSERT_EQ(runIn(run, {"sparse-posix.tar", "extract"}).status, 0);
    struct stat st;
    ASSERT_EQ(stat((run + "/extracted/sparse").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    EXPECT_LT(st.st_blocks * 512, 1 << 17);
}

TEST(Differential, ZipsOfZipPythonAndBsdtar) {
    std::string src = makeSources();
    // Python's zipfile: bzip2 and LZMA methods, and entries streamed to a
    // pipe (flag 8, descriptors with their signature).
    std::string py =
        "import zipfile, sys\n"
        "def add(z):\n"
        "    z.writestr('a/one.txt', b'one\\n' * 1000)\n"
        "    z.writestr('b/two.bin', bytes(range(256)) * 64)\n"
        "    z.writestr('empty', b'')\n"
        "    z.writestr('dir/', b'')\n"
        "for name, method in (('bz2.zip', zipfile.ZIP_BZIP2), ('lzma.zip', zipfile.ZIP_LZMA)):\n"
        "    with zipfile.ZipFile(name, 'w', method) as z: add(z)\n"
        "class Pipe:\n"
        "    def __init__(self, f): self.f = f\n"
        "    def write(self, b): return self.f.write(b)\n"
        "    def flush(self): pass\n"
        "with open('streamed.zip', 'wb') as f:\n"
        "    with zipfile.ZipFile(Pipe(f), 'w', zipfile.ZIP_DEFLATED) as z: add(z)\n";
    writeFile(src + "/make.py", py);
    ASSERT_EQ(sh("python3 make.py", src), 0);
    std::vector<Fixture> fixtures = {
        {"plain.zip", "cd tree && zip -qry ../plain.zip .", true},
        {"stored.zip", "cd tree && zip -qry0 ../stored.zip .", true},
        {"pipe.zip", "cd tree && zip -qr - . | cat > ../pipe.zip", true},  // links followed: zip -y fails on a pipe
        {"bsd.zip", "bsdtar --format=zip -cf bsd.zip -C tree .", true},
        {"bz2.zip", "true", true},
        {"lzma.zip", "true", false},  // unzip 6.0 does not read method 14
        {"streamed.zip", "true", true},
    };
    for (auto& f : fixtures) {
        ASSERT_EQ(sh(f.command, src), 0) << f.command;
        compareExtractions(src, f);
    }
}

TEST(Differential, SevenZipAndRar) {
    std::string src = makeSources();
    // 7-Zip stores no hard links or setuid bits: its own tree.
    ASSERT_EQ(sh("mkdir s && cp -a tree/d tree/empty tree/odd.bin tree/lz.bin tree/long s/ && "
                 "head -c 300000 /dev/urandom > s/exe.bin && : > s/zero",
                 src),
              0);
    std::vector<Fixture> fixtures = {
        {"def.7z", "7z a -bd -bso0 def.7z ./s/*"},
        {"plainhdr.7z", "7z a -bd -bso0 -mhc=off plainhdr.7z ./s/*"},
        {"solid.7z", "7z a -bd -bso0 -ms=on plainsolid.7z ./s/* && mv plainsolid.7z solid.7z"},
        {"bcj2.7z", "7z a -bd -bso0 -mf=BCJ2 bcj2.7z ./s/*"},
        {"bcj.7z", "7z a -bd -bso0 -mf=BCJ bcj.7z ./s/*"},
        {"delta.7z", "7z a -bd -bso0 -m0=Delta:4 -m1=LZMA2 delta.7z ./s/*"},
        {"bsd.7z", "cd s && bsdtar --format=7zip -cf ../bsd.7z ."},
    };
    for (auto& f : fixtures) {
        ASSERT_EQ(sh(f.command + " >/dev/null", src), 0) << f.command;
        compareExtractions(src, f);
    }
    std::string rar = std::string(TARVOK_SOURCE_DIR) + "/../shared/fixtures/rar";
    for (const char* name : {"rar4-compressed.rar", "rar4-stored-dirs.rar", "rar5-compressed.rar", "rar5-solid.rar"}) {
        ASSERT_EQ(sh(std::string("cp ") + rar + "/" + name + " .", src), 0) << name;
        compareExtractions(src, Fixture{name, "true"});
    }
}
