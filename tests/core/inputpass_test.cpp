// The shared pass over an input: every needle's first hit inside its range,
// and whether any byte is non-zero, the same from memory and from a file
// streamed through its window, wherever the hits fall against the windows.
#include "core/inputpass.h"
#include "core/runstate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "support/support.h"

namespace {

const uint64_t kWindow = 256 << 10;  // the pass's window; hits are placed across its borders

// The lowest hit of `n` inside its range, byte by byte.
uint64_t naiveFirst(const ByteVec& hay, const Needle& n) {
    for (uint64_t at = n.from; at + n.length <= hay.size(); at++) {
        if (at + n.length > n.to) break;
        if (memcmp(hay.data() + at, n.bytes, n.length) == 0) return at;
    }
    return kNoHit;
}

// The input as the driver holds it: a private mapping of a file, known as the span.
struct MappedInput {
    int fd = -1;
    void* map = nullptr;
    size_t length = 0;
    explicit MappedInput(const ByteVec& data) {
        std::string path = makeTempDir() + "/in.bin";
        writeFile(path, data);
        fd = open(path.c_str(), O_RDONLY);
        length = data.size();
        map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
        setInputSpan((const uint8_t*)map, length);
        setInputFile(fd, 0);
    }
    ~MappedInput() {
        munmap(map, length);
        close(fd);
        resetRunState();
    }
    const uint8_t* bytes() const { return (const uint8_t*)map; }
};

struct Result {
    std::vector<uint64_t> first;
    bool sawData;
};

Result passOver(const uint8_t* image, uint64_t length, const std::vector<Needle>& needles) {
    InputPass pass;
    pass.needles = needles;
    pass.enough = [](const InputPass&) { return false; };  // the whole input
    runInputPass(image, length, &pass);
    Result r{{}, pass.sawData};
    for (const Needle& n : pass.needles) r.first.push_back(n.first);
    return r;
}

}  // namespace

TEST(InputPass, FirstHitsInRangeFromMemoryAndFromTheFile) {
    const uint8_t guid[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
    const uint8_t zip[4] = {'P', 'K', 3, 4};
    const uint8_t one[1] = {0xA5};
    const uint64_t size = 3 * kWindow + 1000;
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, int>> planted;  // offset, needle (0 guid, 1 zip)
        uint64_t guidFrom, guidTo;
    } cases[] = {
        {"nothing planted", {}, 16, size - 16},
        {"at the very start", {{0, 0}, {0 + 16, 1}}, 0, UINT64_MAX},
        {"across the first border", {{kWindow - 8, 0}, {kWindow - 2, 1}}, 16, size - 16},
        {"across the second border", {{2 * kWindow - 15 - 8, 0}, {2 * kWindow - 30, 1}}, 16, size - 16},
        {"last bytes", {{size - 16, 0}, {size - 4, 1}}, 16, UINT64_MAX},
        // Before `from` and past `to` do not count; the next hit inside does.
        {"outside the range first", {{4, 0}, {size - 20, 0}, {kWindow + 77, 0}}, 16, size - 16},
        {"ends just past the range", {{size - 31, 0}}, 16, size - 16},
        {"ends at the range's end", {{size - 32, 0}}, 16, size - 16},
        {"two hits, lower wins", {{2 * kWindow + 5, 1}, {kWindow + 3, 1}}, 16, size - 16},
    };
    for (const Case& c : cases) {
        ByteVec hay = randomBytes(size, 7);
        for (auto& p : c.planted) {
            if (p.second == 0) memcpy(hay.data() + p.first, guid, 16);
            else memcpy(hay.data() + p.first, zip, 4);
        }
        std::vector<Needle> needles = {Needle{guid, 16, c.guidFrom, c.guidTo}, Needle{zip, 4}, Needle{one, 1, kWindow}};
        Result fromMemory = passOver(hay.data(), hay.size(), needles);
        MappedInput file(hay);
        Result fromFile = passOver(file.bytes(), hay.size(), needles);
        for (size_t i = 0; i < needles.size(); i++) {
            uint64_t want = naiveFirst(hay, needles[i]);
            EXPECT_EQ(fromMemory.first[i], want) << c.what << ", needle " << i;
            EXPECT_EQ(fromFile.first[i], want) << c.what << ", needle " << i << " (file)";
        }
        EXPECT_TRUE(fromMemory.sawData && fromFile.sawData) << c.what;
    }
}

TEST(InputPass, DataIsAnyNonZeroByte) {
    const uint64_t size = 2 * kWindow + 100;
    for (uint64_t at : {(uint64_t)0, kWindow - 1, kWindow, kWindow + 31, size - 1, kNoHit}) {
        ByteVec zeros(size, 0);
        if (at != kNoHit) zeros[at] = 1;
        MappedInput file(zeros);
        EXPECT_EQ(passOver(zeros.data(), size, {}).sawData, at != kNoHit) << at;
        EXPECT_EQ(passOver(file.bytes(), size, {}).sawData, at != kNoHit) << at << " (file)";
    }
    // Inputs smaller than a vector, and nothing at all.
    for (size_t n : {0, 1, 7, 31, 33}) {
        ByteVec small(n, 0);
        EXPECT_FALSE(passOver(small.data(), n, {}).sawData) << n;
        if (n) small[n - 1] = 9;
        EXPECT_EQ(passOver(small.data(), n, {}).sawData, n != 0) << n;
    }
}

TEST(InputPass, StopsWhenTheCallerHasEnough) {
    const uint8_t a[4] = {'A', 'A', 'A', 'A'}, b[4] = {'B', 'B', 'B', 'B'};
    ByteVec hay(4 * kWindow, 0);
    memcpy(hay.data() + 10, a, 4);
    memcpy(hay.data() + 3 * kWindow, b, 4);
    MappedInput file(hay);
    InputPass pass;
    pass.needles = {Needle{a, 4}, Needle{b, 4}};
    pass.enough = [](const InputPass& p) { return p.needles[0].first != kNoHit; };
    runInputPass(file.bytes(), hay.size(), &pass);
    EXPECT_EQ(pass.needles[0].first, 10u);
    EXPECT_EQ(pass.needles[1].first, kNoHit);  // three windows later: never read
    // Without a rule the pass ends once every needle is found and data was seen.
    InputPass all;
    all.needles = {Needle{a, 4}, Needle{b, 4}};
    runInputPass(file.bytes(), hay.size(), &all);
    EXPECT_EQ(all.needles[0].first, 10u);
    EXPECT_EQ(all.needles[1].first, 3 * kWindow);
}
