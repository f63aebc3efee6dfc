// Feeds arbitrary bytes to the run sequence (detection, the readers, the
// fallbacks), once listing only and once extracting, in a private temporary
// directory. After every input that directory must hold nothing but
// `extracted`: anything else is a write outside it. And a run that ends with
// status 0 must have written every component it reported as written.
#include "core/report.h"
#include "driver/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

static int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

static char g_dir[] = "/tmp/tarvok-fuzz-XXXXXX";

static void removeWorkDir() { nftw(g_dir, removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(g_dir) || chdir(g_dir) != 0) abort();
    atexit(removeWorkDir);
    return 0;
}

// `fileSize` is the size the run is told the input file has: paths that only
// large files take (a sparse image inside a container) are reached without
// inputs of that size.
static void runOnce(const uint8_t* data, size_t size, const char* extractName, uint64_t fileSize) {
    resetRunState();
    g_endRunThrows = 1;
    fileName = "fuzz.bin";
    g_run.extractArgument = extractName;
    setInputSpan(data, size);
    g_run.inputFileSize = fileSize;
    int status = runImageCaught(ImageRun{data, size, extractName, nullptr, 0});
    if (status != 0) return;
    for (const Component& c : g_run.components) {
        if (c.fate != Fate::Written) continue;
        struct stat st;
        std::string path = "extracted/" + c.path;
        if (lstat(path.c_str(), &st) != 0) {
            fprintf(stderr, "status 0, but %s reported as written to %s is not there\n", c.name.c_str(), path.c_str());
            abort();
        }
    }
}

static void expectOnlyExtracted() {
    DIR* d = opendir(".");
    if (!d) abort();
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !strcmp(e->d_name, "extracted")) continue;
        fprintf(stderr, "written outside extracted: %s\n", e->d_name);
        abort();
    }
    closedir(d);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    runOnce(data, size, nullptr, size);
    runOnce(data, size, "all", size);
    // A sparse header inside the first 20 KiB: once more as a large file.
    static const uint8_t kSparseMagic[4] = {0x3A, 0xFF, 0x26, 0xED};
    if (size > 4 && memmem(data + 1, (size < 0x5000 ? size : 0x5000) - 1, kSparseMagic, 4))
        runOnce(data, size, "all", 10000001 + (uint64_t)size);
    expectOnlyExtracted();
    nftw("extracted", removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
