// Android sparse images: found by the raw-scan fallbacks in the first 20 KiB
// of a large input (alone or inside a container) and expanded with libsparse.
#include "android/android.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

#include <cstdio>
#include <sparse/sparse.h>
#include <unistd.h>

namespace {

const uint64_t kMinimumInput = 10000000;  // smaller inputs are not searched
const uint64_t kSearchWindow = 0x5000;
const uint8_t kSparseMagic[4] = {0x3A, 0xFF, 0x26, 0xED};
const uint64_t kHeaderSize = 28;
const uint64_t kChunkHeaderSize = 12;

// libsparse trusts the sizes it reads: before it runs, every chunk must lie
// inside the `available` bytes that follow the header's magic, and the block
// size must be one it can divide by.
bool checkSparseLayout(const uint8_t* header, uint64_t available) {
    uint16_t fileHeaderSize = le16(header + 8), chunkHeaderSize = le16(header + 10);
    uint32_t blockSize = le32(header + 12), totalChunks = le32(header + 20);
    if (blockSize == 0 || blockSize % 4) {
        fprintf(stderr, "Invalid sparse image: block size %u is not a non-zero multiple of 4\n", blockSize);
        return false;
    }
    if (fileHeaderSize < kHeaderSize || chunkHeaderSize < kChunkHeaderSize || !fits(available, 0, fileHeaderSize)) {
        fprintf(stderr, "Invalid sparse image: header sizes %u/%u\n", fileHeaderSize, chunkHeaderSize);
        return false;
    }
    uint64_t pos = fileHeaderSize;
    for (uint32_t chunk = 0; chunk < totalChunks; chunk++) {
        uint32_t total = fits(available, pos, chunkHeaderSize) ? le32(header + pos + 8) : 0;
        if (!fits(available, pos, chunkHeaderSize) || total < chunkHeaderSize || !fits(available, pos, total)) {
            fprintf(stderr, "Sparse chunk %u of %u at 0x%llx runs past the end of the input\n", chunk + 1, totalChunks,
                    (unsigned long long)pos);
            return false;
        }
        pos += total;
    }
    return true;
}

}  // namespace

// Expands the sparse image into extracted/image.img: from `fd` (positioned at
// the header) when the image starts the input file, otherwise from the bytes
// in memory, since libsparse reads a descriptor from its start.
static int extractSimg(int fd, const uint8_t* header, uint64_t available) {
    OutputFile file;
    if (!openOutput(&file, "image.img", 0644)) endRun(1);
    int out = file.fd;
    struct sparse_file* s = nullptr;
    if (checkSparseLayout(header, available))
        s = fd >= 0 ? sparse_file_import(fd, true, false) : sparse_file_import_buf((char*)header, true, false);
    if (!s) {
        fprintf(stderr, "Failed to import sparse file\n");
        close(out);
        endRun(255);
    }
    lseek(out, 0, SEEK_SET);
    int rc = sparse_file_write(s, out, false, false, false);
    if (rc < 0) {
        fprintf(stderr, "Cannot write output file\n");
        sparse_file_destroy(s);
        close(out);
        endRun(255);
    }
    printf("%d - Extracted image is in extracted/image.img\n", rc);
    sparse_file_destroy(s);
    close(out);
    return 0;
}

int findSparseImage(const uint8_t* image, uint64_t imageLength, const char* extractName) {
    uint64_t inputFileSize = g_run.inputFileSize;
    if (!image || inputFileSize <= kMinimumInput) return -1;
    uint64_t window = imageLength < kSearchWindow ? imageLength : kSearchWindow;
    const uint8_t* magic = bmhmemmem(image, window, kSparseMagic, sizeof kSparseMagic);
    if (!magic) return -1;
    uint64_t at = (uint64_t)(magic - image);
    if (!fits(imageLength, at, kHeaderSize)) return -1;  // a header cut off by the end is no sparse image

    uint16_t major = le16(magic + 4), minor = le16(magic + 6);
    uint32_t blockSize = le32(magic + 12), totalBlocks = le32(magic + 16), totalChunks = le32(magic + 20);
    printf("Sparse image v%d.%d detected (in container at offset 0x%lx)\n", major, minor, (unsigned long)at);
    // An expanded size of 0 would divide by zero; such a header compresses nothing.
    uint64_t expanded = (uint64_t)blockSize * totalBlocks;
    long long percent = expanded ? 100 - (long long)(inputFileSize * 100 / expanded) : 0;
    printf("%d blocks of %d bytes compressed into %d chunks (%lld%% compressed)\n", (int)totalBlocks, (int)blockSize,
           (int)totalChunks, percent);

    // libsparse reads a descriptor from its start: the input file itself when
    // the header starts it, else the bytes in memory.
    int fd = -1;
    uint64_t fileOffset = 0;
    bool fromFile = inputFileAt(magic, &fd, &fileOffset) && fileOffset == 0;
    if (fromFile) lseek(fd, 0, SEEK_SET);
    if (extractName) extractSimg(fromFile ? fd : -1, magic, imageLength - at);
    endRun(0);
}
