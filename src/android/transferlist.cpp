// Block-based OTA replay: walks a transfer list and writes the blocks that its
// "new" and "zero" commands fill into one raw image. Commands that need the
// old partition (move, bsdiff, stash...) are passed over.
#include "android/android.h"
#include "core/progress.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const uint64_t kBlock = 4096;
const uint64_t kBlocksPerWrite = 256;  // contiguous blocks go out 1 MiB at a time

// The new-data stream is consumed strictly in list order.
struct NewData {
    const uint8_t* data;
    uint64_t length;
    uint64_t cursor;
};

const uint8_t* zeroBlocks() {
    static std::vector<uint8_t> zeros;
    if (zeros.empty()) zeros.assign(kBlock * kBlocksPerWrite, 0);
    return zeros.data();
}

// A failed write or resize of the image: reported, and the replay ends with 4.
const int kWriteFailed = 4;
int writeFailed(int rc) {
    perror("write");
    fprintf(stderr, "RC: %d\n", rc);
    return kWriteFailed;
}

// Reads a decimal number at p; false when there is none.
bool readNumber(const char* p, long long* value, const char** end) {
    errno = 0;
    char* e;
    *value = strtoll(p, &e, 10);
    *end = e;
    return e != p && errno == 0;
}

Progress g_progress;

// The output image: its descriptor, and for a regular file its current end,
// past which zeros are a hole rather than written.
struct Image {
    int fd;
    bool regular;
    uint64_t end;
};

// Makes the image at least `size` bytes long; what is added is a hole. 0, or
// kWriteFailed (reported).
int extendTo(Image& image, uint64_t size) {
    if (!image.regular || size <= image.end) return 0;
    if (ftruncate(image.fd, (off_t)size) != 0) return writeFailed(-1);
    image.end = size;
    return 0;
}

// Reads a range set into start,end pairs; 0, or 6, 7, 8 or 9 (reported).
int readRanges(const char* rangeText, std::vector<long long>& numbers) {
    long long count;
    const char* p;
    if (!readNumber(rangeText, &count, &p) || count < 0) {
        fprintf(stderr, "Unable to figure out how many new blocks we have..\n");
        return 6;
    }
    for (long long i = 0; i < count; i++) {
        const char* comma = strchr(p, ',');
        if (!comma) {
            fprintf(stderr, "Malformed block list..\n");
            return 7;
        }
        long long value;
        // Block numbers are non-negative and their byte position fits in 63 bits.
        if (!readNumber(comma + 1, &value, &p) || value < 0 || value > INT64_MAX / (long long)kBlock) {
            fprintf(stderr, "Malformed block element at %s\n", comma + 1);
            return 8;
        }
        numbers.push_back(value);
    }
    if (count % 2) {
        fprintf(stderr, "Odd count (%lld) in block list: start,end pairs expected - command skipped\n", count);
        return 9;
    }
    return 0;
}

}  // namespace

// Writes the blocks of one "new" or "zero" command ("erase" with isNew -1:
// nothing written, the image only extended). Returns 0, 6, 7, 8 or 9 for a
// malformed range set (nothing written), 1 when the new data runs out (nothing
// written), or 4 when a write failed.
static int handleSTLNewOrZero(const char* rangeText, NewData& newData, Image& image, int isNew) {
    std::vector<long long> numbers;
    if (int rc = readRanges(rangeText, numbers)) return rc;
    const uint8_t* zeros = zeroBlocks();
    if (numbers.empty()) return 0;
    int fd = image.fd;
    bool debug = g_run.debug;

    if (isNew < 0) {
        for (size_t i = 0; i < numbers.size(); i += 2)
            if (numbers[i + 1] > numbers[i])
                if (int rc = extendTo(image, (uint64_t)numbers[i + 1] * kBlock)) return rc;
        return 0;
    }
    if (isNew) {
        uint64_t needed = 0;
        for (size_t i = 0; i < numbers.size(); i += 2)
            if (numbers[i + 1] > numbers[i]) {
                uint64_t blocks = (uint64_t)(numbers[i + 1] - numbers[i]);
                needed = needed > UINT64_MAX - blocks ? UINT64_MAX : needed + blocks;
            }
        uint64_t available = (newData.length - newData.cursor) / kBlock;
        if (needed > available) {
            fprintf(stderr, "New data exhausted: a command needs %llu blocks, only %llu remain of %llu bytes of new data\n",
                    (unsigned long long)needed, (unsigned long long)available, (unsigned long long)newData.length);
            return 1;
        }
    }

    for (size_t i = 0; i < numbers.size(); i += 2) {
        long long start = numbers[i], end = numbers[i + 1];
        uint64_t offset = (uint64_t)start * kBlock;
        if (debug)
            fprintf(stderr, "Writing %s chunk: From %d  to %d, Off : %lld\n", isNew ? "new" : "empty", (int)start, (int)end,
                    (long long)start);
        for (long long block = start; block < end;) {
            uint64_t run = std::min<uint64_t>(kBlocksPerWrite, (uint64_t)(end - block));
            // Zeros past the image's end are a hole: the image is only extended.
            if (!isNew && image.regular && offset >= image.end) {
                if (debug)
                    for (long long k = block; k < end; k++) fprintf(stderr, "writing empty block\n");
                if (int rc = extendTo(image, (uint64_t)end * kBlock)) return rc;
                break;
            }
            const uint8_t* from = zeros;
            if (isNew) {
                from = newData.data + newData.cursor;
                newData.cursor += run * kBlock;
            } else if (debug) {
                for (uint64_t k = 0; k < run; k++) fprintf(stderr, "writing empty block\n");
            }
            if (pwriteAll(fd, from, run * kBlock, offset) != 0) return writeFailed(-1);
            if (isNew) releaseInputPages(from, run * kBlock);
            progressAdd(&g_progress, run * kBlock);
            offset += run * kBlock;
            if (offset > image.end) image.end = offset;
            block += (long long)run;
        }
    }
    return 0;
}

int doSTL(const uint8_t* newData, uint64_t newDataLength, char* listText) {
    // Header: version, total blocks, stash entries, stashed blocks (not used
    // but for the progress line).
    char* line = listText;
    long long totalBlocks = 0;
    for (int i = 0; i < 4; i++) {
        if (!line || !*line) {
            fprintf(stderr, "Transfer list has fewer than four header lines - nothing written\n");
            return 1;
        }
        char* newline = strchr(line, '\n');
        if (newline) *newline = 0;
        long long value = strtoll(line, nullptr, 10);
        if (i == 1) totalBlocks = value;
        line = newline ? newline + 1 : line + strlen(line);
    }

    // The replayed image goes where OUTFILE names it (the user's choice, as the
    // format's tooling does), not under extracted: it is the product of the
    // run. The path comes from the environment, never from the input.
    // The default lies in a directory everybody may write to: a link planted
    // there is never followed.
    const char* outPath = g_run.outFile;
    int followFlag = outPath ? 0 : O_NOFOLLOW;
    if (!outPath) outPath = "/tmp/extracted.img";
    int fd = open(outPath, O_WRONLY | O_CREAT | O_CLOEXEC | followFlag, 0644);
    if (fd < 0) {
        perror(outPath);
        return kWriteFailed;
    }
    // The image goes where OUTFILE names (a path of the user's choosing, as the
    // format's replay has always written it), not under extracted.
    struct stat st;
    Image image{fd, false, 0};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        fchmod(fd, 0644);  // never a device's mode
        image.regular = true;
        image.end = (uint64_t)st.st_size;
    }

    NewData stream{newData, newData ? newDataLength : 0, 0};
    progressStart(&g_progress, outPath, totalBlocks > 0 ? (uint64_t)totalBlocks * kBlock : 0);
    // Only lines ended by a newline are commands. A malformed command is
    // skipped and the replay goes on, but the image is then incomplete and the
    // run ends with the first such status; running out of new data or a failed
    // write ends the replay.
    int status = 0, skipped = 0;
    while (char* newline = strchr(line, '\n')) {
        *newline = 0;
        int rc = 0;
        if (strncmp(line, "new ", 4) == 0) rc = handleSTLNewOrZero(line + 4, stream, image, 1);
        else if (strncmp(line, "erase ", 6) == 0) rc = handleSTLNewOrZero(line + 6, stream, image, -1);
        else if (strncmp(line, "zero ", 5) == 0) rc = handleSTLNewOrZero(line + 5, stream, image, 0);
        if (rc == 1 || rc == kWriteFailed) {
            progressEnd(&g_progress);
            close(fd);
            return rc;
        }
        if (rc != 0) {
            skipped++;
            if (status == 0) status = rc;
        }
        line = newline + 1;
    }
    progressEnd(&g_progress);
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        perror(outPath);
        close(fd);
        return kWriteFailed;
    }
    if (close(fd) != 0) {
        perror(outPath);
        return kWriteFailed;
    }
    if (skipped)
        fprintf(stderr, "%s: %d malformed command%s skipped; the image is incomplete\n", outPath, skipped,
                skipped == 1 ? "" : "s");
    fprintf(stderr, "Image written to %s\n", outPath);
    return status;
}
