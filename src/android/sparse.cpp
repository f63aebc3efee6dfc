// Android sparse images: found by the raw-scan fallbacks at the start of the
// input, or in the first 20 KiB of a large input (inside a container), and
// expanded with libsparse.
#include "android/android.h"
#include "core/progress.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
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
const size_t kPiece = 2u << 20;   // written, then given back, at a time

const uint16_t kChunkRaw = 0xCAC1, kChunkFill = 0xCAC2, kChunkDontCare = 0xCAC3, kChunkCrc32 = 0xCAC4;

// libsparse trusts the sizes it reads: before it runs, the image must be one
// it accepts, chunk by chunk, every chunk inside the `available` bytes that
// follow the header's magic. Each chunk type has exactly one total size, and
// the chunks must cover exactly the blocks the header announces.
bool checkSparseLayout(const uint8_t* header, uint64_t available) {
    uint16_t major = le16(header + 4);
    uint16_t fileHeaderSize = le16(header + 8), chunkHeaderSize = le16(header + 10);
    uint32_t blockSize = le32(header + 12), totalBlocks = le32(header + 16), totalChunks = le32(header + 20);
    if (major != 1) {
        fprintf(stderr, "Invalid sparse image: major version %u\n", major);
        return false;
    }
    if (blockSize == 0 || blockSize % 4) {
        fprintf(stderr, "Invalid sparse image: block size %u is not a non-zero multiple of 4\n", blockSize);
        return false;
    }
    if (fileHeaderSize < kHeaderSize || chunkHeaderSize < kChunkHeaderSize || !fits(available, 0, fileHeaderSize)) {
        fprintf(stderr, "Invalid sparse image: header sizes %u/%u\n", fileHeaderSize, chunkHeaderSize);
        return false;
    }
    uint64_t pos = fileHeaderSize, blocks = 0;
    for (uint32_t chunk = 0; chunk < totalChunks; chunk++) {
        if (!fits(available, pos, chunkHeaderSize)) {
            fprintf(stderr, "Sparse chunk %u of %u at 0x%llx runs past the end of the input\n", chunk + 1, totalChunks,
                    (unsigned long long)pos);
            return false;
        }
        uint16_t type = le16(header + pos);
        uint32_t chunkBlocks = le32(header + pos + 4), total = le32(header + pos + 8);
        uint64_t expected;
        switch (type) {
        case kChunkRaw: expected = chunkHeaderSize + (uint64_t)chunkBlocks * blockSize; break;
        case kChunkFill:
        case kChunkCrc32: expected = chunkHeaderSize + 4ull; break;
        case kChunkDontCare: expected = chunkHeaderSize; break;
        default:
            fprintf(stderr, "Sparse chunk %u of %u at 0x%llx has an unknown type 0x%04X\n", chunk + 1, totalChunks,
                    (unsigned long long)pos, type);
            return false;
        }
        if (total != expected) {
            fprintf(stderr, "Sparse chunk %u of %u at 0x%llx: total size %u, its type needs %llu\n", chunk + 1, totalChunks,
                    (unsigned long long)pos, total, (unsigned long long)expected);
            return false;
        }
        if (!fits(available, pos, total)) {
            fprintf(stderr, "Sparse chunk %u of %u at 0x%llx runs past the end of the input\n", chunk + 1, totalChunks,
                    (unsigned long long)pos);
            return false;
        }
        if (type != kChunkCrc32) blocks += chunkBlocks;
        pos += total;
    }
    if (blocks != totalBlocks) {
        fprintf(stderr, "Invalid sparse image: its chunks cover %llu blocks, its header says %u\n",
                (unsigned long long)blocks, totalBlocks);
        return false;
    }
    return true;
}

// The expanded image written piece by piece, for an image read from memory:
// raw data comes straight from the input, whose pages are given back once
// written; skipped regions stay holes.
struct ExpandTarget {
    OutputFile* out;
    uint64_t at;
    Progress* progress;
};

int writeExpanded(void* priv, const void* data, size_t length) {
    ExpandTarget* t = (ExpandTarget*)priv;
    const uint8_t* bytes = (const uint8_t*)data;
    for (size_t done = 0; bytes && done < length;) {
        size_t piece = length - done < kPiece ? length - done : kPiece;
        if (!outputWriteAt(t->out, bytes + done, piece, t->at + done)) return -1;
        releaseInputPages(bytes + done, piece);
        done += piece;
    }
    t->at += length;
    progressAdd(t->progress, length);
    return 0;
}

}  // namespace

// Expands the sparse image into extracted/image.img from the bytes in memory:
// raw chunks are handed over in place, so the input's pages can be given back
// as they are written.
static int extractSimg(const uint8_t* header, uint64_t available, Component image) {
    OutputFile file;
    if (!openOutput(&file, "image.img", 0644)) {
        (void)reportWrite(image, false, "");
        return 1;
    }
    struct sparse_file* s = nullptr;
    if (checkSparseLayout(header, available))
        s = sparse_file_import_buf((char*)header, true, false);
    if (!s) {
        image.fate = Fate::Failed;
        image.reason = "not a sparse image libsparse takes";
        reportComponent(image, stderr, "Failed to import sparse file\n");
        discardOutput(&file);
        return 255;
    }
    // The expanded image is written piece by piece at its offsets; regions
    // the image does not care about stay holes.
    Progress progress;
    progressStart(&progress, "image.img", (uint64_t)le32(header + 12) * le32(header + 16));
    ExpandTarget target{&file, 0, &progress};
    int rc = sparse_file_callback(s, false, false, writeExpanded, &target);
    if (rc >= 0 && !outputSetSize(&file, target.at)) rc = -1;
    progressEnd(&progress);
    if (rc < 0) {
        image.fate = Fate::Failed;
        image.reason = "not written";
        reportComponent(image, stderr, "Cannot write output file\n");
        sparse_file_destroy(s);
        (void)closeOutput(&file);  // what was expanded stays; the failure is reported
        return 255;
    }
    sparse_file_destroy(s);
    if (!closeOutput(&file)) {
        (void)reportWrite(image, false, "");
        return 255;
    }
    image.fate = Fate::Written;
    image.path = file.key;
    reportComponent(image, stdout, "%d - Extracted image is in extracted/%s\n", rc, file.shown.c_str());
    return 0;
}

int findSparseImage(const uint8_t* image, uint64_t imageLength, const char* extractName) {
    uint64_t inputFileSize = g_run.inputFileSize;
    if (!image) return -1;
    // A sparse header that starts the image is taken whatever the size; a
    // search inside a container only runs on large inputs.
    const uint8_t* magic = hasBytes(image, imageLength, 0, kSparseMagic, sizeof kSparseMagic) ? image : nullptr;
    if (!magic && inputFileSize > kMinimumInput) {
        uint64_t window = imageLength < kSearchWindow ? imageLength : kSearchWindow;
        magic = bmhmemmem(image, window, kSparseMagic, sizeof kSparseMagic);
    }
    if (!magic) return -1;
    uint64_t at = (uint64_t)(magic - image);
    if (!fits(imageLength, at, kHeaderSize)) return -1;  // a header cut off by the end is no sparse image

    uint16_t major = le16(magic + 4), minor = le16(magic + 6);
    uint32_t blockSize = le32(magic + 12), totalBlocks = le32(magic + 16), totalChunks = le32(magic + 20);
    printf("Sparse image v%d.%d detected (in container at offset 0x%lx)\n", major, minor, (unsigned long)at);
    // An expanded size of 0 would divide by zero; such a header compresses nothing.
    uint64_t expanded = (uint64_t)blockSize * totalBlocks;
    long long percent = expanded ? 100 - (long long)(inputFileSize * 100 / expanded) : 0;
    // The expanded image is the one component; its stored form runs to the end.
    Component expandedImage = makeComponent("image.img", at, imageLength - at);
    expandedImage.format = "Android sparse image";
    if (extractName)
        printf("%d blocks of %d bytes compressed into %d chunks (%lld%% compressed)\n", (int)totalBlocks,
               (int)blockSize, (int)totalChunks, percent);
    else
        reportComponent(expandedImage, stdout, "%d blocks of %d bytes compressed into %d chunks (%lld%% compressed)\n",
                        (int)totalBlocks, (int)blockSize, (int)totalChunks, percent);

    return extractName ? extractSimg(magic, imageLength - at, expandedImage) : 0;
}

Outcome scanSparseImage(const uint8_t* image, uint64_t imageLength, const char* extractName) {
    int status = findSparseImage(image, imageLength, extractName);
    return status == -1 ? notHandled() : handledWith(status);
}
