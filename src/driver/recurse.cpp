// Recursive extraction (-r): every file a run wrote is looked at again by the
// same pipeline, in-process; what is recognised is extracted into NAME.d/
// beside it, to a depth of 8, within one output budget shared by all levels.
#include "core/typecodes.h"
#include "driver/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kMaxNesting = 8;

std::string joinedKey(const std::string& prefix, const std::string& key) {
    return prefix.empty() ? key : prefix + "/" + key;
}

// What the nested run printed, each line indented by its level.
void printIndented(FILE* captured, int depth) {
    rewind(captured);
    char* line = nullptr;
    size_t room = 0;
    bool atLineStart = true;
    ssize_t n;
    while ((n = getline(&line, &room, captured)) > 0) {
        if (atLineStart) printf("%*s", 2 * depth, "");
        fwrite(line, 1, (size_t)n, stdout);
        atLineStart = line[n - 1] == '\n';
    }
    if (!atLineStart) putchar('\n');
    free(line);
    fflush(stdout);
}

// A fresh run state for a nested run: the switches of the command line and
// the environment carried over, the outputs rooted at `prefix`.
RunState nestedState(const RunState& parent, const std::string& prefix, int depth) {
    RunState s;
    s.verbose = parent.verbose;
    s.color = parent.color;
    s.endRunThrows = 1;
    s.debug = parent.debug;
    s.comp = parent.comp;
    s.proto = parent.proto;
    s.ex = parent.ex;
    s.xzSkip = parent.xzSkip;
    s.cmdline = parent.cmdline;
    s.outFile = parent.outFile;
    s.numBlocks = parent.numBlocks;
    s.sourceDir = parent.sourceDir;
    s.threads = parent.threads;
    s.extractArgument = "all";
    s.outputPrefix = prefix;
    s.recursive = true;
    s.outputBudget = parent.outputBudget;
    s.budgetSpent = parent.budgetSpent;
    s.depth = depth;
    return s;
}

int recurseLevel(int depth);

// Runs the pipeline on the output `key` of the current run, as nesting level
// `depth`. 0 when it was extracted or not recognised.
int runNested(const std::string& key, int depth) {
    int fd = openOutputForReading(key.c_str());
    if (fd < 0) return 0;  // a link, a directory or gone: nothing to look into
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return 0;
    }
    uint64_t size = (uint64_t)st.st_size;
    void* mapped = mmap(nullptr, (size_t)size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        perror(key.c_str());
        close(fd);
        return 1;
    }
    const uint8_t* image = (const uint8_t*)mapped;
    int32_t code = kTypeUnknown;
    const char* description = "Unknown";
    detectImageType(image, size, &code, &description);
    // Programs are not containers here: the raw scans of every ELF and PE
    // file in a system image would only bury what was asked for.
    if (code == kTypeUnknown || code == kTypeELF || code == kTypePE) {
        munmap(mapped, (size_t)size);
        close(fd);
        return 0;
    }
    std::string shownName = joinedKey(g_run.outputPrefix, key);
    std::string prefix = shownName + ".d";
    fflush(stdout);
    printf("%*s%s: %s, extracted into extracted/%s/\n", 2 * (depth - 1), "", shownName.c_str(), description,
           prefix.c_str());
    fflush(stdout);

    RunState parent = std::move(g_run);
    g_run = nestedState(parent, prefix, depth);
    std::string nestedName = "extracted/" + shownName;
    g_run.fileName = nestedName.c_str();
    setInputSpan(image, size);
    setInputFile(fd, 0);
    g_run.inputFileSize = size;

    // The nested run's standard output goes through a temporary file so that
    // its lines can be indented by level.
    FILE* captured = tmpfile();
    int savedOut = captured ? dup(1) : -1;
    if (savedOut >= 0) dup2(fileno(captured), 1);
    int status = runImageCaught(ImageRun{image, size, "all", nullptr, 0});
    fflush(stdout);
    if (savedOut >= 0) {
        dup2(savedOut, 1);
        close(savedOut);
    }
    if (captured) {
        printIndented(captured, depth);
        fclose(captured);
    }
    int deeper = recurseLevel(depth + 1);

    if (g_run.lastDirFd >= 0) close(g_run.lastDirFd);
    g_run.lastDirFd = -1;
    RunState child = std::move(g_run);
    g_run = std::move(parent);
    g_run.outputBudget = child.outputBudget;
    g_run.budgetSpent = g_run.budgetSpent || child.budgetSpent;
    munmap(mapped, (size_t)size);
    close(fd);

    Component level;
    level.name = shownName;
    level.size = size;
    level.format = description;
    level.depth = depth;
    level.fate = status == 0 ? Fate::Written : Fate::Failed;
    level.path = prefix;
    if (status != 0) level.reason = "nested extraction ended with status " + std::to_string(status);
    reportComponent(level);
    for (Component& c : child.components) {
        if (c.depth < depth) c.depth = depth;
        if (c.fate == Fate::Written && !c.path.empty() && c.path.compare(0, prefix.size(), prefix) != 0)
            c.path = joinedKey(prefix, c.path);
        g_run.components.push_back(std::move(c));
    }
    if (status != 0)
        fprintf(stderr, "%s: the nested extraction ended with status %d\n", shownName.c_str(), status);
    return status != 0 || deeper != 0 ? 1 : 0;
}

// Every file the current run wrote, looked into as level `depth`.
int recurseLevel(int depth) {
    std::set<std::string> keys(g_run.written.begin(), g_run.written.end());
    for (const Component& c : g_run.components)
        if (c.fate == Fate::Written && !c.path.empty()) keys.insert(c.path);
    if (keys.empty()) return 0;
    if (depth > kMaxNesting) {
        fprintf(stderr, "%s: not looked into: nesting deeper than %d levels\n",
                joinedKey(g_run.outputPrefix, "").c_str(), kMaxNesting);
        return 0;
    }
    int status = 0;
    for (const std::string& key : keys) {
        if (g_run.budgetSpent) {
            fprintf(stderr, "Recursive extraction stopped: the output budget is spent (MAXOUT= sets it)\n");
            return 1;
        }
        if (runNested(key, depth) != 0) status = 1;
    }
    return status;
}

}  // namespace

bool parseOutputBudget(const char* text, uint64_t* budget) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno || end == text || text[0] == '-') return false;
    uint64_t unit = 1;
    switch (*end) {
        case 'k': case 'K': unit = 1ull << 10; end++; break;
        case 'm': case 'M': unit = 1ull << 20; end++; break;
        case 'g': case 'G': unit = 1ull << 30; end++; break;
        case 't': case 'T': unit = 1ull << 40; end++; break;
        default: break;
    }
    if (*end) return false;
    *budget = satMul(value, unit);
    return true;
}

bool beginRecursiveRun(uint64_t inputSize) {
    uint64_t budget = satAdd(satMul(inputSize, 8), 4ull << 30);
    if (const char* text = getenv("MAXOUT")) {
        if (!parseOutputBudget(text, &budget)) {
            fprintf(stderr, "MAXOUT=%s: not a size (bytes, or with K, M, G or T)\n", text);
            return false;
        }
    }
    g_run.recursive = true;
    g_run.outputBudget = budget;
    g_run.endRunThrows = 1;  // a reader that ends the run ends only its level
    return true;
}

int extractRecursively(int status) {
    int nested = recurseLevel(1);
    if (g_run.budgetSpent && status == 0 && nested == 0) nested = 1;
    return status != 0 ? status : nested;
}
