// A/B OTA update payloads ("CrAU"): lists the manifest and rebuilds full
// partition images from the operations that carry their own data (REPLACE,
// REPLACE_BZ, REPLACE_XZ). Each partition file is sized up front and every
// operation is written at its own offset, so memory stays near one
// operation's size whatever the partition's size.
#include "android/android.h"
#include "android/qproto.h"
#include "decompress/decompress.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"
#include "core/typecodes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const uint64_t kHeaderSize = 24;
const uint64_t kBlock = 4096;
const char kCheck[] = " \xE2\x9C\x93  - Extracted";

const char* const kManifestFieldNames[] = {
    "",
    "install_operations",
    "kernel_install_operations",
    "block_size",
    "signatures_offset",
    "signatures_size",
    "old_kernel_info",
    "new_kernel_info",
    "old_rootfs_info",
    "new_rootfs_info",
    "old_image_info",
    "new_image_info",
    "minor_version",
    "partitions",
    "max_timestamp",
    "dynamic_partition_metadata",
    "partial_update",
};

enum OperationType : uint32_t {
    REPLACE = 0,
    REPLACE_BZ = 1,
    SOURCE_COPY = 4,
    ZERO = 6,
    DISCARD = 7,
    REPLACE_XZ = 8,
    LAST_KNOWN = 10,
};

struct Payload {
    const uint8_t* base;
    uint64_t fileSize;
    uint64_t dataAreaOffset;   // may lie past the end of a truncated file
};

// The output file of one partition, opened at its first operation.
struct PartitionOutput {
    int fd = -1;
    bool opened = false;       // open attempted
    bool failed = false;       // open, sizing or a write failed
    int error = 0;
    uint64_t size = 0;
};

void openPartition(PartitionOutput& out, const std::string& name, uint64_t size) {
    out.opened = true;
    out.size = size;
    OutputFile file;
    out.fd = openOutput(&file, name.c_str(), 0644) ? file.fd : -1;
    if (out.fd >= 0 && size > INT64_MAX) errno = EFBIG;
    if (out.fd < 0 || size > INT64_MAX || ftruncate(out.fd, (off_t)size) != 0) {
        out.error = errno;
        out.failed = true;
        if (out.fd >= 0) close(out.fd);
        out.fd = -1;
    }
}

void writeAt(PartitionOutput& out, const uint8_t* data, uint64_t length, uint64_t offset) {
    if (out.fd < 0) return;
    if (pwriteAll(out.fd, data, length, offset) != 0 && !out.failed) {
        out.error = errno;
        out.failed = true;
    }
}

// Walks one install operation and carries it out into the partition file.
int performInstallOperations(const Payload& payload, PartitionOutput& out, uint64_t partitionSize,
                             const ProtoField& operationField) {
    uint32_t type = 0;
    uint64_t dataOffset = 0, dataLength = 0, startBlock = 0, blockCount = 0;
    const uint8_t* message = operationField.data;
    uint32_t length = (uint32_t)operationField.value;
    ProtoField f{};
    for (uint32_t pos = 0; pos < length;) {
        if (!decodeProto(&f, message, &pos, length)) break;
        switch (f.fieldNum) {
        case 1: type = (uint32_t)f.value; break;
        case 2: dataOffset = f.value; break;
        case 3: dataLength = f.value; break;
        case 4: printf("SRC EXTENTS: Not yet\n"); break;
        case 5: printf("SRC LENGTH: Not yet\n"); break;
        case 6: {
            if (f.wireType != 2) break;
            ProtoField e{};
            uint32_t extentLength = (uint32_t)f.value;
            for (uint32_t at = 0; at < extentLength;) {
                if (!decodeProto(&e, f.data, &at, extentLength)) break;
                free(e.data);
                if (e.fieldNum == 1) startBlock = e.value;
                else if (e.fieldNum == 2) blockCount = e.value;
                else {
                    printf("Unknown extent field %d - tell Q\n", (int)e.fieldNum);
                    free(f.data);
                    if (out.fd >= 0) close(out.fd);
                    endRun(2);
                }
            }
            break;
        }
        case 7:
        case 8:
        case 9: break;
        default: printf("UNKNOWN FIELD in INSTALL OP! Tell Q!\n"); break;
        }
        free(f.data);
        f.data = nullptr;
    }

    // Data beyond the end of the file is never read: such operations are skipped.
    uint64_t dataStart = payload.dataAreaOffset + dataOffset;
    bool dataInFile = dataStart >= payload.dataAreaOffset && fits(payload.fileSize, dataStart, dataLength);
    if (!dataInFile)
        fprintf(stderr, "%sOperation seeks to %lld and needs %lld bytes - but payload size is %lld. Is file truncated?%s\n",
                failMarker(), (long long)dataOffset, (long long)dataLength, (long long)payload.fileSize, reset());
    if (g_run.debug)
        fprintf(stderr, "Performing Install operation %d: %lld bytes from offset %lld to destination extent %lld (%lld bytes)\n",
                (int)type, (long long)dataLength, (long long)dataOffset, (long long)startBlock,
                (long long)(blockCount * kBlock));
    if (type > LAST_KNOWN) {
        fprintf(stderr, "Unknown operation - %d - Please tell Q!\n", (int)type);
        return 0;
    }
    bool destinationFits = startBlock <= UINT64_MAX / kBlock;
    uint64_t destination = destinationFits ? startBlock * kBlock : UINT64_MAX;
    const uint8_t* data = payload.base + (dataInFile ? dataStart : 0);

    switch (type) {
    case REPLACE: {
        if (!destinationFits || !fits(partitionSize, destination, dataLength)) {
            uint64_t end = destination > UINT64_MAX - dataLength ? UINT64_MAX : destination + dataLength;
            fprintf(stderr, "OVERFLOW! Install op starts %lld, PArtition Size %lld \n", (long long)end,
                    (long long)partitionSize);
            break;
        }
        if (!dataInFile) break;
        writeAt(out, data, dataLength, destination);
        releaseInputPages(data, dataLength);
        break;
    }
    case REPLACE_BZ:
    case REPLACE_XZ: {
        if (!dataInFile) break;
        // The output may fill the destination extent and must stay inside the partition.
        uint64_t extent = blockCount > UINT64_MAX / kBlock ? UINT64_MAX : blockCount * kBlock;
        uint64_t window = destinationFits && destination < partitionSize ? std::min(extent, partitionSize - destination) : 0;
        if (window == 0) {
            fprintf(stderr, "%sInstall op at block %lld (%lld blocks) lies outside the partition (%lld bytes) - skipped%s\n",
                    failMarker(), (long long)startBlock, (long long)blockCount, (long long)partitionSize, reset());
            break;
        }
        if (dataLength > UINT32_MAX) {
            fprintf(stderr, "%sCompressed operation of %lld bytes is too large to decode - skipped%s\n", failMarker(),
                    (long long)dataLength, reset());
            break;
        }
        // One byte more than the extent, as the decoders need room to tell a
        // stream that fits exactly. Reserved, not committed: only what the
        // decoder produces becomes resident.
        uint64_t room = std::min<uint64_t>(extent, 0x7FFFFFFE) + 1;
        void* buffer = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (buffer == MAP_FAILED) {
            perror("mmap");
            break;
        }
        int32_t produced = (int32_t)room;
        uint8_t* result = type == REPLACE_BZ
                              ? decompressBZChunk(data, (uint32_t)dataLength, (uint8_t*)buffer, &produced)
                              : decompressXZChunk(data, (uint32_t)dataLength, (uint8_t*)buffer, &produced);
        if (!result || produced < 0) {
            fprintf(stderr, "%sCan't decompress %s operation at block %lld - blocks left as zeros%s\n", failMarker(),
                    type == REPLACE_BZ ? "bzip2" : "xz", (long long)startBlock, reset());
        } else {
            uint64_t keep = std::min<uint64_t>((uint64_t)produced, window);
            if (keep < (uint64_t)produced)
                fprintf(stderr, "%sDecompressed operation of %d bytes exceeds its destination (%lld bytes) - truncated%s\n",
                        failMarker(), (int)produced, (long long)window, reset());
            writeAt(out, result, keep, destination);
        }
        munmap(buffer, room);
        releaseInputPages(data, dataLength);
        break;
    }
    case SOURCE_COPY: fprintf(stderr, "Source copy\n"); break;
    case ZERO: fprintf(stderr, "ZERO\n"); break;
    case DISCARD: fprintf(stderr, "DISCARD\n"); break;
    default: break;  // MOVE, BSDIFF, SOURCE_BSDIFF, PUFFDIFF, BROTLI_BSDIFF need the old partition
    }
    return 0;
}

// Walks one partition update message; returns 1 when it wrote the partition's file.
int handleCrAuPartitionsField(const char* extractName, const Payload& payload, const ProtoField& partitionsField) {
    const uint8_t* message = partitionsField.data;
    uint32_t length = (uint32_t)partitionsField.value;
    bool debug = g_run.debug;
    if (debug) printf(" (%d bytes)\t", (int)length);

    std::string name;
    bool haveName = false, haveSize = false, warned = false;
    uint64_t partitionSize = 0;
    PartitionOutput out;
    auto selected = [&]() {
        return extractName && (strcmp(extractName, "all") == 0 || (haveName && name == extractName));
    };

    ProtoField f{};
    for (uint32_t pos = 0; pos < length;) {
        if (debug) printf("P %d, l %d \n", (int)pos, (int)length);
        if (!decodeProto(&f, message, &pos, length)) break;
        if (f.fieldNum == 1 && f.wireType == 2) {
            name = (const char*)f.data;
            haveName = true;
            printf("name: %s%-16s%s\t", red(), name.c_str(), reset());
        } else if (f.fieldNum == 7 && f.wireType == 2) {
            ProtoField s{};
            uint32_t infoLength = (uint32_t)f.value;
            for (uint32_t at = 0; at < infoLength;) {
                if (!decodeProto(&s, f.data, &at, infoLength)) break;
                free(s.data);
                if (s.fieldNum == 1) {
                    printf("size: %lld bytes", (long long)s.value);
                    partitionSize = s.value;
                    haveSize = true;
                }
            }
        } else if (f.fieldNum == 8 && f.wireType == 2) {
            if (selected()) {
                if (!haveName || !haveSize) {
                    // Payload generators put name and size first; without them
                    // there is nothing to write the operation into.
                    if (!warned)
                        fprintf(stderr, "Operations before the partition's name and size - skipped\n");
                    warned = true;
                } else {
                    if (!out.opened) {
                        if (partitionSize != 0) printf("aLLOCAted partitionBuf of %lld bytes\n", (long long)partitionSize);
                        openPartition(out, name, partitionSize);
                    }
                    performInstallOperations(payload, out, partitionSize, f);
                }
            }
        } else if (f.fieldNum >= 19) {
            printf("Unhandled pf.fieldNum %d\n", (int)f.fieldNum);
        }
        free(f.data);
        f.data = nullptr;
    }

    if (!selected() || !haveName) {
        if (out.fd >= 0) close(out.fd);
        return 0;
    }
    printf("Extracting %s\n", name.c_str());
    if (!out.opened) openPartition(out, name, partitionSize);
    if (out.failed) {
        if (out.fd >= 0) close(out.fd);
        errno = out.error;
        perror(name.c_str());
        return 0;
    }
    printf("Writing %lld from %p to fd %d\n", (long long)partitionSize, (const void*)(payload.base + std::min(payload.dataAreaOffset, payload.fileSize)), out.fd);
    close(out.fd);
    printf(" - %s%s%s", bold(), kCheck, reset());
    return 1;
}

}  // namespace

int handleCrAu(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!hasBytes(base, fileSize, 0, "CrAU", 4)) {
        fprintf(stderr, "Not an Android/ChromeOS Auto-Update payload\n");
        return 2;
    }
    if (fileSize < kHeaderSize) {
        fprintf(stderr, "Payload header is cut off (%llu of %llu bytes)\n", (unsigned long long)fileSize,
                (unsigned long long)kHeaderSize);
        return 1;
    }
    uint64_t version = be64(base + 4), manifestSize = be64(base + 12);
    uint32_t signatureSize = be32(base + 20);
    uint64_t dataAreaOffset = manifestSize > UINT64_MAX - kHeaderSize - signatureSize
                                  ? UINT64_MAX
                                  : kHeaderSize + manifestSize + signatureSize;
    printf("Android/ChromeOS Auto-Update payload Payload version 0x%llx\n", (unsigned long long)version);
    printf("Header manifestSize: %lld (0x%llx) SignatureSize: %lld (0x%llx)\n", (long long)manifestSize,
           (unsigned long long)manifestSize, (long long)signatureSize, (unsigned long long)signatureSize);
    printf("Payload starts at 0x%lx\n", (unsigned long)dataAreaOffset);

    // The walk never leaves the manifest bytes that the file holds.
    uint64_t limit = std::min(manifestSize, fileSize - kHeaderSize);
    if (limit < manifestSize)
        fprintf(stderr, "Manifest of %llu bytes is cut off by the end of the file (%llu bytes there)\n",
                (unsigned long long)manifestSize, (unsigned long long)limit);
    if (limit > UINT32_MAX) {
        fprintf(stderr, "Manifest of %llu bytes is too large to walk\n", (unsigned long long)manifestSize);
        limit = 0;
    }
    Payload payload{base, fileSize, dataAreaOffset};
    int extracted = 0;
    ProtoField f{};
    for (uint32_t pos = 0; pos < (uint32_t)limit;) {
        if (!decodeProto(&f, base + kHeaderSize, &pos, (uint32_t)limit)) break;
        printf("\t%s%s%s: ", boldUnderline(), f.fieldNum <= 16 ? kManifestFieldNames[f.fieldNum] : "unknown", reset());
        if (f.fieldNum == 13 && f.wireType == 2) extracted += handleCrAuPartitionsField(extractName, payload, f);
        printf("\n");
        free(f.data);
        f.data = nullptr;
    }
    if (!extractName) return 0;
    if (extracted) fprintf(stderr, "Extracted %d partition%s to extracted/\n", extracted, extracted == 1 ? "" : "s");
    else fprintf(stderr, "Nothing extracted\n");
    return 0;
}
