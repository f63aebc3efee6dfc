// Truncated and corrupted Apple containers, run in-process from exact-size
// heap buffers so that the sanitizers see any read past the end: every cut
// and every corrupted header byte must come back with a status and write
// nothing outside `extracted`.
#include <gtest/gtest.h>

#include "apple/apple_fixtures.h"
#include "driver/driver.h"

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <unistd.h>

using namespace apple;

namespace {

// Thousands of small outputs: in memory where the system has a tmpfs.
std::string scratchDir() {
    // mkdtemp fills in the X's of this buffer in place.
    char pattern[] = "/dev/shm/tarvok-apple-XXXXXX";
    // Falls back to `makeTempDir` when /dev/shm cannot be written.
    if (access("/dev/shm", W_OK) == 0 && mkdtemp(pattern)) return pattern;
    return makeTempDir();
}

// Moves into a scratch directory for a test's lifetime and moves back in the destructor.
struct InTempDir {
    std::string dir, previous;
    InTempDir() : dir(scratchDir()) {
        char buf[4096];
        // If the working directory cannot be read, the destructor returns to "/".
        previous = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InTempDir() {
        if (chdir(previous.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous;
        // Only /dev/shm directories are removed here.
        if (dir.rfind("/dev/shm/", 0) == 0) std::filesystem::remove_all(dir);
    }
};

// Runs one input through the driver inside this process and returns its status. Both extract modes
// use the same buffer.
int dispatch(const ByteVec& data, const char* extractName) {
    // The heap copy is exactly as long as the input, so reading past its end goes outside the
    // allocation. An empty input still gets one byte, with a span of size 0.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[data.size() ? data.size() : 1]);
    std::copy(data.begin(), data.end(), bytes.get());
    // Driver globals persist between runs, so they are reset and set again for each input.
    resetRunState();
    fileName = "case.bin";
    g_Verbose = 2;
    g_endRunThrows = 1;
    g_run.extractArgument = extractName;
    setInputSpan(bytes.get(), data.size());
    // The lines are not looked at here: thousands of runs go to /dev/null.
    fflush(stdout);
    fflush(stderr);
    int savedOut = dup(1), savedErr = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    int status = runImageCaught(ImageRun{bytes.get(), data.size(), extractName, nullptr, 0});
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(null);
    // Restores the globals so that later tests see the normal settings.
    g_endRunThrows = 0;
    setInputSpan(nullptr, 0);
    return status;
}

struct Fixture {
    std::string name;
    ByteVec bytes;
};

// Intact inputs, one for each format. A variant test derives damaged copies from them.
std::vector<Fixture> fixtures() {
    ByteVec archive = concat({dirEntry("d"), fileEntry("d/f", "content", 0640),
                              Entry().typ('F').pat("x").uid(501, 8).gid(20, 4).mod(0755, 2)
                                  .raw("MTM", 'T', ByteVec(12, 1)).raw("AFT", '2', ByteVec(2, 3)).dat(bytesOf("ab"), 'C').bytes(),
                              Entry().typ('L').pat("d/l").lnk("f").bytes(),
                              Entry().typ('F').pat("m").mod(0120777).dat(bytesOf("f")).bytes()});
    size_t half = archive.size() / 2;
    ByteVec a(archive.begin(), archive.begin() + half), b(archive.begin() + half, archive.end());
    // The pbzx stream carries the first half stored and the second half xz-compressed, each with
    // its uncompressed size.
    ByteVec stream = pbzx({{a, a.size()}, {xzOf(b), b.size()}});

    ByteVec segments = randomBytes(0x100, 4);
    // Records for two components, "kernel" with an endpoint record and "app" with only text.
    ByteVec records = concat({nameRecord("kernel"), numberRecord("__MACHOHEADEROFF", 80), numberRecord("__MACHOHEADERSZ", 0x10),
                              numberRecord("__MACHO__TEXTOFF", 0x60), numberRecord("__MACHO__TEXTSZ", 0x40),
                              numberRecord("__MACHO__DATAOFF", 0xA0), numberRecord("__MACHO__DATASZ", 0x20),
                              record("__ENDPOINT__x", 2, Bytes().u8(2).u8(0).u8(0x13).u8(3).put("abc").b),
                              nameRecord("app"), numberRecord("__MACHO__TEXTOFF", 0x60), numberRecord("__MACHO__TEXTSZ", 8)});
    return {
        {"im4p", im4p("krnl", "desc", ftab({{"ABCD", randomBytes(40, 2)}, {"EFGH", randomBytes(9, 3)}}, 48))},
        {"pbzx", stream},
        {"ftab", ftab({{"rkos", randomBytes(64, 5)}, {"sep_", randomBytes(16, 6), 1}})},
        {"symcache", symCache(2, 2, 2, {{"a", 1, {1, 2, 3, 4, 5}}, {"b", 2, {6, 7, 8, 9, 10}}})},
        {"bundle", bundle(segments, records)},
    };
}

TEST(AppleMalformed, EveryCutAndCorruptedHeaderByte) {
    InTempDir here;
    for (const Fixture& f : fixtures()) {
        std::vector<ByteVec> variants;
        // Every prefix, from empty up to one byte short of the whole.
        for (size_t n = 0; n < f.bytes.size(); n++) variants.emplace_back(f.bytes.begin(), f.bytes.begin() + n);
        size_t head = std::min<size_t>(f.bytes.size(), 160);
        // Each of the first 160 bytes, set in turn to 0x00, 0x80 and 0xFF.
        for (size_t i = 0; i < head; i++)
            for (uint8_t v : {0x00, 0x80, 0xFF}) {
                ByteVec c = f.bytes;
                c[i] = v;
                variants.push_back(c);
            }
        for (const ByteVec& v : variants) {
            // Runs each variant both listing only and extracting everything.
            for (const char* extractName : {(const char*)nullptr, "*"}) {
                int status = dispatch(v, extractName);
                EXPECT_GE(status, -1) << f.name;
            }
            // Nothing but `extracted` here; emptied for the next variant
            // (files truncated in place would be flushed on every close).
            for (const auto& e : std::filesystem::directory_iterator(here.dir))
                EXPECT_EQ(e.path().filename(), "extracted") << f.name << ": wrote " << e.path();
            // `extracted` is removed after each variant so its files don't carry over to the next.
            std::filesystem::remove_all(here.dir + "/extracted");
        }
    }
}

// The intact fixtures must give status 0 both when listing and when extracting.
TEST(AppleMalformed, WholeFixturesSucceed) {
    InTempDir here;
    for (const Fixture& f : fixtures()) {
        EXPECT_EQ(dispatch(f.bytes, nullptr), 0) << f.name;
        EXPECT_EQ(dispatch(f.bytes, "*"), 0) << f.name;
    }
}

}  // namespace
