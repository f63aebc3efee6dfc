// The run driver: command line, input mapping, Brotli and transfer-list
// hand-off, detection, dispatch and fallbacks.
#include "android/android.h"
#include "driver/driver.h"
#include "decompress/decompress.h"
#include "decompress/stream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <set>
#include <string>
#include <vector>

namespace {

const uint64_t kPeekSize = 0x4000000;        // 64 MiB
const uint64_t kStdinLimit = 0x20000000;     // 512 MiB

void printUsage(FILE* e, const char* program) {
    if (g_Color) fprintf(e, "\033[0;0m");
    fprintf(e, "%sUsage:%s %s _img_name_  [extract [_name_/0x...]]\n", underline(), reset(), program);
    fprintf(e, "\n");
    fprintf(e, "Where: _img_name_ is the name of any supported image, compressed file or archive format (see below)\n");
    fprintf(e, "       -f: find a pattern (\\x to escape non-printable in hex)\n");
    fprintf(e, "       -v: list contents, -vv to list full details\n");
    fprintf(e, "       [extract ...]: leave empty or use 'all' for all components\n");
    fprintf(e, "                 or   specify component name (shown by -v)\n");
    fprintf(e, "                 or   specify a range in the form of 0x....-0x... (start-end), or 0x...+0x... (start+size)\b");
    fprintf(e, "\n\nTarvok can now be used like 'file' to identify images (big shoutout to Edvin Marsh!)\n");
    fprintf(e, "\n%sSupported image formats:%s\n", underline(), reset());
    fprintf(e, "\tANDROID! (bootimg v1-4), VNDRBOOT (v3-4) BOOTLDR!, Sparse images,\n");
    fprintf(e, "\tsystem.transfer.dat (blocks), Huawei OTA, QCom FBPK (v1-2),\n");
    fprintf(e, "\tEFI SCAP, UEFI, CrAu, TOC (Samsung), DTBO, super.img (liblp)\n");
    fprintf(e, "\tMotorola SnL, DTBO, DTBH (Samsung)\n");
    fprintf(e, "\tSpreadtrum/UniSoc PAC(ket)\n");
    fprintf(e, "\tAR (.a library archives)\n");
    fprintf(e, "\n%sSupported compression/archiving formats:%s\n", underline(), reset());
    fprintf(e, "\tPOSIX (non-GNU, as in Apple) TAR\n");
    fprintf(e, "\tAA/YAA (Apple Archiver format)\n");
    fprintf(e, "\tZIP (including partial zip support)\n");
    fprintf(e, "\tGZ\n");
    fprintf(e, "\tBZ2 (Compiled with BZ2 support)\n");
    fprintf(e, "\tXZ, PBZX (Compiled with LZMA/LZ4 support)\n");
    fprintf(e, "\tBR (Compiled with Br\xC3\xB6tli support - https://github.com/google/brotli, MIT License)\n");
#ifdef TARVOK_LZFSE
    fprintf(e, "\tLZFSE (Compiled with LZFSE/BVX2 support - https://github.com/lzfse/lzfse, Apple/BSD License)\n");
#endif
    fprintf(e, "\n%sEnvironment Variables:%s\n", underline(), reset());
    fprintf(e, "\tQCOLOR: For ANSI colors and icons%s\n", g_Color ? " (but you knew that :-)" : "");
    fprintf(e, "\tQDEBUG: For verbose debugging output I use internally, but also walks you through some file formats\n");
    fprintf(e, "\nThis is Tarvok v2.0.3-Vel (with a fix for LZ4 large files, and with extraction by ranges and find in "
               "images, as well as improved AAPL Exclave Bundle support, and some weird \"ZOWIEBOX\" submitted by "
               "someone as a format request) compiled on %s\n", __DATE__);
    fprintf(e, "\n\nIf tarvok is useful to you, please drop by its usage counter page once:\n\n"
               "\t\thttps://tarvok.dev/users\n\n"
               "No IP addresses are tracked there: it only estimates how many people use tarvok "
               "(and have read this far).\n");
}

int makeVerb(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "Make: Requires at least three arguments - image name, kernel and ramdisk\n");
        return 1;
    }
    const char* cmdline = nullptr;
    for (int i = 4; i < argc; i++) {
        if (strstr(argv[i], "cmdline=")) cmdline = strchr(argv[i], '=') + 1;
        if (strstr(argv[i], "addr=")) {
            const char* text = strchr(argv[i], '=') + 1;
            uint32_t address = (uint32_t)strtoul(text, nullptr, 16);
            if (address == 0) fprintf(stderr, "Warning: Address '%s' is not valid hex\n", text);
        }
    }
    int rc = makeBootImg(nullptr, 0, argv[2], argv[3], argv[4], cmdline);
    return rc == 0 ? 0 : 1;
}

struct Options {
    const char* extractName = nullptr;
    const char* findPattern = nullptr;
    const char* transferList = nullptr;
    int64_t startOffset = 0;
    bool json = false;                  // --json: one document per input
    std::vector<const char*> inputs;    // with --json, every file name in order
};

// --help or --version anywhere an option may stand (not as the word after -f
// or extract), or none.
const char* informationOption(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-f") == 0 || strcasecmp(argv[i], "extract") == 0) i++;
        else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "--version") == 0) return argv[i];
    }
    return nullptr;
}

bool hasJsonOption(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-f") == 0 || strcasecmp(argv[i], "extract") == 0) i++;
        else if (strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

Options readArguments(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--json") == 0) o.json = true;
        else if (strcmp(a, "-vv") == 0) g_Verbose = 2;
        else if (strcmp(a, "-v") == 0) g_Verbose = 1;
        else if (strcmp(a, "-r") == 0) g_run.recursive = true;
        else if (strcmp(a, "-f") == 0) {
            if (i + 2 >= argc) {
                fprintf(stderr, "-f: requires a search argument\n");
                endRun(1);
            }
            o.findPattern = argv[++i];
        } else if (g_impersonatingLZ4 && (strcmp(a, "-d") == 0 || strcmp(a, "-q") == 0)) {
            o.extractName = "all";
        } else if (strncmp(a, "stl", 3) == 0) {
            o.transferList = strcmp(a, "stl") == 0 ? "system.transfer.list" : (strlen(a) >= 4 ? a + 4 : "");
            if (access(o.transferList, R_OK) != 0) {
                fprintf(stderr, "Unable to find transfer list file (%s)\n", o.transferList);
                endRun(1);
            }
        } else if (strcasecmp(a, "extract") == 0) {
            o.extractName = i + 1 < argc ? argv[++i] : "all";
            g_run.extractArgument = o.extractName;
            // Made at once; a failure is recorded and every write that follows says why.
            (void)makeOutputDirectory("");
        } else if (const char* at = strstr(a, "offset=")) {
            (void)at;
            o.startOffset = strlen(a) >= 7 ? strtoll(a + 7, nullptr, 10) : 0;
        } else {
            fileName = a;
            o.inputs.push_back(a);
        }
    }
    return o;
}

[[noreturn]] void mapFailure() {
    fprintf(stderr, "IAH, we have a problem... ");
    perror("mmap");
    endRun(4);
}

// What one run holds of its input, given back when several inputs share the
// process (--json).
struct InputHold {
    int fd = -1;
    void* map = nullptr;
    size_t mapLength = 0;
    std::vector<void*> buffers;  // malloc'd
    void* decoded = nullptr;     // the decoded Brotli input, mapped
    size_t decodedLength = 0;
};

void releaseInput(InputHold& h) {
    if (h.map) munmap(h.map, h.mapLength);
    if (h.fd > 0) close(h.fd);
    for (void* b : h.buffers) free(b);
    if (h.decoded) munmap(h.decoded, h.decodedLength);
    h = InputHold{};
}

// Standard input in lz4 mode: a regular file is mapped, anything else is
// read into one buffer of at most 512 MiB.
const uint8_t* readStandardInput(int fd, uint64_t* length, bool* mapped, InputHold& hold) {
    struct stat st;
    *mapped = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        *mapped = true;
        void* m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) mapFailure();
        hold.map = m;
        hold.mapLength = (size_t)st.st_size;
        madvise(m, (size_t)st.st_size, MADV_SEQUENTIAL);
        *length = (uint64_t)st.st_size;
        return (const uint8_t*)m;
    }
    uint8_t* buffer = (uint8_t*)malloc(kStdinLimit);
    if (!buffer) {
        perror("malloc");
        endRun(1);
    }
    hold.buffers.push_back(buffer);
    uint64_t got = 0;
    for (;;) {
        if (got == kStdinLimit) {
            uint8_t probe;
            ssize_t more = read(fd, &probe, 1);
            if (more > 0) {
                fprintf(stderr, "Standard input is longer than %llu bytes; not handled\n", (unsigned long long)kStdinLimit);
                endRun(1);
            }
            break;
        }
        ssize_t n = read(fd, buffer + got, kStdinLimit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (uint64_t)n;
    }
    *length = got;
    return buffer;
}

// Reads the transfer list into a NUL-terminated, writable copy.
std::vector<char> readTransferList(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(path);
        endRun(1);
    }
    std::vector<char> text;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            perror(path);
            endRun(1);
        }
        if (n == 0) break;
        text.insert(text.end(), chunk, chunk + n);
    }
    close(fd);
    text.push_back(0);
    return text;
}

// A Brotli input decoded into `out`, which holds `room` bytes; the bytes
// made. A stream cut short, or one that holds more than the room, gives
// what was decoded; corrupt data ends the run.
uint64_t decodeBrotliInput(const uint8_t* in, uint64_t inLength, uint8_t* out, uint64_t room) {
    StreamDecoder d;
    if (!startDecoder(&d, Codec::Brotli)) {
        fprintf(stderr, "%s: the Brotli decoder cannot start (%s)\n", fileName, d.message.c_str());
        endRun(1);
    }
    DecodeRun run = decodeInto(&d, in, inLength, out, room);
    if (run.step == Step::Error) {
        fprintf(stderr, "%s: the Brotli stream is corrupt (%s)\n", fileName, d.message.c_str());
        endRun(1);
    }
    return run.produced;
}

// One inspection run over `fileName`: input, Brotli, transfer list or lz4
// mode, then detection, the reader and the fallbacks. Returns the run's
// result; what it mapped or allocated is kept in `hold`. `json`, when given,
// receives the input's size and what detection said.
int inspectInput(const Options& o, InputHold& hold, JsonRun* json) {
    if (g_impersonatingLZ4) fileName = "/dev/stdin";
    if (!fileName) {
        fprintf(stderr, "Need a filename\n");
        endRun(1);
    }

    struct stat st;
    if (stat(fileName, &st) != 0) {
        perror(fileName);
        endRun(5);
    }
    if (S_ISDIR(st.st_mode)) {
        fprintf(stderr, "Not handling directories (yet)\n");
        endRun(7);
    }
    int fd = g_impersonatingLZ4 ? 0 : open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(fileName);
        endRun(3);
    }
    if (fd > 0) hold.fd = fd;
    uint64_t fileSize = (uint64_t)st.st_size;
    if (fileSize > kPeekSize && g_run.debug) fprintf(stderr, "peeking\n");

    const uint8_t* input;
    uint64_t inputLength;
    bool fromFile = true;  // the image is a mapping of the input file
    if (g_impersonatingLZ4) {
        input = readStandardInput(fd, &inputLength, &fromFile, hold);
    } else if (!S_ISREG(st.st_mode)) {
        // A pipe or device has no size to map: read like standard input.
        input = readStandardInput(fd, &inputLength, &fromFile, hold);
        fileSize = inputLength;
    } else if (fileSize == 0) {
        static const uint8_t kNothing[1] = {0};
        input = kNothing;  // an empty file cannot be mapped; it has no bytes to read
        inputLength = 0;
    } else {
        void* m = mmap(nullptr, (size_t)fileSize, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) mapFailure();
        hold.map = m;
        hold.mapLength = (size_t)fileSize;
        input = (const uint8_t*)m;
        inputLength = fileSize;
    }
    if (json) {
        json->sizeKnown = true;
        json->size = inputLength;
    }

    std::vector<char> listText;
    int64_t blockCount = 0;
    if (o.transferList) {
        listText = readTransferList(o.transferList);
        if (const char* nl = strchr(listText.data(), '\n')) blockCount = strtoll(nl + 1, nullptr, 10);
    }

    if (o.startOffset < 0 || (o.startOffset > 0 && (uint64_t)o.startOffset >= inputLength)) {
        fprintf(stderr, "offset=%lld lies outside the input (%llu bytes)\n", (long long)o.startOffset,
                (unsigned long long)inputLength);
        endRun(1);
    }
    const uint8_t* image = input + o.startOffset;
    uint64_t imageLength = inputLength - (uint64_t)o.startOffset;

    if (endsWith(fileName, ".br")) {
        if (const char* n = g_run.numBlocks) blockCount = strtoll(n, nullptr, 10);
        if (blockCount == 0) {
            fprintf(stderr, "Can't decompress brotli without knowing number of blocks a priori. Specify stl= or NUMBLOCKS=\n");
            endRun(1);
        }
        long long bytes = blockCount > 0 && blockCount <= INT64_MAX / 4096 ? (long long)blockCount * 4096 : -1;
        // Pages of the declared count are taken only as the decoder fills them.
        void* room = bytes > 0 ? mmap(nullptr, (size_t)bytes, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                               : MAP_FAILED;
        if (room == MAP_FAILED) {
            fprintf(stderr, "Malloc of %lld blocks (%lld bytes) failed\n", (long long)blockCount,
                    (long long)((unsigned long long)blockCount * 4096));
            endRun(1);
        }
        hold.decoded = room;
        hold.decodedLength = (size_t)bytes;
        fprintf(stderr, "Attempting Brotli decompression with %lld blocks (%lld bytes). If this crashes, just supply "
                        "NUMBLOCKS=(2nd line on the list) while Q works this feature.\n",
                (long long)blockCount, bytes);
        uint64_t decodedLength = decodeBrotliInput(image, imageLength, (uint8_t*)room, (uint64_t)bytes);
        if (decodedLength % 4096) fprintf(stderr, "Warning: %s is likely truncated or still compressed\n", fileName);
        image = (const uint8_t*)room;
        imageLength = decodedLength;
        fromFile = false;
    }
    setInputSpan(image, imageLength);
    if (fromFile) setInputFile(fd, (uint64_t)o.startOffset);
    g_run.inputFileSize = fileSize;
    // As lz4, standard output carries decoded data only: no other handler,
    // listing or fallback may run.
    if (g_impersonatingLZ4) return handleLZ4Mode(image, imageLength, o.extractName);

    if (o.transferList) {
        return doSTL(image, imageLength, listText.data());
    }

    ImageRun run{image, imageLength, o.extractName, o.findPattern, o.startOffset};
    if (json) {
        run.detected = &json->detection;
        json->detectionOffset = (uint64_t)o.startOffset;
    }
    if (g_run.recursive && o.extractName && !o.findPattern) {
        if (!beginRecursiveRun(imageLength)) return 1;
        return extractRecursively(runImageCaught(run));
    }
    return runImage(run);
}

// --json: each input is a run of its own, its document one line on standard
// output. Standard output is pointed at standard error for the runs, so the
// text a run prints never mixes with the documents. Ends with 0 when every
// run did, else with the status of the first run that failed.
int runJsonInputs(const Options& o) {
    fflush(stdout);
    int realErr = fcntl(2, F_DUPFD_CLOEXEC, 3);
    int documents = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (realErr < 0 || documents < 0 || dup2(realErr, 1) < 0) {
        perror("--json");
        return 1;
    }
    const int verbose = g_Verbose;
    const char* extractArgument = g_run.extractArgument;
    int firstFailure = 0;
    for (const char* input : o.inputs) {
        // A fresh run, but names written by earlier inputs stay taken: no
        // input's output replaces another's.
        std::set<std::string> written = std::move(g_run.written);
        resetRunState();
        loadEnvironment();
        g_run.written = std::move(written);
        g_Verbose = verbose;
        g_run.extractArgument = extractArgument;
        g_endRunThrows = 1;
        fileName = input;

        JsonRun doc;
        doc.input = input;
        StderrCapture capture;
        bool capturing = captureStart(&capture, realErr, &doc);
        InputHold hold;
        int result;
        try {
            result = inspectInput(o, hold, &doc);
        } catch (const RunEnded& e) {
            result = e.status;
        }
        g_endRunThrows = 0;  // from here on, the run ends the process again
        fflush(stdout);
        fflush(stderr);
        if (capturing) captureStop(&capture);
        releaseInput(hold);
        doc.detectionRan = doc.detection.description != nullptr;
        doc.detectionOffset += doc.detection.offset;
        doc.status = exitStatusOf(finalStatus(result));
        std::string line = jsonDocument(doc, g_run.components);
        line += '\n';
        if (writeAll(documents, (const uint8_t*)line.data(), line.size()) != 0) {
            perror("--json: standard output");
            return firstFailure ? firstFailure : 1;
        }
        if (!firstFailure) firstFailure = doc.status;
    }
    return firstFailure;
}

}  // namespace

int tarvokMain(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] ? argv[0] : "tarvok";
    const char* slash = strrchr(program, '/');
    loadEnvironment();
    g_impersonatingLZ4 = strcmp(slash ? slash + 1 : program, "lz4") == 0;
    bool json = hasJsonOption(argc, argv);
    // In lz4 mode standard output carries only decoded data; with --json only
    // the documents.
    if (g_Color && !g_impersonatingLZ4 && !json) printf("\033[0;0m");
    if (argc < 2) {
        printUsage(stderr, program);
        endRun(0);
    }
    bool verb = strcmp(argv[1], "repack") == 0 || strcmp(argv[1], "make") == 0;
    if (const char* info = verb ? nullptr : informationOption(argc, argv)) {
        if (strcmp(info, "--help") == 0) printUsage(stdout, program);
        else printVersion(stdout);
        bool failed = fflush(stdout) != 0 || ferror(stdout);
        if (failed) perror(info);
        endRun(failed ? 1 : 0);
    }
    if (strcmp(argv[1], "repack") == 0) endRun(repack(argc - 1, argv + 1));
    if (strcmp(argv[1], "make") == 0) endRun(makeVerb(argc, argv));

    Options o = readArguments(argc, argv);
    if (!o.json) {
        InputHold hold;
        endRun(inspectInput(o, hold, nullptr));
    }
    if (g_impersonatingLZ4) {
        fprintf(stderr, "--json: not available as lz4 (standard output carries the decoded data)\n");
        endRun(1);
    }
    if (o.inputs.empty()) {
        fprintf(stderr, "Need a filename\n");
        endRun(1);
    }
    if (o.transferList && o.inputs.size() > 1) {
        // Every replay would write the same image.
        fprintf(stderr, "--json: a transfer-list replay takes one input, not %zu\n", o.inputs.size());
        endRun(1);
    }
    endRun(runJsonInputs(o));
}

void endRun(int status) {
    status = finalStatus(status);
    fflush(stdout);
    fflush(stderr);
    if (g_run.endRunThrows) throw RunEnded{status};
    exit(exitStatusOf(status));
}

int runImage(const ImageRun& run) {
    int32_t typeCode = 0;
    const char* description = nullptr;
    const uint8_t* hdr = detectImageType(run.image, run.length, &typeCode, &description);
    if (run.handledByReader) *run.handledByReader = true;  // a reader that ends the run took it
    if (run.detected) *run.detected = Detection{typeCode, description, hdr, hdr ? (uint64_t)(hdr - run.image) : 0, true};
    Outcome o = readImage(run.image, run.length, hdr, typeCode, run.extractName, run.findPattern);
    if (run.handledByReader) *run.handledByReader = o.handled;
    if (run.detected) run.detected->handled = o.handled;
    if (o.handled) return o.status;
    return runFallbacks(run.image, run.length, FallbackInput{run.startOffset, run.extractName});
}

int runImageCaught(const ImageRun& run) {
    try {
        return finalStatus(runImage(run));
    } catch (const RunEnded& e) {
        return e.status;
    }
}
