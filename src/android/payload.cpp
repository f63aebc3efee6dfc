// A/B OTA update payloads ("CrAU"): lists the manifest and rebuilds partition
// images from their install operations. Full payloads carry their data (raw,
// bzip2, xz, zstd, zero); incremental ones patch the old partition images
// found in SOURCE_DIR. Each partition file is sized up front and every
// operation is decoded in pieces straight into its destination extents, on
// a few threads, so memory stays small whatever the partition's size. What
// the manifest says the result must hash to is checked.
#include "android/android.h"
#include "android/payloadops.h"
#include "core/progress.h"
#include "android/puffin.h"
#include "core/qproto.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/room.h"
#include "core/runstate.h"
#include "core/typecodes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using payload::Extent;
using payload::kBlock;

namespace {

const uint64_t kHeaderSize = 24;
const uint64_t kPiece = 1u << 20;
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
    MOVE = 2,
    BSDIFF = 3,
    SOURCE_COPY = 4,
    SOURCE_BSDIFF = 5,
    ZERO = 6,
    DISCARD = 7,
    REPLACE_XZ = 8,
    PUFFDIFF = 9,
    BROTLI_BSDIFF = 10,
    ZUCCHINI = 11,
    LZ4DIFF_BSDIFF = 12,
    LZ4DIFF_PUFFDIFF = 13,
    REPLACE_ZSTD = 14,
};

const char* operationName(uint32_t type) {
    static const char* const names[] = {"REPLACE",  "REPLACE_BZ",    "MOVE",     "BSDIFF",         "SOURCE_COPY",
                                        "SOURCE_BSDIFF", "ZERO",     "DISCARD",  "REPLACE_XZ",     "PUFFDIFF",
                                        "BROTLI_BSDIFF", "ZUCCHINI", "LZ4DIFF_BSDIFF", "LZ4DIFF_PUFFDIFF", "REPLACE_ZSTD"};
    return type < sizeof names / sizeof *names ? names[type] : "unknown";
}

bool needsSource(uint32_t type) {
    return type == SOURCE_COPY || type == SOURCE_BSDIFF || type == BROTLI_BSDIFF || type == PUFFDIFF;
}
bool carriesData(uint32_t type) { return type != SOURCE_COPY && type != ZERO && type != DISCARD && type != MOVE; }

struct Payload {
    const uint8_t* base;
    uint64_t fileSize;
    uint64_t dataAreaOffset;   // may lie past the end of a truncated file
    // Bytes of partitions that may still be read back to check their hashes:
    // 1 GiB plus 256 times the payload. A manifest can declare partitions of
    // any size in a few bytes; checking them must not take hours.
    uint64_t* verifyBudget;
};

// Takes `bytes` from the budget; false (nothing taken) when it does not hold them.
bool takeVerifyBudget(const Payload& payload, uint64_t bytes) {
    if (bytes > *payload.verifyBudget) return false;
    *payload.verifyBudget -= bytes;
    return true;
}

struct Operation {
    uint32_t type = 0;
    uint64_t dataOffset = 0, dataLength = 0, srcLength = 0;
    std::vector<Extent> src, dst;
    std::string dataHash, srcHash;
    bool failed = false;
    std::string why;   // the reason, when not reported at once
    bool unknownField = false;  // a destination extent had a field not known: the payload is not read on
};

// The old image of an incremental payload's partition, mapped read-only.
struct SourceImage {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    std::string problem;
};

struct PartitionOutput {
    OutputFile file;
    bool opened = false;   // open attempted
    bool failed = false;   // open or sizing failed (reported)
};

void openPartition(PartitionOutput& out, const std::string& name, uint64_t size) {
    out.opened = true;
    if (!openOutput(&out.file, name.c_str(), 0644, kOutReadable)) {
        out.failed = true;
        return;
    }
    if (size > INT64_MAX) {
        errno = EFBIG;
        perror(out.file.shown.c_str());
        out.failed = true;
    } else if (!outputSetSize(&out.file, size)) {
        out.failed = true;
    }
    if (out.failed) discardOutput(&out.file);
}

// Extent messages: field 1 start block, field 2 block count. With `strict`,
// another field sets *unknown and ends the message.
Extent readExtent(const ProtoField& f, bool strict, bool* unknown) {
    Extent e;
    ProtoField x{};
    uint32_t length = (uint32_t)f.value;
    for (uint32_t at = 0; at < length;) {
        if (!decodeProto(&x, f.data, &at, length)) break;
        free(x.data);
        x.data = nullptr;
        if (x.fieldNum == 1) e.start = x.value;
        else if (x.fieldNum == 2) e.count = x.value;
        else if (strict) {
            printf("Unknown extent field %d - tell Q\n", (int)x.fieldNum);
            *unknown = true;
            break;
        }
    }
    return e;
}

std::string fieldBytes(const ProtoField& f) { return f.wireType == 2 ? std::string((const char*)f.data, f.value) : ""; }

// Reads one install operation message. The lines this prints are the
// listing's own.
Operation readOperation(const ProtoField& operationField) {
    Operation op;
    const uint8_t* message = operationField.data;
    uint32_t length = (uint32_t)operationField.value;
    ProtoField f{};
    for (uint32_t pos = 0; pos < length;) {
        if (!decodeProto(&f, message, &pos, length)) break;
        switch (f.fieldNum) {
        case 1: op.type = (uint32_t)f.value; break;
        case 2: op.dataOffset = f.value; break;
        case 3: op.dataLength = f.value; break;
        case 4:
            printf("SRC EXTENTS: Not yet\n");
            if (f.wireType == 2) op.src.push_back(readExtent(f, false, nullptr));
            break;
        case 5:
            printf("SRC LENGTH: Not yet\n");
            op.srcLength = f.value;
            break;
        case 6:
            if (f.wireType == 2) {
                Extent e = readExtent(f, true, &op.unknownField);
                if (op.unknownField) {
                    free(f.data);
                    return op;
                }
                if (f.data) op.dst.push_back(e);
            }
            break;
        case 7: break;
        case 8: op.dataHash = fieldBytes(f); break;
        case 9: op.srcHash = fieldBytes(f); break;
        default: printf("UNKNOWN FIELD in INSTALL OP! Tell Q!\n"); break;
        }
        free(f.data);
        f.data = nullptr;
    }
    return op;
}

// Checks what can be told before anything runs, with the listing's messages;
// marks the operation failed when it cannot be carried out.
void checkOperation(const Payload& payload, Operation& op, uint64_t partitionSize) {
    uint64_t dataStart = payload.dataAreaOffset + op.dataOffset;
    bool dataInFile = dataStart >= payload.dataAreaOffset && fits(payload.fileSize, dataStart, op.dataLength);
    if (!dataInFile)
        fprintf(stderr, "%sOperation seeks to %lld and needs %lld bytes - but payload size is %lld. Is file truncated?%s\n",
                failMarker(), (long long)op.dataOffset, (long long)op.dataLength, (long long)payload.fileSize, reset());
    Extent first = op.dst.empty() ? Extent{} : op.dst.front();
    if (g_run.debug)
        fprintf(stderr, "Performing Install operation %d: %lld bytes from offset %lld to destination extent %lld (%lld bytes)\n",
                (int)op.type, (long long)op.dataLength, (long long)op.dataOffset, (long long)first.start,
                (long long)(first.count * kBlock));
    auto fail = [&](const std::string& why) {
        op.failed = true;
        op.why = why;
    };
    if (op.type > REPLACE_ZSTD) {
        fprintf(stderr, "Unknown operation - %d - Please tell Q!\n", (int)op.type);
        return fail("unknown operation type");
    }
    if (op.type == SOURCE_COPY) fprintf(stderr, "Source copy\n");
    else if (op.type == ZERO) fprintf(stderr, "ZERO\n");
    else if (op.type == DISCARD) fprintf(stderr, "DISCARD\n");
    if (carriesData(op.type) && !dataInFile) return fail("its data lies beyond the end of the file");
    if (op.type == REPLACE) {
        uint64_t destination = first.start > UINT64_MAX / kBlock ? UINT64_MAX : first.start * kBlock;
        if (!fits(partitionSize, destination, op.dataLength)) {
            fprintf(stderr, "OVERFLOW! Install op starts %lld, PArtition Size %lld \n",
                    (long long)satAdd(destination, op.dataLength), (long long)partitionSize);
            return fail("its data runs past the partition");
        }
    }
    if (!payload::extentsInside(op.dst, partitionSize)) {
        fprintf(stderr, "%sInstall op at block %lld (%lld blocks) lies outside the partition (%lld bytes) - skipped%s\n",
                failMarker(), (long long)first.start, (long long)first.count, (long long)partitionSize, reset());
        return fail("its destination lies outside the partition");
    }
    switch (op.type) {
    case MOVE:
    case BSDIFF: return fail("in-place operations of old payloads are not supported");
    case ZUCCHINI:
    case LZ4DIFF_BSDIFF:
    case LZ4DIFF_PUFFDIFF: return fail("not supported");
    default: break;
    }
}

// An operation's output kept for the partition's hash (the operations finish
// out of order; the hash takes the partition in order).
struct Capture {
    Room room;
    uint64_t capacity = 0, size = 0;
    void add(const uint8_t* bytes, uint64_t n) {
        uint64_t k = std::min(n, capacity - size);   // the writer stops at the extents' end
        memcpy(room.get() + size, bytes, (size_t)k);
        size += k;
    }
};

// Input pages of the operations' data go back to the system in batches, once
// every operation before them is done (InputRelease): each release makes
// the other cores running the process flush their TLBs, so one release per
// small operation cost a two-thread run time of its own. An operation whose
// data is larger than a batch gives its own pages back as it reads them.
const uint64_t kReleaseBatch = 8u << 20;

void releaseOwn(const Operation& op, const uint8_t* data, uint64_t n) {
    if (op.dataLength >= kReleaseBatch) releaseInputPages(data, n);
}

// REPLACE and the compressed replacements: the data, decoded when it is
// compressed, through `put`. With `hashWhileDecoding`, the data is hashed as
// the decoder reads it; a mismatch found at the end is reported as it would
// be before anything ran: the blocks are zeroed again, as they were.
void runReplacement(Operation& op, int fd, const uint8_t* data, bool hashWhileDecoding, Capture* capture,
                    const std::function<bool(const uint8_t*, uint64_t)>& put) {
    auto fail = [&](const std::string& why) {
        op.failed = true;
        op.why = why;
    };
    payload::Sha256* dataDigest = hashWhileDecoding ? payload::sha256Begin() : nullptr;
    // Ends the data hash (its input complete); false, with the blocks zeroed
    // and the reason set, when it does not match.
    auto dataMatches = [&]() {
        if (!dataDigest) return true;
        std::string digest = payload::sha256End(dataDigest);
        dataDigest = nullptr;
        if (digest == op.dataHash) return true;
        int error = 0;
        (void)payload::zeroExtents(fd, op.dst, &error);
        if (capture) capture->size = 0;
        fail("its data does not match its SHA-256 (data_sha256_hash)");
        return false;
    };
    if (op.type == REPLACE) {
        uint64_t done = 0;
        while (done < op.dataLength) {
            uint64_t n = std::min(kPiece, op.dataLength - done);
            if (dataDigest) payload::sha256Add(dataDigest, data + done, n);
            if (!put(data + done, n)) break;
            releaseOwn(op, data + done, n);
            done += n;
        }
        if (dataDigest && done < op.dataLength) payload::sha256Add(dataDigest, data + done, op.dataLength - done);
        (void)dataMatches();
        return;
    }
    payload::StreamKind kind = op.type == REPLACE_BZ ? payload::kBzip2 : op.type == REPLACE_XZ ? payload::kXz : payload::kZstd;
    payload::Stream s;
    if (!payload::openStream(&s, kind, data, op.dataLength, dataDigest)) {
        payload::streamHashRest(&s);
        if (dataMatches()) fail("cannot start the decoder");
        return;
    }
    std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece]);   // filled before it is read
    std::string error;
    bool written = true;
    for (;;) {
        uint64_t n = payload::readStream(&s, piece.get(), kPiece, &error);
        if (n && !put(piece.get(), n)) {
            written = false;
            break;
        }
        if (n < kPiece) break;
    }
    payload::streamHashRest(&s);
    releaseOwn(op, data, op.dataLength);
    if (!dataMatches() || !written) return;
    if (!error.empty()) fail("cannot be decompressed: " + error);
}

// Carries out one checked operation into the partition file. Runs on a
// worker thread: touches nothing but its own operation and its destination
// extents, which no running operation shares (writeOrder). `alone`: no
// earlier operation writes these blocks, so they hold zeros until this one
// runs. `capture`, when given, receives the bytes written, in the order of
// the destination extents, for the partition's hash.
void runOperation(const Payload& payload, Operation& op, int fd, const SourceImage* source, Progress* progress, bool alone,
                  Capture* capture) {
    auto fail = [&](const std::string& why) {
        op.failed = true;
        op.why = why;
    };
    const uint8_t* data = payload.base + std::min(payload.dataAreaOffset + op.dataOffset, payload.fileSize);
    bool hashData = carriesData(op.type) && op.dataHash.size() == 32;
    // The data of a replacement is hashed while it is decoded (runReplacement).
    // Blocks an earlier operation wrote could not be given back after a
    // mismatch, so then the data is checked first.
    bool hashWhileDecoding = hashData && alone &&
                             (op.type == REPLACE || op.type == REPLACE_BZ || op.type == REPLACE_XZ || op.type == REPLACE_ZSTD);
    if (hashData && !hashWhileDecoding && payload::sha256(data, op.dataLength) != op.dataHash)
        return fail("its data does not match its SHA-256 (data_sha256_hash)");

    payload::SourceView old;
    if (needsSource(op.type)) {
        if (!source || !source->data) return fail("needs the source image");
        if (!payload::extentsInside(op.src, source->size)) return fail("its source extents lie outside the source image");
        old = payload::SourceView{source->data, source->size, &op.src, payload::extentBytes(op.src)};
        if (op.srcLength && op.srcLength < old.length && op.type != SOURCE_COPY) old.length = op.srcLength;
        if (op.srcHash.size() == 32) {
            std::string digest;
            if (!payload::sha256OfSource(old, &digest) || digest != op.srcHash)
                return fail("its source extents do not match their SHA-256 (src_sha256_hash): wrong source image?");
        }
    }

    payload::ExtentWriter w;
    w.fd = fd;
    w.extents = &op.dst;
    bool overflow = false;
    auto put = [&](const uint8_t* bytes, uint64_t n) {
        if (payload::writeExtents(&w, bytes, n, &overflow)) {
            progressAdd(progress, n);
            if (capture) capture->add(bytes, n);
            return true;
        }
        fail(overflow ? "its output exceeds its destination (" + std::to_string(payload::extentBytes(op.dst)) + " bytes)"
                      : std::string("write: ") + strerror(w.error));
        return false;
    };

    switch (op.type) {
    case REPLACE:
    case REPLACE_BZ:
    case REPLACE_XZ:
    case REPLACE_ZSTD: return runReplacement(op, fd, data, hashWhileDecoding, capture, put);
    case SOURCE_COPY: {
        std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece]);
        for (uint64_t done = 0; done < old.length;) {
            uint64_t n = std::min(kPiece, old.length - done);
            payload::readSource(old, done, piece.get(), n);
            if (!put(piece.get(), n)) return;
            done += n;
        }
        return;
    }
    case SOURCE_BSDIFF:
    case BROTLI_BSDIFF: {
        std::string error;
        if (!payload::applyBsdiff(data, op.dataLength, old, &w, &error)) return fail("cannot be patched: " + error);
        releaseOwn(op, data, op.dataLength);
        return;
    }
    case ZERO:
    case DISCARD: {
        // As on a device: the blocks read as zeros afterwards, whatever an
        // earlier operation wrote there.
        int error = 0;
        if (!payload::zeroExtents(fd, op.dst, &error)) return fail(std::string("write: ") + strerror(error));
        progressAdd(progress, payload::extentBytes(op.dst));
        return;
    }
    case PUFFDIFF: {
        // The deflates of the old data are puffed, patched and huffed back
        // into exactly the destination's bytes.
        puffin::Source src;
        src.size = old.length;
        src.read = [&](uint64_t offset, uint8_t* out, uint64_t n) { return payload::readSource(old, offset, out, n); };
        src.span = [&](uint64_t offset, uint64_t n) -> const uint8_t* {
            for (const Extent& e : op.src) {
                uint64_t bytes = e.count * kBlock;
                if (offset < bytes) return fits(bytes, offset, n) ? old.image + e.start * kBlock + offset : nullptr;
                offset -= bytes;
            }
            return nullptr;
        };
        std::string error;
        bool ok = puffin::applyPatch(data, op.dataLength, src, payload::extentBytes(op.dst),
                                     [&](const uint8_t* bytes, uint64_t n, std::string* why) {
                                         if (put(bytes, n)) return true;
                                         *why = op.why;
                                         return false;
                                     },
                                     &error);
        if (!ok) return fail("cannot be patched: " + error);
        releaseOwn(op, data, op.dataLength);
        return;
    }
    default: return;
    }
}

unsigned workerCount(size_t operations) {
    unsigned n = std::thread::hardware_concurrency();
    if (g_run.threads) n = (unsigned)strtoul(g_run.threads, nullptr, 10);
    n = std::max(1u, std::min(n, 64u));
    return (unsigned)std::min<size_t>(n, std::max<size_t>(operations, 1));
}

// The partition's SHA-256, taken while the operations run, in the order of
// the partition: each operation's extents once it is done, from the bytes
// it wrote (kept for the hash, a few operations' worth at a time) or, past
// that bound, read back from the page cache; the gaps between extents and
// zeroed extents as the zeros they are. Whichever worker finishes an
// operation hashes what has become ready, so no thread is set aside for it.
struct Follower {
    bool wanted = false;
    std::string digest;   // empty when it could not be taken
};

const uint64_t kCaptureLimit = 32u << 20;   // bytes kept for the hash at a time

struct Segment {
    uint64_t at, bytes;
    size_t op;
    uint64_t within;   // where the extent starts in the operation's output
};

struct PartitionHasher {
    bool active = false;
    std::vector<Segment> segments;   // in partition order
    std::vector<size_t> left;        // per operation: segments not yet hashed
    std::vector<Capture> captured;   // per operation: bytes kept
    std::vector<bool> capturing;
    std::vector<Capture> spare;      // rooms to reuse, oldest first, at most kCaptureLimit together
    uint64_t held = 0;               // bytes reserved for kept output
    size_t head = 0;
    uint64_t position = 0;
    bool busy = false, ok = true;
    payload::Sha256* h = nullptr;
};

// Sets up the hash over the operations' extents; inactive (the file is read
// back afterwards) when extents overlap.
void startHasher(PartitionHasher& ph, const std::vector<Operation>& ops) {
    ph.left.assign(ops.size(), 0);
    ph.captured.resize(ops.size());
    ph.capturing.assign(ops.size(), false);
    for (size_t i = 0; i < ops.size(); i++) {
        uint64_t within = 0;
        for (const Extent& e : ops[i].dst) {
            if (e.count) {
                ph.segments.push_back({e.start * kBlock, e.count * kBlock, i, within});
                ph.left[i]++;
            }
            within += e.count * kBlock;
        }
    }
    std::sort(ph.segments.begin(), ph.segments.end(), [](const Segment& a, const Segment& b) { return a.at < b.at; });
    for (size_t i = 1; i < ph.segments.size(); i++)
        if (ph.segments[i].at < ph.segments[i - 1].at + ph.segments[i - 1].bytes) return;
    ph.active = true;
    ph.h = payload::sha256Begin();
}

void hashZeros(payload::Sha256* h, uint64_t n) {
    static const std::vector<uint8_t> zeros(kPiece, 0);
    for (; n > 0; n -= std::min(n, kPiece)) payload::sha256Add(h, zeros.data(), std::min(n, kPiece));
}

// A room for operation `i`'s output when the bound allows; under `m`.
Capture* captureFor(PartitionHasher& ph, const Operation& op, size_t i) {
    uint64_t bytes = payload::extentBytes(op.dst);
    if (!ph.active || !ph.ok || op.type == ZERO || op.type == DISCARD || bytes > kCaptureLimit - ph.held) return nullptr;
    Capture& c = ph.captured[i];
    for (size_t k = ph.spare.size(); k-- > 0;) {
        if (ph.spare[k].capacity < bytes) continue;
        c = std::move(ph.spare[k]);
        ph.spare.erase(ph.spare.begin() + (long)k);
        break;
    }
    if (!c.room) {
        c.room = newRoom((size_t)bytes);
        c.capacity = c.room ? bytes : 0;
    }
    if (!c.room) return nullptr;   // its extents are read back instead
    c.size = 0;
    ph.held += bytes;
    ph.capturing[i] = true;
    return &c;
}

// A room no longer needed, kept for the next capture.
void spareCapture(PartitionHasher& ph, Capture&& c) {
    ph.spare.push_back(std::move(c));
    uint64_t total = 0;
    for (const Capture& k : ph.spare) total += k.capacity;
    while (total > kCaptureLimit) {
        total -= ph.spare.front().capacity;
        ph.spare.erase(ph.spare.begin());
    }
}

// Hashes the segments whose operations are done, in order. Called with `lock`
// held on `m`; hashes with it released. One worker hashes at a time; the
// others only mark their operations done, which the one hashing sees when
// it looks again under the lock.
void advanceHasher(PartitionHasher& ph, const std::vector<Operation>& ops, const std::unique_ptr<std::atomic<bool>[]>& done,
                   std::unique_lock<std::mutex>& lock, int fd) {
    if (!ph.active || ph.busy) return;
    ph.busy = true;
    while (ph.ok && ph.head < ph.segments.size() && done[ph.segments[ph.head].op]) {
        Segment s = ph.segments[ph.head];
        const Operation& op = ops[s.op];
        bool captured = ph.capturing[s.op];
        lock.unlock();
        bool ok = !op.failed;
        if (ok) {
            hashZeros(ph.h, s.at - ph.position);
            uint64_t have = 0;
            if (captured) {
                const Capture& c = ph.captured[s.op];
                have = c.size > s.within ? std::min<uint64_t>(c.size - s.within, s.bytes) : 0;
                payload::sha256Add(ph.h, c.room.get() + s.within, have);
            }
            if (op.type == ZERO || op.type == DISCARD) hashZeros(ph.h, s.bytes - have);
            else if (have < s.bytes) ok = payload::sha256AddFile(ph.h, fd, s.at + have, s.bytes - have);
        }
        lock.lock();
        ph.position = s.at + s.bytes;
        ph.head++;
        if (!ok) ph.ok = false;
        if (--ph.left[s.op] == 0 && captured) {
            ph.capturing[s.op] = false;
            ph.held -= payload::extentBytes(op.dst);
            spareCapture(ph, std::move(ph.captured[s.op]));
            ph.captured[s.op] = {};
        }
    }
    ph.busy = false;
}

// The digest once every operation ran.
void finishHasher(PartitionHasher& ph, uint64_t size, Follower* follower) {
    if (!ph.h) return;
    bool complete = ph.ok && ph.head == ph.segments.size() && ph.position <= size;
    if (complete) hashZeros(ph.h, size - ph.position);
    std::string digest = payload::sha256End(ph.h);
    ph.h = nullptr;
    if (complete) follower->digest = digest;
}

// For each operation, the earlier operations it must wait for: the last
// earlier writer of every block it writes. A device applies operations in
// manifest order; waiting for those writers gives the same bytes with any
// number of threads (transitively, every earlier writer of those blocks).
std::vector<std::vector<size_t>> writeOrder(const std::vector<Operation>& ops) {
    std::vector<std::vector<size_t>> after(ops.size());
    // Block ranges [start, end) -> the last operation that wrote them; the
    // ranges in the map never overlap.
    struct Run {
        uint64_t end;
        size_t op;
    };
    std::map<uint64_t, Run> last;
    for (size_t i = 0; i < ops.size(); i++) {
        if (ops[i].failed) continue;
        for (const Extent& e : ops[i].dst) {
            if (e.count == 0) continue;
            uint64_t start = e.start, end = satAdd(e.start, e.count);
            auto it = last.lower_bound(start);
            if (it != last.begin() && std::prev(it)->second.end > start) --it;
            std::vector<std::pair<uint64_t, Run>> keep;   // pieces of runs sticking out of [start, end)
            while (it != last.end() && it->first < end) {
                size_t writer = it->second.op;
                if (writer != i && std::find(after[i].begin(), after[i].end(), writer) == after[i].end())
                    after[i].push_back(writer);
                if (it->first < start) keep.push_back({it->first, Run{start, writer}});
                if (it->second.end > end) keep.push_back({end, Run{it->second.end, writer}});
                it = last.erase(it);
            }
            for (const auto& k : keep) last.emplace(k.first, k.second);
            last[start] = Run{end, i};
        }
    }
    return after;
}

// The data of the operations done in order, from the first on, given back
// in batches. Data offsets rise with the operations in the payloads update
// tools write; where they do not, a batch may take pages an operation still
// reads, which only costs reading them again.
struct InputRelease {
    size_t prefix = 0;       // operations [0, prefix) are done
    uint64_t doneEnd = 0;    // the end of their data in the file
    uint64_t released = 0;   // the data before this has been given back
};

// Called under the lock with the operations' done flags; the range to give
// back, when a batch is ready (or `all`), in `from`/`to`.
bool releaseReady(InputRelease& r, const Payload& payload, const std::vector<Operation>& ops,
                  const std::unique_ptr<std::atomic<bool>[]>& done, bool all, uint64_t* from, uint64_t* to) {
    for (; r.prefix < ops.size() && done[r.prefix]; r.prefix++) {
        const Operation& op = ops[r.prefix];
        if (!carriesData(op.type) || op.dataLength == 0) continue;
        uint64_t start = std::min(satAdd(payload.dataAreaOffset, op.dataOffset), payload.fileSize);
        r.doneEnd = std::max(r.doneEnd, std::min(satAdd(start, op.dataLength), payload.fileSize));
    }
    if (r.released < payload.dataAreaOffset) r.released = std::min(payload.dataAreaOffset, payload.fileSize);
    if (r.doneEnd <= r.released || (!all && r.doneEnd - r.released < kReleaseBatch)) return false;
    *from = r.released;
    *to = r.doneEnd;
    r.released = r.doneEnd;
    return true;
}

// A few workers take the operations in turn, each with its own piece
// buffers, so memory is bounded by the number of workers; an operation whose
// blocks an earlier one also writes waits for it.
void runOperations(const std::string& name, const Payload& payload, std::vector<Operation>& ops, int fd,
                   const SourceImage* source, uint64_t size, Follower* follower) {
    Progress progress;
    uint64_t total = 0;
    for (const Operation& op : ops)
        if (!op.failed) total = satAdd(total, payload::extentBytes(op.dst));
    progressStart(&progress, name, total);
    std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[ops.size()]);
    for (size_t i = 0; i < ops.size(); i++) done[i] = false;
    std::mutex m;
    std::condition_variable cv;
    std::atomic<size_t> next{0};
    std::vector<std::vector<size_t>> after = writeOrder(ops);
    PartitionHasher hasher;
    InputRelease release;
    if (follower->wanted && std::none_of(ops.begin(), ops.end(), [](const Operation& op) { return op.failed; }))
        startHasher(hasher, ops);
    auto work = [&]() {
        for (size_t i; (i = next.fetch_add(1)) < ops.size();) {
            Capture* capture = nullptr;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] {
                    return std::all_of(after[i].begin(), after[i].end(), [&](size_t j) { return done[j].load(); });
                });
                if (!ops[i].failed) capture = captureFor(hasher, ops[i], i);
            }
            if (!ops[i].failed) runOperation(payload, ops[i], fd, source, &progress, after[i].empty(), capture);
            uint64_t from = 0, to = 0;
            bool give = false;
            {
                std::unique_lock<std::mutex> lock(m);
                done[i] = true;
                cv.notify_all();
                give = releaseReady(release, payload, ops, done, false, &from, &to);
                advanceHasher(hasher, ops, done, lock, fd);
            }
            if (give) releaseInputPages(payload.base + from, to - from);
        }
    };
    unsigned n = workerCount(ops.size());
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < n; t++) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
    uint64_t from = 0, to = 0;
    if (releaseReady(release, payload, ops, done, true, &from, &to)) releaseInputPages(payload.base + from, to - from);
    finishHasher(hasher, size, follower);
    progressEnd(&progress);
}

void openSource(SourceImage& source, const std::string& name) {
    // The old image is an input, read only: it never goes through the output layer.
    std::string path = std::string(g_run.sourceDir) + "/" + name + ".img";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        source.problem = path + ": " + strerror(errno);
    } else if (st.st_size > 0) {
        void* m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) source.problem = path + ": " + strerror(errno);
        else {
            source.data = (const uint8_t*)m;
            source.size = (uint64_t)st.st_size;
        }
    } else {
        source.data = (const uint8_t*)"";
    }
    if (fd >= 0) close(fd);
}

// What the manifest says a partition must come out as.
struct Expected {
    std::string hash;
    bool hasTree = false;
    std::vector<Extent> treeData, tree, fecData, fec;
    std::string treeAlgorithm, salt;
    uint64_t fecRoots = 0;
};

// Builds the hash tree the device would compute, then checks the partition's
// SHA-256. Returns false on a mismatch (reported); a check that cannot be
// made is reported as "not verified".
bool verifyPartition(const std::string& name, int fd, uint64_t size, const Expected& want, const std::string& taken) {
    uint64_t treeBytes = payload::extentBytes(want.tree);
    if (want.hasTree && treeBytes > 0) {
        std::string why;
        if (want.treeAlgorithm != "sha256") {
            fprintf(stderr, "%s: not verified - hash tree algorithm '%s' is not computed\n", name.c_str(),
                    want.treeAlgorithm.c_str());
            return true;
        }
        if (!payload::extentsInside(want.treeData, size) || !payload::extentsInside(want.tree, size)) {
            fprintf(stderr, "%s%s: hash tree extents lie outside the partition%s\n", failMarker(), name.c_str(), reset());
            return false;
        }
        if (!payload::writeHashTree(fd, want.treeData, want.tree, want.salt, &why)) {
            fprintf(stderr, "%s%s: hash tree not written: %s%s\n", failMarker(), name.c_str(), why.c_str(), reset());
            return false;
        }
    }
    if (want.hash.empty()) return true;
    if (payload::extentBytes(want.fec) > 0) {
        fprintf(stderr, "%s: not verified - its FEC data (%llu bytes, %llu roots) is left to the device and not computed\n",
                name.c_str(), (unsigned long long)payload::extentBytes(want.fec), (unsigned long long)want.fecRoots);
        return true;
    }
    std::string digest = taken;
    if (digest.empty() && !payload::sha256OfFile(fd, 0, size, &digest)) {
        fprintf(stderr, "%s: not verified - it cannot be read back: %s\n", name.c_str(), strerror(errno));
        return true;
    }
    if (digest != want.hash) {
        fprintf(stderr, "%s%s: SHA-256 %s does not match the manifest's %s (new_partition_info.hash)%s\n", failMarker(),
                name.c_str(), payload::hexOf(digest).c_str(), payload::hexOf(want.hash).c_str(), reset());
        return false;
    }
    if (g_Verbose) fprintf(stderr, "%s: SHA-256 verified\n", name.c_str());
    return true;
}

// kUnknownField: an extent field not known; the payload is not read on (status 2).
enum PartitionResult { kNotSelected, kExtracted, kFailed, kUnknownField };

// What one partition update message says, as far as it was read.
struct PartitionUpdate {
    std::string name;
    bool haveName = false, haveSize = false;
    size_t skipped = 0;   // operations before the name and size
    uint64_t size = 0;
    Expected want;
    PartitionOutput out;
    std::vector<Operation> ops;
    bool selected(const char* extractName) const {
        return extractName && (strcmp(extractName, "all") == 0 || (haveName && name == extractName));
    }
};

// new_partition_info: the size (printed) and the hash.
void readPartitionInfo(const ProtoField& f, PartitionUpdate& p) {
    ProtoField s{};
    uint32_t infoLength = (uint32_t)f.value;
    for (uint32_t at = 0; at < infoLength;) {
        if (!decodeProto(&s, f.data, &at, infoLength)) break;
        if (s.fieldNum == 1) {
            printf("size: %lld bytes", (long long)s.value);
            p.size = s.value;
            p.haveSize = true;
        } else if (s.fieldNum == 2) {
            p.want.hash = fieldBytes(s);
        }
        free(s.data);
        s.data = nullptr;
    }
}

// The hash tree and FEC fields (10 to 16).
void readVerityField(const ProtoField& f, Expected& want) {
    std::vector<Extent>* target = f.fieldNum == 10   ? &want.treeData
                                  : f.fieldNum == 11 ? &want.tree
                                  : f.fieldNum == 14 ? &want.fecData
                                  : f.fieldNum == 15 ? &want.fec
                                                     : nullptr;
    if (target) target->push_back(readExtent(f, false, nullptr));
    if (f.fieldNum == 12) want.treeAlgorithm = fieldBytes(f);
    if (f.fieldNum == 13) want.salt = fieldBytes(f);
    want.hasTree = want.hasTree || f.fieldNum == 11;
}

// One install operation of a selected partition: read and checked, the
// partition file opened before the first. False on an unknown extent field.
bool takeOperation(const Payload& payload, const ProtoField& f, PartitionUpdate& p) {
    if (!p.haveName || !p.haveSize) {
        // Payload generators put name and size first; without them there is
        // nothing to write the operation into.
        if (!p.skipped) fprintf(stderr, "Operations before the partition's name and size - skipped\n");
        p.skipped++;
        return true;
    }
    if (!p.out.opened) {
        if (p.size != 0) printf("aLLOCAted partitionBuf of %lld bytes\n", (long long)p.size);
        openPartition(p.out, p.name, p.size);
    }
    p.ops.push_back(readOperation(f));
    if (p.ops.back().unknownField) return false;
    checkOperation(payload, p.ops.back(), p.size);
    return true;
}

// Walks one partition update message, printing the listing's lines. False
// on an unknown extent field.
bool parsePartition(const char* extractName, const Payload& payload, const ProtoField& partitionsField, PartitionUpdate& p) {
    const uint8_t* message = partitionsField.data;
    uint32_t length = (uint32_t)partitionsField.value;
    bool debug = g_run.debug;
    if (debug) printf(" (%d bytes)\t", (int)length);
    ProtoField f{};
    for (uint32_t pos = 0; pos < length;) {
        if (debug) printf("P %d, l %d \n", (int)pos, (int)length);
        if (!decodeProto(&f, message, &pos, length)) break;
        if (f.fieldNum == 1 && f.wireType == 2) {
            p.name = (const char*)f.data;
            p.haveName = true;
            printf("name: %s%-16s%s\t", red(), p.name.c_str(), reset());
        } else if (f.fieldNum == 7 && f.wireType == 2) {
            readPartitionInfo(f, p);
        } else if (f.fieldNum == 8 && f.wireType == 2) {
            if (p.selected(extractName) && !takeOperation(payload, f, p)) {
                free(f.data);
                return false;
            }
        } else if (f.fieldNum >= 10 && f.fieldNum <= 16 && f.wireType == 2) {
            readVerityField(f, p.want);
        } else if (f.fieldNum == 16) {
            p.want.fecRoots = f.value;
        } else if (f.fieldNum >= 19) {
            printf("Unhandled pf.fieldNum %d\n", (int)f.fieldNum);
        }
        free(f.data);
        f.data = nullptr;
    }
    return true;
}

// Operations that failed, on standard error; their count (with those
// skipped before the name and size) and their list for the summary line.
size_t reportFailedOperations(const PartitionUpdate& p, std::string& failedList) {
    size_t failures = p.skipped;
    for (size_t i = 0; i < p.ops.size(); i++) {
        if (!p.ops[i].failed) continue;
        failures++;
        fprintf(stderr, "%s%s: operation %zu (%s) failed: %s%s\n", failMarker(), p.name.c_str(), i,
                operationName(p.ops[i].type), p.ops[i].why.c_str(), reset());
        failedList += (failedList.empty() ? "" : ", ") + std::to_string(i);
    }
    if (p.skipped) failedList += std::string(failedList.empty() ? "" : ", ") + std::to_string(p.skipped) + " before its name and size";
    return failures;
}

// Rebuilds a selected partition: its operations into the file, then the
// checks. Reports the partition.
PartitionResult extractPartition(const Payload& payload, PartitionUpdate& p) {
    const std::string& name = p.name;
    Component c = makeComponent(name, 0, p.size);
    c.fate = Fate::Failed;
    printf("Extracting %s\n", name.c_str());
    if (!p.out.opened) openPartition(p.out, name, p.size);
    if (p.out.failed) {
        c.reason = "not written";
        reportComponent(c);
        return kFailed;
    }
    // An incremental payload patches the old image of the partition.
    SourceImage source;
    if (std::any_of(p.ops.begin(), p.ops.end(), [](const Operation& op) { return needsSource(op.type) && !op.failed; })) {
        if (!g_run.sourceDir)
            fprintf(stderr, "%s%s needs its old image: this payload is incremental; set SOURCE_DIR to a directory holding %s.img%s\n",
                    warnPrefix(), name.c_str(), name.c_str(), reset());
        else {
            openSource(source, name);
            if (!source.problem.empty())
                fprintf(stderr, "%s%s: cannot read its old image %s%s\n", warnPrefix(), name.c_str(), source.problem.c_str(), reset());
        }
    }
    // Without a hash tree to build first, the partition's hash is taken
    // while the operations run.
    Expected& want = p.want;
    bool checked = !want.hash.empty() || payload::extentBytes(want.tree) > 0;
    if (checked && !takeVerifyBudget(payload, satAdd(p.size, payload::extentBytes(want.treeData)))) {
        fprintf(stderr, "%s: not verified - reading back %llu bytes is more than a payload of %llu bytes warrants\n",
                name.c_str(), (unsigned long long)p.size, (unsigned long long)payload.fileSize);
        want = Expected{};
    }
    Follower follower;
    follower.wanted = !want.hash.empty() && payload::extentBytes(want.tree) == 0 && payload::extentBytes(want.fec) == 0;
    runOperations(name, payload, p.ops, p.out.file.fd, &source, p.size, &follower);
    if (source.data && source.size) munmap((void*)source.data, source.size);

    std::string failedList;
    size_t failures = reportFailedOperations(p, failedList);
    printf("Writing %lld from %p to fd %d\n", (long long)p.size,
           (const void*)(payload.base + std::min(payload.dataAreaOffset, payload.fileSize)), p.out.file.fd);
    if (failures)
        fprintf(stderr, "%s%s is incomplete: %zu of %zu operations failed (%s)%s\n", failMarker(), name.c_str(), failures,
                p.ops.size() + p.skipped, failedList.c_str(), reset());
    bool ok = failures == 0 && verifyPartition(name, p.out.file.fd, p.size, want, follower.digest);
    c.reason = failures ? "incomplete" : "does not verify";
    bool closed = closeOutput(&p.out.file);
    if (!closed) ok = false, c.reason = "not written";
    if (!ok) {
        // What was rebuilt stays in extracted, and the report says where.
        if (closed) c.path = p.out.file.key;
        reportComponent(c, stdout, " - incomplete");
        return kFailed;
    }
    c.fate = Fate::Written;
    c.reason.clear();
    c.path = p.out.file.key;
    reportComponent(c, stdout, " - %s%s%s", bold(), kCheck, reset());
    return kExtracted;
}

// One partition update message: listed, passed over, or rebuilt.
PartitionResult handleCrAuPartitionsField(const char* extractName, const Payload& payload, const ProtoField& partitionsField) {
    PartitionUpdate p;
    if (!parsePartition(extractName, payload, partitionsField, p)) {
        (void)closeOutput(&p.out.file);
        Component c = makeComponent(p.name, 0, p.size);
        c.fate = Fate::Failed, c.reason = "an extent field is not known";
        reportComponent(c);
        return kUnknownField;
    }
    if (!p.selected(extractName) || !p.haveName) {
        (void)closeOutput(&p.out.file);  // nothing is opened for a partition not selected
        if (p.haveName) {
            Component c = makeComponent(p.name, 0, p.size);
            if (extractName) c.fate = Fate::Skipped;
            reportComponent(c);
        }
        return kNotSelected;
    }
    return extractPartition(payload, p);
}

}  // namespace

Outcome handleCrAu(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!hasBytes(base, fileSize, 0, "CrAU", 4)) {
        fprintf(stderr, "Not an Android/ChromeOS Auto-Update payload\n");
        return handledWith(2);
    }
    if (fileSize < kHeaderSize) {
        fprintf(stderr, "Payload header is cut off (%llu of %llu bytes)\n", (unsigned long long)fileSize,
                (unsigned long long)kHeaderSize);
        return handledWith(1);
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
    uint64_t verifyBudget = satAdd(1ull << 30, satMul(fileSize, 256));
    Payload payload{base, fileSize, dataAreaOffset, &verifyBudget};
    int extracted = 0, failed = 0;
    ProtoField f{};
    for (uint32_t pos = 0; pos < (uint32_t)limit;) {
        if (!decodeProto(&f, base + kHeaderSize, &pos, (uint32_t)limit)) break;
        printf("\t%s%s%s: ", boldUnderline(), f.fieldNum <= 16 ? kManifestFieldNames[f.fieldNum] : "unknown", reset());
        if (f.fieldNum == 13 && f.wireType == 2) {
            PartitionResult r = handleCrAuPartitionsField(extractName, payload, f);
            if (r == kUnknownField) {
                free(f.data);
                return handledWith(2);
            }
            extracted += r == kExtracted;
            failed += r == kFailed;
        }
        printf("\n");
        free(f.data);
        f.data = nullptr;
    }
    if (!extractName) return handledWith(0);
    if (extracted) fprintf(stderr, "Extracted %d partition%s to extracted/\n", extracted, extracted == 1 ? "" : "s");
    else fprintf(stderr, "Nothing extracted\n");
    if (failed) {
        fprintf(stderr, "%d partition%s incomplete or not verified\n", failed, failed == 1 ? " is" : "s are");
        return handledWith(1);
    }
    return handledWith(0);
}
