// Boot image builder behind "make" and "repack": writes version-3 layout
// images (4096-byte pages) and carries over what a reference image (the base)
// holds that is not replaced: header fields, the rest of the header page, the
// fixed-size block after the ramdisk, the rest of the image and its AVB data.
#include "android/android.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"
#include "driver/nested.h"
#include "core/typecodes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct KnownPart {
    const char* name;
    const char* value;
};

// Part names accepted by repack; only cmdline, kernel and ramdisk are used.
static KnownPart knownParts[] = {
    {"cmdline", nullptr}, {"kernel", nullptr}, {"dt", nullptr},   {"ramdisk", nullptr}, {"secondary", nullptr},
    {"tags", nullptr},    {"name", nullptr},   {"id", nullptr},   {nullptr, nullptr},
};

static const uint64_t kPage = 4096;
static const uint32_t kHeaderBytes = 1580;     // version-3 header
static const uint32_t kCmdlineAt = 44;
static const uint32_t kCmdlineBytes = 1536;
static const uint32_t kCmdlineArgumentMax = 511;
static const uint32_t kCarriedBlock = 0xBADBAD;  // 12,245,933 bytes
static const uint32_t kCarriedRoom = 0xBAE000;   // the block and its padding
static const uint32_t kCarriedPad = kCarriedRoom - kCarriedBlock;

static uint64_t pagesOf(uint64_t size) { return (size + kPage - 1) / kPage; }

static void putBe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (56 - 8 * i));
}

struct InputFile {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Maps a kernel or ramdisk file read-only for the rest of the run.
static bool mapInput(const char* path, InputFile* f) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(path);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        perror(path);
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: not a regular file\n", path);
        close(fd);
        return false;
    }
    if ((uint64_t)st.st_size > 0xFFFFFFFFull) {
        fprintf(stderr, "%s: %llu bytes do not fit the 32-bit size field of a boot image\n", path,
                (unsigned long long)st.st_size);
        close(fd);
        return false;
    }
    f->size = (uint64_t)st.st_size;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    if (f->size) {
        void* m = mmap(nullptr, (size_t)f->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) {
            perror(path);
            close(fd);
            return false;
        }
        f->data = (const uint8_t*)m;
    }
    close(fd);
    return true;
}

// Sequential output that remembers the first write error.
struct Output {
    int fd = -1;
    uint64_t offset = 0;
    int error = 0;
};

static void put(Output* o, const uint8_t* data, uint64_t length) {
    if (o->error || length == 0) return;
    if (writeAll(o->fd, data, length) != 0)
        o->error = errno ? errno : EIO;
    else
        o->offset += length;
}

static void putZeros(Output* o, uint64_t length) {
    static const uint8_t zeros[kPage] = {};
    while (length && !o->error) {
        uint64_t piece = length < kPage ? length : kPage;
        put(o, zeros, piece);
        length -= piece;
    }
}

static void putPadded(Output* o, const uint8_t* data, uint64_t length) {
    put(o, data, length);
    putZeros(o, pagesOf(length) * kPage - length);
}

struct BaseIdentity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// What one build reads and decides: the header being written, where the
// kernel and ramdisk come from, and where the block carried from the base goes.
struct Build {
    const uint8_t* base = nullptr;
    uint64_t baseSize = 0;
    uint8_t header[kHeaderBytes] = {};
    InputFile kernel, ramdisk;
    bool kernelFile = false, ramdiskFile = false;  // mapped from the command line (not the base)
    uint64_t baseRamdiskAt = 0, baseRamdiskSize = 0;
    uint64_t oldPosition = 0, newPosition = 0;      // the carried block in the base and in the new image
    int32_t excess = 0;
    bool carry = false;
    uint64_t vbmetaOffset = 0;                      // of the base's AVB data (0: none carried)
};

// The header to start from: the base's (version 3 or later), or a bare
// version-3 header. 0, or 1 when the base cannot serve.
static int startHeader(Build* b) {
    if (b->base) {
        if (b->baseSize < kPage) {
            fprintf(stderr, "Base image too short: %llu bytes, a boot image header page needs %llu\n",
                    (unsigned long long)b->baseSize, (unsigned long long)kPage);
            return 1;
        }
        uint32_t baseVersion = le32(b->base + 40);
        if (baseVersion < 3) {
            fprintf(stderr, "Base image has a version %u header; only images of version 3 and later can be rebuilt\n",
                    baseVersion);
            return 1;
        }
        memcpy(b->header, b->base, kHeaderBytes);
    } else {
        // Without a base the header says what it is: version 3, 1580 bytes.
        b->header[40] = 3;
        b->header[20] = (uint8_t)(kHeaderBytes & 0xFF);
        b->header[21] = (uint8_t)(kHeaderBytes >> 8);
    }
    memcpy(b->header, "ANDROID!", 8);
    return 0;
}

// The kernel and ramdisk: the files named, else the base's. 0, 1 when
// neither is there, 1001/1002 when a named file cannot be mapped.
static int chooseParts(Build* b, const char* kernelPath, const char* ramdiskPath) {
    // The base's kernel sits at page 1 and its ramdisk right after it.
    const uint8_t* base = b->base;
    uint64_t baseKernelSize = base ? le32(base + 8) : 0;
    b->baseRamdiskSize = base ? le32(base + 12) : 0;
    b->baseRamdiskAt = (1 + pagesOf(baseKernelSize)) * kPage;
    if (kernelPath) {
        if (!mapInput(kernelPath, &b->kernel)) return 1001;
        b->kernelFile = true;
        fprintf(stderr, "Using supplied kernel: %s, %d bytes\n", kernelPath, (int)b->kernel.size);
    } else if (base) {
        if (!fits(b->baseSize, kPage, baseKernelSize)) {
            fprintf(stderr, "Kernel of the base (%llu bytes at 0x1000) runs past its end (%llu bytes)\n",
                    (unsigned long long)baseKernelSize, (unsigned long long)b->baseSize);
            return 1;
        }
        b->kernel.data = base + kPage;
        b->kernel.size = baseKernelSize;
        fprintf(stderr, "Using kernel from base:  %d bytes\n", (int)b->kernel.size);
    } else {
        fprintf(stderr, "No kernel specified and no base?!\n");
        return 1;
    }
    if (ramdiskPath) {
        if (!mapInput(ramdiskPath, &b->ramdisk)) return 1002;
        b->ramdiskFile = true;
        printf("Ramdisk size: %d\n", (int)b->ramdisk.size);
    } else if (base) {
        if (!fits(b->baseSize, b->baseRamdiskAt, b->baseRamdiskSize)) {
            fprintf(stderr, "Ramdisk of the base (%llu bytes at 0x%llx) runs past its end (%llu bytes)\n",
                    (unsigned long long)b->baseRamdiskSize, (unsigned long long)b->baseRamdiskAt,
                    (unsigned long long)b->baseSize);
            return 1;
        }
        b->ramdisk.data = base + b->baseRamdiskAt;
        b->ramdisk.size = b->baseRamdiskSize;
    } else {
        fprintf(stderr, "No ramdisk specified and no base?!\n");
        return 1;
    }
    return 0;
}

// Whether the output may be written: CMDLINE fits its field, and the output
// is none of the inputs (truncating a mapped input would pull the data from
// under the mapping). 0, or 1 after saying why.
static int checkOutput(const Build& b, const BaseIdentity& baseId, const char* outPath, const char* cmdlineEnv) {
    if (cmdlineEnv && strlen(cmdlineEnv) > kCmdlineBytes - 1) {
        fprintf(stderr, "CMDLINE is %zu characters long, but the command line field holds at most %u\n",
                strlen(cmdlineEnv), kCmdlineBytes - 1);
        return 1;
    }
    struct stat outStat;
    if (stat(outPath, &outStat) == 0) {
        bool same = (b.kernelFile && outStat.st_dev == b.kernel.dev && outStat.st_ino == b.kernel.ino) ||
                    (b.ramdiskFile && outStat.st_dev == b.ramdisk.dev && outStat.st_ino == b.ramdisk.ino) ||
                    (baseId.known && outStat.st_dev == baseId.dev && outStat.st_ino == baseId.ino);
        if (same) {
            fprintf(stderr, "%s: this file is also one of the inputs; choose another name for the output\n", outPath);
            return 1;
        }
    }
    return 0;
}

// Where the fixed-size block after the ramdisk was and goes. Its page index
// is the ramdisk's start page plus (size >> 12) + 1. With an empty kernel
// this is ((size >> 12) + 2) * 4096, which is also what is reported without a base.
static void placeCarriedBlock(Build* b) {
    b->oldPosition = b->baseRamdiskAt + ((b->baseRamdiskSize >> 12) + 1) * kPage;
    uint64_t newRamdiskAt = b->base ? (1 + pagesOf(b->kernel.size)) * kPage : kPage;
    b->newPosition = newRamdiskAt + ((b->ramdisk.size >> 12) + 1) * kPage;
    b->excess = (int32_t)(b->newPosition - b->oldPosition);
    if (!b->base) return;
    fprintf(stderr, "DT should be @0x%x\n", (unsigned)b->oldPosition);
    fprintf(stderr, "saving DT of %d  from 0x%x\n", (int)kCarriedBlock, (unsigned)b->oldPosition);
    b->carry = fits(b->baseSize, b->oldPosition, kCarriedBlock);
    if (!b->carry)
        fprintf(stderr, "Base image too short for the carried block (0x%x bytes from 0x%llx, the base has 0x%llx): "
                        "carrying nothing\n",
                kCarriedBlock, (unsigned long long)b->oldPosition, (unsigned long long)b->baseSize);
}

// The sizes and the command line into the header.
static void fillHeader(Build* b, const char* cmdline, const char* cmdlineEnv) {
    uint8_t* header = b->header;
    for (int i = 0; i < 4; i++) {
        header[8 + i] = (uint8_t)(b->kernel.size >> (8 * i));
        header[12 + i] = (uint8_t)(b->ramdisk.size >> (8 * i));
    }
    char* field = (char*)header + kCmdlineAt;
    if (cmdline) {
        fprintf(stderr, "Setting cmdline='%s'\n", cmdline);
        size_t n = strlen(cmdline);
        size_t copied = n < kCmdlineArgumentMax ? n : kCmdlineArgumentMax;
        memcpy(field, cmdline, copied);
        memset(field + copied, 0, kCmdlineArgumentMax - copied);
        if (n >= kCmdlineArgumentMax) {
            // End the text here, so no part of the base's command line joins it.
            field[kCmdlineArgumentMax] = 0;
            if (n > kCmdlineArgumentMax)
                fprintf(stderr, "Warning: cmdline cut to %u characters (use CMDLINE for up to %u)\n",
                        kCmdlineArgumentMax, kCmdlineBytes - 1);
        }
    }
    printf("Using cmdline: %.*s\n", (int)strnlen(field, kCmdlineBytes), field);
    if (cmdlineEnv) {
        memset(field, 0, kCmdlineBytes);
        memcpy(field, cmdlineEnv, strlen(cmdlineEnv));
    }
}

// The header page, the kernel and the ramdisk, and the carried block.
static void writeParts(Output* out, const Build& b) {
    put(out, b.header, kHeaderBytes);
    if (b.base) {
        printf("Copying %d bytes of data from after BIH verbatim, just in case\n", (int)(kPage - kHeaderBytes));
        // A version 4 header goes on with signature_size (u32 at 1580). No
        // boot signature section is written, so the header must not announce one.
        uint8_t rest[kPage - kHeaderBytes];
        memcpy(rest, b.base + kHeaderBytes, sizeof rest);
        if (le32(b.header + 40) >= 4) memset(rest, 0, 4);
        put(out, rest, sizeof rest);
    } else {
        printf("Padding past BIH\n");
        putZeros(out, kPage - kHeaderBytes);
    }
    putPadded(out, b.kernel.data, b.kernel.size);
    putPadded(out, b.ramdisk.data, b.ramdisk.size);
    if (b.carry) {
        fprintf(stderr, "copying saved DT to 0x%x\n", (unsigned)b.newPosition);
        fprintf(stderr, "Embedding device tree data from 0x%x  (0x%x)  (%d bytes)\n", (unsigned)b.oldPosition,
                (unsigned)out->offset, (int)kCarriedBlock);
        put(out, b.base + b.oldPosition, kCarriedBlock);
        printf("Need to pad by %d bytes\n", (int)kCarriedPad);
        putZeros(out, kCarriedPad);
    }
}

// The base's AVB footer, the rest of the base after the carried block, and
// the vbmeta data with a footer patched to its new place.
static void writeTail(Output* out, Build* b) {
    const uint8_t* base = b->base;
    uint64_t baseSize = b->baseSize;
    const uint8_t* footer = base ? base + baseSize - 64 : nullptr;
    if (footer && memcmp(footer, "AVBf", 4) == 0) {
        fprintf(stderr, "Found AVB Footer version %d.%d ", (int)be32(footer + 4), (int)be32(footer + 8));
        b->vbmetaOffset = be64(footer + 20);
        if (b->vbmetaOffset > baseSize - 64) {
            fprintf(stderr, "\nThe AVB footer points outside the base image (0x%llx); it is not carried\n",
                    (unsigned long long)b->vbmetaOffset);
            b->vbmetaOffset = 0;
        }
    }
    if (b->carry) {
        uint64_t start = b->newPosition + kCarriedRoom;
        uint64_t end = b->vbmetaOffset ? b->vbmetaOffset : baseSize;
        if (start < end) {
            fprintf(stderr, "Copying rest of image: from 0x%x to %s (0x%x)\n", (unsigned)start,
                    b->vbmetaOffset ? "AVB header" : "EOF", (unsigned)end);
            put(out, base + start, end - start);
        }
    }

    printf("Excess bytes: %d\n", b->excess);
    if (b->excess < 0) fprintf(stderr, "Warning: Your modded ramdisk is smaller than original - Q ain't handling this yet\n");
    if (!b->vbmetaOffset) return;

    uint64_t P = out->offset;
    fprintf(stderr, "Patching AVB@0x%llx (this will invalidate signature - hope your boot loader is unlocked!)\n",
            (unsigned long long)P);
    // The vbmeta region ends at the footer at the latest, so a negative
    // excess never repeats the footer or reads past the base. Without a
    // carried block nothing was shifted, and the region is copied whole.
    int64_t vbmetaEnd = (int64_t)(baseSize - 64) - (b->carry ? b->excess : 0);
    if (vbmetaEnd > (int64_t)(baseSize - 64)) vbmetaEnd = (int64_t)(baseSize - 64);
    if (vbmetaEnd > (int64_t)b->vbmetaOffset) put(out, base + b->vbmetaOffset, (uint64_t)vbmetaEnd - b->vbmetaOffset);
    uint8_t newFooter[64];
    memcpy(newFooter, footer, 64);
    putBe64(newFooter + 12, P - 2048);
    putBe64(newFooter + 20, P);
    put(out, newFooter, 64);
}

// Closes the image; a failed write or close removes it. 0, or 1003.
static int finishOutput(Output* out, const char* outPath) {
    if (out->error) {
        errno = out->error;
        perror(outPath);
        close(out->fd);
        unlink(outPath);
        return 1003;
    }
    fchmod(out->fd, 0600);
    if (close(out->fd) != 0) {
        perror(outPath);
        unlink(outPath);
        return 1003;
    }
    printf("Repacked image to %s\n", outPath);
    return 0;
}

static int buildBootImage(const uint8_t* base, uint64_t baseSize, const BaseIdentity& baseId, const char* outPath,
                          const char* kernelPath, const char* ramdiskPath, const char* cmdline) {
    Build b;
    b.base = base;
    b.baseSize = baseSize;
    if (int rc = startHeader(&b)) return rc;
    if (int rc = chooseParts(&b, kernelPath, ramdiskPath)) return rc;
    const char* cmdlineEnv = g_run.cmdline;
    if (int rc = checkOutput(b, baseId, outPath, cmdlineEnv)) return rc;

    Output out;
    // The image is written where the command line names it (repacked.img for
    // repack), not under extracted: it is the product, not an extracted part.
    out.fd = open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0) {
        perror(outPath);
        return 1003;
    }
    fchmod(out.fd, 0644);
    placeCarriedBlock(&b);
    fillHeader(&b, cmdline, cmdlineEnv);
    writeParts(&out, b);
    writeTail(&out, &b);
    return finishOutput(&out, outPath);
}

int makeBootImg(const uint8_t* base, uint64_t baseSize, const char* outPath, const char* kernelPath,
                const char* ramdiskPath, const char* cmdline) {
    return buildBootImage(base, baseSize, BaseIdentity{}, outPath, kernelPath, ramdiskPath, cmdline);
}

// args[0] is the reference image, the rest part=value arguments.
static int repackBootImg(const uint8_t* base, uint64_t baseSize, const BaseIdentity& baseId, int count, char** args) {
    for (KnownPart* p = knownParts; p->name; p++) p->value = nullptr;
    for (int i = 1; i < count; i++) {
        const char* arg = args[i];
        const char* eq = strchr(arg, '=');
        if (!eq) {
            fprintf(stderr, "Malformed argument: %s. Was expecting part=value\n", arg);
            return 1;
        }
        std::string name(arg, (size_t)(eq - arg));
        KnownPart* row = knownParts;
        while (row->name && strcasecmp(row->name, name.c_str()) != 0) row++;
        if (!row->name) {
            fprintf(stderr, "Malformed arugment: %s - part not recognized or supported\n", name.c_str());
            return 2;
        }
        row->value = eq + 1;
    }
    auto valueOf = [](const char* name) {
        for (KnownPart* p = knownParts; p->name; p++)
            if (strcmp(p->name, name) == 0) return p->value;
        return (const char*)nullptr;
    };
    int rc = buildBootImage(base, baseSize, baseId, "repacked.img", valueOf("kernel"), valueOf("ramdisk"),
                            valueOf("cmdline"));
    return rc == 0 ? 0 : 1;
}

int repack(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "repack: Need more arguments. At a minimum, provide reference image and at least one "
                        "component\n");
        return 1;
    }
    const char* reference = argv[1];
    if (access(reference, R_OK) != 0) {
        perror(reference);
        return -1;
    }
    int fd = open(reference, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(reference);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        perror(reference);
        close(fd);
        return -1;
    }
    static const uint8_t kNothing[1] = {0};
    const uint8_t* map = kNothing;
    uint64_t size = (uint64_t)st.st_size;
    if (size) {
        void* m = mmap(nullptr, (size_t)size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) {
            perror(reference);
            close(fd);
            return -1;
        }
        map = (const uint8_t*)m;
    }
    close(fd);
    int32_t type = 0;
    const char* description = nullptr;
    detectImageType(map, size, &type, &description);
    if (type == kTypeAndroidBoot) {
        BaseIdentity id{true, st.st_dev, st.st_ino};
        return repackBootImg(map, size, id, argc - 1, argv + 1);
    }
    if (type == kTypeSuper) return repackSuper(map, size, argc - 1, argv + 1);
    fprintf(stderr, "Unrecognized base image type. Can't continue\n");
    return -1;
}
