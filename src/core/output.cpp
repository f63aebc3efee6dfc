// The output layer: safe paths below ./extracted, one name per output per run.
#include "core/output.h"

#include "core/bytes.h"
#include "core/runstate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct SafeTarget {
    int dirFd = -1;          // directory that holds the last element
    std::string dirPart;     // directory part as shown in messages ("" for none)
    std::string leaf;        // last element ("" when the name only names directories)
    bool borrowed = false;   // dirFd is the run's remembered directory
    ~SafeTarget() {
        if (dirFd >= 0 && !borrowed) close(dirFd);
    }
};

// Splits `name` into its elements: leading "/" dropped, "." and empty elements
// skipped. False (reported) for ".." or, when a file is wanted, no name.
bool splitName(const char* name, std::vector<std::string>* parts, bool* onlyDirectories, bool quiet = false) {
    std::string n = name ? name : "";
    size_t start = n.find_first_not_of('/');
    n = start == std::string::npos ? "" : n.substr(start);
    size_t pos = 0;
    while (pos <= n.size()) {
        size_t slash = n.find('/', pos);
        std::string part = n.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part == "..") {
            if (!quiet)
                fprintf(stderr, "Refusing to write '%s': the name leaves the extracted directory\n", name ? name : "");
            return false;
        }
        if (!part.empty() && part != ".") parts->push_back(part);
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    // A last element "." or "" (a trailing "/") names a directory, never a
    // file named after its parent.
    size_t lastSlash = n.rfind('/');
    std::string last = lastSlash == std::string::npos ? n : n.substr(lastSlash + 1);
    *onlyDirectories = last.empty() || last == ".";
    return true;
}

// A failed open names its reason; a symbolic link in the way is named as such,
// since the system's text for it ("Too many levels of symbolic links") does
// not say that a link was refused.
void reportOpenFailure(int dirFd, const std::string& leaf, const std::string& shown) {
    int saved = errno;
    struct stat st;
    if ((saved == ELOOP || saved == ENOTDIR) && fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        fprintf(stderr, "%s: not written: a symbolic link stands there, and links are never followed\n", shown.c_str());
    else
        perror(shown.c_str());
    errno = saved;
}

// The directory outputs are named from: extracted, or the run's prefix below
// it (a nested run writes into NAME.d/), each element opened without
// following links.
int openOutputRoot() {
    mkdir("extracted", 0755);
    int fd = open("extracted", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        perror("extracted");
        return -1;
    }
    std::vector<std::string> parts;
    bool onlyDirectories = false;
    if (!splitName(g_run.outputPrefix.c_str(), &parts, &onlyDirectories)) {
        close(fd);
        return -1;
    }
    std::string shown = "extracted";
    for (const std::string& part : parts) {
        shown += "/" + part;
        mkdirat(fd, part.c_str(), 0755);
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) reportOpenFailure(fd, part, shown);
        close(fd);
        if (next < 0) return -1;
        fd = next;
    }
    return fd;
}

// Resolves `name` below extracted, creating its directories one by one with
// openat(O_NOFOLLOW) so that no planted link can redirect the walk.
bool openSafeTarget(const char* name, SafeTarget& t, bool wantFile) {
    std::vector<std::string> parts;
    bool onlyDirectories = false;
    if (!splitName(name, &parts, &onlyDirectories)) return false;
    if (wantFile && onlyDirectories && parts.empty()) {
        fprintf(stderr, "Refusing to write a file without a name\n");
        return false;
    }
    size_t dirCount = onlyDirectories || !wantFile ? parts.size() : parts.size() - 1;
    t.leaf = onlyDirectories || !wantFile ? "" : parts.back();
    std::string dirPart;
    for (size_t i = 0; i < dirCount; i++) dirPart += (i ? "/" : "") + parts[i];
    if (g_run.lastDirFd >= 0 && g_run.lastDirPart == dirPart) {
        t.dirFd = g_run.lastDirFd;
        t.borrowed = true;
        t.dirPart = dirPart;
        return true;
    }
    int fd = openOutputRoot();
    if (fd < 0) return false;
    t.dirFd = fd;
    for (size_t i = 0; i < dirCount; i++) {
        mkdirat(t.dirFd, parts[i].c_str(), 0755);
        int next = openat(t.dirFd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::string shown = t.dirPart.empty() ? parts[i] : t.dirPart + "/" + parts[i];
        if (next < 0) {
            reportOpenFailure(t.dirFd, parts[i], shown);
            return false;
        }
        close(t.dirFd);
        t.dirFd = next;
        t.dirPart = shown;
    }
    if (g_run.lastDirFd >= 0) close(g_run.lastDirFd);
    g_run.lastDirFd = t.dirFd;
    g_run.lastDirPart = t.dirPart;
    t.borrowed = true;
    return true;
}

std::string joined(const std::string& dir, const std::string& leaf) { return dir.empty() ? leaf : dir + "/" + leaf; }

// The leaf this run may use: "_" in front until the name is neither an output
// of this run nor (with kOutRenameExisting, the first time) a file from before.
std::string freeLeaf(const SafeTarget& t, unsigned flags) {
    std::string leaf = t.leaf;
    struct stat st;
    if ((flags & kOutRenameExisting) && !g_run.written.count(joined(t.dirPart, leaf)) &&
        fstatat(t.dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        leaf = "_" + leaf;
    while (g_run.written.count(joined(t.dirPart, leaf))) leaf = "_" + leaf;
    return leaf;
}

// The extract argument as typed may name a character device or a pipe under
// "/dev"; it is opened, never created, and nothing else there is.
bool openDevice(OutputFile* out, const char* name) {
    if (strstr(name, "/../") || endsWith(name, "/..")) {
        fprintf(stderr, "Refusing to write '%s': not a device or pipe\n", name);
        errno = EACCES;
        return false;
    }
    int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        perror(name);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        close(fd);
        fprintf(stderr, "Refusing to write '%s': not a device or pipe\n", name);
        errno = EACCES;
        return false;
    }
    out->fd = fd;
    out->shown = name;
    out->device = true;
    return true;
}

bool isTypedDeviceName(const char* name, unsigned flags) {
    return (flags & kOutMayBeDevice) && strncmp(name, "/dev", 4) == 0 && g_run.extractArgument &&
           strcmp(name, g_run.extractArgument) == 0;
}

// Copying input portions: a kernel-side copy from the input file, else reads
// of 4 MiB pieces, else (input held in memory) writes of 4 MiB pieces whose
// pages are given back.

const uint64_t kCopyPiece = 4ull << 20;

void reportCopyFailure(OutputFile* out) {
    int saved = errno;
    if (!out->failed) {
        perror(out->shown.c_str());
        noteOutputFailure();
    }
    out->failed = true;
    errno = saved;
}

// Kernel-side copy of what it can; returns the bytes copied. Stops early
// (without a failure) where the system cannot copy between these files.
uint64_t copyInKernel(OutputFile* out, int inFd, uint64_t inOffset, uint64_t length) {
    uint64_t done = 0;
#ifdef __linux__
    while (done < length) {
        loff_t from = (loff_t)(inOffset + done);
        size_t piece = length - done < (1ull << 30) ? (size_t)(length - done) : (size_t)(1ull << 30);
        ssize_t n = copy_file_range(inFd, &from, out->fd, nullptr, piece, 0);
        if (n > 0) {
            done += (uint64_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == ENOSPC || errno == EIO || errno == EFBIG || errno == EDQUOT)) reportCopyFailure(out);
        break;  // unsupported here, or the input ended: the reads below go on or tell
    }
#else
    (void)out, (void)inFd, (void)inOffset, (void)length;
#endif
    return done;
}

bool copyByReading(OutputFile* out, int inFd, uint64_t inOffset, uint64_t length) {
    std::vector<uint8_t> buffer(length < kCopyPiece ? (size_t)length : (size_t)kCopyPiece);
    for (uint64_t done = 0; done < length;) {
        size_t piece = length - done < buffer.size() ? (size_t)(length - done) : buffer.size();
        ssize_t n = pread(inFd, buffer.data(), piece, (off_t)(inOffset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the input file is shorter than when it was mapped
            reportCopyFailure(out);
            return false;
        }
        if (writeAll(out->fd, buffer.data(), (uint64_t)n) != 0) {  // counted against the budget by the caller
            reportCopyFailure(out);
            return false;
        }
        done += (uint64_t)n;
    }
    return true;
}

bool copyFromMemory(OutputFile* out, const uint8_t* data, uint64_t length) {
    for (uint64_t done = 0; done < length;) {
        uint64_t piece = length - done < kCopyPiece ? length - done : kCopyPiece;
        if (writeAll(out->fd, data + done, piece) != 0) {  // counted against the budget by the caller
            reportCopyFailure(out);
            return false;
        }
        releaseInputPages(data + done, piece);
        done += piece;
    }
    return true;
}


}  // namespace

// Writes in pieces of at most 0x7FFFFFFF bytes (the most one call takes),
// retrying short writes; at `offset` when it is not kAtEnd.
static const uint64_t kAtEnd = UINT64_MAX;
static int writePieces(int fd, const uint8_t* data, uint64_t length, uint64_t offset) {
    while (length > 0) {
        size_t piece = length > 0x7FFFFFFF ? 0x7FFFFFFF : (size_t)length;
        ssize_t n = offset == kAtEnd ? write(fd, data, piece) : pwrite(fd, data, piece, (off_t)offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        data += n;
        length -= (uint64_t)n;
        if (offset != kAtEnd) offset += (uint64_t)n;
    }
    return 0;
}

int writeAll(int fd, const uint8_t* data, uint64_t length) { return writePieces(fd, data, length, kAtEnd); }

int pwriteAll(int fd, const uint8_t* data, uint64_t length, uint64_t offset) {
    return writePieces(fd, data, length, offset);
}

static bool openOutputAt(OutputFile* out, const char* name, int mode, unsigned flags);

bool openOutput(OutputFile* out, const char* name, int mode, unsigned flags) {
    if (openOutputAt(out, name, mode, flags)) return true;
    noteOutputFailure();
    return false;
}

static bool openOutputAt(OutputFile* out, const char* name, int mode, unsigned flags) {
    *out = OutputFile{};
    if (!name) {
        fprintf(stderr, "Refusing to write a file without a name\n");
        errno = EINVAL;
        return false;
    }
    if (isTypedDeviceName(name, flags)) return openDevice(out, name);
    SafeTarget t;
    if (!openSafeTarget(name, t, true)) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) errno = EACCES;
        return false;
    }
    if (t.leaf.empty()) {
        fprintf(stderr, "Refusing to write '%s': it names a directory\n", name);
        errno = EISDIR;
        return false;
    }
    int access = ((flags & kOutReadable) ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    // A name new to the run and to the directory is made in one call.
    std::string leaf = t.leaf;
    int fd = -1;
    if (!g_run.written.count(joined(t.dirPart, leaf))) {
        fd = openat(t.dirFd, leaf.c_str(), access | O_EXCL, 0600);
        if (fd < 0 && errno != EEXIST) {
            reportOpenFailure(t.dirFd, leaf, joined(t.dirPart, leaf));
            return false;
        }
    }
    bool made = fd >= 0;
    if (!made) leaf = freeLeaf(t, flags);
    std::string key = joined(t.dirPart, leaf);
    out->shown = leaf == t.leaf ? key : (t.dirPart.empty() ? std::string(".") : t.dirPart) + "/" + leaf;
    if (!made) fd = openat(t.dirFd, leaf.c_str(), access | O_TRUNC, 0600);
    if (fd < 0) {
        reportOpenFailure(t.dirFd, leaf, out->shown);
        return false;
    }
    fchmod(fd, (mode_t)keptModeBits(mode));  // exactly these bits, whatever the umask
    g_run.written.insert(key);
    out->fd = fd;
    out->key = key;
    out->end = 0;
    return true;
}

void useStandardOutput(OutputFile* out) {
    *out = OutputFile{};
    out->fd = 1;
    out->shown = "standard output";
    out->device = true;
}

// Counts `length` bytes against the run's output budget; false (reported
// once) when they do not fit.
static bool chargeOutput(OutputFile* out, uint64_t length) {
    if (g_run.outputBudget == UINT64_MAX || out->device) return true;
    if (length <= g_run.outputBudget) {
        g_run.outputBudget -= length;
        return true;
    }
    if (!g_run.budgetSpent)
        fprintf(stderr, "%s: not written: the output budget of recursive extraction is spent (MAXOUT= sets it)\n",
                out->shown.c_str());
    g_run.budgetSpent = true;
    out->failed = true;
    noteOutputFailure();
    return false;
}

static bool reportWrite(OutputFile* out, int rc) {
    if (rc == 0) return true;
    if (!out->failed) {
        perror(out->shown.c_str());
        noteOutputFailure();
    }
    out->failed = true;
    return false;
}

bool outputWrite(OutputFile* out, const uint8_t* data, uint64_t length) {
    if (out->fd < 0 || out->failed || !chargeOutput(out, length)) return false;
    out->end = UINT64_MAX;
    return reportWrite(out, writeAll(out->fd, data, length));
}

bool outputWriteAt(OutputFile* out, const uint8_t* data, uint64_t length, uint64_t offset) {
    if (out->fd < 0 || out->failed || !chargeOutput(out, length)) return false;
    if (out->end != UINT64_MAX && offset + length > out->end) out->end = offset + length;
    return reportWrite(out, pwriteAll(out->fd, data, length, offset));
}

bool outputSetSize(OutputFile* out, uint64_t size) {
    if (out->fd < 0 || out->failed) return false;
    if (out->end == size) return true;
    return reportWrite(out, ftruncate(out->fd, (off_t)size) == 0 ? 0 : -1);
}

bool closeOutput(OutputFile* out) {
    bool ok = !out->failed;
    if (out->fd > 1 && close(out->fd) != 0 && ok) {
        perror(out->shown.c_str());
        noteOutputFailure();
        ok = false;
    }
    out->fd = -1;
    return ok;
}

void discardOutput(OutputFile* out) {
    if (out->fd > 1) close(out->fd);
    out->fd = -1;
    if (out->device || out->key.empty()) return;
    SafeTarget t;
    if (openSafeTarget(out->key.c_str(), t, true) && !t.leaf.empty()) unlinkat(t.dirFd, t.leaf.c_str(), 0);
    g_run.written.erase(out->key);
}

bool outputCopyInput(OutputFile* out, const uint8_t* data, uint64_t length) {
    if (out->fd < 0 || out->failed || !chargeOutput(out, length)) return false;
    int inFd;
    uint64_t inOffset;
    if (out->device || !inputFileAt(data, &inFd, &inOffset)) return copyFromMemory(out, data, length);
    uint64_t done = copyInKernel(out, inFd, inOffset, length);
    if (!out->failed && done < length) return copyByReading(out, inFd, inOffset + done, length - done);
    return !out->failed;
}

// In the helpers below a failed write is kept in the file (out.failed) and
// told by closeOutput, which then returns false.
bool writeInputFile(const char* name, const uint8_t* data, uint64_t length, int mode, unsigned flags,
                    std::string* writtenAs) {
    fflush(stdout);  // the reason for a failure follows the listing line so far
    OutputFile out;
    if (!openOutput(&out, name, mode, flags)) return false;
    (void)outputCopyInput(&out, data, length);
    int saved = errno;
    bool ok = closeOutput(&out);
    if (!ok) errno = saved;
    if (ok && writtenAs) *writtenAs = out.key.empty() ? out.shown : out.key;
    return ok;
}

bool writeOutputFile(const char* name, const uint8_t* data, uint64_t length, int mode, unsigned flags,
                     std::string* writtenAs) {
    OutputFile out;
    if (!openOutput(&out, name, mode, flags)) return false;
    (void)outputWrite(&out, data, length);
    bool ok = closeOutput(&out);
    if (ok && writtenAs) *writtenAs = out.key.empty() ? out.shown : out.key;
    return ok;
}

bool makeOutputDirectory(const char* name, int mode) {
    SafeTarget t;
    if (!openSafeTarget(name, t, false)) {
        noteOutputFailure();
        return false;
    }
    if (mode != 0755) fchmod(t.dirFd, (mode_t)keptModeBits(mode));
    return true;
}

bool makeOutputLink(const char* name, const char* target, std::string* keyOut) {
    SafeTarget t;
    if (!openSafeTarget(name, t, true)) {
        noteOutputFailure();
        return false;
    }
    if (t.leaf.empty()) {
        fprintf(stderr, "Refusing to link '%s': it names a directory\n", name);
        noteOutputFailure();
        return false;
    }
    std::string leaf = freeLeaf(t, kOutRenameExisting);
    // A link cannot replace what an earlier run left there: the next free "_" name.
    struct stat st;
    for (int tries = 0; tries < 64 && fstatat(t.dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; tries++)
        leaf = "_" + leaf;
    std::string key = joined(t.dirPart, leaf);
    if (symlinkat(target ? target : "", t.dirFd, leaf.c_str()) != 0) {
        perror(key.c_str());
        noteOutputFailure();
        return false;
    }
    g_run.written.insert(key);
    if (keyOut) *keyOut = key;
    return true;
}

// Copies the regular file `from` (below the directory `fromDir`) to a new
// file `to` (below `toDir`); neither is reached through a link.
static bool copyFileAt(int fromDir, const char* from, int toDir, const char* to) {
    int in = openat(fromDir, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    int out = -1;
    bool ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode) &&
              (out = openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) >= 0;
    std::vector<uint8_t> buffer(1u << 20);
    while (ok) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = writeAll(out, buffer.data(), (uint64_t)n) == 0;
    }
    if (ok) fchmod(out, (mode_t)keptModeBits((int)st.st_mode));
    int saved = errno;
    close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    if (!ok && out >= 0) unlinkat(toDir, to, 0);
    errno = saved;
    return ok;
}

bool makeOutputHardLink(const char* name, const char* existing, std::string* keyOut) {
    SafeTarget from;
    if (!openSafeTarget(existing, from, true) || from.leaf.empty()) {
        noteOutputFailure();
        return false;
    }
    // The next walk may reuse the remembered directory: keep this one open.
    int fromDir = dup(from.dirFd);
    std::string fromLeaf = from.leaf;
    if (fromDir < 0) {
        perror(existing);
        noteOutputFailure();
        return false;
    }
    SafeTarget t;
    bool ok = openSafeTarget(name, t, true);
    if (ok && t.leaf.empty()) {
        fprintf(stderr, "Refusing to link '%s': it names a directory\n", name);
        ok = false;
    }
    if (ok) {
        std::string leaf = freeLeaf(t, kOutRenameExisting);
        std::string key = joined(t.dirPart, leaf);
        // Flags 0: a link at `existing` is linked itself, never followed.
        if (linkat(fromDir, fromLeaf.c_str(), t.dirFd, leaf.c_str(), 0) != 0 &&
            !copyFileAt(fromDir, fromLeaf.c_str(), t.dirFd, leaf.c_str())) {
            fprintf(stderr, "%s: not linked to %s: %s\n", key.c_str(), existing, strerror(errno));
            ok = false;
        }
        if (ok) g_run.written.insert(key);
        if (ok && keyOut) *keyOut = key;
    }
    close(fromDir);
    if (!ok) noteOutputFailure();
    return ok;
}

std::string permissionText(unsigned mode) {
    std::string text(9, '-');
    static const char kLetters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; i++) text[i] = (mode & (0400u >> i)) ? kLetters[i] : '-';
    if (mode & 04000) text[2] = text[2] == 'x' ? 's' : 'S';
    if (mode & 02000) text[5] = text[5] == 'x' ? 's' : 'S';
    if (mode & 01000) text[8] = text[8] == 'x' ? 't' : 'T';
    return text;
}

bool setOutputAttributes(const char* name, int mode, int64_t mtime) {
    SafeTarget t;
    if (!openSafeTarget(name, t, true)) return false;
    if (t.leaf.empty()) return true;  // the output root itself keeps its own
    std::string shown = joined(t.dirPart, t.leaf);
    if (mode >= 0) {
        int fd = openat(t.dirFd, t.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || fchmod(fd, (mode_t)keptModeBits(mode)) != 0) {
            perror(shown.c_str());
            if (fd >= 0) close(fd);
            return false;
        }
        close(fd);
    }
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = (time_t)mtime;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (utimensat(t.dirFd, t.leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        perror(shown.c_str());
        return false;
    }
    return true;
}

int openOutputForReading(const char* name) {
    SafeTarget t;
    if (!openSafeTarget(name, t, true) || t.leaf.empty()) return -1;
    int fd = openat(t.dirFd, t.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool namesOnlyDirectories(const char* name) {
    std::vector<std::string> parts;
    bool onlyDirectories = false;
    // A refused name is told by the call that uses it.
    return splitName(name, &parts, &onlyDirectories, true) && onlyDirectories;
}
