// Giving input pages back: whole pages inside the input's span only, and
// nothing at all for memory that is not the input file's.
#include "core/runstate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Four private pages of 0x5A; giving one back leaves it reading zero.
struct Pages {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    uint8_t* base;
    Pages() {
        base = (uint8_t*)mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        memset(base, 0x5A, 4 * page);
    }
    ~Pages() {
        munmap(base, 4 * page);
        resetRunState();
    }
    std::vector<bool> kept() const {
        std::vector<bool> k;
        for (size_t i = 0; i < 4; i++) k.push_back(base[i * page] == 0x5A && base[i * page + page - 1] == 0x5A);
        return k;
    }
};

}  // namespace

TEST(ReleaseInputPages, OnlyWholePagesInsideTheFileSpan) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    const size_t P = (size_t)sysconf(_SC_PAGESIZE);
    struct Case {
        const char* what;
        size_t spanAt, spanLength;  // bytes from page 0
        bool file;                  // the span is a file's
        size_t from, length;        // what is given back, bytes from page 0
        std::vector<bool> kept;
    } cases[] = {
        {"a length past the span stops at its end", 0, 2 * P, true, 0, 4 * P, {false, false, true, true}},
        {"the span's partial last page is kept", 0, 2 * P - 1, true, 0, 4 * P, {false, true, true, true}},
        {"parts of pages are kept", 0, 4 * P, true, 100, 2 * P, {true, false, true, true}},
        {"a span starting inside a page", P + 8, 3 * P - 8, true, P + 8, 3 * P - 8, {true, true, false, false}},
        {"not the input file's", 0, 4 * P, false, 0, 4 * P, {true, true, true, true}},
        {"before the span", 2 * P, 2 * P, true, 0, 4 * P, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        Pages p;
        setInputSpan(p.base + c.spanAt, c.spanLength);
        if (c.file) setInputFile(fd, 0);
        releaseInputPages(p.base + c.from, c.length);
        EXPECT_EQ(p.kept(), c.kept) << c.what;
    }
    close(fd);
}
